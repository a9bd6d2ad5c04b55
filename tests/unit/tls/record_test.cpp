// Where the first record of a receive buffer ends, and which bytes are not TLS.
#include <gtest/gtest.h>

#include <string>

#include "platform/tls/record.h"

namespace crv::platform::tls {
namespace {

using Kind = RecordFrame::Kind;

// Each int becomes one byte, so values above 127 such as 0x80 keep their bit pattern.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(RecordFrame, CasesByHeader) {
  struct Case {
    const char* name;
    std::string input;
    Kind kind;
    std::size_t size;
  };
  // A five-byte header (type 23, version 3.3, length 0x0003) plus three body bytes, 8 bytes in
  // all.
  const std::string full = Bytes({23, 3, 3, 0, 3}) + "abc";
  // size counts the whole record including its 5-byte header and stays 0 unless the record is
  // complete. A length of 0x4800 (18432) is allowed, while 0x4801 is malformed from the header
  // alone, before any body arrives. Types 19 and 24 and a major version of 2 are rejected as soon
  // as the bytes showing them are present.
  const Case cases[] = {
      {"empty", "", Kind::kIncomplete, 0},
      {"type byte only", Bytes({22}), Kind::kIncomplete, 0},
      {"four header bytes", Bytes({22, 3, 1, 0}), Kind::kIncomplete, 0},
      {"header, body missing", Bytes({23, 3, 3, 0, 3}), Kind::kIncomplete, 0},
      {"body one short", Bytes({23, 3, 3, 0, 3}) + "ab", Kind::kIncomplete, 0},
      {"exact record", full, Kind::kComplete, 8},
      {"record and more", full + full + "x", Kind::kComplete, 8},
      {"empty body", Bytes({21, 3, 3, 0, 0}), Kind::kComplete, 5},
      {"largest body", Bytes({23, 3, 3, 0x48, 0x00}) + std::string(18432, 'x'), Kind::kComplete, 18437},
      {"body over the limit", Bytes({23, 3, 3, 0x48, 0x01}), Kind::kMalformed, 0},
      {"type 19", Bytes({19, 3, 3, 0, 1}), Kind::kMalformed, 0},
      {"type 24 (heartbeat)", Bytes({24, 3, 3, 0, 1}), Kind::kMalformed, 0},
      {"plain text", "GET / HTTP/1.1\r\n", Kind::kMalformed, 0},
      {"major version 2, seen early", Bytes({22, 2}), Kind::kMalformed, 0},
      {"SSL 2 style hello", Bytes({0x80, 0x2e, 1, 3, 1}), Kind::kMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordFrame frame = FrameRecord(c.input);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.size, c.size);
  }
}

TEST(RecordFrame, ReportsTheType) {
  // Types 20 and 21 map to kChangeCipherSpec and kAlert.
  EXPECT_EQ(FrameRecord(Bytes({20, 3, 3, 0, 1, 1})).type, RecordType::kChangeCipherSpec);
  EXPECT_EQ(FrameRecord(Bytes({21, 3, 3, 0, 2, 1, 0})).type, RecordType::kAlert);
}

}  // namespace
}  // namespace crv::platform::tls
