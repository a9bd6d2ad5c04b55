#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace crv::platform {

int OutputFile::Create(const std::string& path, int mode) {
  Close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) return kErrFileAccessDenied;
  // An existing file keeps its old mode on O_TRUNC; the contents may be private.
  if (fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    Close();
    return kErrFileAccessDenied;
  }
  return 0;
}

int OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0) return kErrFileNotOpen;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kErrFileWriteFault;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace crv::platform
