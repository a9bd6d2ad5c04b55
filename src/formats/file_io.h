// Plain files for the MIME codec: read a source, write an output or a
// temporary file. Each class owns its descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crv::formats {

// Pieces in which file content is read and written: the working set of every
// file-to-file operation, whatever the file size.
inline constexpr std::size_t kFileChunk = 64 * 1024;

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Open(const std::string& path);  // false when it cannot be opened for reading
  std::uint64_t Size() const;
  // Bytes read into buf (0 at the end), or -1 on a read error.
  long Read(char* buf, std::size_t n);

 private:
  int fd_ = -1;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Create(const std::string& path);  // created or truncated
  // A new file with a unique name "<folder>/<prefix>XXXXXX", mode 0600; the
  // folder defaults to $TMPDIR, else /tmp.
  bool CreateTemp(const std::string& folder, std::string_view prefix, std::string& path);
  bool Write(std::string_view data);
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder for temporary files when none is configured.
std::string DefaultTempFolder();
// Removes a file; a missing file is not an error.
void RemoveFile(const std::string& path);
// The text of the last system error, for error messages.
std::string LastSystemErrorText();

}  // namespace crv::formats
