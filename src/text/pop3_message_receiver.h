// Pop3MessageReceiver: a message arriving after "+OK" to RETR or TOP, taken
// apart as its lines come in.
//
// It is fed the received line pieces in order (a line longer than the line
// buffer arrives in several pieces, only the last of which ends the line)
// and turns them into:
//   - header pairs (continuation lines joined to their header, the line break
//     removed, the leading blank kept), reported one by one as each header is
//     complete, and the raw header lines;
//   - body lines with the dot-stuffing removed, reported with the message's
//     running byte count (64-bit), collected in memory when asked, and written
//     to the local file with CR LF after each line that ended;
//   - the end of the message: the line "." alone, in the body or in place of
//     a header (TOP n 0 of a message without a body).
// Only the first piece of a line can lose a leading dot, and only a whole
// line "." ends the message. With charset decoding on, the Subject, From, To,
// Cc and Reply-To lines have their encoded words decoded to the code page,
// and once an ISO-2022-JP encoded word was seen, body lines are converted
// from ISO-2022-JP as well.
//
//   receiver.Begin(options, file.is_open() ? &file : nullptr);
//   while (receiver.receiving()) Feed(nextPiece, endsLine);   // sink hears the events
//
// File writes are gathered in a buffer and written in large pieces; the file
// is flushed and closed when the message ends, and by Reset().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes.h"
#include "formats/header_composer.h"

namespace crv::platform {
class OutputFile;
}

namespace crv::text {

// Where a received message is reported.
class Pop3MessageSink {
 public:
  virtual ~Pop3MessageSink() = default;
  virtual void OnHeader(std::string_view field, std::string_view value) = 0;
  virtual void OnStartTransfer() = 0;
  // A body line or piece: the message's bytes so far, its text, and whether
  // it ended its line.
  virtual void OnTransfer(uint64_t bytesSoFar, std::string_view text, bool lineEnded) = 0;
  virtual void OnEndTransfer() = 0;
  virtual void OnReceiveError(Rc code, std::string_view description) = 0;
};

inline constexpr const char* kTextBodyOutOfMemory = "Out of memory while accumulating body text.";

class Pop3MessageReceiver {
 public:
  struct Options {
    bool includeHeaders = false;  // header lines also go to the text and the file
    bool collectBody = true;      // body lines are kept in text()
    bool decodeCharset = false;   // the charset mode
    int codePage = 0;             // the code page decoded text is converted to
  };

  explicit Pop3MessageReceiver(Pop3MessageSink& sink) : sink_(sink) {}

  // Clears the previous message and starts a new one; `file`, when not null,
  // must be open and receives the message text; it is closed at the end.
  void Begin(const Options& options, platform::OutputFile* file);
  // One piece of a line. Returns 0, or the file's error code when writing
  // failed (the receiving goes on to the end of the message; nothing more is
  // written).
  Rc Feed(std::string_view piece, bool endsLine);
  // Stops receiving at once (connection lost, timeout, interrupt): what was
  // gathered for the file is written and the file closed. Later lines are
  // command replies again.
  void Reset();

  // Between Begin and the final ".".
  bool receiving() const { return state_ != State::kIdle; }
  // The final "." was received.
  bool complete() const { return complete_; }
  // The file's failure, 0 when none.
  Rc fileError() const { return fileError_; }

  const std::vector<formats::HeaderField>& headers() const { return headers_; }
  const std::string& headerText() const { return headerText_; }
  const std::string& text() const { return text_; }
  uint64_t byteCount() const { return bytes_; }
  bool encodedWordsSeen() const { return encodedWordsSeen_; }
  // Forgets the retrieved message (headers, raw header text, body text).
  void ClearMessage();

 private:
  enum class State { kIdle, kHeaders, kBody };

  void HeaderLine(std::string_view line);
  void FinishHeader();
  void EndHeaders();
  void BodyPiece(std::string_view piece, bool endsLine);
  void EndMessage();
  void AppendText(std::string_view bytes);
  void Write(std::string_view bytes);
  void FlushFile();
  void CloseFile();

  Pop3MessageSink& sink_;
  Options options_;
  platform::OutputFile* file_ = nullptr;
  State state_ = State::kIdle;
  bool complete_ = false;
  bool atLineStart_ = true;     // the next piece starts a line
  bool decodingHeader_ = false; // the current header is one whose words are decoded
  bool encodedWordsSeen_ = false;
  bool outOfMemory_ = false;
  Rc fileError_ = kOk;
  uint64_t bytes_ = 0;
  std::string partialHeaderLine_;  // header pieces until their line ends
  std::string pendingName_;        // the header being assembled
  std::string pendingValue_;
  bool havePending_ = false;
  std::vector<formats::HeaderField> headers_;
  std::string headerText_;
  std::string text_;
  std::string fileBuffer_;
  std::string converted_;
};

}  // namespace crv::text
