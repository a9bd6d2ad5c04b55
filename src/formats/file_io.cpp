/*
 * Wraps POSIX file descriptors for reading, writing and creating uniquely named temporary files,
 * and turns errno into text. Each object owns at most one descriptor, with -1 marking none, and
 * closes it in its destructor or before opening another.
 */
#include "formats/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crv::formats {

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st{};
  // A directory can be opened read-only, so it is rejected here to make Open fail for it.
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::uint64_t InputFile::Size() const {
  struct stat st{};
  // A closed file or a failed fstat reads as size 0.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

long InputFile::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    // Retries when a signal interrupts; returns 0 at end of file and -1 on other errors, leaving
    // errno for LastSystemErrorText.
    if (errno != EINTR) return -1;
  }
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Create(const std::string& path) {
  Close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool OutputFile::CreateTemp(const std::string& folder, std::string_view prefix, std::string& path) {
  Close();
  std::string dir = folder.empty() ? DefaultTempFolder() : folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string name = dir + std::string(prefix) + "XXXXXX";
  // mkostemp rewrites the six X's in place and creates the file, so the name goes into a writable
  // NUL-terminated buffer whose final text becomes path.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  path.assign(buf.data());
  return true;
}

bool OutputFile::Write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so the loop continues from where it stopped.
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  // The descriptor is dropped even when close fails, so a second Close returns true.
  fd_ = -1;
  return rc == 0;
}

std::string DefaultTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void RemoveFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

std::string LastSystemErrorText() {
  char buf[256];
  // Assigning the result to a string needs the strerror_r form that returns a pointer to the text,
  // which may be buf or a static text.
  return strerror_r(errno, buf, sizeof buf);
}

}  // namespace crv::formats
