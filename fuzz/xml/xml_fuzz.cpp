// Random documents under random settings, fed whole and in random pieces: the
// two parses must agree on every notification, on the result and on the DOM,
// and navigating the DOM afterwards must stay within it.
//
// Input layout: one byte of settings, four bytes seeding the piece sizes, the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xml/xml_parser.h"

namespace {

using crv::xml::XmlAttribute;
using crv::xml::XmlDom;
using crv::xml::XmlName;
using crv::xml::XmlParser;
using crv::xml::XmlStartElement;

// Recorder turns every notification into one string, so the notifications of two parses can be
// compared byte for byte.
class Recorder : public crv::xml::XmlHandler {
 public:
  std::string log;
  int OnStartElement(const XmlStartElement& e) override {
    Add('S', e.name.name);
    Add('n', e.name.ns);
    for (const XmlAttribute& a : e.attributes) {
      Add('a', a.name.name);
      Add('v', a.value);
    }
    return 0;
  }
  int OnEndElement(const XmlName& n) override { return Add('E', n.name); }
  int OnCharacters(std::string_view t) override { return Add('T', t); }
  int OnComment(std::string_view t) override { return Add('C', t); }
  int OnProcessingInstruction(std::string_view t, std::string_view d) override {
    Add('P', t);
    return Add('p', d);
  }
  int OnSpecialSection(std::string_view t) override { return Add('D', t); }
  int OnIgnorableWhitespace(std::string_view t) override { return Add('W', t); }
  // The replacement r is logged as it stands when the call arrives, and this handler does not
  // change it.
  int OnEntity(std::string_view n, std::string& r) override {
    Add('&', n);
    return Add('=', r);
  }
  int OnStartPrefixMapping(std::string_view p, std::string_view u) override {
    Add('N', p);
    return Add('u', u);
  }
  int OnEndPrefixMapping(std::string_view p) override { return Add('X', p); }
  int OnEvaluate(const XmlName& n) override { return Add('V', n.name); }
  int OnMetaData(std::string_view t) override { return Add('M', t); }

 private:
  // Each entry is a tag letter, the text's length in decimal, a colon, then the text. For example,
  // Add('T', "ab") appends "T2:ab", so text that contains tags or colons cannot make two different
  // sequences log alike.
  int Add(char tag, std::string_view text) {
    log.push_back(tag);
    log.append(std::to_string(text.size()));
    log.push_back(':');
    log.append(text);
    return 0;
  }
};

// Bit 0 sets HTML comments, bit 1 strict mode, and bit 2 adds two SGML tags. Bits 4 and 5 set
// line-wise text and charset mode, and bits 6 and 7 pick the encoding.
void Configure(XmlParser& p, uint8_t bits) {
  p.SetHtmlComments(bits & 1);
  p.SetStrict(bits & 2);
  if (bits & 4) {
    p.AddSgmlTag("br");
    p.AddSgmlTag("a");
  }
  // Flags take bits 3 to 6, so bits 4, 5 and 6 each drive a second setting as well. For example,
  // bits 0x30 give flags 6 together with line-wise text and charset mode 1.
  p.SetFlags((bits >> 3) & 0xF);
  p.SetLineWiseText(bits & 0x10);
  p.SetCharsetMode((bits & 0x20) ? 1 : 0);
  p.SetEncoding(static_cast<crv::xml::XmlEncoding>((bits >> 6) & 3));
  p.SetKeepOriginalText(true);
  // Depth 1 needs bits 3 and 5 together. For example, bits 0x2C mask to 0x28 and give depth 1,
  // while 0x20 gives 0.
  p.SetDomRootDepth((bits & 0x28) == 0x28 ? 1 : 0);
  p.Reset();
}

// Each node gives one line in index order: name, namespace, text, parent, child count, then each
// attribute as name=value;. Nothing is escaped, so the dump serves only to compare two DOMs built
// from the same input.
std::string DumpDom(const XmlDom& dom) {
  std::string out;
  for (XmlDom::Index i = 0; i < dom.size(); ++i) {
    out += std::string(dom.Name(i).name) + "|" + std::string(dom.Name(i).ns) + "|" + std::string(dom.Text(i)) + "|" +
           std::to_string(dom.Parent(i)) + "|" + std::to_string(dom.ChildCount(i)) + "|";
    for (XmlDom::Index k = 0; k < dom.AttributeCount(i); ++k) {
      XmlAttribute a = dom.Attribute(i, k);
      out += std::string(a.name.name) + "=" + std::string(a.value) + ";";
    }
    out += "\n";
  }
  return out;
}

struct Outcome {
  int rc = 0;
  std::string log;
  std::string dom;
  std::string raw;
};

// With split false the whole document goes in as one Input call. With split true it goes in as
// pieces of 1 to 16 bytes, and feeding stops at the first nonzero rc.
Outcome Run(uint8_t bits, uint32_t seed, std::string_view doc, bool split) {
  XmlParser parser;
  Recorder recorder;
  parser.SetHandler(&recorder);
  Configure(parser, bits);
  Outcome o;
  std::size_t at = 0;
  while (at < doc.size() && o.rc == 0) {
    std::size_t n = doc.size() - at;
    if (split) {
      seed = seed * 1103515245u + 12345u;
      // The upper 16 bits of the state pick the size. For example, seed 0 becomes 12345, and 12345
      // >> 16 is 0, so n is 1.
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 16);
    }
    o.rc = parser.Input(doc.substr(at, n));
    at += n;
  }
  // Flush runs only when every piece was accepted, and its rc becomes the outcome.
  if (o.rc == 0) o.rc = parser.Flush();
  o.log = recorder.log;
  o.dom = DumpDom(parser.dom());
  // Every element through SelectElement, its raw text, and paths from it.
  for (XmlDom::Index i = 0; i < parser.dom().size() && o.rc == 0; ++i) {
    if (parser.SelectElement(i) != 0) abort();
    std::string sub, contents, path = parser.XPath();
    parser.SubTree(sub);
    parser.Contents(contents);
    o.raw += path + "[" + sub + "][" + contents + "]";
    XmlDom::Index again = XmlDom::kNone;
    if (parser.SetXPath(path) != 0 || parser.Current(again) != 0 || again != i) abort();
    // These results are ignored. The current element they leave behind is replaced when the next
    // index is selected.
    for (const char* rel : {"..", "[1]", "[last()]", "[last()-1]", "[2]/..", "x[2]"}) parser.SetXPath(rel);
  }
  // These lookups only exercise the code; their answers are not recorded.
  std::string out;
  parser.LookupSimplePath("a/b[2]", out);
  parser.LookupSimplePath("a@x", out);
  return o;
}

}  // namespace

// Inputs under 5 bytes or over 65536 are skipped. The seed is read little-endian from bytes 1 to
// 4, so bytes 01 00 00 00 give seed 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 1 << 16) return 0;
  const uint8_t bits = data[0];
  const uint32_t seed = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<uint32_t>(data[4]) << 24);
  std::string_view doc(reinterpret_cast<const char*>(data + 5), size - 5);
  Outcome whole = Run(bits, seed, doc, false);
  Outcome pieces = Run(bits, seed, doc, true);
  // Both runs must end with the same rc, log and DOM dump. The raw paths and texts are compared
  // only after a successful parse.
  if (whole.rc != pieces.rc || whole.log != pieces.log || whole.dom != pieces.dom) abort();
  if (whole.rc == 0 && whole.raw != pieces.raw) abort();
  return 0;
}
