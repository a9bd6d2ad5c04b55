// Where a response body goes: a local file for a successful (2xx) response
// when the host named one, otherwise memory (`TransferredData`) up to a cap.
//
// File writes are gathered into blocks of kFileBlock bytes: the connection
// hands the body over in pieces as small as its line buffer (2 KiB by
// default), and one write per piece costs more than the copy it saves. The
// last block is written when the file closes, and a failure of that write
// counts like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "platform/file.h"

namespace crv::http {

class BodyStore {
 public:
  // Receives the Error notification of a storage failure (code, text); the
  // transfer goes on, and the failure is kept for the final result.
  using ErrorReport = std::function<void(int code, std::string_view text)>;

  // Bytes gathered before a write to the local file. Larger blocks cost more
  // CPU, not less: the block leaves the processor's cache before the kernel
  // copies it into the file (measured: 1.3 s/GiB at 32 KiB, 2.8 at 256 KiB).
  static constexpr std::size_t kFileBlock = 32 * 1024;
  // The most memory taken ahead for an announced length.
  static constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;

  explicit BodyStore(ErrorReport report = {}) : report_(std::move(report)) {}
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Starts a new body: memory emptied, any file of the last body written out
  // and closed. `limit` 0 means no cap.
  void Begin(std::string localFile, std::uint64_t limit);
  // The body's announced length is known: memory for it is taken at once
  // (within the cap, and never more than kMaxReserve on a server's word).
  void Expect(std::uint64_t length, bool success);
  // Stores one block. `success` is true for a 2xx status: only such a body
  // goes to the local file.
  void Store(std::string_view block, bool success);
  // Writes out what is gathered and closes the file; a failed write is
  // reported and kept like a failure during the body.
  void CloseFile();
  void Clear() { data_.clear(); }

  const std::string& data() const { return data_; }
  bool fileOpen() const { return file_.is_open(); }
  // The first storage failure of this body: 0, or the code with its text.
  Rc failure() const { return failure_.code; }
  const std::string& failureText() const { return failure_.text; }

 private:
  void Fail(int eventCode, Rc resultCode, const char* text);
  // Adds a block to the gathered bytes, writing them first when it does not
  // fit; 0 or the file layer's code.
  int WriteToFile(std::string_view block);
  // Writes the gathered bytes; 0 or the file layer's code.
  int Flush();
  // A write failed: the file is closed, the failure reported, and the bytes
  // that did not reach it are kept in memory like the rest of the body.
  void FileFailed(int rc, std::string_view unwritten);
  void AppendToMemory(std::string_view block);
  // Closes the file of an abandoned body (no one is left to tell of a failure).
  void CloseQuietly();

  ErrorReport report_;
  std::string localFile_;
  std::uint64_t limit_ = 0;
  std::string data_;
  platform::OutputFile file_;
  std::string gathered_;    // bytes for the file not yet written
  bool fileTried_ = false;  // the file is created once per body, never truncated again
  ErrorState failure_;
};

}  // namespace crv::http
