#include "http/body_store.h"

#include <algorithm>
#include <new>

#include "http/http_codes.h"

namespace crv::http {
namespace {
constexpr int kDownloadMode = 0644;
}

void BodyStore::Begin(std::string localFile, std::uint64_t limit) {
  file_.Close();
  data_.clear();
  localFile_ = std::move(localFile);
  limit_ = limit;
  fileTried_ = false;
  failure_.Clear();
}

void BodyStore::Fail(int eventCode, Rc resultCode, const char* text) {
  if (failure_.code == kOk) failure_.code = failure_.Fail(resultCode, text);
  if (report_) report_(eventCode, text);
}

void BodyStore::Store(std::string_view block, bool success) {
  if (!localFile_.empty() && success && !fileTried_) {
    fileTried_ = true;
    int rc = file_.Create(localFile_, kDownloadMode);
    if (rc != 0) Fail(0, rc, kTextLocalFileOpen);
  }
  if (file_.is_open()) {
    int rc = file_.Write(block);
    if (rc == 0) return;
    file_.Close();
    Fail(platform::kErrFileAccessDenied, rc, kTextLocalFileWrite);
  }
  std::size_t take = block.size();
  if (limit_ != 0) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, limit_ - std::min<std::uint64_t>(limit_, data_.size())));
  if (take == 0) return;
  try {
    data_.append(block.substr(0, take));
  } catch (const std::bad_alloc&) {
    Fail(kErrNoMemory, kErrNoMemory, kTextAppendData);
  }
}

}  // namespace crv::http
