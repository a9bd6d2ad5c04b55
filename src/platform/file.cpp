/*
 * Implements the library's file access on POSIX calls: InputFile and OutputFile each hold a
 * descriptor (-1 when closed) and the system error of their last failure, and their Fail helpers
 * record that error and return the library's code, so a method can return the result of Fail
 * directly. Open and Create open non-blocking, check what they opened with fstat, then clear the
 * flag. WritePrivateFile builds on CreateTemp, Write, Close and rename.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace crv::platform {

namespace {

// This check fails the build on a platform where ENOENT is not 2, since failed opens pass the
// system's number through unchanged.
static_assert(kErrFileNotFound == ENOENT, "hosts read the system's number for a missing file");

// The number an open failure reports: the system's, except a refusal.
int OpenError(int err) { return err == EACCES || err == EPERM ? kErrFileAccessDenied : err; }

// Zero gives an empty text, so an object that has never failed has no description; the text is
// whatever pointer strerror_r returns, which need not be `buf`.
std::string SystemErrorText(int err) {
  if (err == 0) return {};
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

// ENOTDIR counts as missing: a file stands where a folder of the path should be.
bool IsMissingFile(int error) { return error == ENOENT || error == ENOTDIR; }

// --- InputFile -------------------------------------------------------------------------

int InputFile::Fail(int code, int systemError) {
  error_ = code;
  systemError_ = systemError;
  return code;
}

InputFile::Status InputFile::Open(const std::string& path) {
  Close();
  // Both errors are cleared so error() and ErrorText() describe only this open.
  error_ = systemError_ = 0;
  // Non-blocking only for the open itself: a pipe without a writer would
  // otherwise hold the caller here before the check below can refuse it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    // The code maps EACCES and EPERM to 5, while the untranslated errno is kept for ErrorText.
    Fail(OpenError(errno), errno);
    return Status::kCannotOpen;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    Fail(OpenError(errno), errno);
    Close();
    return Status::kCannotOpen;
  }
  if (!S_ISREG(info.st_mode)) {
    // The code is 5 either way; EISDIR or EINVAL only chooses the text ErrorText gives.
    Fail(kErrFileAccessDenied, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    Close();
    return Status::kNotRegular;
  }
  int flags = ::fcntl(fd_, F_GETFL);
  // Once the type is known, later reads go back to waiting for data.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  // Fixed here: ReadAll's limit check and buffer size use this value, not the file's current
  // length.
  size_ = static_cast<std::uint64_t>(info.st_size);
  return Status::kOk;
}

int InputFile::Read(char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  if (fd_ < 0) return Fail(kErrFileNotOpen, EBADF);
  // Partial reads are repeated until `n` bytes or end of file; a read interrupted by a signal is
  // retried. For example, n=100 and reads of 60 then 40 give got=100.
  while (got < n) {
    ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(errno, errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

int InputFile::ReadAll(std::string& out, std::size_t limit) {
  if (fd_ < 0) return Fail(kErrFileNotOpen, EBADF);
  if (size_ > limit) return Fail(kErrFileTooLarge, EFBIG);
  const std::size_t start = out.size();
  // One more byte than the size, so a file that grew shows it.
  out.resize(start + static_cast<std::size_t>(size_) + 1);
  std::size_t filled = start;
  for (;;) {
    std::size_t got = 0;
    if (int rc = Read(out.data() + filled, out.size() - filled, got); rc != 0) {
      // On any failure `out` returns to its length at the call.
      out.resize(start);
      return rc;
    }
    filled += got;
    if (filled < out.size()) break;
    if (filled - start > limit) {
      out.resize(start);
      return Fail(kErrFileTooLarge, EFBIG);
    }
    out.resize(out.size() + 4096);
  }
  out.resize(filled);
  return 0;
}

int InputFile::Seek(std::uint64_t offset) {
  if (fd_ < 0) return Fail(kErrFileNotOpen, EBADF);
  const auto to = static_cast<off_t>(offset);
  // lseek returns the new offset, so any other value is a failure.
  if (::lseek(fd_, to, SEEK_SET) != to) return Fail(errno, errno);
  return 0;
}

void InputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::string InputFile::ErrorText() const { return SystemErrorText(systemError_); }

// --- OutputFile ------------------------------------------------------------------------

int OutputFile::Fail(int code, int systemError) {
  systemError_ = systemError;
  return code;
}

int OutputFile::Create(const std::string& path, int mode) {
  Close();
  // Non-blocking only for the open itself: a pipe without a reader fails at
  // once (ENXIO) instead of holding the caller.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               static_cast<mode_t>(mode));
  if (fd_ < 0) return Fail(kErrFileAccessDenied, errno);
  struct stat info {};
  int err = ::fstat(fd_, &info) == 0 ? 0 : errno;
  // An existing file keeps its old mode on O_TRUNC; the new contents may be
  // private, so it gives up whatever the caller's mode does not grant. A
  // device ("/dev/null") is written as it is and its mode left alone.
  if (err == 0 && S_ISREG(info.st_mode)) {
    // Example: an existing 0644 file with mode 0600 keeps 0600 and is changed; an existing 0600
    // file with mode 0666 keeps 0600 and needs no fchmod.
    const mode_t granted = info.st_mode & 07777;
    const mode_t wanted = granted & static_cast<mode_t>(mode);
    if (wanted != granted && ::fchmod(fd_, wanted) != 0) err = errno;
  }
  int flags = err == 0 ? ::fcntl(fd_, F_GETFL) : -1;
  if (err == 0 && (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)) err = errno;
  // Any failure after the open closes the descriptor, so a caller never gets a half-prepared file.
  if (err != 0) {
    ::close(fd_);
    fd_ = -1;
    return Fail(kErrFileAccessDenied, err);
  }
  return 0;
}

int OutputFile::CreateNew(const std::string& path, int mode) {
  Close();
  // No O_NONBLOCK here: with O_EXCL only a new regular file can be opened.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode));
  if (fd_ < 0) return Fail(errno == EEXIST ? kErrFileExists : kErrFileAccessDenied, errno);
  return 0;
}

int OutputFile::CreateTemp(const std::string& folder, std::string_view prefix, std::string& path) {
  Close();
  std::string dir = folder.empty() ? TempFolder() : folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string name = dir + std::string(prefix) + "XXXXXX";
  // mkostemp rewrites the trailing XXXXXX in place, so it needs a writable, terminated copy; e.g.
  // folder "/var" and prefix ".a." give "/var/.a.XXXXXX".
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail(kErrFileAccessDenied, errno);
  path.assign(buf.data());
  return 0;
}

int OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(kErrFileNotOpen, EBADF);
  // Partial writes continue from where the system stopped until every byte is written.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kErrFileWriteFault, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int OutputFile::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // The descriptor is given up before the result is known, so a second Close returns 0.
  fd_ = -1;
  return rc == 0 ? 0 : Fail(kErrFileWriteFault, errno);
}

std::string OutputFile::ErrorText() const { return SystemErrorText(systemError_); }

// --- names -----------------------------------------------------------------------------

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void RemoveFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

int DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int ListFiles(const std::string& folder, std::string_view suffix, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return errno;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW leaves out symbolic links, and S_ISREG leaves out "." and "..", even
    // with an empty suffix.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return 0;
}

std::string FileErrorText(int error) { return SystemErrorText(error); }

int WritePrivateFile(const std::string& path, std::string_view bytes) {
  std::size_t slash = path.rfind('/');
  // Examples: "/etc/x.conf" gives folder "/etc" and base "x.conf"; "/x" gives "/"; "x" gives ".".
  // The temporary name uses at most 32 characters of the base, as in "/etc/.x.conf.XXXXXX".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return kErrFileAccessDenied;
  OutputFile out;
  std::string temp;
  if (out.CreateTemp(folder, "." + base.substr(0, 32) + ".", temp) != 0) return kErrFileAccessDenied;
  int rc = out.Write(bytes);
  if (rc == 0) rc = out.Close();
  // Closing before the rename lets a failure reported at the close stop the file from replacing
  // `path`.
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = kErrFileAccessDenied;
  if (rc != 0) {
    // On failure the temporary file is closed if still open and removed, leaving `path` as it was.
    out.Close();
    ::unlink(temp.c_str());
  }
  return rc;
}

int MakePrivateFolder(const std::string& path) {
  if (path.empty()) return kErrFileAccessDenied;
  // The search starts at 1, so "/a/b" creates "/a" then "/a/b" and never the root alone; an
  // existing folder on the way is accepted.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return kErrFileAccessDenied;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // lstat makes a symbolic link at the final path fail even when it leads to a folder.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kErrFileAccessDenied;
  return 0;
}

}  // namespace crv::platform
