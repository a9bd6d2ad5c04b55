/*
 * Keeps one response body at a time, in a local file for a successful response when a file was
 * named, otherwise in data_ up to limit_. Begin starts each body, Expect reserves memory ahead,
 * Store routes each block, and CloseFile ends the file. File bytes collect in gathered_ and are
 * written in blocks. When a write fails, the file is closed and the unwritten bytes join data_ in
 * order, so the body carries on in memory. Only the first failure is kept for the result.
 */
#include "http/body_store.h"

#include <algorithm>
#include <new>

#include "http/http_codes.h"

namespace crv::http {
namespace {
// The permission bits handed to Create for the new download file.
constexpr int kDownloadMode = 0644;
}

BodyStore::~BodyStore() { CloseQuietly(); }

void BodyStore::CloseQuietly() {
  // The Flush result is ignored: this path has no one to report to.
  if (file_.is_open()) Flush();
  file_.Close();
  gathered_.clear();
  gathered_.shrink_to_fit();
}

void BodyStore::Begin(std::string localFile, std::uint64_t limit) {
  CloseQuietly();
  data_.clear();
  localFile_ = std::move(localFile);
  limit_ = limit;
  fileTried_ = false;
  failure_.Clear();
}

void BodyStore::Fail(int eventCode, Rc resultCode, const char* text) {
  // A later failure still reaches report_, but the first code is the one kept.
  if (failure_.code == kOk) failure_.code = failure_.Fail(resultCode, text);
  if (report_) report_(eventCode, text);
}

void BodyStore::Expect(std::uint64_t length, bool success) {
  if (!localFile_.empty() && success) return;  // the body goes to the file
  // Example: limit 1000 and length 5000 reserve 1000; with no limit, a 1 GiB length reserves
  // kMaxReserve (64 MiB).
  std::uint64_t want = limit_ != 0 ? std::min(limit_, length) : length;
  want = std::min(want, kMaxReserve);
  if (want <= data_.capacity()) return;
  try {
    data_.reserve(static_cast<std::size_t>(want));
  } catch (const std::bad_alloc&) {
    // Growing as the body comes reports a shortage when it happens.
  }
}

void BodyStore::Store(std::string_view block, bool success) {
  // fileTried_ keeps a failed Create from being retried on every block; the whole body then goes
  // to memory.
  if (!localFile_.empty() && success && !fileTried_) {
    fileTried_ = true;
    int rc = file_.Create(localFile_, kDownloadMode);
    if (rc != 0) {
      Fail(0, rc, kTextLocalFileOpen);
    } else {
      try {
        gathered_.reserve(kFileBlock);
      } catch (const std::bad_alloc&) {
        // Without the block every piece is written as it comes.
      }
    }
  }
  if (file_.is_open()) {
    WriteToFile(block);  // on failure the bytes stay in memory
    return;
  }
  AppendToMemory(block);
}

int BodyStore::WriteToFile(std::string_view block) {
  // Example with a 32 KiB capacity: 30000 gathered plus a 4096-byte block flushes the 30000 and
  // then gathers the block; a 40000-byte block is flushed before and then written directly.
  if (gathered_.size() + block.size() > gathered_.capacity()) {
    if (int rc = Flush(); rc != 0) {
      FileFailed(rc, block);
      return rc;
    }
  }
  if (block.size() >= gathered_.capacity()) {
    if (int rc = file_.Write(block); rc != 0) {
      FileFailed(rc, block);
      return rc;
    }
    return 0;
  }
  gathered_.append(block);
  return 0;
}

int BodyStore::Flush() {
  if (gathered_.empty()) return 0;
  int rc = file_.Write(gathered_);
  // On failure gathered_ is left as is, so FileFailed can move its bytes to memory.
  if (rc != 0) return rc;
  gathered_.clear();
  return 0;
}

void BodyStore::FileFailed(int rc, std::string_view unwritten) {
  file_.Close();
  Fail(platform::kErrFileAccessDenied, rc, kTextLocalFileWrite);
  // The gathered bytes come before `unwritten` in the body, so they are appended first.
  std::string pending = std::move(gathered_);
  gathered_.clear();
  AppendToMemory(pending);
  AppendToMemory(unwritten);
}

void BodyStore::CloseFile() {
  if (!file_.is_open()) return;
  if (int rc = Flush(); rc != 0) {
    FileFailed(rc, {});
    return;
  }
  file_.Close();
  // Releases the block buffer once no more writes can follow.
  gathered_.shrink_to_fit();
}

void BodyStore::AppendToMemory(std::string_view block) {
  std::size_t take = block.size();
  // Example: limit 100, 90 bytes held and a 30-byte block take 10. The inner min keeps the
  // subtraction from wrapping when data_ already holds limit_ bytes or more.
  if (limit_ != 0) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, limit_ - std::min<std::uint64_t>(limit_, data_.size())));
  if (take == 0) return;
  try {
    data_.append(block.substr(0, take));
  } catch (const std::bad_alloc&) {
    // The block is dropped and the transfer goes on; the failure is kept for the result.
    Fail(kErrNoMemory, kErrNoMemory, kTextAppendData);
  }
}

}  // namespace crv::http
