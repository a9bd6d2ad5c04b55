// The parser's settings by name, for the Config method of the components that
// own a parser. Names compare without regard to ASCII case.
//
//   "IgnoreBadAttributePrefixes", "IgnoreBadElementPrefixes",
//   "AllowMoreThanOneRoot", "AllowTextOutsideRoot"     booleans (bits of the flags word)
//   "KeepOriginalText" (alias "CacheContent")          boolean
//   "HTMLComments"                                     boolean
//   "XSubTree", "XContents"                            read only: raw text of the current element
//   "AddSGMLTag"                                       a write adds a name; a read gives the list
//   "UseEncoding"                                      "UTF-8", "UTF-16LE", "UTF-16BE", else "ASCII"
#pragma once

#include <optional>

#include "core/config.h"
#include "xml/xml_parser.h"

namespace crv::xml {

// Applies a request to the parser. Nothing when the name is not the parser's
// (the owner hands it on to its base class); otherwise 0, or the parser's code
// for a failed read of XSubTree or XContents, with the text in parser.error().
// Writes to the read-only settings are ignored.
std::optional<Rc> XmlConfig(XmlParser& parser, const ConfigRequest& request, ConfigAnswer& answer);

}  // namespace crv::xml
