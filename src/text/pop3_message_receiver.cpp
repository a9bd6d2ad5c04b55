/*
 * Takes one retrieved POP3 message apart as Feed hands it line pieces. In header state, pieces are
 * joined into whole lines, and each header is held in pendingName_ and pendingValue_ until the
 * next non-continuation line or the blank line stores it through FinishHeader. In body state, each
 * piece is stripped of a leading stuffed dot, optionally converted from ISO-2022-JP, counted,
 * collected and written. Text goes through AppendText, which stops for good after an allocation
 * failure, and file output goes through Write's buffer until EndMessage or Reset closes the file.
 * Begin must run first; until then, and after the final ".", Feed ignores its input.
 */
#include "text/pop3_message_receiver.h"

#include <new>

#include "core/ascii.h"
#include "formats/header_words.h"
#include "platform/codepage.h"
#include "platform/file.h"

namespace crv::text {
namespace {

constexpr size_t kFileBufferSize = 256 * 1024;

// The headers whose encoded words are decoded in charset mode.
bool IsDecodedHeader(std::string_view name) {
  for (std::string_view known : {"Subject", "From", "To", "Cc", "Reply-To"})
    if (EqualsNoCase(name, known)) return true;
  return false;
}

}  // namespace

// Touches neither the file nor the receiving state, so it can run between messages without ending
// one in progress.
void Pop3MessageReceiver::ClearMessage() {
  headers_.clear();
  headerText_.clear();
  text_.clear();
  bytes_ = 0;
}

void Pop3MessageReceiver::Begin(const Options& options, platform::OutputFile* file) {
  ClearMessage();
  options_ = options;
  file_ = file;
  state_ = State::kHeaders;
  complete_ = false;
  atLineStart_ = true;
  decodingHeader_ = false;
  encodedWordsSeen_ = false;
  outOfMemory_ = false;
  fileError_ = kOk;
  partialHeaderLine_.clear();
  havePending_ = false;
  fileBuffer_.clear();
}

Rc Pop3MessageReceiver::Feed(std::string_view piece, bool endsLine) {
  if (state_ == State::kIdle) return kOk;
  // Whether this piece begins a line is known only from the previous piece's endsLine, so it is
  // read before being replaced.
  const bool lineStart = atLineStart_;
  atLineStart_ = endsLine;
  if (state_ == State::kHeaders) {
    if (!endsLine) {  // a header line is taken whole
      partialHeaderLine_.append(piece);
      return fileError_;
    }
    std::string_view line = piece;
    // The first pieces of a long header line collect in partialHeaderLine_, so the whole line is
    // seen at once.
    if (!partialHeaderLine_.empty()) {
      partialHeaderLine_.append(piece);
      line = partialHeaderLine_;
    }
    // This is compared before any dot is removed, so only an unstuffed lone dot ends the message;
    // a stuffed ".." becomes the header line ".".
    if (line == ".") {  // no empty line: the message had no body (or TOP n 0)
      EndHeaders();
      EndMessage();
    } else if (line.empty()) {
      // The blank line's CR LF counts toward the message size.
      bytes_ += 2;
      EndHeaders();
    } else {
      // A line here is never "." and never empty, so after one leading dot is removed at least one
      // character is left, which HeaderLine's front() needs.
      if (line.front() == '.') line.remove_prefix(1);
      bytes_ += line.size() + 2;
      HeaderLine(line);
    }
    partialHeaderLine_.clear();
    return fileError_;
  }
  // Only a whole line "." ends the message; a piece "." that began or ended a longer line is body
  // text.
  if (lineStart && endsLine && piece == ".") {
    EndMessage();
    return fileError_;
  }
  // Only the first piece of a line is unstuffed, so "..x" arrives as ".x".
  if (lineStart && !piece.empty() && piece.front() == '.') piece.remove_prefix(1);
  BodyPiece(piece, endsLine);
  return fileError_;
}

void Pop3MessageReceiver::HeaderLine(std::string_view line) {
  std::string decoded;
  const bool continuation = line.front() == ' ' || line.front() == '\t';
  // A new header line first stores the header before it. With no colon, the name is the whole
  // line.
  if (!continuation) {
    FinishHeader();
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    pendingName_.assign(name);
    // This stays set across the header's continuation lines, which are decoded the same way.
    decodingHeader_ = options_.decodeCharset && IsDecodedHeader(pendingName_);
  }
  if (formats::HasJisEncodedWord(line)) encodedWordsSeen_ = true;
  std::string_view shown = line;
  if (decodingHeader_) {
    decoded = formats::DecodeHeaderValue(line, options_.codePage);
    shown = decoded;
  }
  // The raw text keeps the undecoded line; the value, the text and the file get the decoded one.
  headerText_.append(line).append("\r\n");
  if (continuation) {
    // A continuation keeps its leading blank. For example, "Subject: Hi" followed by " there"
    // gives the value "Hi there".
    pendingValue_.append(shown);
  } else {
    size_t colon = shown.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : shown.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    pendingValue_.assign(value);
    havePending_ = true;
  }
  if (options_.includeHeaders) {
    AppendText(shown);
    AppendText("\r\n");
    Write(shown);
    Write("\r\n");
  }
}

void Pop3MessageReceiver::FinishHeader() {
  // Guards against storing a header twice, and against storing one before any header line was
  // seen.
  if (!havePending_) return;
  havePending_ = false;
  headers_.push_back({pendingName_, pendingValue_});
  // The views point into headers_, so they stay valid only until the next push_back.
  sink_.OnHeader(headers_.back().name, headers_.back().value);
}

void Pop3MessageReceiver::EndHeaders() {
  FinishHeader();
  if (options_.includeHeaders) {
    AppendText("\r\n");
    Write("\r\n");
  }
  state_ = State::kBody;
  sink_.OnStartTransfer();
}

void Pop3MessageReceiver::BodyPiece(std::string_view piece, bool endsLine) {
  // Each piece is converted on its own into the reused converted_. If there is no charset for the
  // code page or the conversion fails, the raw piece is kept.
  if (encodedWordsSeen_ && options_.decodeCharset && !piece.empty()) {
    const char* target = platform::CodePageCharset(
        options_.codePage == 0 ? platform::SystemAnsiCodePage() : options_.codePage);
    if (target != nullptr && platform::ConvertCharset("ISO-2022-JP", target, piece, converted_) == 0)
      piece = converted_;
  }
  // The count uses the piece after conversion, plus 2 for a line end.
  bytes_ += piece.size() + (endsLine ? 2 : 0);
  if (options_.collectBody) {
    AppendText(piece);
    if (endsLine) AppendText("\r\n");
  }
  // The file always gets the body, even when collectBody is off.
  Write(piece);
  if (endsLine) Write("\r\n");
  sink_.OnTransfer(bytes_, piece, endsLine);
}

void Pop3MessageReceiver::EndMessage() {
  // Sets complete_, which Reset never does, so complete() tells a finished message from an
  // interrupted one.
  state_ = State::kIdle;
  complete_ = true;
  atLineStart_ = true;
  CloseFile();
  sink_.OnEndTransfer();
}

void Pop3MessageReceiver::Reset() {
  // This is a no-op once the message has ended, because EndMessage already cleared file_.
  if (state_ == State::kIdle && file_ == nullptr) return;
  state_ = State::kIdle;
  atLineStart_ = true;
  partialHeaderLine_.clear();
  havePending_ = false;
  CloseFile();
}

void Pop3MessageReceiver::AppendText(std::string_view bytes) {
  // After the first failure nothing more is appended, so the error is reported once and text_
  // holds only a prefix.
  if (outOfMemory_) return;
  try {
    text_.append(bytes);
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    sink_.OnReceiveError(kErrNoMemory, kTextBodyOutOfMemory);
  }
}

void Pop3MessageReceiver::Write(std::string_view bytes) {
  if (file_ == nullptr || fileError_ != kOk) return;
  // For example, with 200 KiB buffered, a 100 KiB piece flushes first and then is buffered; a
  // piece of 256 KiB or more is written directly after the flush.
  if (fileBuffer_.size() + bytes.size() > kFileBufferSize) {
    FlushFile();
    if (bytes.size() >= kFileBufferSize) {
      if (fileError_ == kOk) fileError_ = file_->Write(bytes);
      return;
    }
  }
  if (fileBuffer_.capacity() < kFileBufferSize) fileBuffer_.reserve(kFileBufferSize);
  fileBuffer_.append(bytes);
}

void Pop3MessageReceiver::FlushFile() {
  if (file_ != nullptr && fileError_ == kOk && !fileBuffer_.empty()) fileError_ = file_->Write(fileBuffer_);
  // The buffer is emptied even when the write failed or was skipped, so it never grows past its
  // limit.
  fileBuffer_.clear();
}

void Pop3MessageReceiver::CloseFile() {
  if (file_ == nullptr) return;
  FlushFile();
  Rc rc = file_->Close();
  // A write error reported earlier takes precedence over the close result.
  if (fileError_ == kOk) fileError_ = rc;
  file_ = nullptr;
}

}  // namespace crv::text
