// The response reader fed the way the connection delivers data: every
// response below arrives whole, byte by byte and in random pieces, through
// buffers of 2048, 64 and 9 bytes (so status lines, headers and chunk data
// also arrive as pieces and chunk data ends in a lone CR), and must give the
// same result every time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "compress_util.h"
#include "http/http_codes.h"
#include "response_harness.h"
#include "support/peer_process.h"

namespace crv::http {
namespace {

using test::AwkwardText;
using test::Chunked;
using test::Chunkings;
using test::Connection;
using test::Deflate;
using test::Gzip;
using test::GzipLayout;
using test::RecordingEvents;

// What one case must produce. endsBeforeClose is what complete() says after every byte has arrived
// but before Close, reusable is checked only then, and status and body are checked after Close
// whatever the result.
struct Expect {
  // The defaults describe a clean 200 ended by its own framing.
  Rc result = 0;
  int status = 200;
  std::string body;
  bool endsBeforeClose = true;  // the response ends by its own framing, before the peer closes
  bool reusable = true;         // the connection may carry the next request (when it ends before close)
  const char* text = "";        // the error text, when result is not 0
};

// options go to Begin; maxPiece is the largest random piece Chunkings cuts.
struct Case {
  std::string name;
  std::string response;
  Expect expect;
  ResponseOptions options = {};
  std::size_t maxPiece = 40;
};

// Arguments in order: head, keepLocation, decompress, then dataLimit, the cap on body bytes kept
// in memory; 0, as most cases use, keeps the whole body.
ResponseOptions Options(bool head = false, bool keepLocation = false, bool decompress = false, std::uint64_t limit = 0) {
  ResponseOptions o;
  o.head = head;
  o.keepLocation = keepLocation;
  o.decompress = decompress;
  o.dataLimit = limit;
  return o;
}

// Every case runs at three buffer sizes and each chunking, with a fresh reader and connection each
// time. A 9-byte buffer cuts status, header and chunk-size lines, so the reader must join pieces
// handed over with isLine false before it can read them.
void RunEveryWay(const Case& c) {
  for (std::size_t capacity : {std::size_t{2048}, std::size_t{64}, std::size_t{9}}) {
    const auto chunkings = Chunkings(c.response, c.maxPiece);
    for (std::size_t k = 0; k < chunkings.size(); ++k) {
      SCOPED_TRACE(c.name + ", buffer " + std::to_string(capacity) + ", chunking " + std::to_string(k));
      RecordingEvents ev;
      // The body is compared through reader.body(), so the event copy is skipped.
      ev.keepTransferred = false;
      ResponseReader reader(ev);
      reader.Begin(c.options);
      Connection conn(reader, ev, capacity);
      for (const std::string& piece : chunkings[k]) conn.Arrive(piece);
      // Checked before Close, which would end a close-delimited response and hide the difference.
      ASSERT_EQ(reader.complete(), c.expect.endsBeforeClose);
      if (c.expect.endsBeforeClose) {
        EXPECT_EQ(reader.reusable(), c.expect.reusable);
      }
      const Rc rc = conn.Close();
      // anyInput must say whether the peer sent any byte at all.
      EXPECT_EQ(reader.anyInput(), !c.response.empty());
      EXPECT_EQ(rc, c.expect.result) << reader.error().text;
      if (c.expect.result != 0) {
        EXPECT_EQ(reader.error().text, c.expect.text);
      }
      EXPECT_EQ(reader.statusCode(), c.expect.status);
      // Compared with == inside EXPECT_TRUE so a long mismatch prints only the two sizes, not the
      // bodies.
      EXPECT_TRUE(reader.body().data() == c.expect.body)
          << "body of " << reader.body().data().size() << " bytes, expected " << c.expect.body.size();
      // Close must neither report again a response its framing already ended nor miss one that
      // only the close ends.
      EXPECT_EQ(ev.ends, 1) << "the end of the response is reported once";
      if (::testing::Test::HasFailure()) return;  // one failing way is enough to show
    }
  }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST(ResponseReader, FramesBodiesByLengthChunksAndClose) {
  // 3000 bytes cut into 97-byte chunks, so line breaks fall across chunk, piece and buffer edges.
  const std::string awkward = AwkwardText(3000);
  // Blank lines before the status line are skipped; chunk sizes may carry ';' extensions or
  // trailing spaces, and trailers are read but kept out of the body; a final chunked
  // Transfer-Encoding outranks Content-Length and leaves the gzip coding as is; an equal repeated
  // Content-Length is accepted; the last two rows, with no length, end only at Close.
  const Case cases[] = {
      {"length", kOk + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", {0, 200, "hello"}},
      {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", {0, 200, "abc"}},
      {"blank lines before the status line", "\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", {0, 200, "ok"}},
      {"empty body by length", kOk + "Content-Length: 0\r\n\r\n", {0, 200, ""}},
      {"chunked with extensions and trailers",
       kOk + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 \r\n world\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n",
       {0, 200, "hello world"}},
      {"chunk data with line breaks in every position",
       kOk + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(awkward, 97, "X-Trailer: t\r\n"), {0, 200, awkward}},
      {"chunk data ending in CR LF", kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\nab\r\n\r\n3\r\n\r\nx\r\n0\r\n\r\n",
       {0, 200, "ab\r\n\r\nx"}},
      {"chunked overrides a length", kOk + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked("abcdef", 4),
       {0, 200, "abcdef"}},
      {"same length twice", kOk + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", {0, 200, "ok"}},
      {"closed-delimited body", "HTTP/1.0 200 OK\r\n\r\nuntil the end\r\nof it", {0, 200, "until the end\r\nof it", false}},
      {"body without a status line", "just text\nmore", {0, 0, "just text\nmore", false}},
  };
  for (const Case& c : cases) RunEveryWay(c);
}

// Interim 1xx replies, 103 with its headers included, are passed over so the final status counts.
// 204, 304 and any reply to HEAD end at the blank line whatever Content-Length says. With
// keepLocation a redirect ends at its headers too; 20 unread body bytes leave the connection not
// reusable, while a length of 0 keeps it reusable.
TEST(ResponseReader, ResponsesWithoutBodiesEndAtTheirHeaders) {
  // 'Hint' begins with 'H' as a status line does; it must still be read as a header of the 103.
  const Case cases[] = {
      {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", {0, 200, "ok"}},
      {"103 with header lines, one starting with H",
       "HTTP/1.1 103 Early Hints\r\nHint: a\r\nLink: </s.css>\r\n\r\n" + kOk + "Content-Length: 1\r\n\r\n!", {0, 200, "!"}},
      {"204 without a length", "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n", {0, 204, ""}},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", {0, 304, ""}},
      {"HEAD with a length", kOk + "Content-Length: 100\r\n\r\n", {0, 200, ""}, Options(true)},
      {"redirect with a body not read", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 20\r\n\r\n",
       {0, 302, "", true, false}, Options(false, true)},
      {"redirect with an empty body", "HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
       {0, 301, "", true, true}, Options(false, true)},
  };
  for (const Case& c : cases) RunEveryWay(c);
}

// Rows whose endsBeforeClose is false break off and fail only at Close, keeping whatever body
// arrived; the rest fail while bytes arrive, ending the response at once with the connection not
// reusable. Chunk data reaches the body only once its closing CR LF is found, so a chunk one byte
// too long adds nothing.
TEST(ResponseReader, ResponsesThatBreakOffOrLieFail) {
  // Seventeen hex digits overflow a 64-bit size and must be refused; a status line cut short and a
  // lone 1xx reply both count as no status line.
  const Case cases[] = {
      {"nothing at all", "", {kErrBadResponse, 0, "", false, false, kTextNoStatusLine}},
      {"half a status line", "HTTP/1.1 20", {kErrBadResponse, 0, "", false, false, kTextNoStatusLine}},
      {"only an interim reply", "HTTP/1.1 100 Continue\r\n\r\n", {kErrBadResponse, 100, "", false, false, kTextNoStatusLine}},
      {"cut in the headers", kOk + "Content-Length: 5\r\n", {kErrBadResponse, 200, "", false, false, kTextHeadersCut}},
      {"body shorter than its length", kOk + "Content-Length: 10\r\n\r\n12345", {kErrBadResponse, 200, "12345", false, false, kTextBodyCut}},
      {"no last chunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       {kErrBadResponse, 200, "hello", false, false, kTextChunkCut}},
      {"no empty line after the last chunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n",
       {kErrBadResponse, 200, "hello", false, false, kTextChunkCut}},
      {"bad chunk size", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       {kErrBadResponse, 200, "", true, false, kTextBadChunkSize}},
      {"empty chunk size", kOk + "Transfer-Encoding: chunked\r\n\r\n\r\n0\r\n\r\n", {kErrBadResponse, 200, "", true, false, kTextBadChunkSize}},
      {"chunk size past 64 bits", kOk + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       {kErrBadResponse, 200, "", true, false, kTextBadChunkSize}},
      {"chunk longer than its size", kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       {kErrBadResponse, 200, "", true, false, kTextBadChunkEnd}},
      {"chunk one byte longer than its size", kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       {kErrBadResponse, 200, "", true, false, kTextBadChunkEnd}},
      {"length that is not a number", kOk + "Content-Length: 12abc\r\n\r\n", {kErrBadResponse, 200, "", true, false, kTextBadContentLength}},
      {"two different lengths", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       {kErrBadResponse, 200, "", true, false, kTextBadContentLength}},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", {kErrBadResponse, 0, "", true, false, kTextBadStatusLine}},
  };
  for (const Case& c : cases) RunEveryWay(c);
}

// Decoding applies to body bytes once chunking is undone, and only when decompress is set;
// otherwise a gzip body is stored as sent. 'Deflate' with a capital shows the coding name is
// matched in any case.
TEST(ResponseReader, DecodesGzipAndDeflateCountingWireBytes) {
  // Large enough to span many deliveries whatever the buffer size.
  const std::string text = AwkwardText(200000, 11);
  GzipLayout all;
  // Every optional gzip header field at once, CR and LF bytes among them, on top of the MTIME
  // bytes, so line framing would cut the header.
  all.extra = all.name = all.comment = all.hcrc = true;
  const std::string gz = Gzip(text, all);
  // windowBits 15 gives the zlib-wrapped form and -15 raw deflate; both must decode under
  // Content-Encoding deflate.
  const std::string zlibWrapped = Deflate(text, 15);
  const std::string raw = Deflate(text, -15);
  GzipLayout badCrc;
  badCrc.badCrc = true;
  GzipLayout badSize;
  badSize.badSize = true;
  std::string badHeader = Gzip("abc");
  // Spoils the first magic byte.
  badHeader[0] = '\x1e';
  std::string reserved = Gzip("abc");
  // Index 3 is the flag byte; this replaces the flags Gzip set with 0x20, a bit the gzip format
  // reserves.
  reserved[3] = '\x20';
  // The header and the first deflate bytes of a member, without its end or trailer.
  const std::string cut = Gzip(text).substr(0, 5000);
  // Frames a gzip body by Content-Length, which counts compressed bytes.
  const auto gzipLength = [](const std::string& body) {
    return kOk + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const ResponseOptions decode = Options(false, false, true);
  // Two members in a row decode as one body. A trailer whose CRC or size differs keeps the decoded
  // 'abc' but fails with kErrDecompress, while a bad header fails before any output with
  // kErrGzipHeader. The cut row caps memory at one byte, so it checks only that decoding had begun
  // when the data stopped.
  const Case cases[] = {
      {"gzip by length, every optional header field", gzipLength(gz), {0, 200, text}, decode, 3000},
      {"gzip chunked", kOk + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(gz, 1000), {0, 200, text}, decode, 3000},
      {"deflate, zlib-wrapped", kOk + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(zlibWrapped.size()) + "\r\n\r\n" + zlibWrapped,
       {0, 200, text}, decode, 3000},
      {"deflate, raw, chunked", kOk + "Content-Encoding: Deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(raw, 777),
       {0, 200, text}, decode, 3000},
      {"two gzip members", gzipLength(Gzip("first,") + Gzip(" second")), {0, 200, "first, second"}, decode},
      {"gzip with an empty body", kOk + "Content-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", {0, 200, ""}, decode},
      {"gzip not decoded when not asked for", gzipLength(Gzip("abc")), {0, 200, Gzip("abc")}},
      {"gzip CRC does not match", gzipLength(Gzip("abc", badCrc)), {kErrDecompress, 200, "abc", true, false, kTextGzipTrailer}, decode},
      {"gzip length does not match", gzipLength(Gzip("abc", badSize)), {kErrDecompress, 200, "abc", true, false, kTextGzipTrailer}, decode},
      {"gzip header with a wrong magic byte", gzipLength(badHeader), {kErrGzipHeader, 200, "", true, false, kTextGzipHeader}, decode},
      {"gzip header with a reserved flag", gzipLength(reserved), {kErrGzipHeader, 200, "", true, false, kTextGzipHeader}, decode},
      {"gzip data that breaks off", gzipLength(cut), {kErrDecompress, 200, text.substr(0, 1), true, false, kTextCompressedCut}, Options(false, false, true, 1)},
      {"corrupt deflate data", kOk + "Content-Encoding: deflate\r\nContent-Length: 4\r\n\r\n\xff\xff\xff\xff",
       {kErrDecompress, 200, "", true, false, kTextDecompress}, decode},
  };
  for (const Case& c : cases) RunEveryWay(c);
}

// Whatever the buffer size, some chunk-size or trailer line has its CR at the
// end of a full buffer and its LF at the start of the next delivery.
TEST(ResponseReader, LineBreakSplitByAFullBuffer) {
  // Chunk-size lines with extensions, leading zeros and a quoted value, and trailers of two
  // lengths; as the capacity changes, full buffers cut each line at a different place.
  const std::string response = kOk + "Transfer-Encoding: chunked\r\n\r\n5;ext=ab\r\nhello\r\n00006;e=\"x\"\r\n world\r\n"
                               "0;last\r\nX-Trailer-One: 1\r\nX-Trailer-Two: 22\r\n\r\n";
  // Capacity 3 hands almost every line over as several pieces.
  for (std::size_t capacity = 3; capacity <= 40; ++capacity) {
    // Whole, byte by byte, and two seeds of pieces up to 7 bytes.
    for (const auto& pieces : Chunkings(response, 7, 2)) {
      RecordingEvents ev;
      ResponseReader reader(ev);
      reader.Begin(Options());
      Connection conn(reader, ev, capacity);
      for (const std::string& piece : pieces) conn.Arrive(piece);
      EXPECT_EQ(conn.Close(), 0) << "buffer " << capacity << ": " << reader.error().text;
      EXPECT_EQ(reader.body().data(), "hello world") << "buffer " << capacity;
    }
  }
}

// A compressed Content-Length counts the bytes on the wire: the body is read
// to its end, not cut where the decoded bytes reach the length.
TEST(ResponseReader, CompressedLengthIsWireBytes) {
  // A repeated byte compresses to a small fraction of its size, which the ASSERT checks.
  const std::string text(300000, 'z');
  const std::string gz = Gzip(text);
  ASSERT_LT(gz.size(), 10000u);
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options(false, false, true));
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.result(), 0) << reader.error().text;
  // bytesReceived, the progress byte count and the percent follow wire bytes against
  // Content-Length, while decodedBytes counts output; OnTransfer's data is the decoded text.
  EXPECT_EQ(reader.bytesReceived(), gz.size());
  EXPECT_EQ(reader.decodedBytes(), text.size());
  EXPECT_EQ(ev.lastTransferBytes, gz.size());
  EXPECT_EQ(ev.lastPercent, 100);
  EXPECT_EQ(ev.transferred, text);
}

// 64 MiB of zeros in about 64 KiB of gzip: the output leaves in bounded
// pieces and memory keeps only what the cap allows.
TEST(ResponseReader, DecompressionBombStaysBounded) {
  // 64 MiB: shifting left by 20 multiplies by 1048576.
  const std::size_t size = std::size_t{64} << 20;
  const std::string gz = Gzip(std::string(size, '\0'));
  RecordingEvents ev;
  ev.keepTransferred = false;
  ResponseReader reader(ev);
  // dataLimit 1000 bounds what body() keeps; the events still see every decoded byte, in pieces no
  // larger than kDecodedPiece.
  reader.Begin(Options(false, false, true, 1000));
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.result(), 0) << reader.error().text;
  EXPECT_EQ(ev.transferredCount, size);
  EXPECT_LE(ev.largestPiece, kDecodedPiece);
  EXPECT_EQ(reader.body().data().size(), 1000u);
}

// The 100 Continue before the final reply raises no Status or Header events. OnHeader gets trimmed
// values ('text/html ' loses its space), while transferredHeaders keeps each line as received with
// CR LF. Set-Cookie and WWW-Authenticate reach OnHeader and also their own callbacks. The body is
// one Transfer entry because the log merges consecutive ones.
TEST(ResponseReader, ReportsInOrderAndKeepsHeaders) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options());
  Connection conn(reader, ev, 2048);
  conn.Arrive("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nSet-Cookie: a=1; Path=/\r\n"
              "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Type:text/html \r\nX-Empty:\r\n"
              "Content-Length: 4\r\n\r\ndeny");
  ASSERT_TRUE(reader.complete());
  const std::vector<std::string> expected = {
      "Status HTTP/1.1 401 Unauthorized", "Header Set-Cookie=a=1; Path=/",
      "Header WWW-Authenticate=Digest realm=\"r\", nonce=\"n\"", "Header Content-Type=text/html",
      "Header X-Empty=", "Header Content-Length=4", "StartTransfer", "Transfer", "EndTransfer"};
  EXPECT_EQ(ev.log, expected);
  EXPECT_EQ(ev.cookies, std::vector<std::string>{"a=1; Path=/"});
  EXPECT_EQ(ev.challenges, std::vector<std::string>{"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""});
  EXPECT_EQ(reader.statusLine(), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(reader.version(), "HTTP/1.1");
  EXPECT_EQ(reader.reason(), "Unauthorized");
  EXPECT_EQ(reader.contentType(), "text/html");
  EXPECT_EQ(reader.contentLength(), 4);
  EXPECT_EQ(reader.headers().size(), 5u);
  EXPECT_EQ(reader.transferredHeaders(),
            "Set-Cookie: a=1; Path=/\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Type:text/html \r\n"
            "X-Empty:\r\nContent-Length: 4\r\n");
  EXPECT_EQ(reader.body().data(), "deny");
}

// With keepLocation a redirect is read only to its headers: Location is kept, no transfer events
// fire and the body stays empty. Without it the redirect is an ordinary response whose body is
// reported and stored, and Location is not kept.
TEST(ResponseReader, RedirectKeepsLocationAndReportsNoTransfer) {
  for (bool keep : {true, false}) {
    RecordingEvents ev;
    ResponseReader reader(ev);
    reader.Begin(Options(false, keep));
    Connection conn(reader, ev, 2048);
    conn.Arrive("HTTP/1.1 302 Found\r\nLocation: http://b/x\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(reader.location(), keep ? "http://b/x" : "");
    const bool transfers = std::find(ev.log.begin(), ev.log.end(), "StartTransfer") != ev.log.end();
    const bool ends = std::find(ev.log.begin(), ev.log.end(), "EndTransfer") != ev.log.end();
    EXPECT_EQ(transfers, !keep);
    EXPECT_EQ(ends, !keep);
    EXPECT_EQ(reader.body().data(), keep ? "" : "abc");
  }
}

// dataLimit 10 keeps only the first ten bytes in memory, while progress and the events cover all
// 100. With Content-Length known, percent is bytes over length: after 50 of 100 it is 50.
TEST(ResponseReader, MemoryCapKeepsTheStartAndProgressCountsAll) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options(false, false, false, 10));
  Connection conn(reader, ev, 2048);
  const std::string body = AwkwardText(100);
  conn.Arrive(kOk + "Content-Length: 100\r\n\r\n" + body.substr(0, 50));
  EXPECT_EQ(ev.lastPercent, 50);
  conn.Arrive(body.substr(50));
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.body().data(), body.substr(0, 10));
  EXPECT_EQ(ev.lastTransferBytes, 100u);
  EXPECT_EQ(ev.lastPercent, 100);
  EXPECT_EQ(ev.transferred, body);
}

// Bytes past Content-Length in the same delivery leave the body at 'ok' and make the connection
// not reusable.
TEST(ResponseReader, BytesAfterTheResponseSpoilTheConnection) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options());
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.body().data(), "ok");
  EXPECT_FALSE(reader.reusable());
}

TEST(ResponseReader, HeadersPastTheLimitFail) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options());
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk);
  // Lines of just over 1000 bytes are sent until the reader ends; within 1100 of them it must fail
  // with kTextHeadersTooLarge, and the header text it kept stays under kMaxResponseHeaderBytes.
  const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  for (int i = 0; i < 1100 && !reader.complete(); ++i) conn.Arrive(line);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.result(), kErrBadResponse);
  EXPECT_EQ(reader.error().text, kTextHeadersTooLarge);
  EXPECT_LE(reader.transferredHeaders().size(), kMaxResponseHeaderBytes);
}

// Begin on the same reader must clear headers, kept header text, body, length (back to -1) and the
// chunked flag, and hand the connection LF framing again.
TEST(ResponseReader, BeginForgetsThePreviousResponse) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  reader.Begin(Options());
  {
    // Scoped so the first connection and its buffer are gone before the second starts.
    Connection conn(reader, ev, 2048);
    conn.Arrive(kOk + "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n" + Chunked("first", 3));
  }
  ASSERT_TRUE(reader.complete());
  // The reader switched the connection to CR LF framing during the first response.
  EXPECT_EQ(ev.eol, "\r\n");
  reader.Begin(Options());
  EXPECT_EQ(ev.eol, "\n");
  EXPECT_FALSE(reader.complete());
  EXPECT_TRUE(reader.headers().empty());
  EXPECT_TRUE(reader.transferredHeaders().empty());
  EXPECT_TRUE(reader.body().data().empty());
  EXPECT_EQ(reader.contentLength(), -1);
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Length: 6\r\n\r\nsecond");
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.body().data(), "second");
  EXPECT_FALSE(reader.chunked());
}

// Each test gets its own temporary directory; Read loads a whole file in binary mode.
class LocalFileTest : public ::testing::Test {
 protected:
  crv::test::TempDir dir_;

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// With localFile set, a 200 body goes to the file and memory stays empty, while a 404 body stays
// in memory and no file is made; the unlink keeps a file from the previous row from satisfying the
// check.
TEST_F(LocalFileTest, SuccessGoesToTheFileAndErrorsToMemory) {
  struct FileCase {
    const char* status;
    bool fileExpected;
  };
  for (const FileCase& fc : {FileCase{"200 OK", true}, FileCase{"404 Not Found", false}}) {
    SCOPED_TRACE(fc.status);
    const std::string path = dir_.File("out.bin");
    ::unlink(path.c_str());
    RecordingEvents ev;
    ResponseReader reader(ev);
    ResponseOptions o = Options();
    o.localFile = path;
    reader.Begin(o);
    Connection conn(reader, ev, 64);
    const std::string body = AwkwardText(5000);
    conn.Arrive(std::string("HTTP/1.1 ") + fc.status + "\r\nContent-Length: 5000\r\n\r\n" + body);
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(reader.result(), 0);
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, fc.fileExpected);
    if (fc.fileExpected) {
      EXPECT_EQ(Read(path), body);
      EXPECT_TRUE(reader.body().data().empty());
    } else {
      EXPECT_EQ(reader.body().data(), body);
    }
  }
}

TEST_F(LocalFileTest, ExistingFileIsReplaced) {
  // Longer old contents show the file is truncated: no tail of them may remain after 'new'.
  const std::string path = dir_.Write("old.txt", "old contents that are longer");
  RecordingEvents ev;
  ResponseReader reader(ev);
  ResponseOptions o = Options();
  o.localFile = path;
  reader.Begin(o);
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Length: 3\r\n\r\nnew");
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(Read(path), "new");
}

TEST_F(LocalFileTest, FileThatCannotBeCreatedFailsTheResponse) {
  RecordingEvents ev;
  ResponseReader reader(ev);
  ResponseOptions o = Options();
  // A path under directories that do not exist cannot be opened: an error event with code 0 is
  // raised, the result becomes kErrFileAccessDenied, and the body goes to memory instead.
  o.localFile = dir_.File("missing/dir/out.bin");
  reader.Begin(o);
  Connection conn(reader, ev, 2048);
  conn.Arrive(kOk + "Content-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(reader.complete());
  EXPECT_NE(std::find(ev.log.begin(), ev.log.end(), "Error 0 Can't open local file for writing."), ev.log.end());
  EXPECT_EQ(reader.result(), platform::kErrFileAccessDenied);
  EXPECT_EQ(reader.error().text, kTextLocalFileOpen);
  EXPECT_EQ(reader.body().data(), "hello") << "the body still reaches memory";
}

// The file receives its body in blocks gathered from the connection's
// pieces: a body of several blocks and a bit, arriving in pieces that never
// line up with a block, lands byte for byte, as a plain, a chunked and a
// gzip-encoded chunked response.
TEST_F(LocalFileTest, BodyOfSeveralWriteBlocksLandsByteForByte) {
  // Three whole write blocks and 4099 bytes more, so the last block is partial.
  const std::string body = AwkwardText(3 * BodyStore::kFileBlock + 4099);
  struct BodyCase {
    const char* name;
    std::string response;
    bool decompress;
  };
  const BodyCase cases[] = {
      {"length", kOk + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, false},
      {"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 7777), false},
      {"gzip chunked", kOk + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(Gzip(body), 3001),
       true},
  };
  for (const BodyCase& bc : cases) {
    for (std::size_t capacity : {std::size_t{2048}, std::size_t{509}}) {
      SCOPED_TRACE(std::string(bc.name) + ", buffer " + std::to_string(capacity));
      const std::string path = dir_.File("big.bin");
      RecordingEvents ev;
      ev.keepTransferred = false;
      ResponseReader reader(ev);
      ResponseOptions o = Options(false, false, bc.decompress);
      o.localFile = path;
      reader.Begin(o);
      Connection conn(reader, ev, capacity);
      // Arrivals of 65521 bytes, cut again by the 2048- or 509-byte buffer.
      for (std::size_t at = 0; at < bc.response.size(); at += 65521) conn.Arrive(bc.response.substr(at, 65521));
      ASSERT_TRUE(reader.complete());
      EXPECT_EQ(reader.result(), 0) << reader.error().text;
      EXPECT_EQ(ev.transferredCount, body.size());
      // Checked before Read: the file is closed once the response completes.
      EXPECT_FALSE(reader.body().fileOpen());
      const std::string written = Read(path);
      EXPECT_TRUE(written == body) << "file of " << written.size() << " bytes, expected " << body.size();
      EXPECT_TRUE(reader.body().data().empty());
    }
  }
}

// A write that fails (the file size limit stands in for a full disk) is
// reported and fails the response instead of passing as success: early, in
// the last block written when the body ends, and late in a body of many
// blocks.
TEST_F(LocalFileTest, FailedWriteFailsTheResponse) {
  struct Limit {
    rlim_t fileSize;
    std::size_t bodySize;
  };
  // Each limit cuts the body at a different point: in the first block, in the partial block
  // written at the body's end, and after several full blocks.
  for (const Limit& l : {Limit{1000, 3000}, Limit{BodyStore::kFileBlock + 10, BodyStore::kFileBlock + 500},
                         Limit{5 * BodyStore::kFileBlock + 3, 7 * BodyStore::kFileBlock + 1}}) {
    SCOPED_TRACE(std::to_string(l.bodySize) + " bytes into a file limited to " + std::to_string(l.fileSize));
    const std::string path = dir_.File("limited.bin");
    // EXPECT_EXIT runs this in a child, so the file-size limit and the ignored SIGXFSZ stay out of
    // the test process; the child reports its checks through its exit code.
    auto writeWithLimit = [&path, &l] {
      // By default, exceeding RLIMIT_FSIZE raises SIGXFSZ and ends the process; with the signal
      // ignored, the write fails with an error the reader can report.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{l.fileSize, l.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
      RecordingEvents ev;
      ev.keepTransferred = false;
      ResponseReader reader(ev);
      ResponseOptions o = Options();
      o.localFile = path;
      reader.Begin(o);
      Connection conn(reader, ev, 512);
      conn.Arrive(kOk + "Content-Length: " + std::to_string(l.bodySize) + "\r\n\r\n" + std::string(l.bodySize, 'x'));
      // The write error must be reported exactly once, though later blocks follow it.
      const auto reports = std::count(ev.log.begin(), ev.log.end(), "Error 5 Error writing to LocalFile.");
      const bool failed = reader.complete() && reader.result() == platform::kErrFileWriteFault &&
                          reader.error().text == kTextLocalFileWrite;
      // The error is reported before the end of the transfer.
      const auto error = std::find(ev.log.begin(), ev.log.end(), "Error 5 Error writing to LocalFile.");
      const bool inOrder = error != ev.log.end() && std::find(error, ev.log.end(), "EndTransfer") != ev.log.end();
      // Exit 0 only when all three checks hold; EXPECT_EXIT expects exactly that.
      std::exit(reports == 1 && failed && inOrder ? 0 : 1);
    };
    EXPECT_EXIT(writeWithLimit(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace crv::http
