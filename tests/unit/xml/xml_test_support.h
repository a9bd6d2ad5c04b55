// Helpers shared by the XML tests: a handler that writes every notification
// as one line, and a dump of the DOM, so two parses can be compared whole.
#pragma once

#include <string>
#include <string_view>

#include "xml/xml_handler.h"
#include "xml/xml_parser.h"

namespace crv::xml::test {

// One line per notification:
//   S name{ns} a=v{ns} ...   start (with " /" when empty)
//   E name                   end
//   T text  C text  P target|data  D text  W text  M text
//   N+ prefix=uri  N- prefix  V name (a DOM unit is complete)  & name=replacement
class EventLog : public XmlHandler {
 public:
  std::string log;
  bool logEntities = false;
  bool logEvaluate = false;

  int OnStartElement(const XmlStartElement& e) override;
  int OnEndElement(const XmlName& n) override;
  int OnCharacters(std::string_view t) override { return Line("T ", t); }
  int OnComment(std::string_view t) override { return Line("C ", t); }
  int OnProcessingInstruction(std::string_view target, std::string_view data) override;
  int OnSpecialSection(std::string_view t) override { return Line("D ", t); }
  int OnIgnorableWhitespace(std::string_view t) override { return Line("W ", t); }
  int OnEntity(std::string_view name, std::string& replacement) override;
  int OnStartPrefixMapping(std::string_view prefix, std::string_view uri) override;
  int OnEndPrefixMapping(std::string_view prefix) override { return Line("N- ", prefix); }
  int OnEvaluate(const XmlName& n) override { return logEvaluate ? Line("V ", n.name) : 0; }
  int OnMetaData(std::string_view t) override { return Line("M ", t); }

 private:
  int Line(std::string_view tag, std::string_view text);
};

// The DOM as indented lines: name{ns} [attributes] "text", walked without recursion.
std::string DumpDom(const XmlDom& dom);

// Parses `doc` fed in pieces of `piece` bytes (0: all at once), then flushes.
// Returns the first non-zero code.
int ParseInPieces(XmlParser& parser, std::string_view doc, std::size_t piece);

}  // namespace crv::xml::test
