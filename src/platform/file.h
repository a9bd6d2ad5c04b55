// Files the library reads and writes on a host's behalf: the one place that
// opens, checks, reads and writes them, with one rule for each and one error
// number for each failure, so every caller keeps its own texts and codes.
//
// Reading (InputFile): only a regular file opens (a symbolic link is followed
// to one). A folder, a device, a pipe or a socket is refused after it opened,
// without waiting for a writer on a pipe: such a thing has no size, may never
// end or may block the caller forever.
//
// Writing (OutputFile): the file is created anew or truncated, never through a
// symbolic link in its place, and never left more open than the caller asked:
// an existing file loses the permission bits the new mode does not grant.
//
//   platform::InputFile in;
//   if (in.Open(path) != InputFile::Status::kOk) return Fail(in.error(), "...");
//   for (std::size_t got; in.Read(buf, sizeof buf, got) == 0 && got > 0;) Use(buf, got);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crv::platform {

// Error numbers. A failure to open is the system's error number (ENOENT is 2,
// the number hosts know as "file not found"), except these:
inline constexpr int kErrFileNotFound = 2;      // no such file
inline constexpr int kErrFileAccessDenied = 5;  // refused, not a regular file, a symbolic link in the way
inline constexpr int kErrFileNotOpen = 6;       // no file is open
inline constexpr int kErrFileWriteFault = 29;   // a write (or the close that ends it) failed
inline constexpr int kErrFileTooLarge = 223;    // ReadAll: larger than the caller allows
inline constexpr int kErrFileExists = 80;       // CreateNew: something is at the path already

// True for the failures that mean nothing is at that path (no such file, or a
// folder on the way is missing or is a file).
bool IsMissingFile(int error);

// A file opened for reading; closed at destruction.
class InputFile {
 public:
  enum class Status {
    kOk,
    kCannotOpen,  // nothing readable at the path: error() is the system's number (5 when refused)
    kNotRegular,  // it opened but is not a regular file: error() is kErrFileAccessDenied
  };

  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` read-only (closing a file opened before).
  Status Open(const std::string& path);
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes into `buf`; `got` is less than `n` only at the end
  // of the file (0 there). Returns 0 or the system's error number.
  int Read(char* buf, std::size_t n, std::size_t& got);
  // The rest of the file appended to `out`, when the whole file is at most
  // `limit` bytes; else kErrFileTooLarge and `out` as it was.
  int ReadAll(std::string& out, std::size_t limit);
  // The next Read starts `offset` bytes from the start.
  int Seek(std::uint64_t offset);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // The number and the system's description of the last failure.
  int error() const { return error_; }
  std::string ErrorText() const;

 private:
  int Fail(int code, int systemError);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
  int systemError_ = 0;
};

// A file opened for writing; closed at destruction.
class OutputFile {
 public:
  // Modes for Create: an ordinary file (the umask decides who may read it),
  // and a private one.
  static constexpr int kModeShared = 0666;
  static constexpr int kModePrivate = 0600;

  OutputFile() = default;
  ~OutputFile() { Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file anew (replacing an existing one's content) with `mode`
  // (the process's umask applies to a new file; an existing one keeps only
  // the bits of its mode that `mode` also grants). A symbolic link at `path`
  // is refused rather than followed. Returns 0 or kErrFileAccessDenied.
  int Create(const std::string& path, int mode);
  // Creates a file that did not exist (never opening or replacing one that
  // does, nor following a symbolic link) with `mode` (the umask applies).
  // Returns 0, kErrFileExists when the name is taken, or kErrFileAccessDenied.
  int CreateNew(const std::string& path, int mode);
  // A new private (0600) file "<folder>/<prefix>XXXXXX" with a name no other
  // file has; `folder` defaults to TempFolder(). Sets `path` to its name.
  // Returns 0 or kErrFileAccessDenied.
  int CreateTemp(const std::string& folder, std::string_view prefix, std::string& path);
  // Returns 0, kErrFileWriteFault or kErrFileNotOpen.
  int Write(std::string_view bytes);
  // Returns 0, or kErrFileWriteFault when the system reports at the close
  // that written bytes were lost. Closing a closed file does nothing.
  int Close();
  bool is_open() const { return fd_ >= 0; }

  // The system's description of the last failure.
  std::string ErrorText() const;

 private:
  int Fail(int code, int systemError);

  int fd_ = -1;
  int systemError_ = 0;
};

// The folder for temporary files when none is configured: $TMPDIR, else /tmp.
std::string TempFolder();
// Removes a file; a missing file is not an error.
void RemoveFile(const std::string& path);
// Removes a file. Returns 0 or the system's error number.
int DeleteFile(const std::string& path);
// Gives a file a new name, replacing a file that has it. Returns 0 or the
// system's error number.
int RenameFile(const std::string& from, const std::string& to);
// The names (not paths) of the regular files directly in `folder` whose names
// end with `suffix`, sorted. Returns 0 or the system's error number (the
// folder cannot be read); `names` is then empty.
int ListFiles(const std::string& folder, std::string_view suffix, std::vector<std::string>& names);
// The system's description of an error number.
std::string FileErrorText(int error);
// Writes `bytes` to `path` as a new private (0600) file: written under a
// fresh name in the same folder (created exclusively) and then renamed over
// `path`, so a symbolic link or another file at `path` is replaced, never
// written through, and no reader sees a half-written file. Returns 0,
// kErrFileAccessDenied (the folder refuses) or kErrFileWriteFault.
int WritePrivateFile(const std::string& path, std::string_view bytes);
// Creates a folder (mode 0700) and the missing folders above it (0700).
// An existing folder is fine; a symbolic link in its place is refused.
// Returns 0 or kErrFileAccessDenied.
int MakePrivateFolder(const std::string& path);

}  // namespace crv::platform
