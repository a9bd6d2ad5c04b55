// Files the library writes on a host's behalf, with the platform's error numbers.
#pragma once

#include <string>
#include <string_view>

namespace crv::platform {

inline constexpr int kErrFileAccessDenied = 5;  // cannot open / create
inline constexpr int kErrFileWriteFault = 29;   // write failed
inline constexpr int kErrFileNotOpen = 6;       // invalid handle

// A file opened for writing; closed at destruction.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file anew (replacing an existing one) with `mode` for a new file.
  // A symbolic link at `path` is refused rather than followed. Returns 0 or a code above.
  int Create(const std::string& path, int mode);
  int Write(std::string_view bytes);
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace crv::platform
