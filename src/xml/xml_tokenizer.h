// The character step: one state machine over the bytes of the document, fed
// in pieces of any size. It keeps only what it needs between pieces (its state,
// the name, attribute, text, comment and entity buffers), so a document split
// anywhere produces the same tokens. Runs of ordinary bytes are scanned with
// tight loops; the state is looked at only where a token can change.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_entities.h"

namespace crv::xml {

struct RawAttribute {
  std::string_view name;
  std::string_view value;
};

struct RawStartTag {
  std::string_view name;
  std::span<const RawAttribute> attributes;
  bool empty;                  // the tag ended in "/>"
  std::uint64_t start;         // offset of its '<'
  std::uint64_t contentStart;  // offset after its '>'
};

// Receives complete tokens; a non-zero result stops the tokenizer.
class XmlTokenSink {
 public:
  virtual ~XmlTokenSink() = default;
  // Pending text (never empty); the sink takes it and leaves `text` empty.
  virtual int OnText(std::string& text) = 0;
  virtual int OnStartTag(const RawStartTag& tag) = 0;
  virtual int OnEndTag(std::string_view name, std::uint64_t start, std::uint64_t end) = 0;
  virtual int OnComment(std::string_view text) = 0;
  virtual int OnPi(std::string_view target, std::string_view data) = 0;
  virtual int OnSpecial(std::string_view text) = 0;
  // Only called when the entity hook is switched on.
  virtual int OnEntity(std::string_view name, std::string& replacement) = 0;
};

class XmlTokenizer {
 public:
  struct Options {
    bool strict = false;
    bool htmlComments = false;
    bool decodeEntities = true;
    bool entityHook = false;
    bool lineWiseText = false;
    bool leadBytes = false;  // double-byte code page: a lead byte shields the byte after it in text
    std::string extraNameChars;
    std::string extraSeparators;
  };

  XmlTokenizer(XmlTokenSink& sink, const CodePageWriter& writer);
  void SetOptions(const Options& options);
  void Reset();

  // Returns 0 or the code that stopped it (its own 204, or a sink's result).
  int Feed(std::string_view data);
  // End of input: an entity cut off in text is resolved and the pending text flushed.
  int Finish();
  // True between tokens (in text); false inside markup.
  bool AtRest() const;
  // Bytes fed so far.
  std::uint64_t offset() const { return consumed_; }
  bool IsBlank(unsigned char c) const { return (classes_[c] & kBlank) != 0; }

 private:
  enum class State : std::uint16_t {
    kText, kTextTrail, kEntity,
    kLt, kStartName, kTag, kTagSlash, kAttrName, kAttrAfterName, kAttrAfterEq, kAttrValue, kAttrValueBare,
    kEndTagOpen, kEndName, kEndAfterName,
    kBang, kBangDash, kComment, kCommentDash, kCommentDashDash, kCommentDashDashBlank,
    kCdataOpen, kCdata, kCdataBracket, kCdataBracket2,
    kSpecial, kPi, kPiQuestion,
  };
  enum : std::uint8_t {
    kBlank = 1, kNameStart = 2, kName = 4, kTextStop = 8, kLead = 16, kEntityName = 32,
  };
  struct AttrSpan {
    std::size_t nameOff, nameLen, valueOff, valueLen;
  };

  void BuildClasses();
  int FlushText();
  void BeginAttribute();
  void StartValue();
  void EndValue();
  void BeginEntity(State returnTo);
  int EndEntity(bool terminated);
  void AbandonEntity();
  int EmitStartTag(bool empty, std::uint64_t contentStart);
  int EmitEndTag(std::uint64_t end);
  int EmitComment();
  int EmitSpecial();
  int EmitPi();
  void BeginSpecial(std::string_view head);
  int SpecialByte(char c);

  XmlTokenSink& sink_;
  const CodePageWriter& writer_;
  Options options_;
  std::uint8_t classes_[256] = {};

  State state_ = State::kText;
  State entityReturn_ = State::kText;
  std::uint64_t consumed_ = 0;
  std::uint64_t tagStart_ = 0;
  char quote_ = 0;
  std::size_t match_ = 0;  // characters of "CDATA[" matched

  std::string text_;
  std::string name_;
  std::string entity_;
  std::string scratch_;
  std::string attrBuf_;  // attribute names and values, one after another
  std::vector<AttrSpan> attrs_;
  std::vector<RawAttribute> attrViews_;
  std::string comment_;
  std::string blanks_;  // blanks between a closing "--" and '>' in an HTML comment
  std::string special_;
  char specialQuote_ = 0;
  std::size_t specialDepth_ = 0;
  std::size_t specialCommentStart_ = 0;  // 0: not inside a comment of the declaration
  std::string pi_;
};

}  // namespace crv::xml
