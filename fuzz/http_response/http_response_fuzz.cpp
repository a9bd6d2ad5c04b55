// Responses of every shape fed to the response reader through a connection
// that frames lines the way the TCP layer does (a bounded buffer, lines
// without their terminator, full buffers as pieces, raw blocks when the
// reader asks for no terminator). The same bytes are fed whole and in random
// pieces: result, status, headers and stored body must agree (before corrupt
// compressed data, one body must be the start of the other), the stored body
// must respect its cap, and decoded output must come in bounded pieces.
//
// Input layout: one byte of options, four bytes seeding the piece sizes, the response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_codes.h"
#include "http/response_reader.h"

namespace {

using crv::http::ResponseEvents;
using crv::http::ResponseOptions;
using crv::http::ResponseReader;

class Events : public ResponseEvents {
 public:
  std::string eol = "\n";
  std::string log;
  std::size_t largestPiece = 0;
  int ends = 0;

  void SetLineTerminator(std::string_view e) override { eol.assign(e); }
  void OnStatus(std::string_view v, int code, std::string_view r) override {
    Add('S', v);
    Add('c', std::to_string(code));
    Add('r', r);
  }
  void OnHeader(std::string_view f, std::string_view v) override {
    Add('H', f);
    Add('v', v);
  }
  void OnChallenge(std::string_view f, std::string_view v) override {
    Add('A', f);
    Add('a', v);
  }
  void OnSetCookie(std::string_view v) override { Add('C', v); }
  void OnStartTransfer() override { Add('T', ""); }
  void OnTransfer(std::uint64_t, int, std::string_view data) override {
    largestPiece = std::max(largestPiece, data.size());
  }
  void OnEndTransfer() override { Add('E', ""); }
  void OnError(int code, std::string_view text) override {
    Add('X', std::to_string(code));
    Add('x', text);
  }
  void OnResponseEnd() override { ++ends; }

 private:
  void Add(char tag, std::string_view text) {
    log.push_back(tag);
    log.append(std::to_string(text.size()));
    log.push_back(':');
    log.append(text);
  }
};

class Connection {
 public:
  Connection(ResponseReader& r, Events& e, std::size_t capacity) : reader_(r), events_(e), capacity_(capacity) {}

  void Arrive(std::string_view bytes) {
    socket_.append(bytes);
    Pump();
  }
  int Close() {
    Pump();
    DeliverLines();
    if (!buffer_.empty()) {
      std::string rest = std::move(buffer_);
      buffer_.clear();
      reader_.OnDataIn(rest.data(), rest.size(), false);
    }
    return reader_.OnConnectionClosed();
  }

 private:
  void DeliverLines() {
    while (!buffer_.empty()) {
      if (events_.eol.empty()) {
        std::string block = std::move(buffer_);
        buffer_.clear();
        reader_.OnDataIn(block.data(), block.size(), true);
        continue;
      }
      std::size_t at = buffer_.find(events_.eol);
      if (at == std::string::npos) return;
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + events_.eol.size());
      reader_.OnDataIn(line.data(), line.size(), true);
    }
  }
  void Pump() {
    for (;;) {
      DeliverLines();
      if (buffer_.size() >= capacity_) {
        std::string piece = std::move(buffer_);
        buffer_.clear();
        reader_.OnDataIn(piece.data(), piece.size(), false);
        continue;
      }
      if (pos_ == socket_.size()) return;
      std::size_t n = std::min(capacity_ - buffer_.size(), socket_.size() - pos_);
      buffer_.append(socket_, pos_, n);
      pos_ += n;
    }
  }

  ResponseReader& reader_;
  Events& events_;
  std::size_t capacity_;
  std::string buffer_;
  std::string socket_;
  std::size_t pos_ = 0;
};

struct Outcome {
  int result = 0;
  int status = 0;
  std::string log;
  std::string body;
  std::string headers;
};

Outcome Run(std::string_view response, const ResponseOptions& options, std::size_t capacity, std::uint32_t seed) {
  Events events;
  ResponseReader reader(events);
  reader.Begin(options);
  Connection conn(reader, events, capacity);
  if (seed == 0) {
    conn.Arrive(response);
  } else {
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < response.size();) {
      x = x * 1664525u + 1013904223u;
      std::size_t n = 1 + (x >> 24) % 37;
      conn.Arrive(response.substr(i, n));
      i += n;
    }
  }
  Outcome o;
  o.result = conn.Close();
  o.status = reader.statusCode();
  o.log = events.log;
  o.body = reader.body().data();
  o.headers = reader.transferredHeaders();
  if (events.ends != 1) std::abort();
  if (options.dataLimit != 0 && o.body.size() > options.dataLimit) std::abort();
  if (events.largestPiece > crv::http::kDecodedPiece && reader.coding() != crv::http::ContentCoding::kNone) std::abort();
  if (!reader.complete()) std::abort();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  std::uint32_t seed = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                       static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  seed |= 1;  // never 0: 0 means whole
  std::string_view response(reinterpret_cast<const char*>(data) + 5, size - 5);

  ResponseOptions options;
  options.head = (flags & 1) != 0;
  options.keepLocation = (flags & 2) != 0;
  options.decompress = (flags & 4) != 0;
  options.dataLimit = (flags & 8) != 0 ? 16 : 0;
  static constexpr std::size_t kCapacities[] = {2048, 64, 9, 3};
  const std::size_t capacity = kCapacities[(flags >> 4) & 3];

  const Outcome whole = Run(response, options, capacity, 0);
  const Outcome pieces = Run(response, options, capacity, seed);
  if (whole.result != pieces.result || whole.status != pieces.status || whole.log != pieces.log ||
      whole.headers != pieces.headers) {
    std::abort();
  }
  // Before corrupt compressed data the decoder gets as far as the pieces let
  // it: one body is then the start of the other. Otherwise they are equal.
  if (whole.result == crv::http::kErrDecompress) {
    const std::string& shorter = whole.body.size() < pieces.body.size() ? whole.body : pieces.body;
    const std::string& longer = whole.body.size() < pieces.body.size() ? pieces.body : whole.body;
    if (longer.compare(0, shorter.size(), shorter) != 0) std::abort();
  } else if (whole.body != pieces.body) {
    std::abort();
  }
  return 0;
}
