// The element tree: one flat array of element records in document order,
// addressed by index. An element's descendants follow it directly, so its
// children are found by hopping from one subtree's end to the next, and
// nothing here (building, walking, freeing) recurses on document depth.
//
// Names and namespace URIs are stored once; text and attribute values live in
// an arena. An element's text is all of its own text (not its children's), in
// document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_handler.h"
#include "xml/xml_storage.h"

namespace crv::xml {

class XmlDom {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  static constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

  // Offsets into the raw text of the document: the element's start tag begins
  // at `start`, its content runs from `contentStart` to `contentEnd`, and its
  // end tag ends at `end`. Elements still open have kOpenEnd as contentEnd and end.
  struct RawSpan {
    std::uint64_t start, contentStart, contentEnd, end;
  };

  XmlDom() = default;
  XmlDom(const XmlDom&) = delete;
  XmlDom& operator=(const XmlDom&) = delete;

  // ---- reading
  bool empty() const { return elements_.empty(); }
  Index size() const { return static_cast<Index>(elements_.size()); }
  XmlName Name(Index i) const;
  // Valid until the DOM changes.
  std::string_view Text(Index i) const;
  Index Parent(Index i) const { return elements_[i].parent; }
  Index ChildCount(Index i) const { return elements_[i].childCount; }
  Index FirstChild(Index i) const { return elements_[i].childCount > 0 ? i + 1 : kNone; }
  Index NextSibling(Index i) const;
  // Top-level elements: the first one, then NextSibling.
  Index FirstRoot() const { return empty() ? kNone : 0; }
  Index RootCount() const { return roots_; }
  bool IsOpen(Index i) const { return elements_[i].end == kNone; }
  Index AttributeCount(Index i) const { return elements_[i].attrCount; }
  XmlAttribute Attribute(Index i, Index k) const;
  bool HasRaw() const { return keepRaw_; }
  RawSpan Raw(Index i) const { return raw_[i]; }

  // ---- building (by the parser)
  // Empties the tree; `keepRaw` says whether raw offsets are recorded for the next one.
  void Clear(bool keepRaw);
  Index Open(const XmlName& name, std::span<const XmlAttribute> attributes, std::uint64_t start,
             std::uint64_t contentStart);
  // Adds text to the innermost open element.
  void AddText(std::string_view text);
  // Closes the innermost open element.
  void Close(std::uint64_t contentEnd, std::uint64_t end);
  std::size_t OpenCount() const { return openCount_; }

 private:
  static constexpr std::size_t kPendingText = std::numeric_limits<std::size_t>::max();

  struct Element {
    const char* text;
    std::size_t textLen;  // kPendingText: the text is being gathered in the element's frame
    Index name, ns, parent, childCount;
    Index end;  // index after the last descendant, kNone while open
    Index attrFirst, attrCount;
    Index depth;  // 0 for top-level elements
  };
  struct Attr {
    const char* value;
    std::size_t valueLen;
    Index name, ns;
  };
  // An open element; text that arrives in several pieces is joined here and
  // stored once when the element closes.
  struct Frame {
    Index element;
    bool joining;
    std::string text;
  };

  Index InternNs(std::string_view ns);

  BlockVector<Element> elements_;
  BlockVector<Attr> attrs_;
  BlockVector<RawSpan> raw_;
  Interner names_;
  Interner namespaces_;
  Arena text_;
  std::vector<Frame> frames_;
  std::size_t openCount_ = 0;
  Index roots_ = 0;
  bool keepRaw_ = false;
  std::string_view lastNs_;
  Index lastNsId_ = kNone;
};

}  // namespace crv::xml
