/*
 * Builds and reads the flat element tree. Open pushes an element record and a Frame onto the open
 * stack, AddText attaches text to the innermost open element, and Close pops it and records in
 * `end` the index just past its last descendant. Readers move through the tree with those `end`
 * values instead of recursion. Frames are kept after use and reused by the next element opened at
 * the same depth.
 */
#include "xml/xml_dom.h"

#include <cstring>

namespace crv::xml {
namespace {

// Splits at the first colon only when something comes before it; "soap:Envelope" gives prefix
// "soap" and local name "Envelope", while ":a" stays unprefixed with local name ":a".
XmlName SplitName(std::string_view qname, std::string_view ns) {
  XmlName n{qname, {}, qname, ns};
  std::size_t colon = qname.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    n.prefix = qname.substr(0, colon);
    n.localName = qname.substr(colon + 1);
  }
  return n;
}

}  // namespace

XmlName XmlDom::Name(Index i) const {
  const Element& e = elements_[i];
  return SplitName(names_.Get(e.name), namespaces_.Get(e.ns));
}

std::string_view XmlDom::Text(Index i) const {
  const Element& e = elements_[i];
  // While several pieces are being joined, the text lives in the frame of the element's depth and
  // not in the arena.
  if (e.textLen == kPendingText) return frames_[e.depth].text;
  return {e.text, e.textLen};
}

XmlDom::Index XmlDom::NextSibling(Index i) const {
  const Element& e = elements_[i];
  // An element that is still open, or whose subtree runs to the end of the array, has no next
  // sibling.
  if (e.end == kNone || e.end >= size()) return kNone;
  // The element right after a closed subtree is a sibling only if it shares the parent. For
  // example, in <r><a><b/></a><c/></r> with r=0, a=1, b=2, c=3, a's end is 3 and c's parent is r,
  // so 3 is returned.
  return elements_[e.end].parent == e.parent ? e.end : kNone;
}

XmlAttribute XmlDom::Attribute(Index i, Index k) const {
  const Attr& a = attrs_[elements_[i].attrFirst + k];
  return XmlAttribute{SplitName(names_.Get(a.name), namespaces_.Get(a.ns)), {a.value, a.valueLen}};
}

void XmlDom::Clear(bool keepRaw) {
  elements_.clear();
  attrs_.clear();
  raw_.clear();
  names_.Clear();
  namespaces_.Clear();
  text_.Clear();
  // Only frames that are still in use hold text. The frames vector is kept so its buffers can be
  // reused.
  for (std::size_t i = 0; i < openCount_; ++i) frames_[i].text.clear();
  openCount_ = 0;
  roots_ = 0;
  keepRaw_ = keepRaw;
  // The cached view points into namespaces_, which has just been cleared, so the cache has to be
  // reset with it.
  lastNs_ = {};
  lastNsId_ = kNone;
}

XmlDom::Index XmlDom::InternNs(std::string_view ns) {
  // Consecutive elements and attributes usually share a URI, so a match with the last one skips
  // the interner lookup.
  if (lastNsId_ != kNone && ns == lastNs_) return lastNsId_;
  lastNsId_ = namespaces_.Intern(ns);
  lastNs_ = namespaces_.Get(lastNsId_);
  return lastNsId_;
}

XmlDom::Index XmlDom::Open(const XmlName& name, std::span<const XmlAttribute> attributes, std::uint64_t start,
                           std::uint64_t contentStart) {
  const Index index = size();
  const Index parent = openCount_ > 0 ? frames_[openCount_ - 1].element : kNone;
  if (parent != kNone) {
    ++elements_[parent].childCount;
  } else {
    ++roots_;
  }
  Element e{};
  e.text = nullptr;
  e.textLen = 0;
  e.name = names_.Intern(name.name);
  e.ns = InternNs(name.ns);
  e.parent = parent;
  e.childCount = 0;
  e.end = kNone;
  // An element's attributes are contiguous in attrs_, starting from the current end.
  e.attrFirst = static_cast<Index>(attrs_.size());
  e.attrCount = static_cast<Index>(attributes.size());
  e.depth = static_cast<Index>(openCount_);
  for (const XmlAttribute& a : attributes) {
    std::string_view value = text_.Copy(a.value);
    attrs_.push_back(Attr{value.data(), value.size(), names_.Intern(a.name.name), InternNs(a.name.ns)});
  }
  elements_.push_back(e);
  // raw_ is indexed like elements_, so it must be pushed for every element whenever keepRaw_ is
  // set.
  if (keepRaw_) raw_.push_back(RawSpan{start, contentStart, kOpenEnd, kOpenEnd});
  // The stack grows only when depth passes every earlier depth; otherwise an existing frame and
  // its buffer are reused.
  if (openCount_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[openCount_++];
  f.element = index;
  f.joining = false;
  return index;
}

void XmlDom::AddText(std::string_view text) {
  if (openCount_ == 0 || text.empty()) return;
  Frame& f = frames_[openCount_ - 1];
  Element& e = elements_[f.element];
  // The first piece goes straight into the arena. A second piece moves the text into the frame,
  // and kPendingText marks that until Close stores the joined text once.
  if (f.joining) {
    f.text.append(text);
  } else if (e.textLen == 0) {
    std::string_view copy = text_.Copy(text);
    e.text = copy.data();
    e.textLen = copy.size();
  } else {
    f.joining = true;
    f.text.assign(e.text, e.textLen);
    f.text.append(text);
    e.textLen = kPendingText;
  }
}

void XmlDom::Close(std::uint64_t contentEnd, std::uint64_t end) {
  if (openCount_ == 0) return;
  Frame& f = frames_[--openCount_];
  Element& e = elements_[f.element];
  if (f.joining) {
    std::string_view copy = text_.Copy(f.text);
    e.text = copy.data();
    e.textLen = copy.size();
    f.joining = false;
    // A frame that joined a very long text gives its buffer back.
    if (f.text.capacity() > 64 * 1024) {
      std::string().swap(f.text);
    } else {
      f.text.clear();
    }
  }
  // Because descendants were pushed after this element, the current size is the index just past
  // its last descendant.
  e.end = size();
  if (keepRaw_) {
    RawSpan& r = raw_[f.element];
    r.contentEnd = contentEnd;
    r.end = end;
  }
}

}  // namespace crv::xml
