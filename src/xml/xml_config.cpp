/*
 * Answers the parser's named settings from one table of read/write function pairs, with the two
 * raw-text reads (XSubTree, XContents) handled before the table because they can fail. XmlConfig
 * checks those two names first and hands every other name to ApplySetting with kSettings. Each
 * row's read fills the answer from a parser getter and its write converts the request's value and
 * calls the matching setter.
 */
#include "xml/xml_config.h"

#include <string>

namespace crv::xml {
namespace {

using S = Setting<XmlParser>;

// One instantiation per flag bit, so each table row gets its own plain function pointer for that
// bit.
template <int kBit>
void ReadFlag(const XmlParser& p, const ConfigRequest&, ConfigAnswer& a) {
  a.SetBool(p.HasFlag(kBit));
}
template <int kBit>
void WriteFlag(XmlParser& p, const ConfigRequest& r) {
  p.SetFlag(kBit, ParseConfigBool(r.value));
}

void ReadKeep(const XmlParser& p, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(p.keepOriginalText()); }
void WriteKeep(XmlParser& p, const ConfigRequest& r) { p.SetKeepOriginalText(ParseConfigBool(r.value)); }
void ReadHtml(const XmlParser& p, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(p.htmlComments()); }
void WriteHtml(XmlParser& p, const ConfigRequest& r) { p.SetHtmlComments(ParseConfigBool(r.value)); }
void ReadSgml(const XmlParser& p, const ConfigRequest&, ConfigAnswer& a) { a.SetText(p.sgmlTags()); }
// A write appends one tag name and never removes any, so the read returns the whole accumulated
// list.
void WriteSgml(XmlParser& p, const ConfigRequest& r) { p.AddSgmlTag(r.value); }

// The kBytes encoding has no name of its own and is read back as "ASCII".
void ReadEncoding(const XmlParser& p, const ConfigRequest&, ConfigAnswer& a) {
  switch (p.encoding()) {
    case XmlEncoding::kUtf8: return a.SetText("UTF-8");
    case XmlEncoding::kUtf16Le: return a.SetText("UTF-16LE");
    case XmlEncoding::kUtf16Be: return a.SetText("UTF-16BE");
    case XmlEncoding::kBytes: break;
  }
  a.SetText("ASCII");
}

// Any value other than the three names, compared without case, selects kBytes; for example
// "latin1" is stored as kBytes and then reads back as "ASCII".
void WriteEncoding(XmlParser& p, const ConfigRequest& r) {
  XmlEncoding e = XmlEncoding::kBytes;
  if (EqualsNoCase(r.value, "UTF-8")) {
    e = XmlEncoding::kUtf8;
  } else if (EqualsNoCase(r.value, "UTF-16LE")) {
    e = XmlEncoding::kUtf16Le;
  } else if (EqualsNoCase(r.value, "UTF-16BE")) {
    e = XmlEncoding::kUtf16Be;
  }
  p.SetEncoding(e);
}

// "CacheContent" uses the same ReadKeep/WriteKeep pair as "KeepOriginalText", so both names read
// and change the one parser switch.
constexpr S kSettings[] = {
    {"IgnoreBadAttributePrefixes", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr,
     ReadFlag<XmlParser::kIgnoreBadAttributePrefixes>, WriteFlag<XmlParser::kIgnoreBadAttributePrefixes>},
    {"IgnoreBadElementPrefixes", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr,
     ReadFlag<XmlParser::kIgnoreBadElementPrefixes>, WriteFlag<XmlParser::kIgnoreBadElementPrefixes>},
    {"AllowMoreThanOneRoot", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr,
     ReadFlag<XmlParser::kAllowMoreThanOneRoot>, WriteFlag<XmlParser::kAllowMoreThanOneRoot>},
    {"AllowTextOutsideRoot", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr,
     ReadFlag<XmlParser::kAllowTextOutsideRoot>, WriteFlag<XmlParser::kAllowTextOutsideRoot>},
    {"KeepOriginalText", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr, ReadKeep, WriteKeep},
    {"CacheContent", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr, ReadKeep, WriteKeep},
    {"HTMLComments", SettingKind::Bool, SettingAccess::ReadWrite, nullptr, nullptr, nullptr, ReadHtml, WriteHtml},
    {"AddSGMLTag", SettingKind::Text, SettingAccess::ReadWrite, nullptr, nullptr, nullptr, ReadSgml, WriteSgml},
    {"UseEncoding", SettingKind::Text, SettingAccess::ReadWrite, nullptr, nullptr, nullptr, ReadEncoding,
     WriteEncoding},
};

}  // namespace

std::optional<Rc> XmlConfig(XmlParser& parser, const ConfigRequest& request, ConfigAnswer& answer) {
  // The raw-text reads can fail, which a table row cannot express.
  const bool subTree = EqualsNoCase(request.name, "XSubTree");
  if (subTree || EqualsNoCase(request.name, "XContents")) {
    // Writes to these read-only names succeed without touching the parser.
    if (request.isWrite) return kOk;
    std::string text;
    Rc rc = subTree ? parser.SubTree(text) : parser.Contents(text);
    // The answer is emptied so that a failed read leaves no earlier value behind; the error text
    // itself is in parser.error().
    if (rc != kOk) {
      answer.SetEmpty();
      return rc;
    }
    answer.SetText(text);
    return kOk;
  }
  // Names that are not in the table produce no value, and the caller passes them on.
  return ApplySetting<XmlParser>(kSettings, parser, request, answer);
}

}  // namespace crv::xml
