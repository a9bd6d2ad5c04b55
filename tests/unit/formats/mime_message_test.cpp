/*
 * Tests the streaming multipart parser and MimeMessage, the encoder and decoder built on it.
 * RecordingSink collects what MultipartParser reports through OnPartStart, OnPartData and
 * OnPartEnd, so kBody can be fed in pieces of every size and compared with a single feed. Finish
 * must follow the last Feed and is where missing boundaries are reported. Events captures
 * MimeEvents callbacks, and its onProgress hook lets a test act in the middle of an operation. The
 * MimeMessage tests cover type and encoding choice on attach, header layout, boundary generation,
 * decoding rules, round trips through Python and files, busy state, interrupts and settings by
 * name.
 */
#include "formats/mime_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "formats/format_codes.h"
#include "formats/header_words.h"
#include "formats/multipart_parser.h"
#include "oracle.h"

namespace crv::formats {
namespace {

using namespace std::string_literals;

// Deterministic pseudo-random bytes: the same seed and length give the same string, and each byte
// is the low 8 bits of one mt19937 output.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Records what a parser finds: one entry per part.
struct RecordingSink : MultipartSink {
  // headers holds the raw header block given to OnPartStart, data joins every OnPartData chunk in
  // order, and ended records whether OnPartEnd came.
  struct Part {
    std::string headers, data;
    bool ended = false;
  };
  std::vector<Part> parts;
  int OnPartStart(std::string_view headers) override {
    parts.push_back({std::string(headers), "", false});
    return 0;
  }
  // Data always goes to the most recently started part, so chunks split across Feed calls join up
  // here.
  int OnPartData(std::string_view data) override {
    parts.back().data += data;
    return 0;
  }
  int OnPartEnd() override {
    parts.back().ended = true;
    return 0;
  }
};

// Collects MimeEvents: headers as "part name=value" strings, progress percentages, and code and
// text pairs for errors.
struct Events : MimeEvents {
  std::vector<std::string> headers;
  std::vector<int> progress;
  std::vector<std::pair<int, std::string>> errors;
  // Optional hook run after each progress record; BusyAndInterrupt uses it to re-enter the message
  // in the middle of an encode.
  std::function<void()> onProgress;
  void OnProgress(int percent) override {
    progress.push_back(percent);
    if (onProgress) onProgress();
  }
  void OnHeader(int part, std::string_view name, std::string_view value) override {
    headers.push_back(std::to_string(part) + " " + std::string(name) + "=" + std::string(value));
  }
  void OnError(int code, std::string_view text) override { errors.emplace_back(code, std::string(text)); }
};

// Holds a preamble, a delimiter followed by blanks, a folded header, a line that starts with the
// boundary but goes on, an empty part with no headers, and an epilogue, which together yield three
// parts.
const std::string kBody =
    "preamble to ignore\r\n"
    "--xyz\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "first part\r\n"
    "--xyz \t\r\n"  // blanks after the boundary are allowed
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment;\r\n"
    "\tfilename=\"a.bin\"\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--xyzNOT a delimiter\r\n"
    "--xyz\r\n"
    "\r\n"
    "--xyz--\r\n"
    "epilogue\r\n";

TEST(MultipartParser, FindsDelimitersWhereverThePiecesSplitThem) {
  RecordingSink whole;
  {
    MultipartParser p("xyz", whole);
    ASSERT_EQ(p.Feed(kBody), 0);
    ErrorState err;
    ASSERT_EQ(p.Finish(err), 0) << err.text;
  }
  ASSERT_EQ(whole.parts.size(), 3u);
  EXPECT_EQ(whole.parts[0].data, "first part");
  // The CRLF before each delimiter belongs to the delimiter, so part data carries no trailing line
  // end. The "--xyz" line followed by other text stays inside part 1 as data.
  EXPECT_EQ(whole.parts[1].data, "AAECAw==\r\n--xyzNOT a delimiter");
  EXPECT_EQ(whole.parts[2].data, "");
  EXPECT_EQ(whole.parts[2].headers, "");
  // Header continuation lines reach the sink unfolded, tab included.
  EXPECT_NE(whole.parts[1].headers.find("\tfilename=\"a.bin\"\r\n"), std::string::npos);

  // Two pieces split at every position, then small pieces of every size.
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    RecordingSink split;
    MultipartParser p("xyz", split);
    // Cut 0 feeds an empty piece first and cut == size feeds an empty piece last; both must be
    // accepted without changing the result.
    ASSERT_EQ(p.Feed(kBody.substr(0, cut)), 0);
    ASSERT_EQ(p.Feed(kBody.substr(cut)), 0);
    ErrorState err;
    ASSERT_EQ(p.Finish(err), 0) << "cut " << cut;
    ASSERT_EQ(split.parts.size(), 3u) << "cut " << cut;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(split.parts[i].data, whole.parts[i].data) << "cut " << cut;
      EXPECT_EQ(split.parts[i].headers, whole.parts[i].headers) << "cut " << cut;
      EXPECT_TRUE(split.parts[i].ended);
    }
  }
  // Piece sizes 1 through 13 put feed edges inside "--xyz", inside the CRLF before it and inside
  // the closing "--".
  for (std::size_t piece = 1; piece <= 13; ++piece) {
    RecordingSink small;
    MultipartParser p("xyz", small);
    for (std::size_t i = 0; i < kBody.size(); i += piece) ASSERT_EQ(p.Feed(kBody.substr(i, piece)), 0);
    ErrorState err;
    ASSERT_EQ(p.Finish(err), 0);
    ASSERT_EQ(small.parts.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(small.parts[i].data, whole.parts[i].data) << "piece " << piece;
  }
}

TEST(MultipartParser, BoundaryStraddlingA2047ByteBlock) {
  const std::string boundary = "----boundary.crv.2024010312345.123456789";
  // With 2047-byte feeds, leads from 2000 to 2059 slide the CRLF and delimiter across the first
  // feed's end one byte at a time, so every straddling offset is tried.
  for (std::size_t lead = 2000; lead < 2060; ++lead) {
    std::string content(lead, 'q');
    std::string body = "--" + boundary + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    RecordingSink sink;
    MultipartParser p(boundary, sink);
    for (std::size_t i = 0; i < body.size(); i += 2047) ASSERT_EQ(p.Feed(body.substr(i, 2047)), 0);
    ErrorState err;
    ASSERT_EQ(p.Finish(err), 0) << lead;
    ASSERT_EQ(sink.parts.size(), 1u);
    EXPECT_EQ(sink.parts[0].data, content);
  }
}

TEST(MultipartParser, MissingBoundariesFailWith282) {
  struct Case {
    std::string body, text;
  } cases[] = {
      {"--xyz\r\n\r\ndata\r\n--xyz\r\n\r\nmore", "Could not find final boundary."},
      {"--xyz\r\n\r\ndata", "Could not find final boundary."},
      {"no delimiter at all\r\n--xy\r\n", "No MIME-boundary found"},
      {"", "No MIME-boundary found"},
  };
  // Finish returns kErrMimeBoundary with one of two texts. "Could not find final boundary." comes
  // when a delimiter was seen but never the closing one. "No MIME-boundary found" comes when none
  // matched at all: "--xy" is too short to match, and an empty body has none.
  for (const auto& c : cases) {
    RecordingSink sink;
    MultipartParser p("xyz", sink);
    // Feed still succeeds; the missing boundary is only known at Finish.
    ASSERT_EQ(p.Feed(c.body), 0);
    ErrorState err;
    EXPECT_EQ(p.Finish(err), kErrMimeBoundary) << c.body;
    EXPECT_EQ(err.text, c.text);
  }
}

// Each test gets a fresh temporary directory for its files and one ErrorState that failing calls
// fill in.
class MimeMessageTest : public ::testing::Test {
 protected:
  crv::test::TempDir dir_;
  ErrorState err_;
};

TEST_F(MimeMessageTest, AttachingFilesChoosesEncodingAndType) {
  struct Case {
    const char* name;
    int encoding;
    const char* type;
  } cases[] = {
      {"notes.txt", kEncodingQuotedPrintable, "text/plain"},
      {"PAGE.HTM", kEncodingQuotedPrintable, "text/html"},
      {"page.html", kEncodingQuotedPrintable, "text/html"},
      {"style.Css", kEncodingQuotedPrintable, "text/css"},
      {"photo.jpeg", kEncodingBase64, "image/jpeg"},
      {"image.PNG", kEncodingBase64, "image/png"},
      {"report.pdf", kEncodingBase64, "application/octet-stream"},
      {"no_extension", kEncodingBase64, "application/octet-stream"},
  };
  MimeMessage msg;
  msg.SetPartCount(1);
  // Extensions match regardless of case: text types get quoted-printable, while images and other
  // or missing extensions get base64. name and fileName take the bare file name, the disposition
  // becomes attachment, and size is the file length, 7 for "content".
  for (const auto& c : cases) {
    // Reusing part 0 shows each SetPartFile replaces what the previous file chose, such as
    // quoted-printable from style.Css becoming base64 for photo.jpeg.
    std::string path = dir_.Write(c.name, "content");
    ASSERT_EQ(msg.SetPartFile(0, path, err_), 0) << c.name;
    const MimePart& p = msg.Part(0);
    EXPECT_EQ(p.encoding, c.encoding) << c.name;
    EXPECT_EQ(p.contentType, c.type) << c.name;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.fileName, c.name);
    EXPECT_EQ(p.contentDisposition, "attachment");
    EXPECT_EQ(p.size, 7u);
  }
  std::string missing = dir_.File("missing.txt");
  // A missing file fails without touching the part, so it keeps the last successful file's fields.
  EXPECT_EQ(msg.SetPartFile(0, missing, err_), kErrMimeFileNotFound);
  EXPECT_EQ(err_.text, "File not found: " + missing);
  EXPECT_EQ(msg.Part(0).name, "no_extension");  // unchanged by the failure

  // An empty path clears the file-derived fields and puts the encoding back to 7bit.
  ASSERT_EQ(msg.SetPartFile(0, "", err_), 0);
  EXPECT_EQ(msg.Part(0).contentType, "");
  EXPECT_EQ(msg.Part(0).name, "");
  EXPECT_EQ(msg.Part(0).contentDisposition, "");
  EXPECT_EQ(msg.Part(0).encoding, kEncoding7Bit);

  // Values the host set itself are kept.
  ASSERT_EQ(msg.SetPartEncoding(0, kEncoding8Bit, err_), 0);
  ASSERT_EQ(msg.SetPartContentType(0, "text/x-custom", err_), 0);
  // After explicit SetPartEncoding and SetPartContentType calls, attaching a .png keeps those
  // values instead of base64 and image/png.
  ASSERT_EQ(msg.SetPartFile(0, dir_.Write("x.png", "p"), err_), 0);
  EXPECT_EQ(msg.Part(0).encoding, kEncoding8Bit);
  EXPECT_EQ(msg.Part(0).contentType, "text/x-custom");

  // After SetPartCount(1) only index 0 exists, so both 1 and -1 are out of range.
  EXPECT_EQ(msg.SetPartFile(1, dir_.Write("y.txt", "t"), err_), kErrIndexRange);
  EXPECT_EQ(err_.text, "Invalid PartIdx");
  EXPECT_EQ(msg.SetPartData(-1, "x", err_), kErrIndexRange);
}

TEST_F(MimeMessageTest, AttachingDataChoosesByItsBytes) {
  struct Case {
    std::string data;
    int encoding;
    const char* type;
  } cases[] = {
      {"Plain text\twith tabs\r\nand lines\n", kEncoding7Bit, "text/plain"},
      {"", kEncoding7Bit, "text/plain"},
      {"only odd byte \x7f here", kEncodingQuotedPrintable, "text/plain"},
      {"caf\xc3\xa9", kEncodingBase64, "application/octet-stream"},
      {"nul\0byte"s, kEncodingBase64, "application/octet-stream"},
      {"bell\x07", kEncodingBase64, "application/octet-stream"},
  };
  MimeMessage msg;
  msg.SetPartCount(1);
  // Tabs, CR, LF and printable ASCII, or no data at all, give 7bit text. A DEL byte gives
  // quoted-printable text. A byte above 0x7f, a NUL or a control byte such as bell gives base64
  // octet-stream.
  for (const auto& c : cases) {
    ASSERT_EQ(msg.SetPartData(0, c.data, err_), 0);
    EXPECT_EQ(msg.Part(0).encoding, c.encoding);
    EXPECT_EQ(msg.Part(0).contentType, c.type);
  }
}

TEST_F(MimeMessageTest, OnePartHasNoBoundaryTwoPartsEndWithTheClosingLine) {
  MimeMessage one;
  one.SetPartCount(1);
  ASSERT_EQ(one.SetPartData(0, "hello", err_), 0);
  std::string out;
  // With one part and headers off, the output is the raw data alone, with no boundary or part
  // headers.
  ASSERT_EQ(one.EncodeToMemory(out, err_), 0);
  EXPECT_EQ(out, "hello");
  one.includeHeaders = true;
  // includeHeaders adds the version, type and encoding lines, then the blank line before the data.
  ASSERT_EQ(one.EncodeToMemory(out, err_), 0);
  EXPECT_EQ(out,
            "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nhello");

  MimeMessage two;
  two.boundary = "b1";
  two.SetPartCount(2);
  ASSERT_EQ(two.SetPartData(0, "first", err_), 0);
  ASSERT_EQ(two.SetPartData(1, "second", err_), 0);
  // Each part begins with "--b1" and its headers, with a CRLF before every delimiter except the
  // first. The closing "--b1--" is the only line ending in CRLF.
  ASSERT_EQ(two.EncodeToMemory(out, err_), 0);
  EXPECT_EQ(out,
            "--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nfirst"
            "\r\n--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nsecond"
            "\r\n--b1--\r\n");
}

TEST_F(MimeMessageTest, GeneratedBoundaryIsReusedAndRandom) {
  MimeMessage a, b;
  a.SetPartCount(2);
  b.SetPartCount(2);
  std::string ha, hb, again;
  // MessageHeaders makes a boundary when none is set and stores it in boundary. A second call
  // reuses it, two messages get different ones, and Reset clears both the boundary and the parts.
  ASSERT_EQ(a.MessageHeaders(ha, err_), 0);
  ASSERT_EQ(b.MessageHeaders(hb, err_), 0);
  EXPECT_TRUE(std::regex_match(a.boundary, std::regex(R"(--boundary\.crv\.\d{4}\d{2}\d+\.\d+)"))) << a.boundary;
  EXPECT_NE(a.boundary, b.boundary);
  EXPECT_EQ(ha, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + a.boundary + "\"\r\n");
  ASSERT_EQ(a.MessageHeaders(again, err_), 0);
  EXPECT_EQ(again, ha);
  ASSERT_EQ(a.Reset(err_), 0);
  EXPECT_EQ(a.boundary, "");
  EXPECT_EQ(a.PartCount(), 0);
}

TEST_F(MimeMessageTest, PartHeadersInTheirOrder) {
  MimeMessage msg;
  msg.SetPartCount(1);
  MimePart& p = msg.Part(0);
  p.contentType = "image/png";
  p.name = "pic \"1\".png";
  p.contentTypeAttr = "x-extra=1";
  p.contentId = "<pic1@example.com>";
  p.contentDisposition = "inline";
  p.fileName = "pic.png";
  p.dispositionAttr = "size=3";
  p.encoding = kEncodingBase64;
  std::string h;
  // The order is Content-Type with name and extra attributes, then Content-Id, then
  // Content-Disposition repeating name before filename and its attributes, then
  // Content-Transfer-Encoding. Parameters fold onto tab-indented lines, and quotes inside a name
  // are escaped with backslashes.
  ASSERT_EQ(msg.PartHeaders(0, h, err_), 0);
  EXPECT_EQ(h,
            "Content-Type: image/png;\r\n\tname=\"pic \\\"1\\\".png\"; x-extra=1\r\n"
            "Content-Id: <pic1@example.com>\r\n"
            "Content-Disposition: inline;\r\n\tname=\"pic \\\"1\\\".png\";\r\n\tfilename=\"pic.png\"; size=3\r\n"
            "Content-Transfer-Encoding: base64\r\n");
  // A CRLF in fileName makes PartHeaders fail with kErrHeaderLineBreak instead of writing an extra
  // header line.
  p.fileName = "evil.png\r\nContent-Type: text/html";
  EXPECT_EQ(msg.PartHeaders(0, h, err_), kErrHeaderLineBreak);
  // Index 3 is out of range for a one-part message.
  EXPECT_EQ(msg.PartHeaders(3, h, err_), kErrIndexRange);
}

TEST_F(MimeMessageTest, CharsetModeEncodesPartNames) {
  MimeMessage msg;
  msg.charsetMode = true;
  msg.SetPartCount(1);
  std::string name;
  // 120 bytes plus ".txt" is too long for one encoded word, so in charset mode the filename must
  // fold into several.
  for (int i = 0; i < 20; ++i) name += "資料";  // 120 bytes of UTF-8
  name += ".txt";
  ASSERT_EQ(msg.SetPartFile(0, dir_.Write(name, "x"), err_), 0);
  std::string h;
  ASSERT_EQ(msg.PartHeaders(0, h, err_), 0);
  for (unsigned char c : h) ASSERT_LT(c, 0x80) << h;
  // The quoted value holds encoded words, one per folded line.
  std::size_t start = h.find("filename=\"") + 10;
  std::size_t end = h.find('"', start);
  std::string value = h.substr(start, end - start);
  // Inside the quotes, words are joined by CRLF and a tab, the same folding EncodeParameterValue
  // uses.
  EXPECT_NE(value.find("?=\r\n\t=?ISO-2022-JP?B?"), std::string::npos);
  // Code page 0 decodes the words back to the UTF-8 name.
  EXPECT_EQ(DecodeHeaderValue(value, 0), name);
}

TEST_F(MimeMessageTest, PythonReadsWhatWeEncode) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  // The message has three parts: a 7bit text body, 100000 random bytes attached as base64, and a
  // .txt with '=', DEL and a trailing space attached as quoted-printable. Python must parse it
  // with no defects and recover every payload exactly, compared by SHA-256.
  const std::string binary = RandomBytes(100000, 1);
  const std::string text = "Line one\r\nLine =two= with DEL \x7f and trailing space \r\nend";
  MimeMessage msg;
  msg.includeHeaders = true;
  msg.SetPartCount(3);
  ASSERT_EQ(msg.SetPartData(0, "Hello, plain body.\r\n", err_), 0);
  ASSERT_EQ(msg.SetPartFile(1, dir_.Write("data.bin", binary), err_), 0);
  ASSERT_EQ(msg.SetPartFile(2, dir_.Write("notes.txt", text), err_), 0);
  std::string path = dir_.File("out.eml");
  ASSERT_EQ(msg.EncodeToFile(path, err_), 0) << err_.text;
  std::string inMemory;
  ASSERT_EQ(msg.EncodeToMemory(inMemory, err_), 0);
  // EncodeToFile and EncodeToMemory must produce identical bytes.
  EXPECT_EQ(inMemory, crv::test::ReadFile(path));

  auto r = test::RunPython(dir_,
                           "import sys, email, hashlib\n"
                           "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                           "print(msg.get_content_type(), msg.is_multipart(), len(msg.defects))\n"
                           "for p in msg.walk():\n"
                           "    if p.is_multipart(): continue\n"
                           "    body = p.get_payload(decode=True)\n"
                           "    print(p.get_content_type(), p.get_filename(), len(body),"
                           " hashlib.sha256(body).hexdigest(), len(p.defects))\n",
                           inMemory);
  ASSERT_EQ(r.status, 0);
  // Hashes with Python too, so both sides use the same digest. The first 64 characters are the hex
  // digest without the newline.
  auto sha = [&](const std::string& s) {
    auto h = test::RunPython(dir_,
                             "import sys, hashlib\n"
                             "print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())\n",
                             s);
    return h.out.substr(0, 64);
  };
  // The first part has no filename, so Python prints None; 20 is the length of its data.
  EXPECT_EQ(r.out, "multipart/mixed True 0\n"
                   "text/plain None 20 " + sha("Hello, plain body.\r\n") + " 0\n"
                   "application/octet-stream data.bin 100000 " + sha(binary) + " 0\n"
                   "text/plain notes.txt " + std::to_string(text.size()) + " " + sha(text) + " 0\n");
}

TEST_F(MimeMessageTest, DecodesWhatPythonComposes) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  // Python composes base64 UTF-8 text, a hand-written quoted-printable part with soft "=3D" and
  // "=20" escapes, and a 2560-byte application part (256 values ten times) with a name and
  // filename.
  auto r = test::RunPython(dir_,
                           "import sys\n"
                           "from email.mime.multipart import MIMEMultipart\n"
                           "from email.mime.text import MIMEText\n"
                           "from email.mime.application import MIMEApplication\n"
                           "m = MIMEMultipart()\n"
                           "m['Subject'] = 'test'\n"
                           "m.attach(MIMEText('caf\\u00e9 ' * 40, 'plain', 'utf-8'))\n"
                           "q = MIMEText('line =one\\nline two ', 'plain', 'utf-8')\n"
                           "del q['Content-Transfer-Encoding']\n"
                           "q['Content-Transfer-Encoding'] = 'quoted-printable'\n"
                           "q.set_payload('line =3Done\\nline two=20')\n"
                           "m.attach(q)\n"
                           "a = MIMEApplication(bytes(range(256)) * 10, Name='blob.bin')\n"
                           "a['Content-Disposition'] = 'attachment; filename=\"blob.bin\"'\n"
                           "m.attach(a)\n"
                           "sys.stdout.buffer.write(m.as_bytes())\n",
                           "");
  ASSERT_EQ(r.status, 0);
  Events events;
  MimeMessage msg;
  msg.SetEvents(&events);
  // Decoding reports each header through events: top-level ones with part -1, part ones with their
  // index, values as raw text. Progress ends at 100.
  ASSERT_EQ(msg.DecodeMemory(r.out, err_), 0) << err_.text;
  ASSERT_EQ(msg.PartCount(), 3);
  EXPECT_EQ(msg.contentType, "multipart/mixed");
  std::string cafe;
  for (int i = 0; i < 40; ++i) cafe += "caf\xc3\xa9 ";
  EXPECT_EQ(msg.Part(0).data, cafe);
  EXPECT_EQ(msg.Part(0).encoding, kEncodingBase64);
  // contentTypeAttr keeps the parameters after the type as written, quotes included.
  EXPECT_EQ(msg.Part(0).contentTypeAttr, "charset=\"utf-8\"");
  // "=3D" decodes to '=' and "=20" to the trailing space.
  EXPECT_EQ(msg.Part(1).data, "line =one\nline two ");
  std::string blob;
  for (int k = 0; k < 10; ++k) {
    for (int b = 0; b < 256; ++b) blob += static_cast<char>(b);
  }
  EXPECT_EQ(msg.Part(2).data, blob);
  EXPECT_EQ(msg.Part(2).name, "blob.bin");
  EXPECT_EQ(msg.Part(2).fileName, "blob.bin");
  EXPECT_EQ(msg.Part(2).contentDisposition, "attachment");
  EXPECT_EQ(events.headers.front().substr(0, 16), "-1 Content-Type=");
  EXPECT_NE(std::find(events.headers.begin(), events.headers.end(), "2 Content-Disposition=attachment; filename=\"blob.bin\""),
            events.headers.end());
  EXPECT_EQ(events.progress.back(), 100);
}

TEST_F(MimeMessageTest, RoundTripThroughFilesKeepsEveryPart) {
  const std::string big = RandomBytes(300000, 9);
  MimeMessage out;
  out.includeHeaders = true;
  out.SetPartCount(2);
  ASSERT_EQ(out.SetPartFile(0, dir_.Write("big.bin", big), err_), 0);
  ASSERT_EQ(out.SetPartData(1, "tail text \x7f\r\n", err_), 0);
  std::string path = dir_.File("msg.eml");
  // 300000 random bytes plus a short text with DEL are written with headers to a file, then
  // decoded from that file.
  ASSERT_EQ(out.EncodeToFile(path, err_), 0);

  MimeMessage in;
  // Decoded parts are stored as files under tempFilePath with names starting with "mime".
  in.tempFilePath = dir_.path();
  ASSERT_EQ(in.DecodeFile(path, err_), 0) << err_.text;
  ASSERT_EQ(in.PartCount(), 2);
  EXPECT_EQ(in.Part(0).fileName, "big.bin");
  EXPECT_EQ(in.Part(0).size, big.size());
  std::string file0 = in.Part(0).file;
  EXPECT_EQ(file0.rfind(dir_.path() + "/mime", 0), 0u) << file0;
  EXPECT_EQ(crv::test::ReadFile(file0), big);
  EXPECT_EQ(crv::test::ReadFile(in.Part(1).file), "tail text \x7f\r\n");
  // The decoder reads the boundary back from the Content-Type header.
  EXPECT_EQ(in.boundary, out.boundary);
  // Reset removes the decoded files: ReadFile then returns nothing, and access confirms the path
  // is gone.
  ASSERT_EQ(in.Reset(err_), 0);
  EXPECT_TRUE(crv::test::ReadFile(file0).empty());  // decoded files belong to the message
  EXPECT_EQ(access(file0.c_str(), F_OK), -1);
}

TEST_F(MimeMessageTest, TopLevelHeaderRules) {
  const std::string body = "\r\n--b\r\n\r\nx\r\n--b--\r\n";
  struct Case {
    std::string headers;
    bool requireVersion, spaceAround;
    int rc;
    int parts;
    bool multipart;
  } cases[] = {
      {"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n", true, false, 0, 1, true},
      {"Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n", true, false, 0, 1, true},
      {"Content-Type: multipart/mixed; boundary=b\r\n", true, false, kErrMimeUnknownType, 0, false},
      {"MIME-Version: 2.0\r\nContent-Type: multipart/mixed; boundary=b\r\n", true, false, kErrMimeUnknownType, 0,
       false},
      {"Content-Type: multipart/mixed; boundary=b\r\n", false, false, 0, 1, true},
      {"Content-Type: multipart/mixed;\r\n boundary=\"b\"\r\n", false, false, 0, 1, true},  // folded
      // "boundary =" only with the spaces setting; otherwise the body is one part.
      {"Content-Type: multipart/mixed; boundary = b\r\n", false, true, 0, 1, true},
      {"Content-Type: multipart/mixed; boundary= \"b\"\r\n", false, true, 0, 1, true},
      {"Content-Type: multipart/mixed; boundary = b\r\n", false, false, 0, 1, false},
  };
  // With requireVersionHeader, a MIME-Version of 1.0 (header name in any case) is needed;
  // otherwise decoding returns kErrMimeUnknownType and leaves no parts. Spaces around '=' after
  // boundary are only read with spaceAroundBoundary. Without that setting the message decodes as
  // one part holding the whole body.
  for (const auto& c : cases) {
    MimeMessage msg;
    msg.requireVersionHeader = c.requireVersion;
    msg.spaceAroundBoundary = c.spaceAround;
    int rc = msg.DecodeMemory(c.headers + body, err_);
    EXPECT_EQ(rc, c.rc) << c.headers;
    if (rc == kErrMimeUnknownType) {
      EXPECT_EQ(err_.text, "Unknown MIME type");
    }
    EXPECT_EQ(msg.PartCount(), c.parts) << c.headers;
    // Without a boundary the whole body (after the empty line) is the one part.
    if (c.rc == 0) {
      // body.substr(2) drops the leading CRLF, which is the blank line that ends the headers.
      EXPECT_EQ(msg.Part(0).data, c.multipart ? "x" : body.substr(2)) << c.headers;
    }
  }
}

TEST_F(MimeMessageTest, SinglePartMessageIsDecodedByItsOwnHeaders) {
  MimeMessage msg;
  // Without a multipart type the top-level headers apply to the single part. Quoted-printable
  // decoding removes the soft line break and turns =3D into '=', and name comes from the
  // Content-Type parameter.
  ASSERT_EQ(msg.DecodeMemory("Content-Type: text/plain; name=\"n.txt\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak =3D",
                             err_),
            0);
  ASSERT_EQ(msg.PartCount(), 1);
  EXPECT_EQ(msg.Part(0).data, "softbreak =");
  EXPECT_EQ(msg.Part(0).name, "n.txt");
  EXPECT_EQ(msg.Part(0).encoding, kEncodingQuotedPrintable);
}

TEST_F(MimeMessageTest, MissingFinalBoundaryIsReported) {
  Events events;
  MimeMessage msg;
  msg.SetEvents(&events);
  // The error is returned, its text is stored in err_, and it is reported once through OnError.
  EXPECT_EQ(msg.DecodeMemory("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n", err_),
            kErrMimeBoundary);
  EXPECT_EQ(err_.text, "Could not find final boundary.");
  ASSERT_EQ(events.errors.size(), 1u);
  EXPECT_EQ(events.errors[0].first, kErrMimeBoundary);
  // A body where no delimiter matches gives the other text.
  EXPECT_EQ(msg.DecodeMemory("Content-Type: multipart/mixed; boundary=b\r\n\r\nnothing here\r\n", err_),
            kErrMimeBoundary);
  EXPECT_EQ(err_.text, "No MIME-boundary found");
}

TEST_F(MimeMessageTest, BusyAndInterrupt) {
  MimeMessage msg;
  Events events;
  msg.SetEvents(&events);
  msg.SetPartCount(2);
  ASSERT_EQ(msg.SetPartData(0, std::string(300000, 'a'), err_), 0);
  ASSERT_EQ(msg.SetPartData(1, "b", err_), 0);
  int nested = -1;
  ErrorState nestedErr;
  std::string ignored;
  // The first progress callback tries a nested EncodeToMemory, which fails as busy, and Interrupt
  // makes the outer call return kErrWaitEnded. On interrupt the output string keeps its old
  // contents.
  events.onProgress = [&] {
    if (nested == -1) nested = msg.EncodeToMemory(ignored, nestedErr);
    msg.Interrupt();
  };
  std::string out = "unchanged";
  EXPECT_EQ(msg.EncodeToMemory(out, err_), kErrWaitEnded);
  EXPECT_EQ(err_.text, "Interrupted.");
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(nested, kErrMimeBusy);
  EXPECT_EQ(nestedErr.text, "Busy performing current action.");
  // Clearing the hook lets a full encode succeed, so neither the busy state nor the interrupt
  // outlasts the call that ended.
  events.onProgress = nullptr;
  EXPECT_EQ(msg.EncodeToMemory(out, err_), 0);  // no longer busy
}

TEST_F(MimeMessageTest, SettingsByName) {
  MimeMessage msg;
  std::string v;
  // Setting names match regardless of case, and booleans read back as True or False.
  ASSERT_EQ(msg.SetSetting("includeheaders", "yes"), 0);
  ASSERT_EQ(msg.GetSetting("IncludeHeaders", v), 0);
  EXPECT_EQ(v, "True");
  ASSERT_EQ(msg.SetSetting("RequireVersionHeader", "on"), 0);  // only TRUE, yes and 1 are true
  ASSERT_EQ(msg.GetSetting("RequireVersionHeader", v), 0);
  EXPECT_EQ(v, "False");
  // String settings are stored exactly as given.
  ASSERT_EQ(msg.SetSetting("TempFilePath", "/var/tmp"), 0);
  EXPECT_EQ(msg.tempFilePath, "/var/tmp");
  // Unknown names fail for both set and get with kErrUnknownSetting.
  EXPECT_EQ(msg.SetSetting("NoSuchSetting", "1"), kErrUnknownSetting);
  EXPECT_EQ(msg.GetSetting("NoSuchSetting", v), kErrUnknownSetting);
}

}  // namespace
}  // namespace crv::formats
