// Hostile documents: declared entities are never expanded or fetched, and
// depth costs no stack.
#include <gtest/gtest.h>

#include "xml/xml_errors.h"
#include "support/peer_process.h"
#include "xml_test_support.h"

namespace crv::xml {
namespace {

// Three kinds of declaration: an external entity naming a temporary file, a parameter entity with
// a system address, and nine levels of entities that each repeat the previous one ten times.
// Expanding &lol9; would give ten to the power nine copies of "lol". The checks: references stay
// literal in DOM text and in the attribute, the file's content never appears, and the log stays
// under twice the document size, a size any expansion would exceed.
TEST(XmlSafety, DeclaredEntitiesAreNeverExpandedOrLoaded) {
  crv::test::TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOP-SECRET");
  std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE lolz [\n"
      "  <!ENTITY xxe SYSTEM \"file://" + secret + "\">\n"
      "  <!ENTITY % remote SYSTEM \"http://127.0.0.1:1/evil.dtd\"> %remote;\n"
      "  <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    doc += "  <!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += prev;
    doc += "\">\n";
  }
  doc += "]>\n<lolz a='&lol9;'>&lol9;|&xxe;</lolz>";

  XmlParser parser;
  test::EventLog log;
  parser.SetHandler(&log);
  ASSERT_EQ(test::ParseInPieces(parser, doc, 0), 0) << parser.error().text;
  // Selects the root, DOM index 0, whose text and first attribute are checked next.
  ASSERT_EQ(parser.SetXPath("/lolz"), 0);
  EXPECT_EQ(parser.dom().Text(0), "&lol9;|&xxe;");
  EXPECT_EQ(parser.dom().Attribute(0, 0).value, "&lol9;");
  EXPECT_EQ(log.log.find("TOP-SECRET"), std::string::npos);
  // The declarations were reported as they stand, once.
  EXPECT_NE(log.log.find("D DOCTYPE lolz [\n  <!ENTITY xxe SYSTEM"), std::string::npos);
  EXPECT_LT(log.log.size(), doc.size() * 2);
}

// A million nested elements. The test only passes if parsing, paths, subtree text and destruction
// all handle that depth.
constexpr std::size_t kDepth = 1000000;

// Builds open repeated depth times, then "x", then close repeated depth times. For "<a>" and
// "</a>" that is 7 bytes per level plus one. Reserving up front avoids repeated growth of a
// multi-megabyte string.
std::string Nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string doc;
  doc.reserve(depth * (open.size() + close.size()) + 8);
  for (std::size_t i = 0; i < depth; ++i) doc.append(open);
  doc.append("x");
  for (std::size_t i = 0; i < depth; ++i) doc.append(close);
  return doc;
}

// A million levels through parse, DOM, paths, raw text and destruction.
TEST(XmlSafety, MillionLevelsDeep) {
  // About seven million bytes: a million "<a>", the text "x", and a million "</a>".
  const std::string doc = Nested(kDepth, "<a>", "</a>");
  {
    auto parser = std::make_unique<XmlParser>();
    parser->SetKeepOriginalText(true);
    // Pieces of 4096 bytes split tags across Input calls throughout the document.
    ASSERT_EQ(test::ParseInPieces(*parser, doc, 4096), 0) << parser->error().text;
    ASSERT_EQ(parser->dom().size(), kDepth);

    std::string path;
    path.reserve(kDepth * 2);
    for (std::size_t i = 0; i < kDepth; ++i) path += "/a";
    ASSERT_EQ(parser->SetXPath(path), 0);
    EXPECT_EQ(parser->dom().Text(kDepth - 1), "x");
    EXPECT_EQ(parser->XPath().size(), path.size());
    // Two levels up from the innermost element, so the selected subtree holds three nested a
    // elements around the x.
    ASSERT_EQ(parser->SetXPath("../.."), 0);
    std::string sub;
    ASSERT_EQ(parser->SubTree(sub), 0);
    EXPECT_EQ(sub, "<a><a><a>x</a></a></a>");
    ASSERT_EQ(parser->SelectElement(kDepth - 1), 0);
    std::string out;
    EXPECT_EQ(parser->LookupSimplePath("a/a/a", out), 0);
    // path.substr(0, 2000) is the first thousand "/a" steps.
    EXPECT_EQ(parser->LookupSimplePath(path.substr(0, 2000), out), 0);
  }
  // Left open: the end of input closes every level.
  XmlParser open;
  // Each "<a>" is 3 bytes, so this prefix holds exactly the million start tags, with no text and
  // no end tags.
  ASSERT_EQ(test::ParseInPieces(open, doc.substr(0, kDepth * 3), 65536), 0);
  EXPECT_EQ(open.depth(), 0u);
  // Closed by one end tag of the outermost element.
  XmlParser outer;
  // One "</a>" names the outermost element. Without strict mode it closes every open level at
  // once.
  std::string unbalanced = doc.substr(0, kDepth * 3) + "</a>";
  ASSERT_EQ(test::ParseInPieces(outer, unbalanced, 0), 0);
  // The second-innermost element still has its one child, so the levels closed together keep their
  // nesting in the DOM.
  EXPECT_EQ(outer.dom().ChildCount(kDepth - 2), 1u);
}

TEST(XmlSafety, ManyScopesAndPrefixesStayCheap) {
  // Every level declares its own prefix and uses the outermost one: lookups
  // must not walk the scope stack.
  std::string doc = "<p0:e xmlns:p0='u0'>";
  const std::size_t depth = 200000;
  for (std::size_t i = 1; i < depth; ++i)
    doc += "<p0:e xmlns:p" + std::to_string(i) + "='u" + std::to_string(i) + "' p0:a='1'>";
  for (std::size_t i = 0; i < depth; ++i) doc += "</p0:e>";
  XmlParser parser;
  // Without a DOM, the run measures the namespace scope handling alone.
  parser.SetBuildDom(false);
  ASSERT_EQ(test::ParseInPieces(parser, doc, 1500), 0) << parser.error().text;
}

TEST(XmlSafety, DoctypeStaysReportedEvenWhenHuge) {
  // A DOCTYPE of one mebibyte of blanks, then an entity whose value holds a '>'. Pieces of 999
  // bytes cut it many times. &e; still stays literal in the element text.
  std::string doc = "<!DOCTYPE d [" + std::string(1 << 20, ' ') + "<!ENTITY e '>'>]><d>&e;</d>";
  XmlParser parser;
  ASSERT_EQ(test::ParseInPieces(parser, doc, 999), 0);
  EXPECT_EQ(parser.dom().Text(0), "&e;");
}

}  // namespace
}  // namespace crv::xml
