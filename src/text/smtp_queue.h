// The SMTP queue folder. A queued message is the whole command stream of one
// send as it would go on the wire: the sender and recipient commands, "DATA",
// the header block, the prepared text and the "." line, each line ending in
// CR LF. Its file is "<id>l_<number>l0.queued" in the folder (two decimal
// numbers each followed by "l", the pattern of "%ul_%ul0.queued").
//
// Writing (SmtpQueueWriter): the file is created only when its name is free
// (never replacing a queued message), private to its owner (0600); a taken
// name is retried with the next number, so two messages queued in the same
// millisecond are both kept.
//
// Replaying (SmtpQueueReader): the lines up to "DATA" one by one, each to be
// sent as a command, then the rest of the file as it is, in large pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes.h"
#include "core/error_state.h"
#include "platform/file.h"

namespace crv::text {

inline constexpr Rc kErrQueueFolder = 302;        // "Can't open queue folder" / "Can't open queue file [...]."
inline constexpr Rc kErrQueueFileInvalid = 5;     // no queue file is open
inline constexpr Rc kErrQueueFileWrite = 7;       // writing the queue file failed
inline constexpr const char* kTextQueueFolder = "Can't open queue folder";

// The name pattern and the folder's files.
struct SmtpQueueFolder {
  static constexpr std::string_view kQueued = ".queued";
  static constexpr std::string_view kSending = ".sending";
  static constexpr std::string_view kSent = ".sent";
  static constexpr std::string_view kFailed = ".failed";

  // "<id>l_<number>l0.queued".
  static std::string FileName(std::uint32_t id, std::uint32_t number);
  // `folder` and `name` with one "/" between them.
  static std::string Join(std::string_view folder, std::string_view name);
  // `path` with its last extension (from the last "." of the file name) replaced by `extension` (".sent").
  static std::string WithExtension(std::string_view path, std::string_view extension);
  // The full paths of the folder's "*.queued" files, in name order.
  // Returns 0, or 302 "Can't open queue folder".
  static Rc List(const std::string& folder, std::vector<std::string>& paths, ErrorState& err);
  // "Can't open queue file [<system text>]." as the error of `code`.
  static Rc FailFile(ErrorState& err, Rc code, int systemError);
};

class SmtpQueueWriter {
 public:
  // How many taken names are passed over before giving up.
  static constexpr int kMaxAttempts = 10000;

  // Creates the file for a new message in `folder`, its name from `id` and
  // `number` (the next numbers when taken). Returns 0, or 302 with "Can't
  // open queue file [...]." (the folder is missing or not writable).
  Rc Create(const std::string& folder, std::uint32_t id, std::uint32_t number, ErrorState& err);
  // Returns 0, 5 when no file is open, or 7 (the file is then closed).
  Rc Write(std::string_view bytes, ErrorState& err);
  // Closes the finished file. Returns 0 or 7.
  Rc Close(ErrorState& err);
  // Closes and removes an unfinished file.
  void Discard();
  bool is_open() const { return file_.is_open(); }
  const std::string& path() const { return path_; }

 private:
  platform::OutputFile file_;
  std::string path_;
};

class SmtpQueueReader {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;

  // Returns 0 or 302 "Can't open queue file [...].".
  Rc Open(const std::string& path, ErrorState& err);
  // The next line without its CR LF (a bare LF ends a line too). `got` is
  // false at the end of the file. Returns 0 or a system error number.
  int ReadLine(std::string& line, bool& got);
  // The rest of the file after the lines read, `got` bytes at a time (0 at
  // the end). Returns 0 or a system error number.
  int ReadRaw(char* buf, std::size_t n, std::size_t& got);
  void Close() { file_.Close(); }

 private:
  int Fill();

  platform::InputFile file_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace crv::text
