// Notifications and errors of the parser for documents that exercise one rule each.
#include <gtest/gtest.h>

#include <functional>

#include "xml/xml_errors.h"
#include "xml_test_support.h"

namespace crv::xml {
namespace {

using test::EventLog;

// One table row: a document, the code expected from feeding it whole and then flushing, and the
// exact event log expected, with one EventLog line per notification.
struct Case {
  const char* what;
  std::string doc;
  int rc;            // of Input + Flush
  std::string log;   // events, one per line
  // Null keeps the default settings. RunCases calls it after the handler is attached and before
  // any input, so it can change any parser setting the case needs.
  std::function<void(XmlParser&)> setup = nullptr;
};

// Each case gets a fresh parser and log, so no setting or open element carries over from one case
// to the next. The log is compared on failure too, which pins down how many events were delivered
// before the error stopped the parse.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlParser parser;
    EventLog log;
    parser.SetHandler(&log);
    if (c.setup) c.setup(parser);
    // Piece size 0 feeds the whole document in one Input call before the Flush.
    int rc = test::ParseInPieces(parser, c.doc, 0);
    EXPECT_EQ(rc, c.rc) << parser.error().text;
    // On failure, the stored error text must be the standard text for the very code returned, so a
    // stale or mismatched error record is caught.
    if (rc != 0) {
      EXPECT_EQ(parser.error().text, XmlErrorText(rc));
    }
    EXPECT_EQ(log.log, c.log);
  }
}

// Expected logs use EventLog's line format: S start, E end, T text, C comment, P target|data, M
// meta-data, D special section, W ignorable blank text.
TEST(XmlParser, TextAndMarkup) {
  // A '<' followed by a blank or a digit cannot open a tag, so both bytes stay in the text. W
  // lines print the blank text right after the tag, so " \n" shows as "W  " and then a line break.
  // When an error is found after the root, the root's events are already in the log. Without
  // strict mode, end of input closes the open elements innermost first (E b, then E a). In strict
  // mode the same document fails, and no end events are logged.
  RunCases({
      {"text flushed when markup starts", "<a>x<b/>y</a>", 0, "S a\nT x\nS b /\nE b\nT y\nE a\n"},
      {"'<' and a blank stay text", "<a>1 < 2</a>", 0, "S a\nT 1 < 2\nE a\n"},
      {"'<' and a digit stay text, both bytes", "<a>x<3</a>", 0, "S a\nT x<3\nE a\n"},
      {"'</' without a name is text", "<a>x</ y</a>", 0, "S a\nT x</ y\nE a\n"},
      {"blank text outside the root is ignorable", " \n<a/>\n", 0, "W  \n\nS a /\nE a\nW \n\n"},
      {"text before the root", "x<a/>", kXmlErrTextOutsideRoot, ""},
      {"text after the root", "<a/>x", kXmlErrTextOutsideRoot, "S a /\nE a\n"},
      {"text outside allowed", "x<a/>y", 0, "T x\nS a /\nE a\nT y\n",
       [](XmlParser& p) { p.SetFlag(XmlParser::kAllowTextOutsideRoot, true); }},
      {"comment", "<a><!-- hi - there --></a>", 0, "S a\nC  hi - there \nE a\n"},
      {"comment with '--' inside", "<a><!-- a -- b --></a>", kXmlErrMarkup, "S a\n"},
      {"comment ending '--->'", "<a><!-- a ---></a>", kXmlErrMarkup, "S a\n"},
      {"HTML comment: '--' inside and blanks before '>'", "<a><!-- a -- b -- ></a>", 0, "S a\nC  a -- b \nE a\n",
       [](XmlParser& p) { p.SetHtmlComments(true); }},
      {"CDATA is characters, markup inside is not", "<a>x<![CDATA[<b>&amp;]]]>y</a>", 0,
       "S a\nT x\nT <b>&amp;]\nT y\nE a\n"},
      {"processing instruction", "<?pi some data?><a/>", 0, "P pi|some data\nS a /\nE a\n"},
      {"XML declaration goes to the meta-data hook", "<?xml version=\"1.0\"?><a/>", 0,
       "M version=\"1.0\"\nS a /\nE a\n"},
      {"DOCTYPE with an internal subset", "<!DOCTYPE a [<!ENTITY e \"x>y\"><!-- it's -->]><a/>", 0,
       "D DOCTYPE a [<!ENTITY e \"x>y\"><!-- it's -->]\nS a /\nE a\n"},
      {"input ending inside a tag", "<a><b", kXmlErrEndState, "S a\n"},
      {"input ending inside a comment", "<a/><!-- x", kXmlErrEndState, "S a /\nE a\n"},
      {"unclosed elements close at the end", "<a><b>x", 0, "S a\nS b\nT x\nE b\nE a\n"},
      {"strict: unclosed elements fail", "<a><b>x", kXmlErrUnbalancedDocument, "S a\nS b\nT x\n",
       [](XmlParser& p) { p.SetStrict(true); }},
  });
}

// A bare name gets the empty value (w=), and an unquoted value runs up to a blank or '>'. In
// href=/x/ and y=a&amp;b/ the slash therefore belongs to the value, not to an empty-element tag.
// The log shows no " /" there, and the element stays open until text follows or the input ends.
TEST(XmlParser, Attributes) {
  // In strict mode the "x=>" error comes before the start notification, so the log is empty. The
  // lenient run reports x with an empty value and keeps parsing the text.
  RunCases({
      {"quoted, unquoted, bare and spaced", "<a x=\"1\" y='2' z=3 w v = \"4\"/>", 0, "S a x=1 y=2 z=3 w= v=4 /\nE a\n"},
      {"the other quote inside a value", "<a x=\"it's\" y='say \"hi\"'/>", 0, "S a x=it's y=say \"hi\" /\nE a\n"},
      {"entities in values", "<a x=\"&lt;&amp;&#65;\" y=a&amp;b/>", 0, "S a x=<&A y=a&b/\nE a\n"},
      {"'=' followed by '>' gives the empty value", "<a x=>t</a>", 0, "S a x=\nT t\nE a\n"},
      {"strict: '=' followed by '>'", "<a x=>t</a>", kXmlErrMarkup, "",
       [](XmlParser& p) { p.SetStrict(true); }},
      {"no blank between attributes", "<a x=\"1\"y=\"2\"/>", 0, "S a x=1 y=2 /\nE a\n"},
      {"unquoted value keeps its slash", "<a href=/x/>t</a>", 0, "S a href=/x/\nT t\nE a\n"},
      {"extra separators", "<a;x=1;y=2;/>", 0, "S a x=1 y=2 /\nE a\n",
       [](XmlParser& p) { p.SetExtraSeparators(";"); }},
      {"extra name characters", "<a$b x$='1'/>", 0, "S a$b x$=1 /\nE a$b\n",
       [](XmlParser& p) { p.SetExtraNameChars("$"); }},
  });
}

// Without strict mode, an end tag that names an outer element closes every inner one, innermost
// first (E c, E b, E a). Strict mode refuses it after the text. Names compare with case: </A>
// matches nothing open, so it fails like any unmatched end tag.
TEST(XmlParser, EndTags) {
  RunCases({
      {"blanks after the end tag name", "<a>x</a  >", 0, "S a\nT x\nE a\n"},
      {"junk after the end tag name is skipped", "<a>x</a junk>", 0, "S a\nT x\nE a\n"},
      {"strict: blanks are still fine", "<a>x</a >", 0, "S a\nT x\nE a\n",
       [](XmlParser& p) { p.SetStrict(true); }},
      {"strict: junk after the name", "<a>x</a junk>", kXmlErrMarkup, "S a\nT x\n",
       [](XmlParser& p) { p.SetStrict(true); }},
      {"end tag of nothing open", "<a></b></a>", kXmlErrUnbalancedTag, "S a\n"},
      {"end tag at top level", "</a>", kXmlErrUnbalancedTag, ""},
      {"end tag of an outer element closes the inner ones", "<a><b><c>x</a>", 0,
       "S a\nS b\nS c\nT x\nE c\nE b\nE a\n"},
      {"strict: end tag of an outer element", "<a><b>x</a>", kXmlErrUnbalancedTag, "S a\nS b\nT x\n",
       [](XmlParser& p) { p.SetStrict(true); }},
      {"names compare exactly", "<a></A>", kXmlErrUnbalancedTag, "S a\n"},
  });
}

TEST(XmlParser, SgmlTags) {
  // A name added with AddSgmlTag is reported empty at its start tag: S br / is followed at once by
  // E br, and a later </br> produces no event. Without the list, br stays open until the </p>
  // closes it as an outer element.
  auto br = [](XmlParser& p) { p.AddSgmlTag("br"); };
  RunCases({
      {"br without end tag", "<p>one<br>two</p>", 0, "S p\nT one\nS br /\nE br\nT two\nE p\n", br},
      {"br with a stray end tag", "<p>a<br></br>b</p>", 0, "S p\nT a\nS br /\nE br\nT b\nE p\n", br},
      {"without the list br needs its end tag", "<p>one<br>two</p>", 0,
       "S p\nT one\nS br\nT two\nE br\nE p\n"},
  });
}

TEST(XmlParser, Entities) {
  // References that give a value out of range produce no characters at all: zero, a surrogate,
  // above the highest code point, or digits that overflow. Malformed ones stay literal: no digits,
  // trailing letters, or an uppercase X. A known name cut short by a blank or '<' still decodes
  // ("&amp " gives "&"), while "AT&T" stays as written. Names of 32 and 40 characters both stay
  // literal text because they are unknown; the pair checks that no bytes are lost on either side
  // of the length limit.
  RunCases({
      {"the five predefined", "<a>&lt;&gt;&amp;&apos;&quot;</a>", 0, "S a\nT <>&'\"\nE a\n"},
      {"decimal 65 and hex 41", "<a>&#65;&#x41;</a>", 0, "S a\nT AA\nE a\n"},
      {"code points become UTF-8", "<a>&#233;&#x20AC;&#128512;&#300;</a>", 0,
       "S a\nT \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC4\xAC\nE a\n"},
      {"zero, surrogates and beyond U+10FFFF give nothing", "<a>[&#0;&#xD800;&#x110000;&#99999999999999;]</a>", 0,
       "S a\nT []\nE a\n"},
      {"malformed numbers stay literal", "<a>&#;&#x;&#12a;&#X41;</a>", 0, "S a\nT &#;&#x;&#12a;&#X41;\nE a\n"},
      {"unknown names stay literal", "<a>&nbsp;&copy</a>", 0, "S a\nT &nbsp;&copy\nE a\n"},
      {"interrupted references", "<a>AT&T &amp &lt<b/></a>", 0, "S a\nT AT&T & <\nS b /\nE b\nE a\n"},
      {"a lone ampersand", "<a>a & b &&;</a>", 0, "S a\nT a & b &&;\nE a\n"},
      {"an over-long name stays literal text",
       "<a>&" + std::string(40, 'n') + ";</a>", 0, "S a\nT &" + std::string(40, 'n') + ";\nE a\n"},
      {"a name of 32 characters is still a name", "<a>&" + std::string(32, 'n') + ";</a>", 0,
       "S a\nT &" + std::string(32, 'n') + ";\nE a\n"},
      {"decoding off keeps references", "<a x=\"&lt;\">&amp;&#65;</a>", 0, "S a x=&lt;\nT &amp;&#65;\nE a\n",
       [](XmlParser& p) { p.SetDecodeEntities(false); }},
  });
}

TEST(XmlParser, EntityHookReplacesText) {
  // The hook's replacement is used both in attribute values and in text: '&nbsp;x' becomes " x",
  // which the log shows as "v= x". &amp; still decodes to '&'. Returning 0 lets the parse go on.
  struct Hook : EventLog {
    int OnEntity(std::string_view name, std::string& replacement) override {
      if (name == "nbsp") replacement = " ";
      return 0;
    }
  } hook;
  XmlParser parser;
  parser.SetHandler(&hook);
  ASSERT_EQ(test::ParseInPieces(parser, "<a v='&nbsp;x'>a&nbsp;b&amp;</a>", 0), 0);
  EXPECT_EQ(hook.log, "S a v= x\nT a b&\nE a\n");
}

TEST(XmlParser, Namespaces) {
  // N+ lines come before the start of the element that declares them. N- lines follow its end, in
  // the reverse order of the declarations (p, then the default). Unprefixed elements take the
  // default namespace, while unprefixed attributes get none (y=2). The xmlns attributes themselves
  // carry the xmlns namespace. Prefix errors come before the start notification, so the offending
  // element leaves nothing in the log. The last case shows that the scope of p ends with E a, so
  // p:b fails.
  RunCases({
      {"default and prefixed, scoped to their element",
       "<a xmlns='urn:d' xmlns:p='urn:p'><p:b p:x='1' y='2'/><c xmlns='urn:e'/><d/></a>", 0,
       "N+ =urn:d\nN+ p=urn:p\n"
       "S a{urn:d} xmlns{http://www.w3.org/2000/xmlns/}=urn:d xmlns:p{http://www.w3.org/2000/xmlns/}=urn:p\n"
       "S p:b{urn:p} p:x{urn:p}=1 y=2 /\nE p:b\n"
       "N+ =urn:e\nS c{urn:e} xmlns{http://www.w3.org/2000/xmlns/}=urn:e /\nE c\nN- \n"
       "S d{urn:d} /\nE d\nE a\nN- p\nN- \n"},
      {"xml prefix needs no declaration", "<a xml:lang='en'/>", 0,
       "S a xml:lang{http://www.w3.org/XML/1998/namespace}=en /\nE a\n"},
      {"a redeclared prefix is restored", "<a xmlns:p='u1'><b xmlns:p='u2'><p:c/></b><p:d/></a>", 0,
       "N+ p=u1\nS a xmlns:p{http://www.w3.org/2000/xmlns/}=u1\n"
       "N+ p=u2\nS b xmlns:p{http://www.w3.org/2000/xmlns/}=u2\nS p:c{u2} /\nE p:c\nE b\nN- p\n"
       "S p:d{u1} /\nE p:d\nE a\nN- p\n"},
      {"unknown element prefix", "<q:a/>", kXmlErrElementPrefix, ""},
      {"unknown element prefix ignored", "<q:a/>", 0, "S q:a /\nE q:a\n",
       [](XmlParser& p) { p.SetFlag(XmlParser::kIgnoreBadElementPrefixes, true); }},
      {"unknown attribute prefix", "<a q:x='1'/>", kXmlErrAttributePrefix, ""},
      {"unknown attribute prefix ignored", "<a q:x='1'/>", 0, "S a q:x=1 /\nE a\n",
       [](XmlParser& p) { p.SetFlag(XmlParser::kIgnoreBadAttributePrefixes, true); }},
      {"a prefix is gone after its element ends", "<r><a xmlns:p='u'/><p:b/></r>", kXmlErrElementPrefix,
       "S r\nN+ p=u\nS a xmlns:p{http://www.w3.org/2000/xmlns/}=u /\nE a\nN- p\n"},
  });
}

TEST(XmlParser, RootCount) {
  // With a DOM, the second root is reported as an error only after its own start and end events
  // are logged. Without a DOM, several roots are accepted. A document with no element at all
  // succeeds.
  RunCases({
      {"two roots with a DOM", "<a/><b/>", kXmlErrMultipleRoots, "S a /\nE a\nS b /\nE b\n"},
      {"two roots allowed", "<a/><b/>", 0, "S a /\nE a\nS b /\nE b\n",
       [](XmlParser& p) { p.SetFlag(XmlParser::kAllowMoreThanOneRoot, true); }},
      {"two roots without a DOM", "<a/><b/>", 0, "S a /\nE a\nS b /\nE b\n",
       [](XmlParser& p) { p.SetBuildDom(false); }},
      {"no root at all is no error", "<!-- nothing -->", 0, "C  nothing \n"},
  });
}

TEST(XmlParser, LineWiseTextAndLeadBytes) {
  // Line-wise text flushes a T line at each LF, inside CDATA too. Each flushed piece keeps its LF,
  // so the log shows an empty line after it. In charset mode 1, byte \x82 counts as a lead byte,
  // so the '<' and '&' after it are taken as part of the character, not as markup.
  RunCases({
      {"line-wise text flushes after each LF", "<a>one\ntwo\n<![CDATA[x\ny]]></a>", 0,
       "S a\nT one\n\nT two\n\nT x\n\nT y\nE a\n", [](XmlParser& p) { p.SetLineWiseText(true); }},
      {"a lead byte shields the byte after it", "<a>\x82<\x82&</a>", 0, "S a\nT \x82<\x82&\nE a\n",
       [](XmlParser& p) { p.SetCharsetMode(1); }},
  });
}

TEST(XmlParser, HandlerResultStopsInputAndSticks) {
  // A non-zero result from a notification becomes Input's result. 777 has no text of its own, so
  // the error text is the generic fallback. The code sticks: every later Input returns it until
  // Reset clears it.
  struct Stop : XmlHandler {
    int OnStartElement(const XmlStartElement& e) override { return e.name.name == "stop" ? 777 : 0; }
  } stop;
  XmlParser parser;
  parser.SetHandler(&stop);
  EXPECT_EQ(parser.Input("<a><stop/>"), 777);
  EXPECT_EQ(parser.error().text, "xmlpimpl: unknown error");
  EXPECT_EQ(parser.Input("</a>"), 777);  // refused until reset
  parser.Reset();
  EXPECT_EQ(parser.Input("<a/>"), 0);
  EXPECT_EQ(parser.Flush(), 0);
}

// An owner restarting the stream from inside a notification (a stream that
// begins again after authentication).
TEST(XmlParser, ResetFromANotification) {
  struct Restart : XmlHandler {
    // Calls back into the parser that is delivering the notification.
    XmlParser* parser = nullptr;
    std::string seen;
    int nested = -1;
    int OnStartElement(const XmlStartElement& e) override {
      seen += std::string(e.name.name) + " ";
      if (e.name.name == "success") {
        // Input from inside a notification is refused with kXmlErrEndState. It does not parse
        // "<more/>".
        nested = parser->Input("<more/>");
        // Reset inside the notification also discards the rest of the current piece: "<dropped/>"
        // never produces an event, and depth and DOM are empty after Input returns.
        parser->Reset();
      }
      return 0;
    }
  } restart;
  XmlParser parser;
  restart.parser = &parser;
  parser.SetHandler(&restart);
  ASSERT_EQ(parser.Input("<stream:s xmlns:stream='u'><success/><dropped/>"), 0);
  EXPECT_EQ(restart.nested, kXmlErrEndState);  // no parsing inside a notification
  EXPECT_EQ(parser.depth(), 0u);
  EXPECT_TRUE(parser.dom().empty());
  // The parser accepts a new stream after the Reset. Depth 1 counts only the open stream:s of this
  // second stream.
  ASSERT_EQ(parser.Input("<stream:s xmlns:stream='u'><x/>"), 0);
  EXPECT_EQ(restart.seen, "stream:s success stream:s x ");
  EXPECT_EQ(parser.depth(), 1u);
}

TEST(XmlParser, ErrorTexts) {
  // Codes map to fixed texts. Code 213 has none of its own and gets the same generic fallback as
  // the handler's 777 above.
  EXPECT_EQ(XmlErrorText(200), "Out of memory.");
  EXPECT_EQ(XmlErrorText(206), "Document contains unbalanced elements.");
  EXPECT_EQ(XmlErrorText(210), "DOM tree unavailable (set BuildDOM to TRUE and reparse).");
  EXPECT_EQ(XmlErrorText(214), "Subtree not available unless KeepOriginalText is set.");
  EXPECT_EQ(XmlErrorText(213), "xmlpimpl: unknown error");
}

}  // namespace
}  // namespace crv::xml
