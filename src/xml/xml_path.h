// The path language over the DOM.
//
//   /root/item[2]/name    absolute: the first step names a top-level element
//   item/[3]              relative to the current element; "[3]" is its third child
//   [last()] [last()-1]   the last child, or one counted back from it
//   ..                    the parent
//
// A step "name[n]" is the n-th child (default 1) whose qualified or local name
// is `name`. Evaluation is all-or-nothing: a path that fails leaves the
// current element and the path text as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error_state.h"
#include "xml/xml_dom.h"

namespace crv::xml {

struct XmlCursor {
  XmlDom::Index current = XmlDom::kNone;
  // Components of the path text: "name", "name[n]" (n > 1) or "[n]".
  std::vector<std::string> steps;

  // "/" followed by the components joined by "/".
  std::string Text() const;
  void Clear() {
    current = XmlDom::kNone;
    steps.clear();
  }
};

// Moves `cursor` along `path`. Returns 0, 207 (malformed path), 208 (no such
// child) or 209 (the first step of an absolute path names no top-level
// element), with the text in `err`.
int EvaluateXPath(const XmlDom& dom, std::string_view path, XmlCursor& cursor, ErrorState& err);

// Points `cursor` at `element`, with the path text of name steps that leads
// there from the top. Returns 0.
int PathTo(const XmlDom& dom, XmlDom::Index element, XmlCursor& cursor);

// The simple lookup of the SOAP and REST layers: "a/b/c[n]" names the n-th
// element (default 1, in document order) whose own name and the names of its
// ancestors end with a, b, c (a leading '/' anchors a at the top level); a
// final "@name" (or "/@name") selects that attribute instead of the text.
// Fails with 280 "Invalid index. There are not that many tags in the XML." or
// 280 "Attribute does not exist.".
int LookupSimplePath(const XmlDom& dom, std::string_view path, std::string& out, ErrorState& err);

// Attribute lookup by qualified name, ASCII case ignored; kNone when absent.
XmlDom::Index FindAttribute(const XmlDom& dom, XmlDom::Index element, std::string_view name);

}  // namespace crv::xml
