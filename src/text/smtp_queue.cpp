/*
 * Handles queue folder files: SmtpQueueFolder builds and rewrites file names and lists a folder's
 * queued files, SmtpQueueWriter creates a new file under a free name and takes the command stream,
 * and SmtpQueueReader reads it back. The reader keeps one buffer for both ReadLine and ReadRaw, so
 * the raw part begins exactly after the last line read. Failures are stored in the caller's
 * ErrorState under the queue folder or queue file codes.
 */
#include "text/smtp_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace crv::text {

// --- SmtpQueueFolder ---------------------------------------------------------------

std::string SmtpQueueFolder::FileName(std::uint32_t id, std::uint32_t number) {
  // Worked case: id 7 and number 42 give "7l_42l0" followed by kQueued.
  return std::to_string(id) + "l_" + std::to_string(number) + "l0" + std::string(kQueued);
}

std::string SmtpQueueFolder::Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // A '/' is added only when missing. An empty folder gives the bare name.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string SmtpQueueFolder::WithExtension(std::string_view path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  // Only a dot after the last '/' starts an extension: "/q/a.x" becomes "/q/a" plus the new
  // extension, while "/q.d/a" keeps its name and just gets the extension appended.
  const std::size_t dot = path.rfind('.');
  std::string out(path);
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) out.resize(dot);
  out += extension;
  return out;
}

Rc SmtpQueueFolder::List(const std::string& folder, std::vector<std::string>& paths, ErrorState& err) {
  paths.clear();
  std::vector<std::string> names;
  // Any listing failure becomes kErrQueueFolder. On success each name is joined to the folder.
  if (platform::ListFiles(folder, kQueued, names) != 0) return err.Fail(kErrQueueFolder, kTextQueueFolder);
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(Join(folder, name));
  return kOk;
}

Rc SmtpQueueFolder::FailFile(ErrorState& err, Rc code, int systemError) {
  return err.Fail(code, "Can't open queue file [" + platform::FileErrorText(systemError) + "].");
}

// --- SmtpQueueWriter ---------------------------------------------------------------

Rc SmtpQueueWriter::Create(const std::string& folder, std::uint32_t id, std::uint32_t number, ErrorState& err) {
  // Discard first, so a file still open from an earlier Create is removed.
  Discard();
  // Up to kMaxAttempts successive numbers are tried. Only "file exists" moves on; any other error
  // fails at once, and running out of numbers fails with EEXIST's text.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt, ++number) {
    std::string path = SmtpQueueFolder::Join(folder, SmtpQueueFolder::FileName(id, number));
    int rc = file_.CreateNew(path, platform::OutputFile::kModePrivate);
    if (rc == 0) {
      path_ = std::move(path);
      return kOk;
    }
    if (rc != platform::kErrFileExists) return err.Fail(kErrQueueFolder, "Can't open queue file [" + file_.ErrorText() + "].");
  }
  return SmtpQueueFolder::FailFile(err, kErrQueueFolder, EEXIST);
}

Rc SmtpQueueWriter::Write(std::string_view bytes, ErrorState& err) {
  if (!file_.is_open()) return err.Fail(kErrQueueFileInvalid, "The queue file is not open.");
  if (file_.Write(bytes) != 0) {
    std::string text = "Can't write the queue file [" + file_.ErrorText() + "].";
    // After a failed write the file is closed, so any later Write fails with kErrQueueFileInvalid.
    file_.Close();
    return err.Fail(kErrQueueFileWrite, text);
  }
  return kOk;
}

Rc SmtpQueueWriter::Close(ErrorState& err) {
  if (file_.Close() != 0) return err.Fail(kErrQueueFileWrite, "Can't write the queue file [" + file_.ErrorText() + "].");
  return kOk;
}

// The file is removed only if it is still open. Once it has been closed, Discard only forgets
// path_.
void SmtpQueueWriter::Discard() {
  if (file_.is_open()) {
    file_.Close();
    platform::RemoveFile(path_);
  }
  path_.clear();
}

// --- SmtpQueueReader ---------------------------------------------------------------

Rc SmtpQueueReader::Open(const std::string& path, ErrorState& err) {
  // Resets the buffer state so one reader can be opened again.
  buf_.clear();
  pos_ = 0;
  eof_ = false;
  if (file_.Open(path) != platform::InputFile::Status::kOk) {
    return err.Fail(kErrQueueFolder, "Can't open queue file [" + file_.ErrorText() + "].");
  }
  return kOk;
}

int SmtpQueueReader::Fill() {
  // Consumed bytes are dropped before another 8192 are read. eof_ is set only by an error-free
  // read of zero bytes.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + 8192);
  std::size_t got = 0;
  int rc = file_.Read(buf_.data() + old, 8192, got);
  buf_.resize(old + got);
  if (rc == 0 && got == 0) eof_ = true;
  return rc;
}

int SmtpQueueReader::ReadLine(std::string& line, bool& got) {
  got = false;
  line.clear();
  for (;;) {
    const char* start = buf_.data() + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', buf_.size() - pos_));
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(lf - start);
      // A CR before the LF is dropped, so "DATA\r\n" gives "DATA".
      line.assign(start, len > 0 && start[len - 1] == '\r' ? len - 1 : len);
      pos_ += len + 1;
      got = true;
      return 0;
    }
    if (eof_) {
      // A last line with no LF is still returned. Once nothing is left, got stays false.
      if (pos_ < buf_.size()) {
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        got = true;
      }
      return 0;
    }
    if (int rc = Fill(); rc != 0) return rc;
  }
}

int SmtpQueueReader::ReadRaw(char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  // Buffered bytes are served first, up to n per call. Only once the buffer is drained does the
  // file get read directly into the caller's buffer.
  if (pos_ < buf_.size()) {
    got = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, got);
    pos_ += got;
    return 0;
  }
  // After Fill has seen end of file, no further reads are made.
  if (eof_) return 0;
  return file_.Read(buf, n, got);
}

}  // namespace crv::text
