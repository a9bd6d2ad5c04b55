// The response side of one request: fed the lines and raw blocks the
// connection delivers, it reads the status line (skipping interim 1xx
// replies), the headers, and the body by length, by chunks (trailers read up
// to the empty line) or up to the close of the connection; it decodes gzip
// and deflate content and stores the body.
//
// The connection frames the input by the terminator the reader asks for
// through ResponseEvents::SetLineTerminator: "\n" for the status line and
// headers, CRLF for chunked framing, nothing (raw blocks) for a body read by
// length or up to the close. A piece that arrives without its terminator
// (the connection's buffer filled up, or the peer closed) is delivered with
// isLine false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_state.h"
#include "http/body_store.h"
#include "http/content_decoder.h"
#include "http/http_types.h"

namespace crv::http {

// What the reader reports; the engine turns these into its notifications.
class ResponseEvents {
 public:
  virtual ~ResponseEvents() = default;
  // The connection must frame what follows by `eol` ("" = raw blocks).
  virtual void SetLineTerminator(std::string_view eol) = 0;
  virtual void OnStatus(std::string_view version, int code, std::string_view reason) = 0;
  virtual void OnHeader(std::string_view field, std::string_view value) = 0;
  // "WWW-Authenticate" and "Proxy-Authenticate" lines, for the authentication state.
  virtual void OnChallenge(std::string_view field, std::string_view value) = 0;
  virtual void OnSetCookie(std::string_view value) = 0;
  virtual void OnStartTransfer() = 0;
  // `bytes` counts body bytes as they came over the wire (compressed when the
  // content is); `percent` is -1 without a length; `data` is decoded.
  virtual void OnTransfer(std::uint64_t bytes, int percent, std::string_view data) = 0;
  virtual void OnEndTransfer() = 0;
  // A body storage failure (the Error notification); the transfer goes on.
  virtual void OnError(int code, std::string_view text) = 0;
  // The response is complete (or failed): the engine ends its wait and closes
  // or keeps the connection.
  virtual void OnResponseEnd() = 0;
};

struct ResponseOptions {
  bool head = false;            // a HEAD request: the response has no body
  bool keepLocation = false;    // redirects are followed in some mode: keep "Location"
  bool decompress = false;      // decode gzip and deflate content
  std::string localFile;        // where a 2xx body goes, when not empty
  std::uint64_t dataLimit = 32768;  // cap of the body kept in memory; 0 = no cap
};

// The bytes of response headers (and of trailers) kept at most.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1024 * 1024;

class ResponseReader : private DecodedSink {
 public:
  explicit ResponseReader(ResponseEvents& events);

  // Starts reading the response to a new request: everything of the previous
  // response is cleared and the connection is asked for "\n" lines.
  void Begin(ResponseOptions options);

  // One delivery of the connection. Returns 0, or an error code with the text
  // in error(): kErrBadResponse (framing), kErrGzipHeader, kErrDecompress. A
  // failure ends the response (OnResponseEnd); later input is ignored.
  Rc OnDataIn(const char* bytes, std::size_t length, bool isLine);

  // The connection closed. Returns 0 when the response was complete or was
  // delimited by the close; otherwise kErrBadResponse (no status line, a body
  // shorter than its length, a chunked body without its last chunk) or the
  // earlier failure. Ends the response if it had not ended.
  Rc OnConnectionClosed();

  ParseState state() const { return state_; }
  bool complete() const { return ended_; }
  Rc result() const { return error_.code; }
  const ErrorState& error() const { return error_; }
  // The connection may carry another request: the response ended by its own
  // framing, without an error, and nothing followed it.
  bool reusable() const;
  // The body of a redirect is not read: the connection must be closed.
  bool redirectSkipped() const { return redirectSkipped_; }

  // Some byte of a response arrived. A kept-alive connection that closes
  // before any did was closed by the server while idle: the request may be
  // sent once more on a new connection.
  bool anyInput() const { return anyInput_; }
  bool hasStatus() const { return !statusLine_.empty(); }
  const std::string& statusLine() const { return statusLine_; }
  const std::string& version() const { return version_; }
  int statusCode() const { return statusCode_; }
  const std::string& reason() const { return reason_; }
  const std::string& transferredHeaders() const { return transferredHeaders_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& contentType() const { return contentType_; }
  std::int64_t contentLength() const { return contentLength_; }  // -1 when absent or chunked
  bool chunked() const { return chunked_; }
  const std::string& location() const { return location_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }  // body bytes on the wire
  ContentCoding coding() const { return coding_; }
  std::uint64_t decodedBytes() const { return decoder_.decodedBytes(); }
  const BodyStore& body() const { return body_; }
  BodyStore& body() { return body_; }

 private:
  Rc Feed(std::string_view bytes, bool isLine);
  Rc Dispatch(std::string_view bytes, bool isLine);
  Rc OnStatusLine(std::string_view raw, bool isLine);
  Rc OnHeaderLine(std::string_view line);
  Rc OnHeadersEnd();
  Rc OnChunkSize(std::string_view line);
  Rc OnChunkData(std::string_view bytes, bool isLine);
  Rc OnChunkCrPending(std::string_view bytes, bool isLine);
  Rc OnTrailer(std::string_view line);
  Rc OnBody(std::string_view wire);
  Rc OnDecoded(std::string_view decoded) override;
  int Percent() const;
  Rc Fail(Rc code, const char* text);
  void End();
  bool RedirectWithLocation() const;

  ResponseEvents& events_;
  BodyStore body_;
  ContentDecoder decoder_;
  ResponseOptions options_;
  ErrorState error_;

  ParseState state_ = ParseState::kStatusLine;
  std::string pendingLine_;     // a line arriving in pieces
  std::string statusLine_;
  std::string version_;
  int statusCode_ = 0;
  std::string reason_;
  std::string transferredHeaders_;
  std::size_t headerBytes_ = 0;  // headers and trailers, against kMaxResponseHeaderBytes
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string contentType_;
  std::int64_t contentLength_ = -1;
  bool chunked_ = false;
  std::string location_;
  ContentCoding coding_ = ContentCoding::kNone;
  std::uint64_t bytesReceived_ = 0;
  std::int64_t chunkLeft_ = 0;
  bool closeDelimited_ = false;
  bool transferStarted_ = false;
  bool ended_ = false;
  bool redirectSkipped_ = false;
  bool strayBytes_ = false;
  bool anyInput_ = false;
  bool transferReported_ = false;  // the current wire block produced a Transfer report
  std::string scratch_;            // a chunk line with its line break restored
};

}  // namespace crv::http
