// Where a response body goes: a local file for a successful (2xx) response
// when the host named one, otherwise memory (`TransferredData`) up to a cap.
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

  explicit BodyStore(ErrorReport report = {}) : report_(std::move(report)) {}

  // Starts a new body: memory emptied, any file closed. `limit` 0 means no cap.
  void Begin(std::string localFile, std::uint64_t limit);
  // Stores one block. `success` is true for a 2xx status: only such a body
  // goes to the local file.
  void Store(std::string_view block, bool success);
  void CloseFile() { file_.Close(); }
  void Clear() { data_.clear(); }

  const std::string& data() const { return data_; }
  bool fileOpen() const { return file_.is_open(); }
  // The first storage failure of this body: 0, or the code with its text.
  Rc failure() const { return failure_.code; }
  const std::string& failureText() const { return failure_.text; }

 private:
  void Fail(int eventCode, Rc resultCode, const char* text);

  ErrorReport report_;
  std::string localFile_;
  std::uint64_t limit_ = 0;
  std::string data_;
  platform::OutputFile file_;
  bool fileTried_ = false;  // the file is created once per body, never truncated again
  ErrorState failure_;
};

}  // namespace crv::http
