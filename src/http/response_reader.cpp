/*
 * Parses an HTTP response incrementally from pieces delivered either as whole lines, with the line
 * break removed, or as raw runs. A ParseState machine goes from the status line, past 1xx interim
 * responses, through the headers to a body framed by Content-Length, by chunks or by the
 * connection's close. Partial lines wait in pendingLine_ under the header size limit. Body bytes
 * pass through the decoder when a coding is set, then into body_ and OnTransfer. Every completion
 * goes through End, which runs once. SetLineTerminator, sent through the events, sets how later
 * input is split.
 */
#include "http/response_reader.h"

#include <limits>

#include "core/ascii.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {


constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHttpPrefix = "HTTP/";

// In these states input is line-framed: fragments gather in pendingLine_ and Feed checks them
// against kMaxResponseHeaderBytes.
bool IsLineState(ParseState s) {
  return s == ParseState::kStatusLine || s == ParseState::kInterim || s == ParseState::kHeaders ||
         s == ParseState::kChunkSize || s == ParseState::kAfterLastChunk;
}

std::string_view DropTrailingCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True while `text` is, or may still grow into, a line starting "HTTP/".
bool CouldBeStatusLine(std::string_view text) {
  // For example, "HT" and "HTTP/1.1 200" pass while "HX" fails, so a non-status line is recognized
  // from its first bytes.
  const std::size_t n = std::min(text.size(), kHttpPrefix.size());
  return text.substr(0, n) == kHttpPrefix.substr(0, n);
}

// A decimal number of at most 18 digits (no sign, no blanks), or -1.
std::int64_t ParseLength(std::string_view s) {
  // Eighteen digits stay below the int64 maximum, so the loop cannot overflow; a sign, a blank or
  // any other non-digit gives -1.
  if (s.empty() || s.size() > 18) return -1;
  std::int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "chunked" as the last transfer coding of the list.
bool EndsWithChunked(std::string_view value) {
  // Only the text after the last comma counts: "gzip, chunked" is chunked, while "chunked, gzip"
  // is not.
  std::size_t comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  return EqualsNoCase(Trim(last), "chunked");
}

}  // namespace

ResponseReader::ResponseReader(ResponseEvents& events)
    : events_(events), body_([this](int code, std::string_view text) { events_.OnError(code, text); }) {}

void ResponseReader::Begin(ResponseOptions options) {
  options_ = std::move(options);
  body_.Begin(options_.localFile, options_.dataLimit);
  // The decoder is reset to no coding; a Content-Encoding header may start it again in
  // OnHeadersEnd.
  decoder_.Start(ContentCoding::kNone, error_);
  error_.code = kOk;
  error_.text.clear();
  state_ = ParseState::kStatusLine;
  pendingLine_.clear();
  statusLine_.clear();
  version_.clear();
  statusCode_ = 0;
  reason_.clear();
  transferredHeaders_.clear();
  headerBytes_ = 0;
  headers_.clear();
  contentType_.clear();
  contentLength_ = -1;
  chunked_ = false;
  location_.clear();
  coding_ = ContentCoding::kNone;
  bytesReceived_ = 0;
  chunkLeft_ = 0;
  closeDelimited_ = false;
  transferStarted_ = false;
  ended_ = false;
  redirectSkipped_ = false;
  strayBytes_ = false;
  anyInput_ = false;
  // The header phase splits input at LF, and DropTrailingCr removes the CR left at each line end.
  events_.SetLineTerminator("\n");
}

Rc ResponseReader::OnDataIn(const char* bytes, std::size_t length, bool isLine) {
  // After End, further bytes only mark the connection as not reusable, and the stored result is
  // returned.
  if (ended_) {
    if (length > 0) strayBytes_ = true;
    return error_.code;
  }
  if (length > 0) anyInput_ = true;
  return Feed(std::string_view(bytes, length), isLine);
}

Rc ResponseReader::Feed(std::string_view bytes, bool isLine) {
  if (!IsLineState(state_)) return Dispatch(bytes, isLine);
  // The sum counts accepted header bytes, the buffered fragment and the new piece, so a line that
  // never ends still reaches the limit.
  if (headerBytes_ + pendingLine_.size() + bytes.size() > kMaxResponseHeaderBytes) {
    return Fail(kErrBadResponse, kTextHeadersTooLarge);
  }
  // Only in the chunked states, whose terminator is CRLF, can a fragment end in CR while its LF
  // starts the next piece.
  if (!pendingLine_.empty() && pendingLine_.back() == '\r' && !bytes.empty() && bytes.front() == '\n' &&
      (state_ == ParseState::kChunkSize || state_ == ParseState::kAfterLastChunk)) {
    // The connection's buffer filled up between the CR and the LF of a line
    // break: the piece before ends the line, the rest starts after it.
    std::string line = std::move(pendingLine_);
    pendingLine_.clear();
    line.pop_back();
    Rc rc = Dispatch(line, true);
    bytes.remove_prefix(1);
    if (rc != kOk || ended_ || (bytes.empty() && !isLine)) return rc;
    return Feed(bytes, isLine);
  }
  if (!isLine) {
    // A line longer than the connection's buffer arrives in pieces.
    pendingLine_.append(bytes);
    // In the status-line state, a fragment that can no longer start with "HTTP/" is handled at
    // once as the start of a body.
    if (state_ == ParseState::kStatusLine && !CouldBeStatusLine(pendingLine_)) {
      std::string early = std::move(pendingLine_);
      pendingLine_.clear();
      return OnStatusLine(early, false);  // a body without a status line
    }
    return kOk;
  }
  if (pendingLine_.empty()) return Dispatch(bytes, true);
  // A completed line is joined to its buffered fragments before it is dispatched.
  std::string line = std::move(pendingLine_);
  pendingLine_.clear();
  line.append(bytes);
  return Dispatch(line, true);
}

Rc ResponseReader::Dispatch(std::string_view bytes, bool isLine) {
  switch (state_) {
    case ParseState::kStatusLine:
      return OnStatusLine(bytes, isLine);
    case ParseState::kInterim: {
      std::string_view line = DropTrailingCr(bytes);
      // The extra 2 counts the removed CR LF.
      headerBytes_ += line.size() + 2;
      // A 1xx response's headers are skipped up to its blank line. A new "HTTP/" line seen before
      // that is parsed at once as the next status line.
      if (line.empty()) {
        state_ = ParseState::kStatusLine;
      } else if (line.substr(0, kHttpPrefix.size()) == kHttpPrefix) {
        state_ = ParseState::kStatusLine;
        return OnStatusLine(line, true);
      }
      return kOk;
    }
    case ParseState::kHeaders: {
      std::string_view line = DropTrailingCr(bytes);
      return line.empty() ? OnHeadersEnd() : OnHeaderLine(line);
    }
    case ParseState::kBody: {
      if (contentLength_ >= 0) {
        // left is not negative here because End runs once bytesReceived_ reaches the length.
        // Excess bytes are cut off and make the connection not reusable.
        const auto left = static_cast<std::uint64_t>(contentLength_) - bytesReceived_;
        if (bytes.size() > left) {
          strayBytes_ = true;
          bytes = bytes.substr(0, static_cast<std::size_t>(left));
        }
      }
      Rc rc = OnBody(bytes);
      if (rc != kOk) return rc;
      if (contentLength_ >= 0 && bytesReceived_ == static_cast<std::uint64_t>(contentLength_)) End();
      return error_.code;
    }
    case ParseState::kChunkSize:
      return OnChunkSize(DropTrailingCr(bytes));
    case ParseState::kChunkData:
      return OnChunkData(bytes, isLine);
    case ParseState::kChunkCrPending:
      return OnChunkCrPending(bytes, isLine);
    case ParseState::kAfterLastChunk:
      return OnTrailer(DropTrailingCr(bytes));
  }
  return kOk;
}

Rc ResponseReader::OnStatusLine(std::string_view raw, bool isLine) {
  std::string_view line = DropTrailingCr(raw);
  // An empty or CR-only line is skipped without counting toward the header size.
  if (line.empty()) return kOk;  // blank lines before a response are skipped
  // The extra 1 is for the removed LF; raw still holds any CR.
  headerBytes_ += raw.size() + 1;
  if (line.substr(0, kHttpPrefix.size()) != kHttpPrefix) {
    // No status line: what came is the body, up to the close of the connection.
    transferredHeaders_.clear();
    state_ = ParseState::kBody;
    closeDelimited_ = true;
    events_.SetLineTerminator("");
    // The line is copied to scratch_ so that the removed LF can be restored and the body gets the
    // bytes as sent.
    scratch_.assign(raw);
    if (isLine) scratch_.push_back('\n');  // the line break the connection took off
    return OnBody(scratch_);
  }
  // The line splits at its first two spaces. "HTTP/1.1 404 Not Found" gives version "HTTP/1.1",
  // code "404" and reason "Not Found". The reason may contain spaces, and without a second space
  // it is empty.
  const std::size_t sp1 = line.find(' ');
  std::string_view codeText;
  std::string_view reason;
  if (sp1 != std::string_view::npos) {
    std::string_view rest = line.substr(sp1 + 1);
    const std::size_t sp2 = rest.find(' ');
    codeText = rest.substr(0, sp2);
    if (sp2 != std::string_view::npos) reason = rest.substr(sp2 + 1);
  }
  // The code must be exactly three digits with no leading 0, so it lies in 100 to 999.
  if (codeText.size() != 3 || !IsDigit(codeText[0]) || !IsDigit(codeText[1]) ||
      !IsDigit(codeText[2]) || codeText[0] == '0') {
    return Fail(kErrBadResponse, kTextBadStatusLine);
  }
  statusLine_.assign(line);
  version_.assign(line.substr(0, sp1));
  statusCode_ = (codeText[0] - '0') * 100 + (codeText[1] - '0') * 10 + (codeText[2] - '0');
  reason_.assign(reason);
  // 1xx responses get no OnStatus; the reader waits for the final status line.
  if (statusCode_ < 200) {
    state_ = ParseState::kInterim;
    return kOk;
  }
  state_ = ParseState::kHeaders;
  events_.OnStatus(version_, statusCode_, reason_);
  return kOk;
}

Rc ResponseReader::OnHeaderLine(std::string_view line) {
  // transferredHeaders_ keeps each raw line with CRLF, and headers_ keeps trimmed pairs in arrival
  // order, duplicates included. A line without a colon becomes a field with an empty value.
  headerBytes_ += line.size() + 2;
  transferredHeaders_.append(line).append(kCrlf);
  const std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  }
  // Location is kept only when the options ask for it; otherwise RedirectWithLocation is false.
  if (options_.keepLocation && EqualsNoCase(field, "Location")) location_.assign(value);
  headers_.emplace_back(field, value);
  events_.OnHeader(field, value);
  // An event handler may have ended the response, and then the field is not acted on.
  if (ended_) return error_.code;

  if (EqualsNoCase(field, "Content-Type")) {
    contentType_.assign(value);
  } else if (EqualsNoCase(field, "Content-Length")) {
    const std::int64_t length = ParseLength(value);
    // A repeated Content-Length is accepted only with the same value, so 10 followed by 12 fails.
    if (length < 0 || (contentLength_ >= 0 && contentLength_ != length)) {
      return Fail(kErrBadResponse, kTextBadContentLength);
    }
    contentLength_ = length;
  } else if (EqualsNoCase(field, "Transfer-Encoding")) {
    // Each Transfer-Encoding header overwrites the flag, so the last one decides.
    chunked_ = EndsWithChunked(value);
  } else if (EqualsNoCase(field, "WWW-Authenticate") || EqualsNoCase(field, "Proxy-Authenticate")) {
    events_.OnChallenge(field, value);
  } else if (EqualsNoCase(field, "Content-Encoding")) {
    // Without decompress, body bytes are stored exactly as received.
    if (options_.decompress) coding_ = CodingFromHeader(value);
  } else if (EqualsNoCase(field, "Set-Cookie")) {
    events_.OnSetCookie(value);
  }
  return kOk;
}

bool ResponseReader::RedirectWithLocation() const {
  return statusCode_ >= 300 && statusCode_ <= 399 && !location_.empty();
}

Rc ResponseReader::OnHeadersEnd() {
  // Transfer-Encoding overrides Content-Length.
  if (chunked_) contentLength_ = -1;
  // HEAD responses, 204 and 304 have no body, whatever their length fields say.
  if (options_.head || statusCode_ == 204 || statusCode_ == 304) {
    End();
    return kOk;
  }
  if (RedirectWithLocation()) {
    // The next request follows at once; the body of this one is not read.
    redirectSkipped_ = chunked_ || contentLength_ != 0;
    End();
    return kOk;
  }
  transferStarted_ = true;
  events_.OnStartTransfer();
  if (ended_) return error_.code;
  if (coding_ != ContentCoding::kNone) {
    Rc rc = decoder_.Start(coding_, error_);
    // A null text leaves error_.text as the decoder left it.
    if (rc != kOk) return Fail(rc, nullptr);
  }
  if (chunked_) {
    state_ = ParseState::kChunkSize;
    // Chunk-size lines, chunk data and trailers are all split at CRLF from here on; OnChunkData
    // undoes the split inside data.
    events_.SetLineTerminator(kCrlf);
    return kOk;
  }
  state_ = ParseState::kBody;
  closeDelimited_ = contentLength_ < 0;
  // Expect gets the length only for undecoded bytes, because a decoded body's size differs from
  // Content-Length; the flag tells whether the status is 2xx.
  if (contentLength_ > 0 && coding_ == ContentCoding::kNone) {
    body_.Expect(static_cast<std::uint64_t>(contentLength_), statusCode_ >= 200 && statusCode_ <= 299);
  }
  if (contentLength_ == 0) {
    End();
    return error_.code;
  }
  // An empty terminator hands the body over as raw runs.
  events_.SetLineTerminator("");
  return kOk;
}

Rc ResponseReader::OnChunkSize(std::string_view line) {
  // The loop stops before size * 16 could overflow. The 16 digits "8000000000000000" fail at the
  // last digit, while 15 hex digits always fit.
  constexpr std::int64_t kMaxBeforeShift = std::numeric_limits<std::int64_t>::max() >> 4;
  std::size_t i = 0;
  std::int64_t size = 0;
  for (; i < line.size() && HexDigitValue(line[i]) >= 0; ++i) {
    if (size > kMaxBeforeShift) return Fail(kErrBadResponse, kTextBadChunkSize);
    size = size * 16 + HexDigitValue(line[i]);
  }
  std::size_t j = i;
  while (j < line.size() && IsBlank(line[j])) ++j;
  // At least one hex digit is required. After the digits and any blanks only a ';' may follow, and
  // what comes after it is ignored: "1a ; x=y" gives 26.
  if (i == 0 || (j < line.size() && line[j] != ';')) return Fail(kErrBadResponse, kTextBadChunkSize);
  if (size == 0) {
    // A zero size ends the data, and trailer lines follow until the blank line.
    state_ = ParseState::kAfterLastChunk;
  } else {
    chunkLeft_ = size;
    state_ = ParseState::kChunkData;
  }
  return kOk;
}

// Chunk data arrives framed by CRLF: a line's CRLF is data unless the chunk
// ends with the line. A piece without its CRLF (the connection's buffer filled
// up) that ends in CR may be followed by the LF of a CRLF.
Rc ResponseReader::OnChunkData(std::string_view bytes, bool isLine) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (isLine) {
    // The removed CRLF either ends the chunk (left 0) or is two bytes of data. With chunkLeft_ 10,
    // a 5-byte line adds 5 bytes plus CRLF and leaves 3. A left of 1 would split the CRLF.
    if (length > chunkLeft_) return Fail(kErrBadResponse, kTextBadChunkEnd);
    const std::int64_t left = chunkLeft_ - length;
    if (left == 0) {
      state_ = ParseState::kChunkSize;
      return OnBody(bytes);
    }
    if (left == 1) return Fail(kErrBadResponse, kTextBadChunkEnd);
    chunkLeft_ = left - 2;
    scratch_.assign(bytes).append(kCrlf);
    return OnBody(scratch_);
  }
  // A trailing CR may be the first half of a CRLF cut by the buffer, so it is held back until the
  // next piece decides.
  if (!bytes.empty() && bytes.back() == '\r') {
    bytes.remove_suffix(1);
    state_ = ParseState::kChunkCrPending;
  }
  if (static_cast<std::int64_t>(bytes.size()) > chunkLeft_) return Fail(kErrBadResponse, kTextBadChunkEnd);
  chunkLeft_ -= static_cast<std::int64_t>(bytes.size());
  return OnBody(bytes);
}

Rc ResponseReader::OnChunkCrPending(std::string_view bytes, bool isLine) {
  state_ = ParseState::kChunkData;
  Rc rc;
  // The held CR and this LF form an empty line, which OnChunkData treats as CRLF: the chunk's end
  // or two data bytes. Otherwise the CR was a single data byte.
  if (!bytes.empty() && bytes.front() == '\n') {
    rc = OnChunkData({}, true);  // the CR and this LF made a line break
    bytes.remove_prefix(1);
    if (rc != kOk || ended_ || (bytes.empty() && !isLine)) return rc;
  } else {
    if (chunkLeft_ < 1) return Fail(kErrBadResponse, kTextBadChunkEnd);
    chunkLeft_ -= 1;
    rc = OnBody("\r");  // the CR was data
    if (rc != kOk || ended_) return rc;
  }
  return Feed(bytes, isLine);
}

Rc ResponseReader::OnTrailer(std::string_view line) {
  if (line.empty()) {
    End();
    return error_.code;
  }
  // Trailer fields count toward the header limit but are otherwise ignored.
  headerBytes_ += line.size() + 2;
  return kOk;
}

Rc ResponseReader::OnBody(std::string_view wire) {
  if (wire.empty()) return error_.code;
  bytesReceived_ += wire.size();
  // OnDecoded sets the flag when the decoder yields output. If this piece yields none, progress is
  // still reported once with empty data.
  transferReported_ = false;
  if (coding_ != ContentCoding::kNone) {
    Rc rc = decoder_.Feed(wire, *this, error_);
    if (rc != kOk) return Fail(rc, nullptr);
    if (!transferReported_ && !ended_) events_.OnTransfer(bytesReceived_, Percent(), {});
    return error_.code;
  }
  return OnDecoded(wire);
}

Rc ResponseReader::OnDecoded(std::string_view decoded) {
  transferReported_ = true;
  body_.Store(decoded, statusCode_ >= 200 && statusCode_ <= 299);
  events_.OnTransfer(bytesReceived_, Percent(), decoded);
  return error_.code;
}

int ResponseReader::Percent() const {
  // The result is -1 when the length is unknown or 0.
  if (contentLength_ <= 0) return -1;
  const std::uint64_t length = static_cast<std::uint64_t>(contentLength_);
  if (bytesReceived_ >= length) return 100;
  // Past max/100 the product would overflow, so the length is divided first, with less precision.
  // In the usual case, 50 of 200 bytes gives 25.
  constexpr std::uint64_t kNoOverflow = std::numeric_limits<std::uint64_t>::max() / 100;
  if (bytesReceived_ <= kNoOverflow) return static_cast<int>(bytesReceived_ * 100 / length);
  return static_cast<int>(bytesReceived_ / (length / 100));
}

Rc ResponseReader::Fail(Rc code, const char* text) {
  // Only the first failure is kept. Later calls still end the response and return that first code.
  if (error_.code == kOk) {
    error_.code = code;
    if (text != nullptr) error_.text = text;
  }
  End();
  return error_.code;
}

void ResponseReader::End() {
  // End runs once. It finishes the decoder only after a clean started transfer, always closes the
  // file, and adopts a storage failure when no earlier error exists. It skips OnEndTransfer for a
  // 3xx with a kept Location but always sends OnResponseEnd.
  if (ended_) return;
  ended_ = true;
  if (error_.code == kOk && coding_ != ContentCoding::kNone && transferStarted_) {
    error_.code = decoder_.Finish(error_);
  }
  body_.CloseFile();
  if (error_.code == kOk && body_.failure() != kOk) {
    error_.code = body_.failure();
    error_.text = body_.failureText();
  }
  if (!RedirectWithLocation()) events_.OnEndTransfer();
  events_.OnResponseEnd();
}

Rc ResponseReader::OnConnectionClosed() {
  if (ended_) return error_.code;
  // A close ends a response well only when the body is close-delimited. Every other unfinished
  // state fails with a text saying where the response was cut.
  switch (state_) {
    case ParseState::kStatusLine:
    case ParseState::kInterim:
      return Fail(kErrBadResponse, kTextNoStatusLine);
    case ParseState::kHeaders:
      return Fail(kErrBadResponse, kTextHeadersCut);
    case ParseState::kBody:
      if (!closeDelimited_) return Fail(kErrBadResponse, kTextBodyCut);
      End();
      return error_.code;
    default:
      return Fail(kErrBadResponse, kTextChunkCut);
  }
}

bool ResponseReader::reusable() const {
  // The connection is reusable only after a response that ended without error, had a framed body
  // that was fully read, and had no bytes beyond it.
  return ended_ && error_.code == kOk && !closeDelimited_ && !redirectSkipped_ && !strayBytes_;
}

}  // namespace crv::http
