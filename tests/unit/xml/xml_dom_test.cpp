// The DOM, the current element and the path language.
#include <gtest/gtest.h>

#include <iterator>

#include "xml/xml_errors.h"
#include "xml_test_support.h"

namespace crv::xml {
namespace {

// Children of root in order are item id 1, item id 2 with x:kind, x:item and other, so positional
// steps run from [1] to [4] and [last()] is other; other's text "mixed  text" shows that an
// element's text joins only its own text pieces, without the b child's.
const char kCatalog[] =
    "<root xmlns:x='urn:x'>"
    "<item id='1'><name>one</name></item>"
    "<item id='2' x:kind='b'><name>two</name><name>deux</name></item>"
    "<x:item>three</x:item>"
    "<other>mixed <b>bold</b> text</other>"
    "</root>";

class XmlDomTest : public ::testing::Test {
 protected:
  // ASSERT inside a void helper returns only from the helper, so the calling test goes on after a
  // failed parse; the parser's error text is printed with the failure.
  void Parse(std::string_view doc) {
    parser_.SetKeepOriginalText(true);
    ASSERT_EQ(test::ParseInPieces(parser_, doc, 0), 0) << parser_.error().text;
  }
  std::string Name() {
    XmlDom::Index i = XmlDom::kNone;
    EXPECT_EQ(parser_.Current(i), 0);
    return std::string(parser_.dom().Name(i).name);
  }
  // Reads the current element's index through Current, then the DOM text of that index; a failing
  // Current is recorded by EXPECT and the lookup still runs.
  std::string Text() {
    XmlDom::Index i = XmlDom::kNone;
    EXPECT_EQ(parser_.Current(i), 0);
    return std::string(parser_.dom().Text(i));
  }
  XmlParser parser_;
};

TEST_F(XmlDomTest, PathsThatSucceed) {
  Parse(kCatalog);
  struct Step {
    const char* path;
    const char* xpath;  // the path text afterwards
    const char* text;   // the current element's text
  };
  // Each relative path starts from the element the step before it selected, so the order of the
  // table matters: "name[2]" after "/root/item[2]" gives item[2]/name[2], ".." climbs back to
  // item[2], and "../[1]/name" climbs to root, takes its first child of any name and then that
  // child's first name ("one"); last() is written back as a number, "//" as "/", a bare "/" as the
  // root's path, and the function name is matched in any letter case.
  const Step steps[] = {
      {"/root/item[2]", "/root/item[2]", ""},
      {"name[2]", "/root/item[2]/name[2]", "deux"},
      {"..", "/root/item[2]", ""},
      {"../[1]/name", "/root/[1]/name", "one"},
      {"/root/[last()]", "/root/[4]", "mixed  text"},
      {"/root/[last()-1]", "/root/[3]", "three"},
      {"/root/item[last()]", "/root/item[3]", "three"},  // x:item counts by its local name
      {"/root/item[last()-1]/name[last()]", "/root/item[2]/name[2]", "deux"},
      {"/root/x:item", "/root/x:item", "three"},
      {"/root/item[3]", "/root/item[3]", "three"},  // the local name matches too
      {"//root//item//name", "/root/item/name", "one"},
      {"/", "/root", ""},
      {"/root/[LAST()]/b", "/root/[4]/b", "bold"},
      {"/root/other/[Last()]", "/root/other/[1]", "bold"},
  };
  // A step left without an index, such as "/root/item", is written back without one, so a missing
  // index and [1] must select the same element.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    ASSERT_EQ(parser_.SetXPath(s.path), 0) << parser_.error().text;
    EXPECT_EQ(parser_.XPath(), s.xpath);
    EXPECT_EQ(Text(), s.text);
    // Reading the path back and setting it again selects the same element.
    ASSERT_EQ(parser_.SetXPath(parser_.XPath()), 0);
    EXPECT_EQ(parser_.XPath(), s.xpath);
  }
}

TEST_F(XmlDomTest, PathOfEverySelectedElementSelectsItAgain) {
  // A step matches the qualified or the local name, so an earlier x:item
  // counts when the path of a later item is written.
  Parse("<root xmlns:x='urn:x'><x:item/><item/><x:item/><item><x:item/><item/></item></root>");
  // Elements are indexed in document order, so paths[i] is the path of element i; element 2 is
  // item[2] because x:item before it matches by local name, while element 3 is x:item[2] because
  // only qualified x:item names match that step.
  const char* const paths[] = {"/root", "/root/x:item", "/root/item[2]", "/root/x:item[2]",
                               "/root/item[4]", "/root/item[4]/x:item", "/root/item[4]/item[2]"};
  // Ties the table to the DOM, which holds 7 elements, so no index goes unchecked.
  ASSERT_EQ(parser_.dom().size(), std::size(paths));
  // SelectElement makes element i current by its index, without a path.
  for (XmlDom::Index i = 0; i < parser_.dom().size(); ++i) {
    ASSERT_EQ(parser_.SelectElement(i), 0);
    const std::string path = parser_.XPath();
    EXPECT_EQ(path, paths[i]);
    ASSERT_EQ(parser_.SetXPath(path), 0) << path;
    XmlDom::Index again = XmlDom::kNone;
    ASSERT_EQ(parser_.Current(again), 0);
    EXPECT_EQ(again, i) << path;
  }
}

TEST_F(XmlDomTest, PathsThatFailLeaveTheCurrentElement) {
  Parse(kCatalog);
  struct Bad {
    const char* path;
    int rc;
  };
  // Wrong or indexed top steps fail as kXmlErrTopElement; positions that are zero, negative, past
  // 4 or too large to hold in an integer fail as kXmlErrNoSuchChild, as does last()-4, which is 0;
  // malformed syntax and ".." above the root fail as kXmlErrXPath; "/root/item[3]/x" fails because
  // x:item has text only.
  const Bad bad[] = {
      {"/other/item", kXmlErrTopElement},     {"/root[2]", kXmlErrTopElement},
      {"/[1]", kXmlErrTopElement},            {"/root/item[3]/x", kXmlErrNoSuchChild},
      {"/root/[0]", kXmlErrNoSuchChild},      {"/root/[-1]", kXmlErrNoSuchChild},
      {"/root/[5]", kXmlErrNoSuchChild},      {"/root/[last()-4]", kXmlErrNoSuchChild},
      {"/root/[last()-99999999999999999]", kXmlErrNoSuchChild},
      {"/root/[99999999999999999999999]", kXmlErrNoSuchChild},
      {"/root/[last()+1]", kXmlErrXPath},     {"/root/[last()-]", kXmlErrXPath},
      {"/root/[x]", kXmlErrXPath},            {"/root/[]", kXmlErrXPath},
      {"/root/item[1", kXmlErrXPath},         {"/root/item[1]x", kXmlErrXPath},
      {"/root/1item", kXmlErrXPath},          {"/root/*", kXmlErrXPath},
      {"/root/..x", kXmlErrXPath},            {"/root/..", kXmlErrXPath},
      {"/root/nosuch", kXmlErrNoSuchChild},
  };
  // This element has text "two" (the first name of item[2]), and every failing path below must
  // leave it current.
  ASSERT_EQ(parser_.SetXPath("/root/item[2]/name"), 0);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.path);
    EXPECT_EQ(parser_.SetXPath(b.path), b.rc);
    // The error text is the fixed message for the returned code.
    EXPECT_EQ(parser_.error().text, XmlErrorText(b.rc));
    EXPECT_EQ(parser_.XPath(), "/root/item[2]/name");
    EXPECT_EQ(Text(), "two");
  }
}

// Building the DOM switched off and input with no element both give kXmlErrNoDom, but with
// different messages.
TEST_F(XmlDomTest, WithoutADom) {
  XmlParser noDom;
  noDom.SetBuildDom(false);
  ASSERT_EQ(test::ParseInPieces(noDom, "<a/>", 0), 0);
  EXPECT_EQ(noDom.SetXPath("/a"), kXmlErrNoDom);
  EXPECT_EQ(noDom.error().text, "DOM tree unavailable (set BuildDOM to TRUE and reparse).");

  XmlParser noMarkup;
  ASSERT_EQ(test::ParseInPieces(noMarkup, "<!-- only a comment -->", 0), 0);
  EXPECT_EQ(noMarkup.SetXPath("/a"), kXmlErrNoDom);
  EXPECT_EQ(noMarkup.error().text, "DOM tree unavailable: no XML markup was found in input text.");
  // With no DOM the path text reads back empty.
  EXPECT_EQ(noMarkup.XPath(), "");
}

TEST_F(XmlDomTest, AttributesAndNamespaces) {
  Parse(kCatalog);
  XmlAttribute a;
  std::string_view value, prefix, uri;
  // Starting at -1 makes a call that never writes count fail the check below.
  long count = -1;

  ASSERT_EQ(parser_.SetXPath("/root"), 0);
  EXPECT_EQ(parser_.NamespaceCount(count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(parser_.NamespaceAt(0, prefix, uri), 0);
  EXPECT_EQ(prefix, "x");
  EXPECT_EQ(uri, "urn:x");
  EXPECT_EQ(parser_.NamespaceAt(1, prefix, uri), kXmlErrIndex);
  EXPECT_EQ(parser_.error().text, "Invalid namespace index.");

  // Index 0 is id, so index 1 is x:kind, whose namespace comes from the declaration on root.
  ASSERT_EQ(parser_.SetXPath("item[2]"), 0);
  ASSERT_EQ(parser_.AttributeAt(1, a), 0);
  EXPECT_EQ(a.name.name, "x:kind");
  EXPECT_EQ(a.name.localName, "kind");
  EXPECT_EQ(a.name.ns, "urn:x");
  EXPECT_EQ(a.value, "b");
  EXPECT_EQ(parser_.AttributeAt(2, a), kXmlErrIndex);
  EXPECT_EQ(parser_.error().text, "Invalid attribute index.");
  EXPECT_EQ(parser_.AttributeAt(-1, a), kXmlErrIndex);
  // Attribute names are looked up by their qualified name in any letter case.
  ASSERT_EQ(parser_.AttributeValue("X:KIND", value), 0);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(parser_.AttributeValue("nope", value), kXmlErrIndex);
  EXPECT_EQ(parser_.error().text, "Attribute does not exist.");
  // An element with no namespace declarations of its own reports "No namespaces available." rather
  // than the index message; root inherits nothing here, item[2] declares nothing.
  EXPECT_EQ(parser_.NamespaceAt(0, prefix, uri), kXmlErrIndex);
  EXPECT_EQ(parser_.error().text, "No namespaces available.");

  ASSERT_EQ(parser_.SetXPath("name"), 0);
  EXPECT_EQ(parser_.AttributeAt(0, a), kXmlErrIndex);
  EXPECT_EQ(parser_.error().text, "No attributes available.");
}

TEST_F(XmlDomTest, SubTreeAndContents) {
  Parse("<a>\n <b k='v'>x<c/>y</b><d>text</d>\n</a>");
  std::string sub, contents;
  ASSERT_EQ(parser_.SetXPath("/a/b"), 0);
  // SubTree is the original text from the start tag through the end tag; Contents is only what
  // lies between them.
  ASSERT_EQ(parser_.SubTree(sub), 0);
  ASSERT_EQ(parser_.Contents(contents), 0);
  EXPECT_EQ(sub, "<b k='v'>x<c/>y</b>");
  EXPECT_EQ(contents, "x<c/>y");
  ASSERT_EQ(parser_.SetXPath("c"), 0);
  ASSERT_EQ(parser_.SubTree(sub), 0);
  ASSERT_EQ(parser_.Contents(contents), 0);
  EXPECT_EQ(sub, "<c/>");
  EXPECT_EQ(contents, "");
  ASSERT_EQ(parser_.SetXPath("/a"), 0);
  ASSERT_EQ(parser_.Contents(contents), 0);
  // Contents keeps the whitespace and markup between the tags as written.
  EXPECT_EQ(contents, "\n <b k='v'>x<c/>y</b><d>text</d>\n");

  // A parser without KeepOriginalText set has no original text, so SubTree fails with
  // kXmlErrNoSubtree.
  XmlParser plain;
  ASSERT_EQ(test::ParseInPieces(plain, "<a/>", 0), 0);
  EXPECT_EQ(plain.SubTree(sub), kXmlErrNoSubtree);
  EXPECT_EQ(plain.error().text, "Subtree not available unless KeepOriginalText is set.");
}

TEST_F(XmlDomTest, ImplicitlyClosedElementsEndWhereTheClosingTagBegins) {
  // br is declared as a tag with no end tag, so "two" becomes text of p instead of br's child.
  parser_.AddSgmlTag("br");
  Parse("<p>one<br>two<i>x<b>y</p>");
  std::string sub;
  ASSERT_EQ(parser_.SetXPath("/p/br"), 0);
  XmlDom::Index br = XmlDom::kNone;
  ASSERT_EQ(parser_.Current(br), 0);
  EXPECT_EQ(parser_.dom().ChildCount(br), 0u);
  ASSERT_EQ(parser_.SubTree(sub), 0);
  EXPECT_EQ(sub, "<br>");
  ASSERT_EQ(parser_.SetXPath("/p/i/b"), 0);
  ASSERT_EQ(parser_.SubTree(sub), 0);
  // i and b are never closed; </p> ends them, so b's subtree stops where "</p>" begins.
  EXPECT_EQ(sub, "<b>y");
  ASSERT_EQ(parser_.SetXPath("/p"), 0);
  // p's text is only its own pieces; "x" and "y" belong to i and b, and p has two children, br and
  // i.
  EXPECT_EQ(Text(), "onetwo");
  EXPECT_EQ(parser_.dom().ChildCount(0), 2u);
}

// With several roots allowed, the top step counts only roots of its name, so /a[2] is the third
// root.
TEST_F(XmlDomTest, SeveralRoots) {
  parser_.SetFlag(XmlParser::kAllowMoreThanOneRoot, true);
  Parse("<a>1</a><b>2</b><a>3</a>");
  ASSERT_EQ(parser_.SetXPath("/b"), 0);
  EXPECT_EQ(Text(), "2");
  ASSERT_EQ(parser_.SetXPath("/a[2]"), 0);
  EXPECT_EQ(Text(), "3");
  EXPECT_EQ(parser_.XPath(), "/a[2]");
}

TEST_F(XmlDomTest, SimplePathLookup) {
  Parse(kCatalog);
  struct Lookup {
    const char* path;
    int rc;
    const char* result;
  };
  // LookupSimplePath numbers a named step across the whole document: name[1], [2] and [3] are one,
  // two and deux from two different items; a relative path such as "b" finds an element at any
  // depth, a leading "/" needs the root's name, index 0 or past the last fails, and "@name" reads
  // an attribute in any letter case, with or without a slash before it.
  const Lookup lookups[] = {
      {"item/name", 0, "one"},
      {"item/name[2]", 0, "two"},
      {"item/name[3]", 0, "deux"},
      {"/root/item/name[3]", 0, "deux"},
      {"/item/name", kXmlErrIndex, kTextTooFewTags.data()},
      {"item/name[4]", kXmlErrIndex, kTextTooFewTags.data()},
      {"item/name[0]", kXmlErrIndex, kTextTooFewTags.data()},
      {"item[2]@id", 0, "2"},
      {"root/item/@ID", 0, "1"},
      {"item@missing", kXmlErrIndex, kTextNoSuchAttribute.data()},
      {"b", 0, "bold"},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.path);
    std::string out;
    EXPECT_EQ(parser_.LookupSimplePath(l.path, out), l.rc);
    // On success the output is compared; on failure it is the error text.
    EXPECT_EQ(l.rc == 0 ? out : parser_.error().text, l.result);
  }
}

// One DOM per stanza of a stream, evaluated as each stanza completes.
TEST_F(XmlDomTest, StanzasOfAStream) {
  // OnEvaluate runs as each stanza under the stream ends, with the DOM holding only that stanza,
  // so its paths start at the stanza and not at stream:stream.
  struct Stanzas : XmlHandler {
    XmlParser* parser = nullptr;
    std::vector<std::string> seen;
    int OnEvaluate(const XmlName& name) override {
      std::string body, sub;
      // body is the last child in each stanza, so the last DOM index is its element; for presence
      // the path fails and body stays empty.
      if (parser->SetXPath("/" + std::string(name.name) + "/body") == 0) body = std::string(
          parser->dom().Text(parser->dom().size() - 1));
      // Return codes are ignored: the stanza element always exists while it is evaluated.
      parser->SetXPath("/" + std::string(name.name));
      parser->SubTree(sub);
      // The last field is the DOM size, 2, 1 and 3 for the three stanzas, which shows that each
      // DOM is rebuilt per stanza and does not grow across the stream.
      seen.push_back(std::string(name.name) + "|" + body + "|" + sub + "|" + std::to_string(parser->dom().size()));
      return 0;
    }
  } stanzas;
  stanzas.parser = &parser_;
  parser_.SetHandler(&stanzas);
  // Depth 1 puts the DOM root at the children of stream:stream.
  parser_.SetDomRootDepth(1);
  parser_.SetKeepOriginalText(true);
  const std::string stream =
      "<stream:stream xmlns:stream='urn:s'>"
      "<message><body>hello</body></message> "
      "<presence/>"
      "<message><subject>s</subject><body>again</body></message>";
  // Input is fed one character at a time, so every stanza ends in the middle of the input.
  for (char c : stream) ASSERT_EQ(parser_.Input(&c, 1), 0);
  ASSERT_EQ(stanzas.seen.size(), 3u);
  EXPECT_EQ(stanzas.seen[0], "message|hello|<message><body>hello</body></message>|2");
  EXPECT_EQ(stanzas.seen[1], "presence||<presence/>|1");
  EXPECT_EQ(stanzas.seen[2], "message|again|<message><subject>s</subject><body>again</body></message>|3");
  EXPECT_EQ(parser_.depth(), 1u);  // the stream itself stays open
}

// a is still open, so Text and SubTree cover only the input so far; "thr" and "ee" from two Input
// calls join into one piece of text.
TEST_F(XmlDomTest, TextOfAnOpenElementWithSeveralPieces) {
  parser_.SetKeepOriginalText(true);
  ASSERT_EQ(parser_.Input("<a>one<b/>two<c/>thr"), 0);
  ASSERT_EQ(parser_.Input("ee<d/>"), 0);
  ASSERT_EQ(parser_.SetXPath("/a"), 0);
  EXPECT_EQ(Text(), "onetwothree");
  std::string sub;
  ASSERT_EQ(parser_.SubTree(sub), 0);
  EXPECT_EQ(sub, "<a>one<b/>two<c/>three<d/>");
  ASSERT_EQ(parser_.Input("four</a>"), 0);
  ASSERT_EQ(parser_.Flush(), 0);
  // After the end tag and Flush, the same element's text includes the final piece.
  EXPECT_EQ(Text(), "onetwothreefour");
}

}  // namespace
}  // namespace crv::xml
