/*
 * Checks the name and blocking mode and opens the file, then reads it in kFileSendChunk pieces,
 * passing each to the caller's send function; SendFileInChunks reads the InputFile that
 * OpenFileToSend opened.
 */
#include "net/file_send.h"

#include <string>

namespace crv::net {

Rc OpenFileToSend(std::string_view fileName, bool blocking, platform::InputFile& file, ErrorState& error) {
  if (fileName.empty()) return error.Fail(kErrNoFileName, kTextNoFileName);
  if (!blocking) return error.Fail(kErrNeedsBlocking, kTextNeedsBlocking);
  switch (file.Open(std::string(fileName))) {
    case platform::InputFile::Status::kOk: return kOk;
    case platform::InputFile::Status::kCannotOpen: return error.Fail(file.error(), kTextCannotOpenFile);
    case platform::InputFile::Status::kNotRegular: return error.Fail(file.error(), kTextErrorOpeningFile);
  }
  // Reached only for a status the switch does not list.
  return error.Fail(file.error(), kTextCannotOpenFile);
}

Rc SendFileInChunks(platform::InputFile& file, ErrorState& error,
                    const std::function<Rc(const char* bytes, std::size_t count)>& send) {
  std::string chunk(kFileSendChunk, '\0');
  for (;;) {
    // A piece is full unless the file ends inside it.
    std::size_t filled = 0;
    if (file.Read(chunk.data(), chunk.size(), filled) != 0) return error.Fail(file.error(), kTextErrorReadingFile);
    // A file that ends on a piece boundary stops here: 16384 bytes, then 0.
    if (filled == 0) return kOk;
    if (Rc rc = send(chunk.data(), filled); rc != kOk) return rc;
    // A short piece ends the loop without another read: a 20000-byte file gives 16384, then 3616.
    if (filled < chunk.size()) return kOk;
  }
}

}  // namespace crv::net
