#include "formats/multipart_parser.h"

#include <algorithm>

#include "formats/format_codes.h"

namespace crv::formats {
namespace {

// Blanks allowed after the boundary on a delimiter line before we stop
// waiting for its line end and take it for content.
constexpr std::size_t kMaxDelimiterPadding = 1024;

bool AllPadding(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink& sink) : sink_(sink) {
  delimiter_ = "\n--";
  delimiter_ += boundary;
  // A delimiter may open the body with no line break before it.
  buf_ = "\n";
}

int MultipartParser::Feed(std::string_view piece) {
  buf_.append(piece);
  int rc = Process(false);
  // Drop what is done with; the scan position may sit one byte before pos_
  // (the line break that ended a part's headers).
  std::size_t drop = std::min(pos_, scanFrom_);
  buf_.erase(0, drop);
  pos_ -= drop;
  scanFrom_ -= drop;
  return rc;
}

int MultipartParser::Finish(ErrorState& err) {
  int rc = Process(true);
  if (rc != 0) return rc;
  if (state_ == State::kEpilogue) return kOk;
  return err.Fail(kErrMimeBoundary, sawDelimiter_ ? kTextNoFinalBoundary : kTextNoBoundary);
}

// Content up to `end`, leaving out the CR of a CR LF that belongs to the delimiter.
int MultipartParser::EmitContent(std::size_t end) {
  if (end <= pos_) return 0;
  int rc = state_ == State::kBody ? sink_.OnPartData(std::string_view(buf_).substr(pos_, end - pos_)) : 0;
  pos_ = end;
  return rc;
}

int MultipartParser::ScanForDelimiter(bool final, bool& waiting) {
  std::size_t at = buf_.find(delimiter_, scanFrom_);
  if (at == std::string::npos) {
    // No delimiter starts before `firstPossible`: the rest of one may still come.
    std::size_t firstPossible = buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1 : 0;
    scanFrom_ = std::max(scanFrom_, firstPossible);
    std::size_t end = final ? buf_.size() : std::max(pos_, firstPossible);
    // Keep a CR back: it may be the start of the line break before a delimiter.
    if (!final && end > pos_ && buf_[end - 1] == '\r') --end;
    waiting = true;
    return EmitContent(end);
  }
  std::size_t after = at + delimiter_.size();
  if (buf_.size() - after < 2 && !final) {
    scanFrom_ = at;
    waiting = true;
    return 0;
  }
  bool closing = buf_.compare(after, 2, "--") == 0;
  std::size_t nl = buf_.find('\n', after);
  if (!closing) {
    if (nl == std::string::npos) {
      if (!final && buf_.size() - after <= kMaxDelimiterPadding) {
        scanFrom_ = at;
        waiting = true;
        return 0;
      }
      scanFrom_ = at + 1;  // too long or cut off: not a delimiter line
      return 0;
    }
    if (!AllPadding(std::string_view(buf_).substr(after, nl - after))) {
      scanFrom_ = at + 1;
      return 0;
    }
  }
  std::size_t contentEnd = at > pos_ && buf_[at - 1] == '\r' ? at - 1 : at;
  int rc = EmitContent(std::max(contentEnd, pos_));
  if (rc == 0 && state_ == State::kBody) rc = sink_.OnPartEnd();
  sawDelimiter_ = true;
  if (closing) {
    state_ = State::kEpilogue;
    pos_ = buf_.size();
  } else {
    state_ = State::kHeaders;
    headers_.clear();
    midLine_ = false;
    pos_ = nl + 1;
  }
  scanFrom_ = pos_;
  return rc;
}

int MultipartParser::ReadHeaderLine(bool final, bool& waiting) {
  std::size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) {
    if (!final && buf_.size() - pos_ <= kMaxPartHeader) {
      waiting = true;
      return 0;
    }
    // A header line too long to hold (or cut off by the end): keep what fits.
    std::size_t room = kMaxPartHeader - std::min(kMaxPartHeader, headers_.size());
    headers_.append(buf_, pos_, std::min(room, buf_.size() - pos_));
    pos_ = buf_.size();
    scanFrom_ = pos_;
    midLine_ = true;
    if (!final) {
      waiting = true;
      return 0;
    }
    nl = buf_.size();  // the end of the input ends the headers
  } else {
    std::string_view line = std::string_view(buf_).substr(pos_, nl - pos_);
    bool blank = !midLine_ && (line.empty() || line == "\r");
    midLine_ = false;
    if (!blank) {
      std::size_t room = kMaxPartHeader - std::min(kMaxPartHeader, headers_.size());
      headers_.append(buf_, pos_, std::min(room, nl + 1 - pos_));
      pos_ = nl + 1;
      scanFrom_ = pos_;
      return 0;
    }
    pos_ = nl + 1;
  }
  state_ = State::kBody;
  // The line break that ends the headers may also begin a delimiter (empty content).
  scanFrom_ = nl < buf_.size() ? nl : buf_.size();
  return sink_.OnPartStart(headers_);
}

int MultipartParser::Process(bool final) {
  for (;;) {
    bool waiting = false;
    int rc = 0;
    switch (state_) {
      case State::kPreamble:
      case State::kBody: rc = ScanForDelimiter(final, waiting); break;
      case State::kHeaders: rc = ReadHeaderLine(final, waiting); break;
      case State::kEpilogue:
        pos_ = buf_.size();
        return 0;
    }
    if (rc != 0 || waiting) return rc;
  }
}

}  // namespace crv::formats
