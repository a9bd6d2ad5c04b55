// Streaming splitter of a multipart body into its parts.
//
// The body is fed in pieces of any size; delimiter lines ("--" boundary, with
// optional trailing blanks) are found wherever the pieces split them. Part
// headers and content are handed to a sink as they are found; the CR LF before
// a delimiter belongs to the delimiter. Memory stays bounded by the piece size,
// the boundary and kMaxPartHeader, not by the body size.
#pragma once

#include <string>
#include <string_view>

#include "core/error_state.h"

namespace crv::formats {

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part starts; `headers` is its raw header block (at most kMaxPartHeader bytes).
  virtual int OnPartStart(std::string_view headers) = 0;
  virtual int OnPartData(std::string_view data) = 0;
  virtual int OnPartEnd() = 0;
};

class MultipartParser {
 public:
  // Header text kept per part; longer header blocks are cut.
  static constexpr std::size_t kMaxPartHeader = 64 * 1024;

  MultipartParser(std::string_view boundary, MultipartSink& sink);

  // 0, or the first non-zero code the sink returned.
  int Feed(std::string_view piece);
  // After the last piece: 0 when the closing delimiter was found, else
  // kErrMimeBoundary with "No MIME-boundary found" or
  // "Could not find final boundary."; or a code of the sink.
  int Finish(ErrorState& err);

 private:
  enum class State { kPreamble, kHeaders, kBody, kEpilogue };

  int Process(bool final);
  int ScanForDelimiter(bool final, bool& waiting);
  int ReadHeaderLine(bool final, bool& waiting);
  int EmitContent(std::size_t end);

  MultipartSink& sink_;
  std::string delimiter_;  // "\n--" + boundary
  std::string buf_;        // unprocessed input
  std::size_t pos_ = 0;    // first unprocessed byte of buf_
  std::size_t scanFrom_ = 0;
  State state_ = State::kPreamble;
  bool sawDelimiter_ = false;
  bool midLine_ = false;  // part of a too-long header line was already taken
  std::string headers_;
};

}  // namespace crv::formats
