/*
 * Drives a parse. Bytes from Input go through the decoder, are optionally appended to raw_, and
 * are fed to the tokenizer, which calls back the On* sink methods. These keep a stack of open
 * elements, resolve prefixes through the scopes, notify the handler and build the DOM for elements
 * at or below the active root depth. busy_ guards against re-entry, and a Reset requested from a
 * handler waits until Finished. The later methods answer queries about the DOM's current element,
 * each first obtaining it through Current.
 */
#include "xml/xml_parser.h"

#include <algorithm>

#include "xml/xml_errors.h"

namespace crv::xml {
namespace {

// Splits a qualified name at its first colon; a leading colon is part of the local name.
XmlName Split(std::string_view qname) {
  // "a:b:c" gives prefix "a" and local name "b:c"; without a colon, or with only a leading one,
  // the prefix stays empty.
  XmlName n{qname, {}, qname, {}};
  std::size_t colon = qname.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    n.prefix = qname.substr(0, colon);
    n.localName = qname.substr(colon + 1);
  }
  return n;
}

// For "xmlns" and "xmlns:p" attributes: true, with the declared prefix.
bool IsDeclaration(std::string_view name, std::string_view& prefix) {
  // "xmlnsx" fails the ':' test below, and "xmlns:" yields an empty prefix, the same as "xmlns".
  if (name.size() < 5 || name.compare(0, 5, "xmlns") != 0) return false;
  if (name.size() == 5) {
    prefix = {};
    return true;
  }
  if (name[5] != ':') return false;
  prefix = name.substr(6);
  return true;
}

}  // namespace

// tokenizer_ and decoder_ keep references to writer_, which is declared before them and so is
// constructed first.
XmlParser::XmlParser() : tokenizer_(*this, writer_), decoder_(writer_) { Reset(); }

XmlParser::~XmlParser() = default;

void XmlParser::ApplyOptions() {
  // The tokenizer is asked for entity callbacks only when there is a handler to receive them.
  options_.entityHook = handler_ != nullptr;
  tokenizer_.SetOptions(options_);
}

void XmlParser::SetHandler(XmlHandler* handler) {
  handler_ = handler;
  ApplyOptions();
}

void XmlParser::SetCodePage(int codePage) { writer_.SetCodePage(codePage); }

void XmlParser::SetCharsetMode(int mode) {
  options_.leadBytes = mode == 1;
  ApplyOptions();
}

void XmlParser::SetStrict(bool on) {
  options_.strict = on;
  ApplyOptions();
}

void XmlParser::SetHtmlComments(bool on) {
  options_.htmlComments = on;
  ApplyOptions();
}

void XmlParser::SetDecodeEntities(bool on) {
  options_.decodeEntities = on;
  ApplyOptions();
}

void XmlParser::SetLineWiseText(bool on) {
  options_.lineWiseText = on;
  ApplyOptions();
}

void XmlParser::SetExtraNameChars(std::string_view chars) {
  options_.extraNameChars.assign(chars);
  ApplyOptions();
}

void XmlParser::SetExtraSeparators(std::string_view chars) {
  options_.extraSeparators.assign(chars);
  ApplyOptions();
}

void XmlParser::SetKeepOriginalText(bool on) {
  keepOriginalText_ = on;
  // The switch applies at once only before any input. Otherwise Reset copies it into rawActive_,
  // so no document keeps raw text for only part of its length.
  if (tokenizer_.offset() == 0 && dom_.empty()) {
    rawActive_ = on;
    dom_.Clear(on);
  }
}

void XmlParser::SetDomRootDepth(std::uint32_t depth) {
  domRootDepth_ = depth;
  if (tokenizer_.offset() == 0 && dom_.empty()) activeRootDepth_ = depth;
}

void XmlParser::AddSgmlTag(std::string_view name) {
  if (name.empty() || sgmlTags_.count(std::string(name)) != 0) return;
  sgmlTags_.emplace(name);
  sgmlText_.push_back(' ');
  sgmlText_.append(name);
  sgmlText_.push_back(' ');
}

bool XmlParser::IsSgml(std::string_view name) const {
  return !sgmlTags_.empty() && sgmlTags_.count(std::string(name)) != 0;
}

bool XmlParser::IsBlankText(std::string_view text) const {
  for (char c : text)
    if (!tokenizer_.IsBlank(static_cast<unsigned char>(c))) return false;
  return true;
}

int XmlParser::Fail(Rc code) {
  failed_ = code;
  return error_.Fail(code, XmlErrorText(code));
}

void XmlParser::ClearDom() {
  dom_.Clear(rawActive_);
  cursor_.Clear();
}

void XmlParser::Reset() {
  if (busy_) {
    // Called from a notification: the tokenizer is in the middle of its
    // buffers. Stop after this notification and reset on the way out.
    resetPending_ = true;
    return;
  }
  resetPending_ = false;
  tokenizer_.Reset();
  decoder_.Reset();
  scopes_.Reset();
  stack_.clear();
  stackNames_.clear();
  attrs_.clear();
  rootCount_ = 0;
  failed_ = 0;
  rawActive_ = keepOriginalText_;
  activeRootDepth_ = domRootDepth_;
  raw_.clear();
  rawBase_ = 0;
  ClearDom();
  error_.Clear();
}

int XmlParser::Finished(int rc) {
  busy_ = false;
  // The deferred Reset runs now; whatever code stopped the tokenizer, kResetRequested included, is
  // dropped.
  if (resetPending_) {
    Reset();
    return 0;
  }
  // Fail records failed_, so every later Input or Flush returns this same code until Reset.
  return rc != 0 ? Fail(rc) : 0;
}

int XmlParser::Input(std::string_view data) {
  // Re-entry from a handler fails without setting failed_, so the outer parse goes on.
  if (busy_) return error_.Fail(kXmlErrEndState, XmlErrorText(kXmlErrEndState));
  error_.Clear();
  if (failed_ != 0) return Fail(failed_);
  busy_ = true;
  std::string_view bytes = decoder_.Decode(data);
  // raw_ holds the decoded bytes, the same ones whose tokenizer offsets the DOM spans record,
  // minus rawBase_.
  if (rawActive_) raw_.append(bytes);
  return Finished(tokenizer_.Feed(bytes));
}

int XmlParser::Flush() {
  if (busy_) return error_.Fail(kXmlErrEndState, XmlErrorText(kXmlErrEndState));
  error_.Clear();
  if (failed_ != 0) return Fail(failed_);
  busy_ = true;
  return Finished(FinishDocument());
}

int XmlParser::FinishDocument() {
  // Decoder leftovers must reach the tokenizer before its Finish flushes pending text.
  std::string_view rest = decoder_.Finish();
  if (!rest.empty()) {
    if (rawActive_) raw_.append(rest);
    if (int rc = tokenizer_.Feed(rest)) return rc;
  }
  if (int rc = tokenizer_.Finish()) return rc;
  if (options_.strict && !stack_.empty()) return kXmlErrUnbalancedDocument;
  if (!tokenizer_.AtRest()) return kXmlErrEndState;
  const std::uint64_t end = tokenizer_.offset();
  // In lenient mode each element still open ends at the final offset, innermost first, with the
  // usual end and prefix notifications.
  while (!stack_.empty())
    if (int rc = CloseTop(end, end)) return rc;
  // Only checked when a single DOM covers the whole document.
  if (buildDom_ && activeRootDepth_ == 0 && !HasFlag(kAllowMoreThanOneRoot) && rootCount_ > 1)
    return kXmlErrMultipleRoots;
  return 0;
}

// ---- tokens

int XmlParser::OnText(std::string& text) {
  int rc = 0;
  if (stack_.empty()) {
    // Blank text outside any element is reported as ignorable whitespace, whatever the flags.
    if (IsBlankText(text)) {
      rc = Notify([&](XmlHandler& h) { return h.OnIgnorableWhitespace(text); });
    } else if (HasFlag(kAllowTextOutsideRoot)) {
      rc = Notify([&](XmlHandler& h) { return h.OnCharacters(text); });
    } else {
      rc = kXmlErrTextOutsideRoot;
    }
  } else {
    rc = Notify([&](XmlHandler& h) { return h.OnCharacters(text); });
    // Text enters the DOM only when the handler accepted it, or when there is no handler.
    if (rc == 0 && stack_.back().inDom) dom_.AddText(text);
  }
  text.clear();
  return rc;
}

int XmlParser::OnStartTag(const RawStartTag& tag) {
  // The number of elements already open, so a root is at depth 0.
  const auto depth = static_cast<std::uint32_t>(stack_.size());
  bool declares = false;
  std::string_view prefix;
  // Declarations are bound before the element's own name and attributes are resolved, so xmlns:p
  // applies to p:name on the same tag.
  for (const RawAttribute& a : tag.attributes) {
    if (IsDeclaration(a.name, prefix)) {
      scopes_.Declare(prefix, a.value, depth);
      declares = true;
    }
  }

  XmlName name = Split(tag.name);
  NamespaceScopes::UriId ns = NamespaceScopes::kNoNamespace;
  if (!scopes_.Lookup(name.prefix, ns)) {
    if (!HasFlag(kIgnoreBadElementPrefixes)) return kXmlErrElementPrefix;
    ns = NamespaceScopes::kNoNamespace;
  }
  name.ns = scopes_.Uri(ns);

  attrs_.clear();
  for (const RawAttribute& a : tag.attributes) {
    XmlAttribute x{Split(a.name), a.value};
    if (IsDeclaration(a.name, prefix)) {
      // Unprefixed ordinary attributes keep an empty namespace; the default namespace is not
      // applied to them.
      x.name.ns = kXmlnsNamespace;
    } else if (!x.name.prefix.empty()) {
      NamespaceScopes::UriId id = NamespaceScopes::kNoNamespace;
      if (!scopes_.Lookup(x.name.prefix, id)) {
        if (!HasFlag(kIgnoreBadAttributePrefixes)) return kXmlErrAttributePrefix;
        id = NamespaceScopes::kNoNamespace;
      }
      x.name.ns = scopes_.Uri(id);
    }
    attrs_.push_back(x);
  }

  // Names listed as SGML tags are treated as self-closed even without "/>".
  const bool empty = tag.empty || IsSgml(tag.name);
  if (depth == 0) ++rootCount_;
  if (declares) {
    for (const XmlAttribute& a : attrs_) {
      if (!IsDeclaration(a.name.name, prefix)) continue;
      if (int rc = Notify([&](XmlHandler& h) { return h.OnStartPrefixMapping(prefix, a.value); })) return rc;
    }
  }

  // With activeRootDepth_ 1, the root at depth 0 stays out of the DOM, and each child at depth 1
  // starts its own DOM.
  const bool inDom = buildDom_ && depth >= activeRootDepth_;
  if (!empty) {
    // The stack keeps an offset into stackNames_ rather than a view, since appending may
    // reallocate that string.
    stack_.push_back(OpenElement{stackNames_.size(), static_cast<std::uint32_t>(name.name.size()),
                                 static_cast<std::uint32_t>(name.prefix.size()), ns, inDom});
    stackNames_.append(name.name);
  }
  if (int rc = Notify([&](XmlHandler& h) { return h.OnStartElement(XmlStartElement{name, attrs_, empty}); }))
    return rc;
  if (inDom) {
    if (depth == activeRootDepth_ && activeRootDepth_ > 0) {
      // A new unit of a stream: forget the previous one and its raw text.
      ClearDom();
      // Drops the raw text before this unit. For example, with rawBase_ 0 and tag.start 120, 120
      // bytes are erased and rawBase_ becomes 120, so offsets still map.
      if (rawActive_ && tag.start > rawBase_) {
        raw_.erase(0, static_cast<std::size_t>(tag.start - rawBase_));
        rawBase_ = tag.start;
      }
    }
    dom_.Open(name, attrs_, tag.start, tag.contentStart);
  }
  // An empty element ends at once, with its content both starting and ending at contentStart.
  if (empty) return CloseElement(name, depth, inDom, tag.contentStart, tag.contentStart);
  return 0;
}

XmlName XmlParser::TopName() const {
  const OpenElement& o = stack_.back();
  std::string_view qname = std::string_view(stackNames_).substr(o.nameOff, o.nameLen);
  XmlName n{qname, {}, qname, scopes_.Uri(o.ns)};
  if (o.prefixLen > 0) {
    n.prefix = qname.substr(0, o.prefixLen);
    n.localName = qname.substr(o.prefixLen + 1);
  }
  return n;
}

int XmlParser::CloseElement(const XmlName& name, std::size_t elementDepth, bool inDom, std::uint64_t contentEnd,
                            std::uint64_t end) {
  if (int rc = Notify([&](XmlHandler& h) { return h.OnEndElement(name); })) return rc;
  // Children's declarations were already popped when they closed, so this removes just this
  // element's own declarations.
  int rc = scopes_.PopDepth(static_cast<std::uint32_t>(elementDepth), [this](std::string_view prefix) {
    return Notify([&](XmlHandler& h) { return h.OnEndPrefixMapping(prefix); });
  });
  if (rc != 0) return rc;
  if (inDom) {
    dom_.Close(contentEnd, end);
    // Fires once per completed unit, or once per root when the active root depth is 0.
    if (elementDepth == activeRootDepth_) return Notify([&](XmlHandler& h) { return h.OnEvaluate(name); });
  }
  return 0;
}

int XmlParser::CloseTop(std::uint64_t contentEnd, std::uint64_t end) {
  // Copied because the pop below invalidates the reference; TopName reads stackNames_ before the
  // resize.
  const OpenElement top = stack_.back();
  int rc = CloseElement(TopName(), stack_.size() - 1, top.inDom, contentEnd, end);
  stackNames_.resize(top.nameOff);
  stack_.pop_back();
  return rc;
}

int XmlParser::OnEndTag(std::string_view name, std::uint64_t start, std::uint64_t end) {
  if (!stack_.empty() && TopName().name == name) return CloseTop(start, end);
  // The end tag of an element that never has one: nothing is open to close.
  if (IsSgml(name)) return 0;
  std::size_t k = stack_.size();
  // Searches outward for the nearest open element with the same qualified name.
  while (k > 0) {
    const OpenElement& o = stack_[k - 1];
    if (std::string_view(stackNames_).substr(o.nameOff, o.nameLen) == name) break;
    --k;
  }
  if (k == 0 || options_.strict) return kXmlErrUnbalancedTag;
  // Lenient: the elements inside the one this tag closes end where the tag begins.
  while (stack_.size() > k)
    if (int rc = CloseTop(start, start)) return rc;
  // The matched element itself ends at this tag's real end offset.
  return CloseTop(start, end);
}

int XmlParser::OnComment(std::string_view text) {
  return Notify([&](XmlHandler& h) { return h.OnComment(text); });
}

int XmlParser::OnPi(std::string_view target, std::string_view data) {
  // The XML declaration is delivered as metadata rather than as a processing instruction.
  if (target == "xml") return Notify([&](XmlHandler& h) { return h.OnMetaData(data); });
  return Notify([&](XmlHandler& h) { return h.OnProcessingInstruction(target, data); });
}

int XmlParser::OnSpecial(std::string_view text) {
  return Notify([&](XmlHandler& h) { return h.OnSpecialSection(text); });
}

int XmlParser::OnEntity(std::string_view name, std::string& replacement) {
  return Notify([&](XmlHandler& h) { return h.OnEntity(name, replacement); });
}

// ---- the DOM

int XmlParser::Current(XmlDom::Index& index) {
  error_.Clear();
  if (!buildDom_) return error_.Fail(kXmlErrNoDom, XmlErrorText(kXmlErrNoDom));
  if (dom_.empty()) return error_.Fail(kXmlErrNoDom, kTextNoDomMarkup);
  // On first use the cursor starts at the first root, with its name as the only path step.
  if (cursor_.current == XmlDom::kNone) {
    cursor_.current = dom_.FirstRoot();
    cursor_.steps.assign(1, std::string(dom_.Name(cursor_.current).name));
  }
  index = cursor_.current;
  return 0;
}

int XmlParser::SetXPath(std::string_view path) {
  XmlDom::Index index = XmlDom::kNone;
  if (int rc = Current(index)) return rc;
  return EvaluateXPath(dom_, path, cursor_, error_);
}

int XmlParser::SelectElement(XmlDom::Index index) {
  XmlDom::Index current = XmlDom::kNone;
  if (int rc = Current(current)) return rc;
  if (index >= dom_.size()) return error_.Fail(kXmlErrNoSuchChild, XmlErrorText(kXmlErrNoSuchChild));
  return PathTo(dom_, index, cursor_);
}

std::string XmlParser::XPath() {
  XmlDom::Index index = XmlDom::kNone;
  // With no DOM this returns an empty string and clears the error, so the query leaves nothing
  // behind.
  if (Current(index) != 0) {
    error_.Clear();
    return {};
  }
  return cursor_.Text();
}

int XmlParser::AttributeAt(long index, XmlAttribute& out) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  const long count = dom_.AttributeCount(e);
  if (count == 0) return error_.Fail(kXmlErrIndex, kTextNoAttributes);
  if (index < 0 || index >= count) return error_.Fail(kXmlErrIndex, kTextBadAttributeIndex);
  out = dom_.Attribute(e, static_cast<XmlDom::Index>(index));
  return 0;
}

int XmlParser::AttributeValue(std::string_view name, std::string_view& value) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  XmlDom::Index k = FindAttribute(dom_, e, name);
  if (k == XmlDom::kNone) return error_.Fail(kXmlErrIndex, kTextNoSuchAttribute);
  value = dom_.Attribute(e, k).value;
  return 0;
}

int XmlParser::NamespaceCount(long& count) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  count = 0;
  std::string_view prefix;
  for (XmlDom::Index k = 0; k < dom_.AttributeCount(e); ++k)
    if (IsDeclaration(dom_.Attribute(e, k).name.name, prefix)) ++count;
  return 0;
}

int XmlParser::NamespaceAt(long index, std::string_view& prefix, std::string_view& uri) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  long seen = 0;
  for (XmlDom::Index k = 0; k < dom_.AttributeCount(e); ++k) {
    XmlAttribute a = dom_.Attribute(e, k);
    std::string_view declared;
    if (!IsDeclaration(a.name.name, declared)) continue;
    // The index counts declarations only. With attributes a, xmlns and xmlns:p, index 1 is
    // xmlns:p.
    if (seen++ == index) {
      prefix = declared;
      uri = a.value;
      return 0;
    }
  }
  if (seen == 0) return error_.Fail(kXmlErrIndex, kTextNoNamespaces);
  return error_.Fail(kXmlErrIndex, kTextBadNamespaceIndex);
}

std::string_view XmlParser::RawSlice(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t size = raw_.size();
  // Maps document offsets into raw_. With rawBase_ 100 and a size of 50, offset 130 maps to 30,
  // 200 maps to 50 and 80 maps to 0.
  auto clamp = [&](std::uint64_t at) { return at < rawBase_ ? 0 : std::min(at - rawBase_, size); };
  const std::uint64_t a = clamp(from);
  const std::uint64_t b = clamp(to);
  if (b <= a) return {};
  return std::string_view(raw_).substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

int XmlParser::RawText(bool contentsOnly, std::string& out) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  if (!dom_.HasRaw()) return error_.Fail(kXmlErrNoSubtree, XmlErrorText(kXmlErrNoSubtree));
  XmlDom::RawSpan span = dom_.Raw(e);
  const std::uint64_t now = tokenizer_.offset();
  // An element still open is taken to end, both content and markup, at the tokenizer's current
  // offset.
  if (span.end == XmlDom::kOpenEnd) span.end = span.contentEnd = now;
  if (contentsOnly) {
    out.assign(RawSlice(span.contentStart, span.contentEnd));
  } else {
    out.assign(RawSlice(span.start, span.end));
  }
  return 0;
}

int XmlParser::SubTree(std::string& out) { return RawText(false, out); }

int XmlParser::Contents(std::string& out) { return RawText(true, out); }

int XmlParser::LookupSimplePath(std::string_view path, std::string& out) {
  XmlDom::Index e = XmlDom::kNone;
  if (int rc = Current(e)) return rc;
  return xml::LookupSimplePath(dom_, path, out, error_);
}

}  // namespace crv::xml
