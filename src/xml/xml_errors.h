// Result codes of the XML parser, its DOM and its path language, with the
// parser's own table of texts.
#pragma once

#include <string_view>

#include "core/codes.h"

namespace crv::xml {

inline constexpr Rc kXmlErrNoMemory = kErrNoMemory;          // 200
inline constexpr Rc kXmlErrUnbalancedTag = 201;
inline constexpr Rc kXmlErrElementPrefix = 202;
inline constexpr Rc kXmlErrAttributePrefix = 203;
inline constexpr Rc kXmlErrMarkup = 204;
inline constexpr Rc kXmlErrEndState = 205;
inline constexpr Rc kXmlErrUnbalancedDocument = 206;
inline constexpr Rc kXmlErrXPath = 207;
inline constexpr Rc kXmlErrNoSuchChild = 208;
inline constexpr Rc kXmlErrTopElement = 209;
inline constexpr Rc kXmlErrNoDom = 210;
inline constexpr Rc kXmlErrMultipleRoots = 211;
inline constexpr Rc kXmlErrTextOutsideRoot = 212;
inline constexpr Rc kXmlErrNoSubtree = 214;

// Navigation of the current element's attributes and namespace declarations,
// and the simple-path lookup, fail with the common index code; owners that
// have their own code for these failures substitute it and keep the text.
inline constexpr Rc kXmlErrIndex = kErrIndexRange;  // 280

inline constexpr std::string_view kTextNoDomMarkup =
    "DOM tree unavailable: no XML markup was found in input text.";
inline constexpr std::string_view kTextNoAttributes = "No attributes available.";
inline constexpr std::string_view kTextBadAttributeIndex = "Invalid attribute index.";
inline constexpr std::string_view kTextNoSuchAttribute = "Attribute does not exist.";
inline constexpr std::string_view kTextNoNamespaces = "No namespaces available.";
inline constexpr std::string_view kTextBadNamespaceIndex = "Invalid namespace index.";
inline constexpr std::string_view kTextTooFewTags = "Invalid index. There are not that many tags in the XML.";

// The text of a parser code; codes outside the table read "xmlpimpl: unknown error".
std::string_view XmlErrorText(Rc code);

}  // namespace crv::xml
