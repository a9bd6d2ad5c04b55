// What the parser reports to its owner.
//
// Every notification returns 0 to go on; any other value stops the current
// Input or Flush call, which returns that value, and the parser refuses more
// input until it is reset. Views passed to a notification are valid for the
// duration of the call only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace crv::xml {

// A qualified name split at its first colon, with the namespace URI its
// prefix (or the default namespace) is bound to; empty when unbound.
struct XmlName {
  std::string_view name;       // as written: "soap:Envelope"
  std::string_view prefix;     // "soap", empty without a prefix
  std::string_view localName;  // "Envelope"
  std::string_view ns;         // the namespace URI
};

struct XmlAttribute {
  XmlName name;  // attributes without a prefix have no namespace
  std::string_view value;  // with entities resolved
};

struct XmlStartElement {
  XmlName name;
  std::span<const XmlAttribute> attributes;  // in document order, declarations included
  bool empty = false;  // "<a/>" or a tag named in the SGML list: the end follows at once
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;

  virtual int OnStartElement(const XmlStartElement& /*element*/) { return 0; }
  virtual int OnEndElement(const XmlName& /*name*/) { return 0; }
  // Text inside elements, CDATA sections included (and text outside the root
  // when that is allowed). Flushed when markup starts, at the end of input and,
  // with line-wise text, after each line feed.
  virtual int OnCharacters(std::string_view /*text*/) { return 0; }
  virtual int OnComment(std::string_view /*text*/) { return 0; }
  virtual int OnProcessingInstruction(std::string_view /*target*/, std::string_view /*data*/) { return 0; }
  // "<!" markup other than comments and CDATA (DOCTYPE and declarations), the
  // text between "<!" and its closing '>'. It is reported, never interpreted.
  virtual int OnSpecialSection(std::string_view /*text*/) { return 0; }
  // Blank text outside the root element.
  virtual int OnIgnorableWhitespace(std::string_view /*text*/) { return 0; }
  // Called for every entity reference with its name (without '&' and ';') and
  // the text the parser made of it; the owner may replace that text.
  virtual int OnEntity(std::string_view /*name*/, std::string& /*replacement*/) { return 0; }
  virtual int OnStartPrefixMapping(std::string_view /*prefix*/, std::string_view /*uri*/) { return 0; }
  virtual int OnEndPrefixMapping(std::string_view /*prefix*/) { return 0; }
  // A DOM unit is complete: an element at the DOM's root depth has ended and
  // the DOM holds it whole, ready for navigation.
  virtual int OnEvaluate(const XmlName& /*element*/) { return 0; }
  // The XML declaration ("<?xml ...?>"), given as the text after its target;
  // it is not reported as a processing instruction.
  virtual int OnMetaData(std::string_view /*declaration*/) { return 0; }
};

}  // namespace crv::xml
