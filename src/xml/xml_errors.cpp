/*
 * Maps the parser's result codes to their fixed message texts with a single switch. Codes that are
 * not listed, the index code 280 among them, get the generic unknown-error text.
 */
#include "xml/xml_errors.h"

namespace crv::xml {

std::string_view XmlErrorText(Rc code) {
  switch (code) {
    case kXmlErrNoMemory: return "Out of memory.";
    case kXmlErrUnbalancedTag: return "Unbalanced element tag.";
    case kXmlErrElementPrefix: return "Unknown element prefix (can't find namespace).";
    case kXmlErrAttributePrefix: return "Unknown attribute prefix (can't find namespace).";
    case kXmlErrMarkup: return "Invalid XML markup.";
    case kXmlErrEndState: return "Invalid end state for parser.";
    case kXmlErrUnbalancedDocument: return "Document contains unbalanced elements.";
    case kXmlErrXPath: return "Invalid XPath.";
    case kXmlErrNoSuchChild: return "No such child.";
    case kXmlErrTopElement: return "Top element does not match start of path.";
    case kXmlErrNoDom: return "DOM tree unavailable (set BuildDOM to TRUE and reparse).";
    case kXmlErrMultipleRoots: return "Invalid XML: the document has more than one root element.";
    case kXmlErrTextOutsideRoot: return "Invalid XML: the document contains text outside the root element.";
    case kXmlErrNoSubtree: return "Subtree not available unless KeepOriginalText is set.";
    // The same text is returned for every code that the switch does not list.
    default: return "xmlpimpl: unknown error";
  }
}

}  // namespace crv::xml
