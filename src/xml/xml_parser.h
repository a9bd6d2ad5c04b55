// The streaming XML parser: fed bytes in pieces of any size, it reports to an
// XmlHandler, optionally builds the DOM and navigates it with the path language.
//
//   XmlParser parser;
//   parser.SetHandler(&handler);            // optional
//   if (int rc = parser.Input(data)) ...    // as often as data arrives
//   if (int rc = parser.Flush()) ...        // end of input
//   parser.SetXPath("/Envelope/Body/[1]");
//
// Every operation returns 0 or a code, and leaves the code and its text in
// error(). After a parse error the parser refuses more input (returning the
// same code) until Reset. Nothing here recurses on document depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error_state.h"
#include "xml/xml_dom.h"
#include "xml/xml_entities.h"
#include "xml/xml_handler.h"
#include "xml/xml_input_decoder.h"
#include "xml/xml_namespaces.h"
#include "xml/xml_path.h"
#include "xml/xml_tokenizer.h"

namespace crv::xml {

class XmlParser final : private XmlTokenSink {
 public:
  // Bits of the flags word.
  static constexpr int kIgnoreBadAttributePrefixes = 1;
  static constexpr int kIgnoreBadElementPrefixes = 2;
  static constexpr int kAllowMoreThanOneRoot = 4;
  static constexpr int kAllowTextOutsideRoot = 8;

  XmlParser();
  ~XmlParser() override;
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // ---- settings; they survive Reset
  void SetHandler(XmlHandler* handler);  // nullptr: no notifications
  // The object's code page: text reaches the handler and the DOM in it.
  void SetCodePage(int codePage);
  int codePage() const { return writer_.codePage(); }
  // 1: double-byte code page, lead bytes 0x81-0x9F and 0xE0-0xEF shield the next byte of text.
  void SetCharsetMode(int mode);
  int flags() const { return flags_; }
  void SetFlags(int flags) { flags_ = flags; }
  void SetFlag(int bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
  bool HasFlag(int bit) const { return (flags_ & bit) != 0; }
  // Strict mode rejects what lenient mode repairs: an attribute '=' followed by
  // '>', bytes other than blanks between an end tag's name and '>', an end tag
  // that closes elements other than the innermost; and it requires all
  // elements to be closed at the end of input.
  void SetStrict(bool on);
  bool strict() const { return options_.strict; }
  // Keep the raw markup for SubTree and Contents. Takes effect at once before
  // any input, otherwise from the next Reset.
  void SetKeepOriginalText(bool on);
  bool keepOriginalText() const { return keepOriginalText_; }
  void SetHtmlComments(bool on);
  bool htmlComments() const { return options_.htmlComments; }
  void SetBuildDom(bool on) { buildDom_ = on; }
  bool buildDom() const { return buildDom_; }
  void SetDecodeEntities(bool on);
  bool decodeEntities() const { return options_.decodeEntities; }
  // Text is also flushed after each line feed.
  void SetLineWiseText(bool on);
  void SetEncoding(XmlEncoding encoding) { decoder_.SetEncoding(encoding); }
  XmlEncoding encoding() const { return decoder_.encoding(); }
  void SetExtraNameChars(std::string_view chars);
  void SetExtraSeparators(std::string_view chars);
  // Elements that never have an end tag ("br", "img", ...): each is closed
  // right after its start tag, and a stray end tag naming one is ignored.
  void AddSgmlTag(std::string_view name);
  // The list as a text, each name preceded and followed by a space.
  const std::string& sgmlTags() const { return sgmlText_; }
  // 0 (default): the DOM holds the whole document. d > 0: every element at
  // depth d (top level is 0) starts a fresh DOM that holds it and its
  // descendants, and OnEvaluate fires when it ends (one DOM per stanza of a
  // stream). Takes effect at once before any input, otherwise from the next Reset.
  void SetDomRootDepth(std::uint32_t depth);
  std::uint32_t domRootDepth() const { return domRootDepth_; }

  // ---- parsing
  // Called from a notification, Reset takes effect when that notification
  // returns: the rest of the piece being parsed is dropped and Input returns 0.
  // Input and Flush called from a notification fail with 205.
  void Reset();
  int Input(std::string_view data);
  int Input(const char* data, std::size_t length) { return Input(std::string_view(data, length)); }
  // End of input: flushes pending text and checks the end state (205, 206, 211).
  int Flush();
  // Open elements.
  std::size_t depth() const { return stack_.size(); }

  // ---- the DOM and the current element
  const XmlDom& dom() const { return dom_; }
  // 0 with the current element's index, or 210 when there is no DOM.
  int Current(XmlDom::Index& index);
  int SetXPath(std::string_view path);
  std::string XPath();
  // Makes an element of dom() current, as the path that leads to it would.
  int SelectElement(XmlDom::Index index);
  // Attributes of the current element, by position (from 0) or by qualified
  // name (ASCII case ignored).
  int AttributeAt(long index, XmlAttribute& out);
  int AttributeValue(std::string_view name, std::string_view& value);
  // Namespace declarations made on the current element, by position (from 0).
  int NamespaceCount(long& count);
  int NamespaceAt(long index, std::string_view& prefix, std::string_view& uri);
  // Raw text of the current element with its tags, and between its tags (214
  // unless the original text was kept).
  int SubTree(std::string& out);
  int Contents(std::string& out);
  int LookupSimplePath(std::string_view path, std::string& out);

  const ErrorState& error() const { return error_; }

 private:
  struct OpenElement {
    std::size_t nameOff;
    std::uint32_t nameLen;
    std::uint32_t prefixLen;  // 0 without a prefix
    NamespaceScopes::UriId ns;
    bool inDom;
  };

  // XmlTokenSink
  int OnText(std::string& text) override;
  int OnStartTag(const RawStartTag& tag) override;
  int OnEndTag(std::string_view name, std::uint64_t start, std::uint64_t end) override;
  int OnComment(std::string_view text) override;
  int OnPi(std::string_view target, std::string_view data) override;
  int OnSpecial(std::string_view text) override;
  int OnEntity(std::string_view name, std::string& replacement) override;

  int Fail(Rc code);
  int Finished(int rc);
  int FinishDocument();
  // Calls the handler; a Reset requested by it stops the tokenizer.
  template <class F>
  int Notify(F&& call) {
    if (handler_ == nullptr) return 0;
    int rc = call(*handler_);
    return resetPending_ ? kResetRequested : rc;
  }
  void ApplyOptions();
  bool IsSgml(std::string_view name) const;
  bool IsBlankText(std::string_view text) const;
  XmlName TopName() const;
  int CloseElement(const XmlName& name, std::size_t elementDepth, bool inDom, std::uint64_t contentEnd,
                   std::uint64_t end);
  int CloseTop(std::uint64_t contentEnd, std::uint64_t end);
  void ClearDom();
  std::string_view RawSlice(std::uint64_t from, std::uint64_t to) const;
  int RawText(bool contentsOnly, std::string& out);

  CodePageWriter writer_;
  XmlTokenizer::Options options_;
  XmlTokenizer tokenizer_;
  InputDecoder decoder_;
  NamespaceScopes scopes_;
  XmlDom dom_;
  XmlCursor cursor_;
  XmlHandler* handler_ = nullptr;
  ErrorState error_;

  int flags_ = 0;
  bool buildDom_ = true;
  bool keepOriginalText_ = false;
  bool rawActive_ = false;  // keepOriginalText_ as it was when this document began
  std::uint32_t domRootDepth_ = 0;
  std::uint32_t activeRootDepth_ = 0;
  std::string sgmlText_;
  std::unordered_set<std::string> sgmlTags_;

  std::vector<OpenElement> stack_;
  std::string stackNames_;
  std::vector<XmlAttribute> attrs_;
  std::uint64_t rootCount_ = 0;
  Rc failed_ = 0;
  bool busy_ = false;  // inside Input or Flush
  bool resetPending_ = false;
  static constexpr int kResetRequested = -0x7E11;  // never leaves the parser
  std::string raw_;
  std::uint64_t rawBase_ = 0;  // document offset of raw_[0]
};

}  // namespace crv::xml
