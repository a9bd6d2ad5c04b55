// The connection side of the response reader, as the TCP layer delivers
// data: a bounded buffer framed by the terminator the reader asks for, lines
// handed over without their terminator, a full buffer without a terminator
// handed over as a piece (isLine false), raw blocks when there is no
// terminator, and what is left handed over when the peer closes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_reader.h"

namespace crv::http::test {

// Records every notification as one line of text, in order.
class RecordingEvents : public ResponseEvents {
 public:
  std::string eol = "\n";
  std::vector<std::string> log;
  std::vector<std::string> cookies;
  std::vector<std::string> challenges;
  std::uint64_t lastTransferBytes = 0;
  std::size_t largestPiece = 0;
  std::string transferred;  // every Transfer's data, joined (when keepTransferred)
  bool keepTransferred = true;
  std::uint64_t transferredCount = 0;
  int ends = 0;

  void SetLineTerminator(std::string_view e) override { eol.assign(e); }
  void OnStatus(std::string_view version, int code, std::string_view reason) override {
    log.push_back("Status " + std::string(version) + " " + std::to_string(code) + " " + std::string(reason));
  }
  void OnHeader(std::string_view field, std::string_view value) override {
    log.push_back("Header " + std::string(field) + "=" + std::string(value));
  }
  void OnChallenge(std::string_view field, std::string_view value) override {
    challenges.push_back(std::string(field) + ": " + std::string(value));
  }
  void OnSetCookie(std::string_view value) override { cookies.emplace_back(value); }
  void OnStartTransfer() override { log.push_back("StartTransfer"); }
  void OnTransfer(std::uint64_t bytes, int percent, std::string_view data) override {
    if (log.empty() || log.back() != "Transfer") log.push_back("Transfer");
    lastTransferBytes = bytes;
    lastPercent = percent;
    largestPiece = std::max(largestPiece, data.size());
    transferredCount += data.size();
    if (keepTransferred) transferred.append(data);
  }
  void OnEndTransfer() override { log.push_back("EndTransfer"); }
  void OnError(int code, std::string_view text) override {
    log.push_back("Error " + std::to_string(code) + " " + std::string(text));
  }
  void OnResponseEnd() override { ++ends; }

  int lastPercent = 0;
};

// The connection: a buffer of `capacity` bytes, as a real connection's
// MaxLineLength bounds it.
class Connection {
 public:
  Connection(ResponseReader& reader, RecordingEvents& events, std::size_t capacity)
      : reader_(reader), events_(events), capacity_(capacity) {}

  // Bytes arrive from the peer; everything that can be delivered is.
  void Arrive(std::string_view bytes) {
    socket_.append(bytes);
    Pump();
  }

  // The peer closes: what is buffered is delivered, then the close.
  Rc Close() {
    Pump();
    DeliverLines();
    if (!buffer_.empty()) {
      std::string rest = std::move(buffer_);
      buffer_.clear();
      Deliver(rest, false);
    }
    return reader_.OnConnectionClosed();
  }

  Rc firstError() const { return firstError_; }

 private:
  void Deliver(std::string_view bytes, bool isLine) {
    Rc rc = reader_.OnDataIn(bytes.data(), bytes.size(), isLine);
    if (rc != 0 && firstError_ == 0) firstError_ = rc;
  }

  // Hands over every complete line in the buffer, re-reading the terminator
  // after each one (the reader may change it).
  void DeliverLines() {
    for (;;) {
      if (buffer_.empty()) return;
      if (events_.eol.empty()) {
        std::string block = std::move(buffer_);
        buffer_.clear();
        Deliver(block, true);
        continue;
      }
      std::size_t at = buffer_.find(events_.eol);
      if (at == std::string::npos) return;
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + events_.eol.size());
      Deliver(line, true);
    }
  }

  void Pump() {
    for (;;) {
      DeliverLines();
      if (buffer_.size() >= capacity_) {
        std::string piece = std::move(buffer_);
        buffer_.clear();
        Deliver(piece, false);
        continue;
      }
      if (socketPos_ == socket_.size()) return;
      const std::size_t n = std::min(capacity_ - buffer_.size(), socket_.size() - socketPos_);
      buffer_.append(socket_, socketPos_, n);
      socketPos_ += n;
    }
  }

  ResponseReader& reader_;
  RecordingEvents& events_;
  std::size_t capacity_;
  std::string buffer_;
  std::string socket_;
  std::size_t socketPos_ = 0;
  Rc firstError_ = 0;
};

// Ways the same bytes may arrive: whole, byte by byte (short inputs only),
// and seeded random pieces of 1 to `maxPiece` bytes.
inline std::vector<std::vector<std::string>> Chunkings(const std::string& bytes, std::size_t maxPiece = 40,
                                                       unsigned seeds = 4) {
  std::vector<std::vector<std::string>> out;
  out.push_back({bytes});
  if (bytes.size() <= 4096) {
    std::vector<std::string> single;
    for (char c : bytes) single.emplace_back(1, c);
    out.push_back(single);
  }
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, maxPiece)(rng);
      pieces.push_back(bytes.substr(i, n));
      i += n;
    }
    out.push_back(pieces);
  }
  return out;
}

}  // namespace crv::http::test
