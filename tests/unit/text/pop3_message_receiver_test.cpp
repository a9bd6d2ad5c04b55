// The retrieved-message receiver fed line pieces as the connection hands them
// over: dot-stuffing, the end of the message, header pairs and folding, the
// pieces of an over-long line, the file and the memory copy, the events, the
// charset mode, and the reset that keeps a late reply out of the message.
#include "text/pop3_message_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/file.h"
#include "support/peer_process.h"

namespace crv::text {
namespace {

// Every event as one text, in order.
struct Events : Pop3MessageSink {
  // Each entry is formatted so a whole run can be compared with one vector.
  std::vector<std::string> seen;
  void OnHeader(std::string_view field, std::string_view value) override {
    seen.push_back("H " + std::string(field) + "=" + std::string(value));
  }
  void OnStartTransfer() override { seen.push_back("start"); }
  void OnTransfer(uint64_t bytes, std::string_view text, bool lineEnded) override {
    // '|' marks a piece that ended its line and '~' a piece whose line goes on. bytes is the
    // running total after this piece.
    seen.push_back("T " + std::to_string(bytes) + " " + std::string(text) + (lineEnded ? "|" : "~"));
  }
  void OnEndTransfer() override { seen.push_back("end"); }
  void OnReceiveError(Rc code, std::string_view description) override {
    seen.push_back("E " + std::to_string(code) + " " + std::string(description));
  }
};

// One chunk as the connection delivers it. When ends is false, the same line continues in the next
// piece.
struct Piece {
  std::string text;
  bool ends = true;
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  Pop3MessageReceiver::Options options;
  std::vector<std::string> events;
  std::string text;  // the collected text, and the file's content
  // This is the expected byteCount. It covers header lines, the empty line and body lines after
  // dot-unstuffing, each plus 2 for CR LF, but not the terminating "." or anything after it.
  // Example: "Subject: hi" 13 + "From: a@b" 11 + "" 2 + ".x" 4 = 30.
  uint64_t bytes;
};

TEST(Pop3MessageReceiver, MessagesAsTheyArrive) {
  Pop3MessageReceiver::Options plain;
  Pop3MessageReceiver::Options withHeaders;
  withHeaders.includeHeaders = true;
  // In the over-long case, the first "." piece is a stuffing dot and is dropped (0 bytes, still
  // 8). ".ab" and the closing "." are continuation pieces, so they are kept and do not end the
  // message: 8+3 = 11, then +1+2 = 14. Folded and split header lines are counted whole: "Subject:
  // aabbcc" is 15+2 = 17, plus "" makes 19.
  const std::vector<Case> cases = {
      {"dot-stuffed lines lose one dot; '.' alone ends",
       {{"Subject: hi"}, {"From: a@b"}, {""}, {"..x"}, {"..."}, {"plain"}, {"."}, {"late"}},
       plain,
       {"H Subject=hi", "H From=a@b", "start", "T 30 .x|", "T 34 ..|", "T 41 plain|", "end"},
       ".x\r\n..\r\nplain\r\n",
       41},
      {"folded header kept as one pair, blanks of the continuation kept",
       {{"Subject: one"}, {" two"}, {"\tthree"}, {"X-Empty:"}, {"no colon here"}, {""}, {"b"}, {"."}},
       plain,
       {"H Subject=one two\tthree", "H X-Empty=", "H no colon here=", "start", "T 58 b|", "end"},
       "b\r\n",
       58},
      {"a header-only message ends at '.' in place of the empty line",
       {{"Subject: s"}, {"."}},
       plain,
       {"H Subject=s", "start", "end"},
       "",
       12},
      {"header lines are unstuffed too",
       {{"..X-Dot: 1"}, {""}, {"."}},
       plain,
       {"H .X-Dot=1", "start", "end"},
       "",
       13},
      {"IncludeHeaders: the text starts with the header lines and the empty line",
       {{"A: 1"}, {" 2"}, {""}, {"body"}, {"."}},
       withHeaders,
       {"H A=1 2", "start", "T 18 body|", "end"},
       "A: 1\r\n 2\r\n\r\nbody\r\n",
       18},
      {"an over-long line in pieces: one dot removed, one CR LF, '.' pieces do not end it",
       {{"S: x"}, {""}, {".", false}, {".ab", false}, {"."}, {"next"}, {"."}},
       plain,
       {"H S=x", "start", "T 8 ~", "T 11 .ab~", "T 14 .|", "T 20 next|", "end"},
       ".ab.\r\nnext\r\n",
       20},
      {"an over-long header line is taken whole",
       {{"Subject: aa", false}, {"bb", false}, {"cc"}, {""}, {"."}},
       plain,
       {"H Subject=aabbcc", "start", "end"},
       "",
       19},
      {"an empty body line and a last line the text already ended",
       {{""}, {""}, {"x"}, {"."}},
       plain,
       {"start", "T 4 |", "T 7 x|", "end"},
       "\r\nx\r\n",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crv::test::TempDir dir;
    platform::OutputFile file;
    ASSERT_EQ(file.Create(dir.File("m.eml"), platform::OutputFile::kModeShared), 0);
    Events events;
    Pop3MessageReceiver receiver(events);
    // The receiver writes every case into the file as well, so the file and the collected text
    // must match.
    receiver.Begin(c.options, &file);
    for (const auto& p : c.pieces) {
      // Feeding after the end still reports kOk and must add neither events, text nor bytes, as
      // the "late" line of the first case checks.
      if (!receiver.receiving()) {
        // A line after the end is a command reply again, never message text.
        EXPECT_EQ(receiver.Feed(p.text, p.ends), kOk);
        continue;
      }
      EXPECT_EQ(receiver.Feed(p.text, p.ends), kOk);
    }
    EXPECT_TRUE(receiver.complete());
    // The receiver closes the file itself at the terminating ".".
    EXPECT_FALSE(file.is_open()) << "closed at the end of the message";
    EXPECT_EQ(events.seen, c.events);
    EXPECT_EQ(receiver.text(), c.text);
    EXPECT_EQ(crv::test::ReadFile(dir.File("m.eml")), c.text);
    EXPECT_EQ(receiver.byteCount(), c.bytes);
  }
}

TEST(Pop3MessageReceiver, HeaderTextAndPairsOfAFoldedMessage) {
  Events events;
  Pop3MessageReceiver receiver(events);
  receiver.Begin({}, nullptr);
  // The empty line ends the header block and "." ends the message. With a null file nothing is
  // written.
  for (const char* line : {"To: \"Lee, Ann\" <ann@x>,", " bob@y", "Cc: c@z", "", "."}) receiver.Feed(line, true);
  // headerText keeps the raw lines with their CR LF, folding included, but not the empty line.
  EXPECT_EQ(receiver.headerText(), "To: \"Lee, Ann\" <ann@x>,\r\n bob@y\r\nCc: c@z\r\n");
  ASSERT_EQ(receiver.headers().size(), 2u);
  // Unfolding joins the continuation to its field with its leading blank kept.
  EXPECT_EQ(receiver.headers()[0].value, "\"Lee, Ann\" <ann@x>, bob@y");
  EXPECT_EQ(receiver.headers()[1].name, "Cc");
}

TEST(Pop3MessageReceiver, ResetEndsTheMessageAndClosesTheFile) {
  crv::test::TempDir dir;
  platform::OutputFile file;
  ASSERT_EQ(file.Create(dir.File("m.eml"), platform::OutputFile::kModeShared), 0);
  Events events;
  Pop3MessageReceiver receiver(events);
  receiver.Begin({}, &file);
  receiver.Feed("", true);
  receiver.Feed("partial", true);
  // Reset mid-body stops the message as incomplete. The file is closed with what already arrived
  // left in it.
  receiver.Reset();  // the connection dropped here
  EXPECT_FALSE(receiver.receiving());
  EXPECT_FALSE(receiver.complete());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(crv::test::ReadFile(dir.File("m.eml")), "partial\r\n") << "what arrived is kept";
  events.seen.clear();
  // After Reset a line is ignored entirely: no events, and the collected text stays as it was.
  receiver.Feed("+OK late reply", true);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(receiver.text(), "partial\r\n");
}

TEST(Pop3MessageReceiver, LargeMessageToAFileWithoutCollecting) {
  crv::test::TempDir dir;
  platform::OutputFile file;
  ASSERT_EQ(file.Create(dir.File("big.eml"), platform::OutputFile::kModeShared), 0);
  Events events;
  Pop3MessageReceiver receiver(events);
  Pop3MessageReceiver::Options options;
  // With collectBody off, the body goes only to the file and text() stays empty.
  options.collectBody = false;
  receiver.Begin(options, &file);
  receiver.Feed("", true);
  std::string expected;
  // More than the file buffer holds, with lines of every length up to 3000.
  for (int i = 0; expected.size() < 2'000'000; ++i) {
    std::string line(static_cast<size_t>(i % 3000), static_cast<char>('a' + i % 26));
    receiver.Feed(line, true);
    expected += line + "\r\n";
  }
  receiver.Feed(".", true);
  EXPECT_TRUE(receiver.text().empty());
  // The extra 2 is the empty line that ended the headers.
  EXPECT_EQ(receiver.byteCount(), expected.size() + 2);
  EXPECT_EQ(crv::test::ReadFile(dir.File("big.eml")), expected);
}

// Counts what a 4 GiB body reports, without copying it.
struct LastTransfer : Pop3MessageSink {
  uint64_t bytes = 0;
  int transfers = 0;
  void OnHeader(std::string_view, std::string_view) override {}
  void OnStartTransfer() override {}
  void OnTransfer(uint64_t total, std::string_view, bool) override {
    bytes = total;
    ++transfers;
  }
  void OnEndTransfer() override {}
  void OnReceiveError(Rc, std::string_view) override {}
};

TEST(Pop3MessageReceiver, ByteCountPassesFourGigabytes) {
  LastTransfer events;
  Pop3MessageReceiver receiver(events);
  Pop3MessageReceiver::Options options;
  options.collectBody = false;
  receiver.Begin(options, nullptr);
  receiver.Feed("", true);
  // 4100 pieces of 1 MiB make 4100 MiB, which is more than 2^32 bytes, so a 32-bit total would
  // wrap.
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 4100; ++i) receiver.Feed(piece, false);
  // The empty ended piece closes the long line and adds its CR LF.
  receiver.Feed("", true);
  receiver.Feed(".", true);
  EXPECT_TRUE(receiver.complete());
  // 2 for the header-ending empty line, 4100 MiB of data, then 2 for the CR LF of the closed line.
  EXPECT_EQ(receiver.byteCount(), 2u + 4100ull * (1u << 20) + 2u);
  EXPECT_EQ(events.bytes, receiver.byteCount());
  // The 4100 open pieces plus the closing empty piece make 4101 transfers.
  EXPECT_EQ(events.transfers, 4101);
}

TEST(Pop3MessageReceiver, CharsetModeDecodesHeadersAndConvertsTheBody) {
  std::string jis;
  // ISO-2022-JP bytes for the body line, so the conversion back to UTF-8 can be checked.
  ASSERT_EQ(platform::ConvertCharset("UTF-8", "ISO-2022-JP", "日本語", jis), 0);
  Events events;
  Pop3MessageReceiver receiver(events);
  Pop3MessageReceiver::Options options;
  options.decodeCharset = true;
  // Decoded headers and the converted body are produced in this code page.
  options.codePage = platform::kCodePageUtf8;
  receiver.Begin(options, nullptr);
  // "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=" is 日本語.
  for (std::string line : {std::string("Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="),
                           std::string("X-Other: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="), std::string(""), jis,
                           std::string(".")})
    receiver.Feed(line, true);
  EXPECT_TRUE(receiver.encodedWordsSeen());
  ASSERT_EQ(receiver.headers().size(), 2u);
  EXPECT_EQ(receiver.headers()[0].value, "日本語");
  // In this case only the Subject is decoded, and the unlisted X-Other field keeps its encoded
  // word.
  EXPECT_EQ(receiver.headers()[1].value, "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=") << "only the address and subject fields";
  EXPECT_EQ(receiver.text(), "日本語\r\n");

  // Without the charset mode the text stays as received.
  receiver.Begin({}, nullptr);
  for (std::string line : {std::string("Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="), std::string(""), jis,
                           std::string(".")})
    receiver.Feed(line, true);
  EXPECT_EQ(receiver.headers()[0].value, "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=");
  EXPECT_EQ(receiver.text(), jis + "\r\n");
}

}  // namespace
}  // namespace crv::text
