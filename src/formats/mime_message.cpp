/*
 * Builds MIME messages from parts and splits them back into parts, in fixed-size pieces so memory
 * use does not grow with the message. Encoding goes Encode → MessageHeaders/PartHeaders →
 * WritePartContent, which passes each part's bytes through a ContentEncoder into an Output that
 * appends to a string or writes to a file. Decoding goes Decode, which reads pieces from a
 * ChunkSource (memory or file) until the top-level header ends, then either treats the body as one
 * part or feeds a MultipartParser. Either way a PartCollector appends parts and stores their
 * decoded bytes in memory or in temp files. Each public action runs between Begin and End, which
 * block re-entry through busy_ and reset interruption and progress state.
 */
#include "formats/mime_message.h"

#include <ctime>
#include <cstdio>
#include <new>

#include "core/ascii.h"
#include "formats/format_codes.h"
#include "formats/header_words.h"
#include "formats/mime_header.h"
#include "formats/multipart_parser.h"
#include "formats/unique_values.h"
#include "platform/file.h"

namespace crv::formats {

using platform::InputFile;
using platform::OutputFile;
using platform::RemoveFile;

// Where encoded output goes.
class MimeMessage::Output {
 public:
  virtual ~Output() = default;
  // Returns false on failure; callers turn that into kErrMimeFileWrite with FailureText appended.
  virtual bool Write(std::string_view data) = 0;
  // The system's description of a failed write, for the error text.
  virtual std::string FailureText() const { return {}; }
};

namespace {

// Pieces in which file content is read: the working set of every
// file-to-file operation, whatever the file size.
constexpr std::size_t kFileChunk = 64 * 1024;

// Top-level header text we are willing to hold before the body starts.
constexpr std::size_t kMaxTopHeader = 1024 * 1024;

// Appends to a caller-owned string held by reference, so the string must outlive this object; it
// never fails, so FailureText stays empty.
class StringOutput : public MimeMessage::Output {
 public:
  explicit StringOutput(std::string& s) : s_(s) {}
  bool Write(std::string_view data) override {
    s_.append(data);
    return true;
  }

 private:
  std::string& s_;
};

// OutputFile::Write returning 0 counts as success. The file is only referenced here; closing it is
// left to the caller.
class FileOutput : public MimeMessage::Output {
 public:
  explicit FileOutput(OutputFile& f) : f_(f) {}
  bool Write(std::string_view data) override { return f_.Write(data) == 0; }
  std::string FailureText() const override { return f_.ErrorText(); }

 private:
  OutputFile& f_;
};

// Case-insensitive "true" or "yes", or exactly "1"; anything else, empty included, gives false.
bool ParseBool(std::string_view v) { return EqualsNoCase(v, "TRUE") || EqualsNoCase(v, "yes") || v == "1"; }

// Position where the header block ends (after its last line break) and where
// the body starts, or false when no empty line has been seen yet.
bool FindHeaderEnd(std::string_view head, std::size_t& headerEnd, std::size_t& bodyStart) {
  // A block that opens with a line break has no headers at all; the body starts after that break
  // (2 bytes for CR LF, 1 for LF). On an empty `head` both substr results are empty, so head[0] is
  // never read.
  if (head.substr(0, 2) == "\r\n" || head.substr(0, 1) == "\n") {
    headerEnd = 0;
    bodyStart = head[0] == '\r' ? 2 : 1;
    return true;
  }
  // Both blank-line forms are searched and the earlier match wins. Example: "A: b\r\n\r\nx" finds
  // "\n\r\n" at 5, giving headerEnd 6 (keeping the last line's break) and bodyStart 8.
  std::size_t crlf = head.find("\n\r\n");
  std::size_t lf = head.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return false;
  // npos compares greater than any position, so when only one form is found, that form is chosen.
  if (lf < crlf) {
    headerEnd = lf + 1;
    bodyStart = lf + 2;
  } else {
    headerEnd = crlf + 1;
    bodyStart = crlf + 3;
  }
  return true;
}

// A parameter in a part header: quotes and backslashes escaped as a quoted string wants.
std::string QuotedParameter(std::string_view name, std::string_view value) {
  // Each parameter goes on a folded continuation line (CR LF then tab). Example: name a"b gives
  // ;\r\n\tname="a\"b".
  std::string out = ";\r\n\t";
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += '"';
  return out;
}

}  // namespace

// Pieces of the message being decoded.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Bytes in `piece` (0 at the end), or -1 on a read error.
  virtual long Next(std::string_view& piece) = 0;
  // Used only as the denominator of progress percentages.
  virtual std::uint64_t Total() const = 0;
  // The system's description of a failed read, for the error text.
  virtual std::string FailureText() const { return {}; }
};

namespace {

// Returns views into the caller's buffer of at most kFileChunk bytes. Once offset_ reaches the
// end, substr yields an empty view and Next returns 0; it never returns -1.
class MemorySource : public ChunkSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  long Next(std::string_view& piece) override {
    piece = data_.substr(offset_, kFileChunk);
    offset_ += piece.size();
    return static_cast<long>(piece.size());
  }
  std::uint64_t Total() const override { return data_.size(); }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
};

// Reads into one reused buffer, so each piece stays valid only until the next call. Decode
// therefore copies header bytes into its own string before reading again. Total is the file size
// at construction.
class FileSource : public ChunkSource {
 public:
  explicit FileSource(InputFile& file) : file_(file), buf_(kFileChunk, '\0'), total_(file.size()) {}
  long Next(std::string_view& piece) override {
    std::size_t got = 0;
    if (file_.Read(buf_.data(), buf_.size(), got) != 0) {
      piece = {};
      return -1;
    }
    piece = std::string_view(buf_.data(), got);
    return static_cast<long>(got);
  }
  std::uint64_t Total() const override { return total_; }
  std::string FailureText() const override { return file_.ErrorText(); }

 private:
  InputFile& file_;
  std::string buf_;
  std::uint64_t total_;
};

}  // namespace

// Receives the parts of a message being decoded and writes their decoded
// content to memory or to files of their own.
class MimeMessage::PartCollector : public MultipartSink {
 public:
  PartCollector(MimeMessage& msg, bool toFiles, ErrorState& err) : msg_(msg), toFiles_(toFiles), err_(err) {}

  // Appends a part, fills its description from the header block, and builds a decoder for the
  // encoding that block named. `report` is false when these headers were already reported at the
  // top level.
  int StartPart(std::string_view headers, bool report) {
    msg_.parts_.emplace_back();
    int index = static_cast<int>(msg_.parts_.size()) - 1;
    MimePart& part = msg_.parts_.back();
    msg_.ApplyHeaders(part, headers, index, report);
    // Has to follow ApplyHeaders, because the encoding comes from the part's
    // Content-Transfer-Encoding header.
    decoder_ = ContentDecoder(part.encoding);
    if (toFiles_) {
      std::string path;
      // file_ is shared by all parts. OnPartEnd closes it before the next StartPart creates
      // another. On failure the new part stays in parts_ with no file.
      if (file_.CreateTemp(msg_.tempFilePath, "mime", path) != 0) {
        return err_.Fail(kErrMimeFileWrite, "Can't create temp file.");
      }
      part.file = path;
      // Marks the temp file as owned, so ReleaseFiles or SetPartCount will remove it later.
      part.ownsFile = true;
    }
    return 0;
  }

  int OnPartStart(std::string_view headers) override { return StartPart(headers, true); }

  int OnPartData(std::string_view data) override {
    // Checked for each piece, so an interrupt stops decoding within one chunk.
    if (msg_.interrupted_) return err_.Fail(kErrWaitEnded, kTextInterrupted);
    scratch_.clear();
    decoder_.Update(data, scratch_);
    return Store();
  }

  int OnPartEnd() override {
    scratch_.clear();
    // Flushes whatever the decoder still holds. The file is closed only if that last store
    // succeeded.
    decoder_.Finish(scratch_);
    int rc = Store();
    if (rc == 0 && toFiles_ && file_.Close() != 0) rc = WriteError();
    return rc;
  }

 private:
  // part.size counts decoded bytes, not encoded input. In memory mode the bytes accumulate in
  // part.data.
  int Store() {
    if (scratch_.empty()) return 0;
    MimePart& part = msg_.parts_.back();
    part.size += scratch_.size();
    if (!toFiles_) {
      part.data += scratch_;
      return 0;
    }
    return file_.Write(scratch_) == 0 ? 0 : WriteError();
  }

  int WriteError() {
    return err_.Fail(kErrMimeFileWrite, "Can't write file " + msg_.parts_.back().file + ": " + file_.ErrorText());
  }

  MimeMessage& msg_;
  bool toFiles_;
  ErrorState& err_;
  // Placeholder only; StartPart replaces it before any data arrives.
  ContentDecoder decoder_{kEncoding7Bit};
  OutputFile file_;
  std::string scratch_;
};

MimeMessage::~MimeMessage() { ReleaseFiles(); }

// Clears ownsFile so a later call does not remove the same path again. The parts themselves stay.
void MimeMessage::ReleaseFiles() {
  for (auto& p : parts_) {
    if (p.ownsFile) RemoveFile(p.file);
    p.ownsFile = false;
  }
}

// Names match case-insensitively. An unknown name changes nothing.
int MimeMessage::SetSetting(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "TempFilePath")) {
    tempFilePath.assign(value);
  } else if (EqualsNoCase(name, "IncludeHeaders")) {
    includeHeaders = ParseBool(value);
  } else if (EqualsNoCase(name, "SpaceAroundBoundary")) {
    spaceAroundBoundary = ParseBool(value);
  } else if (EqualsNoCase(name, "RequireVersionHeader")) {
    requireVersionHeader = ParseBool(value);
  } else {
    return kErrUnknownSetting;
  }
  return kOk;
}

int MimeMessage::GetSetting(std::string_view name, std::string& value) const {
  // Gives "True"/"False", which ParseBool reads back, so values round-trip through SetSetting.
  const auto boolText = [](bool b) { return b ? "True" : "False"; };
  if (EqualsNoCase(name, "TempFilePath")) {
    value = tempFilePath;
  } else if (EqualsNoCase(name, "IncludeHeaders")) {
    value = boolText(includeHeaders);
  } else if (EqualsNoCase(name, "SpaceAroundBoundary")) {
    value = boolText(spaceAroundBoundary);
  } else if (EqualsNoCase(name, "RequireVersionHeader")) {
    value = boolText(requireVersionHeader);
  } else {
    return kErrUnknownSetting;
  }
  return kOk;
}

// Negative counts become 0. Owned files of the dropped tail are removed before resize; added parts
// are default-constructed.
void MimeMessage::SetPartCount(int count) {
  if (count < 0) count = 0;
  for (std::size_t i = static_cast<std::size_t>(count); i < parts_.size(); ++i) {
    if (parts_[i].ownsFile) RemoveFile(parts_[i].file);
  }
  parts_.resize(static_cast<std::size_t>(count));
}

int MimeMessage::CheckIndex(int index, ErrorState& err) const {
  // Valid indexes run from 0 to PartCount()-1.
  if (index < 0 || index >= PartCount()) return err.Fail(kErrIndexRange, kTextInvalidPartIdx);
  return kOk;
}

int MimeMessage::SetPartEncoding(int index, int encoding, ErrorState& err) {
  if (int rc = CheckIndex(index, err)) return rc;
  Part(index).encoding = encoding;
  // Pins the encoding, so later SetPartFile or SetPartData calls keep it instead of choosing their
  // own.
  Part(index).encodingByHost = true;
  return kOk;
}

int MimeMessage::SetPartContentType(int index, std::string_view type, ErrorState& err) {
  if (int rc = CheckIndex(index, err)) return rc;
  Part(index).contentType.assign(type);
  // An empty type clears the pin, letting the next attach choose a type again.
  Part(index).contentTypeByHost = !type.empty();
  return kOk;
}

int MimeMessage::SetPartFile(int index, std::string_view fileName, ErrorState& err) {
  if (int rc = CheckIndex(index, err)) return rc;
  MimePart& part = Part(index);
  std::string path(fileName);
  InputFile probe;
  // The file is opened only to check that it exists and to read its size. If the check fails, the
  // part is left untouched.
  if (!path.empty() && probe.Open(path) != InputFile::Status::kOk) {
    return err.Fail(kErrMimeFileNotFound, kTextFileNotFound + path);
  }
  // Any temp file the part owned is removed. The new path belongs to the host and is never removed
  // by this class.
  if (part.ownsFile) RemoveFile(part.file);
  part.ownsFile = false;
  part.data.clear();
  part.file = path;
  // An empty name detaches the file and resets the description and both pins to their defaults.
  if (path.empty()) {
    part.encoding = kEncoding7Bit;
    part.contentType.clear();
    part.name.clear();
    part.contentDisposition.clear();
    part.fileName.clear();
    part.size = 0;
    part.encodingByHost = part.contentTypeByHost = false;
    return kOk;
  }
  part.size = probe.size();
  // The file-name-based choice applies only where the host has not pinned a value.
  ContentChoice choice = ChooseForFileName(path);
  if (!part.encodingByHost) part.encoding = choice.encoding;
  if (!part.contentTypeByHost) part.contentType = choice.contentType;
  // Both the name and filename parameters get the base name, and the part is marked as an
  // attachment.
  part.name.assign(BaseFileName(path));
  part.fileName = part.name;
  part.contentDisposition = "attachment";
  return kOk;
}

int MimeMessage::SetPartData(int index, std::string_view data, ErrorState& err) {
  if (int rc = CheckIndex(index, err)) return rc;
  MimePart& part = Part(index);
  // A large copy can throw; bad_alloc is reported as kErrNoMemory before any other field of the
  // part has changed.
  try {
    part.data.assign(data);
  } catch (const std::bad_alloc&) {
    return err.Fail(kErrNoMemory, kTextNoMemory);
  }
  // Memory content replaces a file: an owned temp file is removed and `file` is cleared, so
  // WritePartContent reads `data`.
  if (part.ownsFile) RemoveFile(part.file);
  part.ownsFile = false;
  part.file.clear();
  part.size = data.size();
  ContentChoice choice = ChooseForData(data);
  if (!part.encodingByHost) part.encoding = choice.encoding;
  if (!part.contentTypeByHost) part.contentType = choice.contentType;
  return kOk;
}

int MimeMessage::PartHeaders(int index, std::string& out, ErrorState& err) const {
  // Cleared first, so every error return leaves `out` empty.
  out.clear();
  if (int rc = CheckIndex(index, err)) return rc;
  const MimePart& p = Part(index);
  // A line break in any of these would let the text end the header and start another.
  for (const std::string* v : {&p.contentType, &p.contentTypeAttr, &p.name, &p.contentId, &p.contentDisposition,
                               &p.dispositionAttr, &p.fileName}) {
    if (HasLineBreak(*v)) return err.Fail(kErrHeaderLineBreak, "Part header value may not contain CR or LF.");
  }
  std::string name, fileName;
  // The encoded forms are what get written. Whether each parameter appears at all is decided by
  // the raw values.
  int rc = EncodeParameterValue(p.name, charsetMode, codePage, name);
  if (rc == 0) rc = EncodeParameterValue(p.fileName, charsetMode, codePage, fileName);
  if (rc != 0) return err.Fail(rc, "Cannot convert part name to ISO-2022-JP.");

  // A line appears only for a non-empty field, except Content-Transfer-Encoding, which is always
  // written. The name parameter goes under both Content-Type and Content-Disposition.
  if (!p.contentType.empty()) {
    out += "Content-Type: " + p.contentType;
    if (!p.name.empty()) out += QuotedParameter("name", name);
    if (!p.contentTypeAttr.empty()) out += "; " + p.contentTypeAttr;
    out += "\r\n";
  }
  if (!p.contentId.empty()) out += "Content-Id: " + p.contentId + "\r\n";
  if (!p.contentDisposition.empty()) {
    out += "Content-Disposition: " + p.contentDisposition;
    if (!p.name.empty()) out += QuotedParameter("name", name);
    if (!p.fileName.empty()) out += QuotedParameter("filename", fileName);
    if (!p.dispositionAttr.empty()) out += "; " + p.dispositionAttr;
    out += "\r\n";
  }
  out += "Content-Transfer-Encoding: ";
  out += TransferEncodingName(p.encoding);
  out += "\r\n";
  return kOk;
}

void MimeMessage::EnsureBoundary() {
  // Once set, the boundary is kept, so repeated calls and decoded messages reuse it.
  if (!boundary.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Date and time make it readable; the random number makes it unique.
  char buf[128];
  // The fields are packed with no separators, and snprintf truncates the result to fit the buffer.
  // gmtime_r fills tm in UTC.
  std::snprintf(buf, sizeof buf, "%s.crv.%04d%02d%d%d%d%d%d.%u", kBoundaryPrefix, tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_wday, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, RandomU32());
  boundary = buf;
}

int MimeMessage::MessageHeaders(std::string& out, ErrorState& err) {
  out = "MIME-Version: 1.0\r\n";
  // With exactly one part and forceMultipart off, part 0's header lines become top-level headers
  // and no boundary is used. Zero parts still count as multipart.
  if (!IsMultipart()) {
    std::string part;
    int rc = PartHeaders(0, part, err);
    if (rc != 0) return rc;
    out += part;
    return kOk;
  }
  if (HasLineBreak(contentType) || HasLineBreak(contentTypeAttr) || HasLineBreak(boundary)) {
    return err.Fail(kErrHeaderLineBreak, "Content-Type may not contain CR or LF.");
  }
  EnsureBoundary();
  out += "Content-Type: ";
  out += contentType.empty() ? "multipart/mixed" : contentType;
  // The boundary is always written quoted.
  out += "; boundary=\"" + boundary + "\"";
  if (!contentTypeAttr.empty()) out += "; " + contentTypeAttr;
  out += "\r\n";
  return kOk;
}

int MimeMessage::Begin(ErrorState& err) {
  // A second action started during a running one (for example from an event callback) is rejected
  // without clearing err and without calling End.
  if (busy_) return err.Fail(kErrMimeBusy, kTextBusy);
  err.Clear();
  busy_ = true;
  interrupted_ = false;
  lastPercent_ = -1;
  return kOk;
}

int MimeMessage::End(int rc, ErrorState& err) {
  // busy_ is cleared on every outcome, so every path after a successful Begin must end here.
  // OnError fires only for a nonzero code.
  busy_ = false;
  if (rc != 0 && events_ != nullptr) events_->OnError(rc, err.text);
  return rc;
}

void MimeMessage::Progress(std::uint64_t done, std::uint64_t total) {
  if (events_ == nullptr) return;
  // A total of 0 reports 100. Example: done 50000 of 200000 gives 25. The value is capped at 100
  // and reported only when it changes; the -1 set by Begin forces the first report.
  int percent = total == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  events_->OnProgress(percent);
}

void MimeMessage::ReportHeader(int index, std::string_view name, std::string_view value) {
  if (events_ != nullptr) events_->OnHeader(index, name, value);
}

void MimeMessage::ApplyHeaders(MimePart& part, std::string_view block, int index, bool report) {
  // The raw block is kept as-is. The description comes from the unfolded fields, and a later
  // repeat of a field overrides an earlier one.
  part.headers.assign(block);
  for (const auto& f : UnfoldHeaders(block)) {
    if (report) ReportHeader(index, f.name, f.value);
    if (EqualsNoCase(f.name, "Content-Type")) {
      part.contentType.assign(MainValue(f.value));
      FindParameter(f.value, "name", false, part.name);
      // boundary and name are kept out of the extra attributes so PartHeaders does not write them
      // twice.
      part.contentTypeAttr = OtherParameters(f.value, {"name", "boundary"});
    } else if (EqualsNoCase(f.name, "Content-Transfer-Encoding")) {
      part.encoding = TransferEncodingFromName(f.value);
    } else if (EqualsNoCase(f.name, "Content-Disposition")) {
      part.contentDisposition.assign(MainValue(f.value));
      FindParameter(f.value, "filename", false, part.fileName);
      // The disposition's name is used only when no name has been set yet.
      if (part.name.empty()) FindParameter(f.value, "name", false, part.name);
      part.dispositionAttr = OtherParameters(f.value, {"filename", "name"});
    } else if (EqualsNoCase(f.name, "Content-Id")) {
      part.contentId = f.value;
    }
  }
}

int MimeMessage::Decode(ChunkSource& source, bool toFiles, ErrorState& err) {
  // Earlier parts, owned files and message fields are dropped first. A failed decode leaves
  // whatever parts were collected before the failure.
  ReleaseFiles();
  parts_.clear();
  decodedHeaders_.clear();
  boundary.clear();
  contentType.clear();
  contentTypeAttr.clear();

  const std::uint64_t total = source.Total();
  std::uint64_t consumed = 0;
  std::string head;
  std::size_t headerEnd = 0, bodyStart = 0;
  std::string_view piece;
  while (!FindHeaderEnd(head, headerEnd, bodyStart)) {
    // The size is checked before each read, so `head` can exceed kMaxTopHeader by up to one chunk
    // before the decode fails.
    if (head.size() > kMaxTopHeader) return err.Fail(kErrMimeUnknownType, kTextUnknownMimeType);
    long n = source.Next(piece);
    if (n < 0) return err.Fail(kErrMimeFileWrite, "Can't read message: " + source.FailureText());
    if (n == 0) {
      // Input that ends with no empty line is all header, with an empty body.
      headerEnd = bodyStart = head.size();
      break;
    }
    head.append(piece);
    consumed += static_cast<std::uint64_t>(n);
  }
  decodedHeaders_ = head.substr(0, headerEnd);

  bool versionOk = false;
  std::string typeValue;
  for (const auto& f : UnfoldHeaders(decodedHeaders_)) {
    ReportHeader(-1, f.name, f.value);
    // For both MIME-Version and Content-Type, the last occurrence wins.
    if (EqualsNoCase(f.name, "MIME-Version")) versionOk = EqualsNoCase(Trim(f.value), "1.0");
    if (EqualsNoCase(f.name, "Content-Type")) typeValue = f.value;
  }
  // Honors an Interrupt called from an OnHeader callback before any body work.
  if (interrupted_) return err.Fail(kErrWaitEnded, kTextInterrupted);
  if (requireVersionHeader && !versionOk) return err.Fail(kErrMimeUnknownType, kTextUnknownMimeType);

  std::string found;
  // A boundary parameter that is present but empty leaves the message single-part.
  bool multipart = FindParameter(typeValue, "boundary", spaceAroundBoundary, found) && !found.empty();
  contentType.assign(MainValue(typeValue));
  contentTypeAttr = OtherParameters(typeValue, {"boundary"});

  PartCollector collector(*this, toFiles, err);
  // firstBody points into `head`, so `head` must stay alive until the first Feed or OnPartData has
  // consumed it.
  std::string_view firstBody = std::string_view(head).substr(bodyStart);
  if (!multipart) {
    // The whole body is the one part, described by the top-level headers.
    int rc = collector.StartPart(decodedHeaders_, false);
    if (rc == 0) rc = collector.OnPartData(firstBody);
    while (rc == 0) {
      // Progress counts raw bytes read, headers included, against source.Total().
      Progress(consumed, total);
      long n = source.Next(piece);
      if (n < 0) return err.Fail(kErrMimeFileWrite, "Can't read message: " + source.FailureText());
      if (n == 0) break;
      consumed += static_cast<std::uint64_t>(n);
      rc = collector.OnPartData(piece);
    }
    if (rc == 0) rc = collector.OnPartEnd();
    if (rc == 0) Progress(total, total);
    return rc;
  }

  boundary = found;
  MultipartParser parser(boundary, collector);
  int rc = parser.Feed(firstBody);
  head.clear();
  // Frees the header buffer, since the parser keeps its own copy of unfinished input.
  head.shrink_to_fit();
  while (rc == 0) {
    Progress(consumed, total);
    if (interrupted_) return err.Fail(kErrWaitEnded, kTextInterrupted);
    long n = source.Next(piece);
    if (n < 0) return err.Fail(kErrMimeFileWrite, "Can't read message: " + source.FailureText());
    if (n == 0) break;
    consumed += static_cast<std::uint64_t>(n);
    rc = parser.Feed(piece);
  }
  // Finish flushes the last part and fails if no closing delimiter was seen.
  if (rc == 0) rc = parser.Finish(err);
  if (rc == 0) Progress(total, total);
  return rc;
}

// File decoding writes each part to a temp file (toFiles true). An open failure is still routed
// through End.
int MimeMessage::DecodeFile(const std::string& path, ErrorState& err) {
  if (int rc = Begin(err)) return rc;
  InputFile file;
  if (file.Open(path) != InputFile::Status::kOk) {
    return End(err.Fail(kErrMimeFileNotFound, kTextFileNotFound + path), err);
  }
  FileSource source(file);
  return End(Decode(source, true, err), err);
}

int MimeMessage::DecodeMemory(std::string_view message, ErrorState& err) {
  if (int rc = Begin(err)) return rc;
  MemorySource source(message);
  return End(Decode(source, false, err), err);
}

// Content comes from `file` when it is set, otherwise from `data`, in kFileChunk pieces. `done`
// counts raw input bytes, so it matches the total computed in Encode. Encoder output left after
// the last piece is written by Finish.
int MimeMessage::WritePartContent(const MimePart& part, Output& out, std::uint64_t& done, std::uint64_t total,
                                  ErrorState& err) {
  ContentEncoder encoder(part.encoding);
  std::string scratch;
  const auto emit = [&](std::string_view piece) -> int {
    scratch.clear();
    encoder.Update(piece, scratch);
    if (!out.Write(scratch)) return err.Fail(kErrMimeFileWrite, "Can't write output: " + out.FailureText());
    done += piece.size();
    Progress(done, total);
    if (interrupted_) return err.Fail(kErrWaitEnded, kTextInterrupted);
    return 0;
  };
  if (!part.file.empty()) {
    InputFile in;
    if (in.Open(part.file) != InputFile::Status::kOk) {
      return err.Fail(kErrMimeFileNotFound, kTextFileNotFound + part.file);
    }
    std::string buf(kFileChunk, '\0');
    for (;;) {
      std::size_t n = 0;
      if (in.Read(buf.data(), buf.size(), n) != 0) {
        return err.Fail(kErrMimeFileWrite, "Can't read " + part.file + ": " + in.ErrorText());
      }
      if (n == 0) break;
      if (int rc = emit(std::string_view(buf.data(), n))) return rc;
    }
  } else {
    std::string_view data = part.data;
    for (std::size_t off = 0; off < data.size(); off += kFileChunk) {
      if (int rc = emit(data.substr(off, kFileChunk))) return rc;
    }
  }
  scratch.clear();
  encoder.Finish(scratch);
  if (!out.Write(scratch)) return err.Fail(kErrMimeFileWrite, "Can't write output: " + out.FailureText());
  return kOk;
}

int MimeMessage::Encode(Output& out, ErrorState& err) {
  std::uint64_t total = 0, done = 0;
  // The total is raw content size; for files it is the size recorded at attach time. Header bytes
  // are not counted.
  for (const auto& p : parts_) total += p.file.empty() ? p.data.size() : p.size;

  std::string headers;
  // Called even when headers are not written, because it generates the boundary and rejects line
  // breaks in header values.
  if (int rc = MessageHeaders(headers, err)) return rc;
  const auto write = [&](std::string_view s) {
    return out.Write(s) ? 0 : err.Fail(kErrMimeFileWrite, "Can't write output: " + out.FailureText());
  };
  if (includeHeaders) {
    // The header block ends with an empty line. Without includeHeaders the output starts at the
    // body.
    if (int rc = write(headers + "\r\n")) return rc;
  }
  if (!IsMultipart()) {
    // Here IsMultipart is false, so parts_ holds exactly one part, and its content follows the
    // headers with no delimiters.
    if (int rc = WritePartContent(parts_[0], out, done, total, err)) return rc;
    Progress(total, total);
    return kOk;
  }
  if (int rc = write(preamble)) return rc;
  std::string partHeaders;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (int rc = PartHeaders(static_cast<int>(i), partHeaders, err)) return rc;
    // The CR LF before each later delimiter belongs to the delimiter. Example with boundary b:
    // "--b\r\nH\r\n\r\nX\r\n--b\r\n...\r\n--b--\r\n".
    std::string head = i > 0 ? "\r\n--" : "--";
    head += boundary + "\r\n" + partHeaders + "\r\n";
    if (int rc = write(head)) return rc;
    if (int rc = WritePartContent(parts_[i], out, done, total, err)) return rc;
  }
  if (int rc = write("\r\n--" + boundary + "--\r\n")) return rc;
  Progress(total, total);
  return kOk;
}

int MimeMessage::EncodeToFile(const std::string& path, ErrorState& err) {
  if (int rc = Begin(err)) return rc;
  OutputFile file;
  if (file.Create(path, OutputFile::kModeShared) != 0) {
    return End(err.Fail(kErrMimeFileWrite, "Can't create file " + path + ": " + file.ErrorText()), err);
  }
  FileOutput out(file);
  int rc = Encode(out, err);
  // Close is checked only after success, because closing can itself fail to write buffered data.
  if (rc == 0 && file.Close() != 0) {
    rc = err.Fail(kErrMimeFileWrite, "Can't write file " + path + ": " + file.ErrorText());
  }
  return End(rc, err);
}

int MimeMessage::EncodeToMemory(std::string& result, ErrorState& err) {
  if (int rc = Begin(err)) return rc;
  std::string out;
  int rc = kOk;
  try {
    // The estimate only saves reallocations; the buffer still grows past it.
    std::size_t estimate = 256 + preamble.size();
    for (const auto& p : parts_) {
      std::uint64_t size = p.file.empty() ? p.data.size() : p.size;
      estimate += 512 + boundary.size() + EstimateEncodedSize(p.encoding, static_cast<std::size_t>(size));
    }
    out.reserve(estimate);
    StringOutput sink(out);
    rc = Encode(sink, err);
  } catch (const std::bad_alloc&) {
    rc = err.Fail(kErrNoMemory, kTextNoMemory);
  }
  // `result` changes only on success.
  if (rc == 0) result = std::move(out);
  return End(rc, err);
}

int MimeMessage::Reset(ErrorState& err) {
  if (int rc = Begin(err)) return rc;
  // Settings and the other message fields (contentType, preamble, forceMultipart) are kept.
  ReleaseFiles();
  parts_.clear();
  boundary.clear();
  decodedHeaders_.clear();
  return End(kOk, err);
}

}  // namespace crv::formats
