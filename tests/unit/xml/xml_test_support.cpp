/*
 * Turns each parser notification into one text line appended to a string, dumps the DOM as
 * indented lines, and feeds a document in fixed-size pieces before flushing. Tests compare these
 * strings whole, so the exact spacing and markers of each line matter.
 */
#include "xml_test_support.h"

#include <vector>

namespace crv::xml::test {

// Every logging notification returns 0, so the log itself never stops a parse.
int EventLog::Line(std::string_view tag, std::string_view text) {
  log.append(tag);
  log.append(text);
  log.push_back('\n');
  return 0;
}

int EventLog::OnStartElement(const XmlStartElement& e) {
  log += "S " + std::string(e.name.name);
  // The namespace appears in braces only when it is non-empty, so names without a namespace print
  // bare.
  if (!e.name.ns.empty()) log += "{" + std::string(e.name.ns) + "}";
  for (const XmlAttribute& a : e.attributes) {
    log += " " + std::string(a.name.name);
    if (!a.name.ns.empty()) log += "{" + std::string(a.name.ns) + "}";
    log += "=" + std::string(a.value);
  }
  if (e.empty) log += " /";
  log += "\n";
  return 0;
}

int EventLog::OnEndElement(const XmlName& n) { return Line("E ", n.name); }

int EventLog::OnProcessingInstruction(std::string_view target, std::string_view data) {
  return Line("P ", std::string(target) + "|" + std::string(data));
}

int EventLog::OnEntity(std::string_view name, std::string& replacement) {
  // Entities are logged only when asked. The function returns 0 without touching the replacement.
  if (logEntities) Line("& ", std::string(name) + "=" + replacement);
  return 0;
}

int EventLog::OnStartPrefixMapping(std::string_view prefix, std::string_view uri) {
  return Line("N+ ", std::string(prefix) + "=" + std::string(uri));
}

std::string DumpDom(const XmlDom& dom) {
  std::string out;
  for (XmlDom::Index i = 0; i < dom.size(); ++i) {
    std::size_t depth = 0;
    // Depth counts the steps from the element up to the root through Parent, with no recursion,
    // until kNone.
    for (XmlDom::Index p = dom.Parent(i); p != XmlDom::kNone; p = dom.Parent(p)) ++depth;
    out.append(depth * 2, ' ');
    XmlName n = dom.Name(i);
    out += std::string(n.name);
    if (!n.ns.empty()) out += "{" + std::string(n.ns) + "}";
    for (XmlDom::Index k = 0; k < dom.AttributeCount(i); ++k) {
      XmlAttribute a = dom.Attribute(i, k);
      out += " " + std::string(a.name.name) + "=" + std::string(a.value);
    }
    out += " \"" + std::string(dom.Text(i)) + "\" children=" + std::to_string(dom.ChildCount(i)) + "\n";
  }
  return out;
}

int ParseInPieces(XmlParser& parser, std::string_view doc, std::size_t piece) {
  // Piece 0 becomes larger than the document, so it is fed in one call. An empty document gets no
  // Input call at all, only Flush.
  if (piece == 0) piece = doc.size() + 1;
  for (std::size_t at = 0; at < doc.size(); at += piece) {
    // The first non-zero code is returned without flushing.
    if (int rc = parser.Input(doc.substr(at, piece))) return rc;
  }
  return parser.Flush();
}

}  // namespace crv::xml::test
