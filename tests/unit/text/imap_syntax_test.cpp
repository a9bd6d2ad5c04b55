// IMAP response syntax: values with literals that hold what would otherwise
// end a command, malformed and hostile responses, and the envelope and body
// structure read out of real server responses (RFC 3501's examples and the
// shapes dovecot sends).
#include "text/imap_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::text {
namespace {

// Fails the calling test with the parser's message and the input when parsing fails, but still
// returns whatever values were filled, so callers index the result either way.
std::vector<ImapValue> Parse(std::string_view text) {
  std::vector<ImapValue> values;
  std::string error;
  EXPECT_TRUE(ParseImapResponse(text, values, error)) << error << " in " << text;
  return values;
}

TEST(ImapSyntax, ALiteralIsTakenAsExactlyItsBytesWhateverTheyHold) {
  // The literal holds what would otherwise end or restructure the response: a tagged-looking
  // status line, a closing parenthesis, a quoted string, a literal announcement and open
  // parentheses. These are 36 bytes, so the response announces {36}.
  const std::string body = "x0005 OK done\r\n) \"quoted\" {3}\r\n(((\r\n";
  const std::string response = "* 12 FETCH (UID 7 FLAGS (\\Seen $Label) BODY[TEXT] {" + std::to_string(body.size()) +
                               "}\r\n" + body + " RFC822.SIZE 42)\r\n";
  auto values = Parse(response);
  // Top level is "*", "12", "FETCH" and one list. Inside the list are UID, 7, FLAGS, the flag
  // list, BODY[TEXT], the literal, RFC822.SIZE and 42, which makes eight items.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1].str(), "12");
  EXPECT_EQ(values[2].str(), "FETCH");
  const ImapValue& items = values[3];
  ASSERT_TRUE(items.IsList());
  ASSERT_EQ(items.items.size(), 8u);
  EXPECT_EQ(items[3][1].str(), "$Label");
  EXPECT_EQ(items[4].str(), "BODY[TEXT]");
  // A literal comes back with the same kind as a quoted string.
  EXPECT_EQ(items[5].kind, ImapValue::Kind::kString);
  EXPECT_EQ(items[5].str(), body);
  EXPECT_EQ(items[7].str(), "42");
}

TEST(ImapSyntax, AtomsKeepTheirBracketsAndStringsTheirEscapes) {
  // The bracketed parts stay inside their atom even where they hold spaces or parentheses. NIL is
  // matched without regard to case, while the quoted "NIL" is a string. That gives eight values.
  auto values = Parse("* OK [UIDVALIDITY 3857529045] BODY[HEADER.FIELDS (DATE FROM)]<0> \"a \\\"b\\\" \\\\c\" NIL nil \"NIL\"");
  ASSERT_EQ(values.size(), 8u);
  EXPECT_EQ(values[2].str(), "[UIDVALIDITY 3857529045]");
  EXPECT_EQ(values[3].str(), "BODY[HEADER.FIELDS (DATE FROM)]<0>");
  EXPECT_EQ(values[4].str(), "a \"b\" \\c");
  EXPECT_TRUE(values[5].IsNil());
  EXPECT_TRUE(values[6].IsNil());
  EXPECT_EQ(values[7].kind, ImapValue::Kind::kString);
}

TEST(ImapSyntax, MalformedAndHostileResponsesAreRefused) {
  // A nesting one level past kMaxImapDepth must fail, while exactly kMaxImapDepth levels must
  // parse, so the limit is inclusive.
  const std::string deep = std::string(kMaxImapDepth + 1, '(') + std::string(kMaxImapDepth + 1, ')');
  const std::string deepest = std::string(kMaxImapDepth, '(') + std::string(kMaxImapDepth, ')');
  // In order, these are: an unclosed list, a stray close parenthesis, an unterminated quote, a
  // literal with fewer bytes than announced (10 against 5), a non-numeric count, a count with no
  // CR LF after the brace, and the over-deep nesting.
  for (const std::string& text : {std::string("* 1 FETCH (FLAGS (\\Seen)"), std::string("* 1 FETCH FLAGS)"),
                                  std::string("* \"unterminated"), std::string("* {10}\r\nshort"),
                                  std::string("* {x}\r\nabc"), std::string("* {3}abc"), deep}) {
    std::vector<ImapValue> values;
    std::string error;
    EXPECT_FALSE(ParseImapResponse(text, values, error)) << text;
    // Each refusal carries a description.
    EXPECT_FALSE(error.empty());
  }
  std::vector<ImapValue> values;
  std::string error;
  EXPECT_TRUE(ParseImapResponse(deepest, values, error)) << error;
}

TEST(ImapSyntax, TrailingLiteralsAndQuotedArguments) {
  // The count is read only from a brace group ending the line. The non-synchronizing {n+} form
  // counts too, while non-digits, empty braces or no braces give nullopt.
  EXPECT_EQ(TrailingLiteralLength("* 1 FETCH (BODY[] {1234}"), 1234u);
  EXPECT_EQ(TrailingLiteralLength("A001 APPEND box {5+}"), 5u);
  EXPECT_EQ(TrailingLiteralLength("* OK {not}"), std::nullopt);
  EXPECT_EQ(TrailingLiteralLength("* OK done"), std::nullopt);
  EXPECT_EQ(TrailingLiteralLength("* OK {}"), std::nullopt);

  // A quote and a backslash are each escaped with a backslash and the whole is wrapped in quotes.
  // CR, LF, NUL and bytes above 0x7F cannot go in a quoted string, so those inputs give nullopt.
  EXPECT_EQ(QuoteImapString("pa\"ss\\word"), "\"pa\\\"ss\\\\word\"");
  EXPECT_EQ(QuoteImapString(""), "\"\"");
  EXPECT_EQ(QuoteImapString("a\r\nb"), std::nullopt);
  EXPECT_EQ(QuoteImapString(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(QuoteImapString("gr\xc3\xbc\xc3\x9f"), std::nullopt);
}

TEST(ImapSyntax, EnvelopeWithGroupsAndNil) {
  // The envelope's fields are date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to and
  // message-id. Its cc is a group: a start marker with a NIL host, one member, and an all-NIL end
  // marker.
  auto values = Parse(
      R"x((("Wed, 17 Jul 1996 02:23:25 -0700 (PDT)" "IMAP4rev1 WG mtg summary and minutes" )x"
      R"x((("Terry Gray" NIL "gray" "cac.washington.edu")) (("Terry Gray" NIL "gray" "cac.washington.edu")) )x"
      R"x((("Terry Gray" NIL "gray" "cac.washington.edu")) ((NIL NIL "imap" "cac.washington.edu")) )x"
      R"x(((NIL NIL "team" NIL)("Ann" NIL "ann" "x.org")(NIL NIL NIL NIL)) NIL NIL )x"
      R"x("<B27397-0100000@cac.washington.edu>")))x");
  ASSERT_EQ(values.size(), 1u);
  ImapEnvelope envelope;
  // values[0] is the outer parenthesized list, and its first item is the envelope itself.
  ASSERT_TRUE(ReadImapEnvelope(values[0][0], envelope));
  EXPECT_EQ(envelope.subject, "IMAP4rev1 WG mtg summary and minutes");
  ASSERT_EQ(envelope.from.size(), 1u);
  EXPECT_EQ(envelope.from[0].name, "Terry Gray");
  // Address() joins the mailbox and host fields with '@'.
  EXPECT_EQ(envelope.from[0].Address(), "gray@cac.washington.edu");
  ASSERT_EQ(envelope.to.size(), 1u);
  EXPECT_EQ(envelope.to[0].Address(), "imap@cac.washington.edu");
  ASSERT_EQ(envelope.cc.size(), 1u);  // the group's markers are not addresses
  EXPECT_EQ(envelope.cc[0].Address(), "ann@x.org");
  EXPECT_TRUE(envelope.bcc.empty());
  // A NIL field reads as an empty string, and a NIL address list as an empty vector.
  EXPECT_EQ(envelope.inReplyTo, "");
  EXPECT_EQ(envelope.messageId, "<B27397-0100000@cac.washington.edu>");
  // Item 2 is the from list, not a ten-field envelope, so it is refused.
  EXPECT_FALSE(ReadImapEnvelope(values[0][0][2], envelope));
}

TEST(ImapSyntax, SinglePartBodyIsPartOne) {
  // A single-part body carries type, subtype, parameters, id, description, encoding, size and line
  // count.
  auto values = Parse(R"x(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 3028 92))x");
  ImapBodyStructure body;
  ASSERT_TRUE(ReadImapBodyStructure(values[0], body));
  // Type and subtype are joined lower-case, as is the encoding. A parameter's name is lower-cased
  // while its value keeps its case.
  EXPECT_EQ(body.type, "text/plain");
  EXPECT_EQ(body.encoding, "7bit");
  EXPECT_EQ(body.size, 3028u);
  ASSERT_EQ(body.parts.size(), 1u);
  // A single-part message still yields one part, numbered "1" as FETCH BODY[1] names it.
  EXPECT_EQ(body.parts[0].id, "1");
  EXPECT_EQ(body.parts[0].parameters, "charset=US-ASCII");
}

TEST(ImapSyntax, PartsAreNumberedAsFetchNamesThem) {
  // mixed: 1 text; 2 alternative (2.1 text, 2.2 html); 3 an attachment named
  // by its disposition; 4 a forwarded message whose body is multipart
  // (4.1, 4.2); 5 a forwarded single-part message (5.1).
  const std::string text = R"x(("text" "plain" ("charset" "utf-8") NIL NIL "8bit" 120 4 NIL NIL NIL NIL))x";
  const std::string html = R"x(("text" "html" ("charset" "utf-8") NIL NIL "quoted-printable" 300 9))x";
  // The fields are id "<id1>", description "data", encoding, size 1386, no MD5, then a disposition
  // whose filename parameter becomes the part's fileName.
  const std::string attachment =
      R"x(("application" "octet-stream" NIL "<id1>" "data" "base64" 1386 NIL ("attachment" ("filename" "data.bin")) NIL))x";
  const std::string envelope = R"x((NIL "fwd" NIL NIL NIL NIL NIL NIL NIL NIL))x";
  // A message/rfc822 part adds an envelope, a nested body and a line count after the size. Here
  // the nested body is multipart.
  const std::string forwardedMulti = R"x(("message" "rfc822" NIL NIL NIL "7bit" 900 )x" + envelope + " (" + text +
                                     R"x(("image" "png" ("name" "a.png") NIL NIL "base64" 400) "mixed") 30))x";
  const std::string forwardedSingle = R"x(("message" "rfc822" NIL NIL NIL "7bit" 500 )x" + envelope + " " + text + " 12)";
  auto values = Parse("(" + text + "(" + text + html + R"x( "alternative"))x" + attachment + forwardedMulti +
                      forwardedSingle + R"x( "mixed" ("boundary" "b1") NIL NIL))x");
  ImapBodyStructure body;
  ASSERT_TRUE(ReadImapBodyStructure(values[0], body));
  EXPECT_EQ(body.type, "multipart/mixed");
  std::vector<std::string> ids, types;
  for (const ImapBodyPart& part : body.parts) {
    ids.push_back(part.id);
    types.push_back(part.type);
  }
  // Parts are flattened depth first. Multipart containers get no entry of their own (there is no
  // "2"), but a message/rfc822 part does ("4") and its body's parts are numbered under it. A
  // single-part forwarded body becomes "5.1".
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2.1", "2.2", "3", "4", "4.1", "4.2", "5", "5.1"}));
  EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "text/plain", "text/html", "application/octet-stream",
                                              "message/rfc822", "text/plain", "image/png", "message/rfc822",
                                              "text/plain"}));
  EXPECT_EQ(body.parts[3].fileName, "data.bin");
  EXPECT_EQ(body.parts[3].contentId, "<id1>");
  EXPECT_EQ(body.parts[3].encoding, "base64");
  EXPECT_EQ(body.parts[3].size, 1386u);
  // parts[6] is the PNG, which has no disposition. Its name comes from the Content-Type name
  // parameter.
  EXPECT_EQ(body.parts[6].fileName, "a.png");
}

TEST(ImapSyntax, ABodyNestedBeyondTheLimitIsRefused) {
  std::string body = R"x(("text" "plain" NIL NIL NIL "7bit" 1 1))x";
  // Each pass wraps the body in one more multipart level, so together with the leaf's own
  // parentheses the nesting passes kMaxImapDepth.
  for (int i = 0; i < kMaxImapDepth + 2; ++i) body = "(" + body + " \"mixed\")";
  // Too deep for the reader already.
  std::vector<ImapValue> values;
  std::string error;
  EXPECT_FALSE(ParseImapResponse(body, values, error));
  // A tree built by hand is checked by the body reader itself.
  ImapValue leaf;
  leaf.kind = ImapValue::Kind::kList;
  // The initializer order is kind, text, items.
  for (const char* t : {"text", "plain"}) leaf.items.push_back({ImapValue::Kind::kString, t, {}});
  ImapValue tree = leaf;
  // Building the tree by hand skips the parser's depth check, so ReadImapBodyStructure must refuse
  // the depth on its own.
  for (int i = 0; i < kMaxImapDepth + 2; ++i) {
    ImapValue multi;
    multi.kind = ImapValue::Kind::kList;
    multi.items.push_back(std::move(tree));
    multi.items.push_back({ImapValue::Kind::kString, "mixed", {}});
    tree = std::move(multi);
  }
  ImapBodyStructure structure;
  EXPECT_FALSE(ReadImapBodyStructure(tree, structure));
}

}  // namespace
}  // namespace crv::text
