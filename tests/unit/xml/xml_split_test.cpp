// A document fed in pieces of any size gives the same notifications, the same
// DOM and the same raw text as the document fed whole.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/codepage.h"
#include "xml_test_support.h"

namespace crv::xml {
namespace {

// One named group of parser settings, applied to each fresh parser before input.
struct Settings {
  std::string what;
  std::function<void(XmlParser&)> apply;
};

// Every group runs against every document, so each split is checked with lenient, strict and
// line-wise parsing as well as the defaults.
const Settings kSettings[] = {
    {"defaults", [](XmlParser&) {}},
    {"lenient HTML-like", [](XmlParser& p) {
       p.SetHtmlComments(true);
       p.AddSgmlTag("br");
       p.SetFlags(XmlParser::kIgnoreBadAttributePrefixes | XmlParser::kIgnoreBadElementPrefixes |
                  XmlParser::kAllowMoreThanOneRoot | XmlParser::kAllowTextOutsideRoot);
     }},
    {"strict, line-wise", [](XmlParser& p) {
       p.SetStrict(true);
       p.SetLineWiseText(true);
     }},
    {"stanzas", [](XmlParser& p) {
       p.SetDomRootDepth(1);
       p.SetFlag(XmlParser::kIgnoreBadElementPrefixes, true);
     }},
};

// Documents mix constructs whose handling depends on where a piece ends: references cut mid-name,
// a CDATA end with extra ']', '<' before blanks, CR LF line breaks and leftover lenient markup.
// Adjacent literals such as "&#" "x41;" join into one reference.
const char* const kDocs[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [<!ENTITY e 'x>y'><!-- it's -->]>\n"
    "<r xmlns='urn:d' xmlns:p=\"urn:p\" a = \"1\" b='two &amp; &#x20AC;' c=bare d>\n"
    "  <p:item id=\"1\">caf\xC3\xA9 &lt;&gt;&amp;&apos;&quot; &#65;&#233;&#128512; &bogus; &nbsp AT&T</p:item>\n"
    "  <item><![CDATA[ <not> &markup; ]] ]]]><!-- c - x --></item>\n"
    "  <?pi data ? more?>< b </ c <3 \n"
    "  <e/><f x=\"&#" "x41;\"/><g>&" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;</g>\n"
    "</r>\n",
    "<p>one<br>two<br/>three</br><!-- a -- b -- ><i>x<b>y</i>z</p> tail",
    "<stream:stream xmlns:stream='s'><message to='a'><body>hi</body></message>"
    "<iq id='1'><query/></iq></stream:stream>",
    "<a><b x=>t</b  junk><c/></a>",
    "<a>\r\nline one\r\nline two\n<![CDATA[l1\nl2]]>\n</a>",
};

// Everything two parses must agree on: code, error text, events, DOM dump, and the path and raw
// text of each element.
struct Result {
  int rc = 0;
  std::string error;
  std::string events;
  std::string dom;
  std::string raw;
  std::string path;
};

// Cuts must be ascending offsets inside the document. For cuts {3, 7}, the pieces are [0,3), [3,7)
// and then the rest from 7. The first non-zero code stops the feeding, and Flush runs only after a
// clean last piece.
Result Parse(const Settings& setup, std::string_view doc, const std::vector<std::size_t>& cuts) {
  XmlParser parser;
  test::EventLog log;
  log.logEntities = true;
  log.logEvaluate = true;
  parser.SetHandler(&log);
  // Raw subtree and contents of each element are recorded below; they need KeepOriginalText.
  parser.SetKeepOriginalText(true);
  setup.apply(parser);
  parser.Reset();
  Result r;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if ((r.rc = parser.Input(doc.substr(at, cut - at))) != 0) break;
    at = cut;
  }
  if (r.rc == 0) r.rc = parser.Input(doc.substr(at));
  if (r.rc == 0) r.rc = parser.Flush();
  r.error = parser.error().text;
  r.events = log.log;
  r.dom = test::DumpDom(parser.dom());
  // The raw text and path of every element.
  for (XmlDom::Index i = 0; i < parser.dom().size(); ++i) {
    std::string sub, contents;
    EXPECT_EQ(parser.SelectElement(i), 0);
    parser.SubTree(sub);
    parser.Contents(contents);
    r.raw += parser.XPath() + " [" + sub + "] [" + contents + "]\n";
  }
  return r;
}

void ExpectSame(const Result& a, const Result& b) {
  EXPECT_EQ(a.rc, b.rc);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.dom, b.dom);
  // After a failure, open elements reach as far as the input fed, which differs.
  if (a.rc == 0) {
    EXPECT_EQ(a.raw, b.raw);
  }
}

TEST(XmlSplit, EveryOffsetAndOneByteAtATime) {
  for (const Settings& setup : kSettings) {
    for (const char* doc : kDocs) {
      SCOPED_TRACE(std::string(setup.what) + ": " + doc);
      const std::string_view d(doc);
      const Result whole = Parse(setup, d, {});
      EXPECT_FALSE(whole.events.empty());
      // Every single cut point, then one byte at a time, then random splits.
      for (std::size_t cut = 1; cut < d.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ExpectSame(whole, Parse(setup, d, {cut}));
        // Stops at the first mismatch, so one fault does not repeat across thousands of offsets.
        if (HasFailure()) return;
      }
      std::vector<std::size_t> everyByte;
      for (std::size_t i = 1; i < d.size(); ++i) everyByte.push_back(i);
      ExpectSame(whole, Parse(setup, d, everyByte));
      // The fixed seed makes the random splits the same on every run. Steps of 1 to 7 bytes give
      // many short pieces.
      std::mt19937 rng(42);
      for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
          at += 1 + rng() % 7;
          if (at >= d.size()) break;
          cuts.push_back(at);
        }
        ExpectSame(whole, Parse(setup, d, cuts));
      }
    }
  }
}

// Pieces that end inside a byte-order mark, a UTF-16 unit or surrogate pair,
// or a UTF-8 sequence being converted to another code page.
TEST(XmlSplit, EncodedInputAtEveryOffset) {
  // The UTF-8 bytes start with a three-byte byte-order mark. substr(3) drops it before conversion,
  // so each UTF-16 form gets its own mark below.
  const std::string utf8 = "\xEF\xBB\xBF<a x='\xE2\x82\xAC'>caf\xC3\xA9 \xF0\x9F\x98\x80 &#233;</a>";
  std::u16string units;
  ASSERT_EQ(platform::ToUtf16(65001, utf8.substr(3), units), 0);
  // Each form starts with its own byte-order mark. Then come the units: the low byte first for LE,
  // the high byte first for BE.
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char16_t u : units) {
    le.push_back(static_cast<char>(u & 0xFF));
    le.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u & 0xFF));
  }
  struct Encoded {
    XmlEncoding encoding;
    int codePage;
    std::string bytes;
  };
  // The same text as UTF-8, raw bytes and both UTF-16 orders, and with code page 1252 set for
  // UTF-8 and UTF-16LE input.
  const Encoded cases[] = {
      {XmlEncoding::kUtf8, 0, utf8},
      {XmlEncoding::kBytes, 0, utf8},
      {XmlEncoding::kUtf16Le, 0, le},
      {XmlEncoding::kUtf16Be, 0, be},
      {XmlEncoding::kUtf8, 1252, utf8},
      {XmlEncoding::kUtf16Le, 1252, le},
  };
  for (const Encoded& c : cases) {
    // Gives each case one distinct number. For example, an encoding value of 2 with code page 1252
    // shows as 21252.
    SCOPED_TRACE(static_cast<int>(c.encoding) * 10000 + c.codePage);
    const Settings setup{"encoded", [&c](XmlParser& p) {
                           p.SetEncoding(c.encoding);
                           p.SetCodePage(c.codePage);
                         }};
    const Result whole = Parse(setup, c.bytes, {});
    EXPECT_EQ(whole.rc, 0) << whole.error;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      ExpectSame(whole, Parse(setup, c.bytes, {cut}));
    }
  }
}

}  // namespace
}  // namespace crv::xml
