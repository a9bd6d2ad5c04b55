/*
 * Evaluates the header's path language against an XmlDom and maps elements back to path text.
 * EvaluateXPath walks a copy of the cursor one step at a time, parsing each bracket with
 * ParsePosition and picking the child with SelectChild, and stores the copy only when every step
 * succeeds. PathTo goes the other way, climbing from an element to the top and counting same-named
 * earlier siblings exactly as a step would select them. LookupSimplePath tests every element in
 * index order by matching its steps from the last one upward through the element's ancestors, then
 * returns the chosen element's text or one of its attributes.
 */
#include "xml/xml_path.h"

#include <algorithm>
#include <charconv>

#include "core/config.h"
#include "xml/xml_errors.h"

namespace crv::xml {
namespace {

using Index = XmlDom::Index;
// As a parent, kNone stands for the document itself, so FirstOf(dom, kNone) yields the first
// top-level element.
constexpr Index kNone = XmlDom::kNone;

// A step that starts with any other byte, such as a digit, '@' or '*', is rejected as malformed by
// EvaluateXPath.
bool IsNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

// A step matches either the qualified or the local name, so step "b" selects both <b> and <p:b>.
bool NameMatches(const XmlDom& dom, Index i, std::string_view step) {
  XmlName n = dom.Name(i);
  return n.name == step || n.localName == step;
}

// First child of `parent`, where kNone stands for the document (whose children
// are the top-level elements).
Index FirstOf(const XmlDom& dom, Index parent) {
  return parent == kNone ? dom.FirstRoot() : dom.FirstChild(parent);
}

// What a bracket holds: a position n, or last() with an offset.
struct Position {
  bool fromLast = false;
  long value = 0;  // n, or the offset from the last
};

// Parses "[...]" (the brackets included); false when malformed.
bool ParsePosition(std::string_view text, Position& pos) {
  // "[1]" is the shortest bracket accepted; "[]" and text without both brackets fail.
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  // Only these three spellings are recognized. "[last()]" returns here with offset 0; "[last()-1]"
  // falls through to the signed-number parse below.
  for (std::string_view last : {"last()", "Last()", "LAST()"}) {
    if (inner.substr(0, last.size()) == last) {
      pos.fromLast = true;
      pos.value = 0;
      inner.remove_prefix(last.size());
      if (inner.empty()) return true;
      // Only a signed offset may follow last(), so "[last()2]" is malformed.
      if (inner[0] != '-' && inner[0] != '+') return false;
      break;
    }
  }
  if (inner.empty()) return false;
  bool negative = false;
  if (inner[0] == '-' || inner[0] == '+') {
    negative = inner[0] == '-';
    inner.remove_prefix(1);
  }
  if (inner.empty()) return false;
  long value = 0;
  for (char c : inner) {
    if (c < '0' || c > '9') return false;
    // Once value reaches 10^12 it stops growing but later digits are still checked, so a very long
    // number stays below about 10^13 and cannot overflow long.
    if (value < 1000000000000L) value = value * 10 + (c - '0');
  }
  // Without last(), zero or a negative number parses here and is rejected later in SelectChild.
  // With last(), "[last()+0]" is accepted and "[last()+2]" is not.
  pos.value = negative ? -value : value;
  // An offset past the last child is malformed rather than merely out of range.
  return !(pos.fromLast && pos.value > 0);
}

// The child of `parent` at `pos` among those whose name matches `name` (all
// children when `name` is empty); kNone when out of range. `ordinal` gets its
// 1-based position among them.
Index SelectChild(const XmlDom& dom, Index parent, std::string_view name, const Position& pos, long& ordinal) {
  // For last(), the matching children are counted first. With five matches, "[last()-1]" gives
  // target 5 + (-1) = 4.
  long target = pos.value;
  if (pos.fromLast) {
    long count = 0;
    for (Index c = FirstOf(dom, parent); c != kNone; c = dom.NextSibling(c))
      if (name.empty() || NameMatches(dom, c, name)) ++count;
    target = count + pos.value;
  }
  // "[0]", "[-2]", or "[last()-7]" with five matches all give a target below 1, so nothing is
  // selected.
  if (target < 1) return kNone;
  long seen = 0;
  for (Index c = FirstOf(dom, parent); c != kNone; c = dom.NextSibling(c)) {
    if (!name.empty() && !NameMatches(dom, c, name)) continue;
    if (++seen == target) {
      ordinal = target;
      return c;
    }
  }
  return kNone;
}

// Records `code` with its standard message in `err` and passes err.Fail's result back as the
// return code.
int Fail(ErrorState& err, Rc code) { return err.Fail(code, XmlErrorText(code)); }

}  // namespace

// With no steps the text is just "/".
std::string XmlCursor::Text() const {
  std::string text = "/";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) text.push_back('/');
    text.append(steps[i]);
  }
  return text;
}

// All work is done on the copy `c`, so any Fail return leaves `cursor` exactly as it was. It is
// assigned only after the last step succeeds.
int EvaluateXPath(const XmlDom& dom, std::string_view path, XmlCursor& cursor, ErrorState& err) {
  XmlCursor c = cursor;
  bool atDocument = false;
  // A leading '/' or a cursor on no element restarts from the document; otherwise the path is
  // relative to cursor.current.
  if ((!path.empty() && path[0] == '/') || c.current == kNone) {
    c.current = kNone;
    c.steps.clear();
    atDocument = true;
  }
  std::size_t i = 0;
  while (i < path.size()) {
    // Runs of slashes are skipped, so "a//b" equals "a/b" and a trailing slash is ignored.
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view step = path.substr(i, j - i);
    i = j;
    // A miss on the first step taken from the document reports 209 (no top-level element); any
    // later miss reports 208.
    const Rc notFound = atDocument ? kXmlErrTopElement : kXmlErrNoSuchChild;

    // Anything longer than "..", such as "...", is malformed. ".." cannot start at the document,
    // and from a top-level element it fails because the document is never a current element.
    if (step.substr(0, 2) == "..") {
      if (step.size() != 2) return Fail(err, kXmlErrXPath);
      if (atDocument) return Fail(err, kXmlErrTopElement);
      if (dom.Parent(c.current) == kNone) return Fail(err, kXmlErrXPath);
      c.current = dom.Parent(c.current);
      // Each successful step pushed exactly one component, so popping one keeps `steps` in line
      // with the depth.
      c.steps.pop_back();
      continue;
    }
    std::string_view name;
    std::string_view bracket;
    // A bare "[n]" counts all children regardless of name, which is meaningful only below an
    // element.
    if (step[0] == '[') {
      if (atDocument) return Fail(err, kXmlErrTopElement);
      bracket = step;
    } else if (IsNameStart(step[0])) {
      std::size_t open = step.find('[');
      name = step.substr(0, open);
      // "item[2]" splits into name "item" and bracket "[2]". "item[2]x" keeps "[2]x", which
      // ParsePosition rejects because it does not end with ']'.
      if (open != std::string_view::npos) bracket = step.substr(open);
    } else {
      return Fail(err, kXmlErrXPath);
    }
    // With no bracket, the first matching child is chosen.
    Position pos{false, 1};
    if (!bracket.empty() && !ParsePosition(bracket, pos)) return Fail(err, kXmlErrXPath);
    long ordinal = 0;
    Index next = SelectChild(dom, c.current, name, pos, ordinal);
    if (next == kNone) return Fail(err, notFound);
    c.current = next;
    // `ordinal` is the resolved position, so "[last()]" over four children records "[4]" rather
    // than last(). A first match is recorded by name alone.
    if (name.empty()) {
      c.steps.push_back("[" + std::to_string(ordinal) + "]");
    } else if (ordinal > 1) {
      c.steps.push_back(std::string(name) + "[" + std::to_string(ordinal) + "]");
    } else {
      c.steps.emplace_back(name);
    }
    atDocument = false;
  }
  // Reached for "/" alone, or for an empty path when no element was current.
  if (atDocument) {
    // "/" alone: the first top-level element.
    if (dom.empty()) return Fail(err, kXmlErrTopElement);
    c.current = dom.FirstRoot();
    // The recorded step uses the qualified name.
    c.steps.assign(1, std::string(dom.Name(c.current).name));
  }
  cursor = std::move(c);
  return 0;
}

// Components are collected from `element` up to the top and reversed at the end. `cursor.current`
// is set even though the loop only reads the DOM.
int PathTo(const XmlDom& dom, Index element, XmlCursor& cursor) {
  cursor.current = element;
  cursor.steps.clear();
  for (Index e = element; e != kNone; e = dom.Parent(e)) {
    const std::string_view name = dom.Name(e).name;
    // Counted the way a step selects: an earlier sibling whose qualified or
    // local name equals this name ("p:b" before "b") comes first.
    long ordinal = 1;
    // Walks from the first child of the same parent up to `e`, so the count depends on `e` being
    // one of those siblings.
    for (Index s = FirstOf(dom, dom.Parent(e)); s != e; s = dom.NextSibling(s))
      if (NameMatches(dom, s, name)) ++ordinal;
    std::string step(name);
    if (ordinal > 1) step += "[" + std::to_string(ordinal) + "]";
    cursor.steps.push_back(std::move(step));
  }
  std::reverse(cursor.steps.begin(), cursor.steps.end());
  return 0;
}

// Returns the attribute's position on the element, not an element index. The scan is linear and
// the first case-insensitive match wins.
XmlDom::Index FindAttribute(const XmlDom& dom, Index element, std::string_view name) {
  const Index n = dom.AttributeCount(element);
  for (Index k = 0; k < n; ++k)
    if (EqualsNoCase(dom.Attribute(element, k).name.name, name)) return k;
  return kNone;
}

int LookupSimplePath(const XmlDom& dom, std::string_view path, std::string& out, ErrorState& err) {
  std::string_view attribute;
  bool wantAttribute = false;
  // The last '@' splits off the attribute: "a/b/@id" becomes path "a/b/" and attribute "id", and
  // the trailing slash later yields no step.
  std::size_t at = path.rfind('@');
  if (at != std::string_view::npos) {
    attribute = path.substr(at + 1);
    wantAttribute = true;
    path = path.substr(0, at);
  }
  const bool anchored = !path.empty() && path[0] == '/';
  std::vector<std::string_view> steps;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty pieces are dropped, so "//a" is one step "a" and is still anchored.
    if (j > i) steps.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  long occurrence = 1;
  if (!steps.empty()) {
    std::string_view& last = steps.back();
    std::size_t open = last.find('[');
    // Only the last step may carry an index. "c[x]", "c[]" and "c[0]" all set occurrence to 0 and
    // fail below. A bracket on an earlier step stays part of its name and is compared literally.
    if (open != std::string_view::npos && last.back() == ']') {
      std::string_view digits = last.substr(open + 1, last.size() - open - 2);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), occurrence);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) occurrence = 0;
      last = last.substr(0, open);
    }
  }
  // An empty path or a bad index fails with the "too few tags" text.
  if (steps.empty() || occurrence < 1) return err.Fail(kXmlErrIndex, kTextTooFewTags);

  long seen = 0;
  // For "a/b/c", element e must match "c", its parent "b" and its grandparent "a". Unanchored,
  // further ancestors may sit above "a"; anchored, the walk must end at kNone, making "a"
  // top-level.
  for (Index e = 0; e < dom.size(); ++e) {
    Index walk = e;
    bool match = true;
    for (std::size_t k = steps.size(); k-- > 0;) {
      if (walk == kNone || !NameMatches(dom, walk, steps[k])) {
        match = false;
        break;
      }
      walk = dom.Parent(walk);
    }
    if (!match || (anchored && walk != kNone)) continue;
    // Matches are counted in index order, so "c[2]" skips the first match and takes the second.
    if (++seen < occurrence) continue;
    if (!wantAttribute) {
      out.assign(dom.Text(e));
      return 0;
    }
    Index k = FindAttribute(dom, e, attribute);
    // If the chosen element lacks the attribute, the lookup fails rather than trying later
    // matches.
    if (k == kNone) return err.Fail(kXmlErrIndex, kTextNoSuchAttribute);
    out.assign(dom.Attribute(e, k).value);
    return 0;
  }
  return err.Fail(kXmlErrIndex, kTextTooFewTags);
}

}  // namespace crv::xml
