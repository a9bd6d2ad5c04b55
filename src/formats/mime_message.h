// A MIME message: composed from parts (files or memory) into a file or
// memory, or split from a file or memory back into parts.
//
// Work goes through files in fixed pieces, so encoding or decoding through
// files keeps a flat working set whatever the message size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_state.h"
#include "formats/transfer_encoding.h"

namespace crv::formats {

struct MimePart {
  std::string contentType;
  std::string contentTypeAttr;  // further Content-Type parameters, e.g. "charset=utf-8"
  std::string name;             // the "name" parameter
  std::string contentId;
  std::string contentDisposition;
  std::string dispositionAttr;  // further Content-Disposition parameters
  std::string fileName;         // the "filename" parameter
  int encoding = kEncoding7Bit;
  // The content: a source file when `file` is set, else `data`.
  std::string file;
  std::string data;
  std::uint64_t size = 0;
  std::string headers;  // raw header text of a decoded part

  // Set by the host's own setters: attaching content then keeps these.
  bool encodingByHost = false;
  bool contentTypeByHost = false;
  // A file the message created while decoding; removed on Reset.
  bool ownsFile = false;
};

// What a message reports while it works.
class MimeEvents {
 public:
  virtual ~MimeEvents() = default;
  virtual void OnProgress(int /*percent*/) {}
  // partIndex -1: a top-level header.
  virtual void OnHeader(int /*partIndex*/, std::string_view /*name*/, std::string_view /*value*/) {}
  virtual void OnError(int /*code*/, std::string_view /*text*/) {}
};

class MimeMessage {
 public:
  enum Action : int {
    kActionInterrupt = 0,
    kActionDecodeFile = 1,
    kActionDecodeMemory = 2,
    kActionEncodeFile = 3,
    kActionEncodeMemory = 4,
    kActionReset = 5,
  };

  static constexpr const char* kBoundaryPrefix = "--boundary";

  class Output;  // where encoded output goes

  MimeMessage() = default;
  ~MimeMessage();
  MimeMessage(const MimeMessage&) = delete;
  MimeMessage& operator=(const MimeMessage&) = delete;

  void SetEvents(MimeEvents* events) { events_ = events; }

  // Settings.
  std::string tempFilePath;        // "TempFilePath": folder for decoded part files
  bool includeHeaders = false;     // "IncludeHeaders"
  bool spaceAroundBoundary = false;  // "SpaceAroundBoundary"
  bool requireVersionHeader = false;  // "RequireVersionHeader"
  // Text conversions of the part parameters in charset mode.
  bool charsetMode = false;
  int codePage = 0;

  // Message fields.
  std::string boundary;  // generated on encoding when empty
  std::string contentType;      // top-level type of a multipart message ("multipart/mixed" when empty)
  std::string contentTypeAttr;  // further top-level Content-Type parameters
  bool forceMultipart = false;  // multipart even with a single part
  std::string preamble;         // text before the first delimiter

  // Settings by name, as the Config mechanism passes them: 0, or
  // kErrUnknownSetting for a name this class does not know.
  int SetSetting(std::string_view name, std::string_view value);
  int GetSetting(std::string_view name, std::string& value) const;

  // Parts.
  int PartCount() const { return static_cast<int>(parts_.size()); }
  void SetPartCount(int count);  // new parts are empty; dropped parts release their files
  MimePart& Part(int index) { return parts_[static_cast<std::size_t>(index)]; }
  const MimePart& Part(int index) const { return parts_[static_cast<std::size_t>(index)]; }
  int SetPartEncoding(int index, int encoding, ErrorState& err);
  int SetPartContentType(int index, std::string_view type, ErrorState& err);
  // Attaches a file (empty name: detaches and clears the part's description).
  int SetPartFile(int index, std::string_view fileName, ErrorState& err);
  int SetPartData(int index, std::string_view data, ErrorState& err);
  // The header lines of one part, each ending in CR LF.
  int PartHeaders(int index, std::string& out, ErrorState& err) const;
  // The top-level header lines (MIME-Version, Content-Type, and a single part's
  // own lines), each ending in CR LF. Generates the boundary when needed.
  int MessageHeaders(std::string& out, ErrorState& err);

  // Actions.
  void Interrupt() { interrupted_ = true; }
  int DecodeFile(const std::string& path, ErrorState& err);
  int DecodeMemory(std::string_view message, ErrorState& err);
  int EncodeToFile(const std::string& path, ErrorState& err);
  int EncodeToMemory(std::string& out, ErrorState& err);
  int Reset(ErrorState& err);

  // The decoded top-level header text.
  const std::string& DecodedHeaders() const { return decodedHeaders_; }

 private:
  class PartCollector;
  friend class PartCollector;

  bool IsMultipart() const { return forceMultipart || parts_.size() != 1; }
  void EnsureBoundary();
  int CheckIndex(int index, ErrorState& err) const;
  int Begin(ErrorState& err);
  int End(int rc, ErrorState& err);
  int Encode(Output& out, ErrorState& err);
  int WritePartContent(const MimePart& part, Output& out, std::uint64_t& done, std::uint64_t total,
                       ErrorState& err);
  int Decode(class ChunkSource& source, bool toFiles, ErrorState& err);
  void ApplyHeaders(MimePart& part, std::string_view block, int index, bool report);
  void ReportHeader(int index, std::string_view name, std::string_view value);
  void Progress(std::uint64_t done, std::uint64_t total);
  void ReleaseFiles();

  std::vector<MimePart> parts_;
  std::string decodedHeaders_;
  MimeEvents* events_ = nullptr;
  bool busy_ = false;
  bool interrupted_ = false;
  int lastPercent_ = -1;
};

}  // namespace crv::formats
