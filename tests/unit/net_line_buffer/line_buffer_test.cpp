// The line framer fed with explicit chunk sequences: loopback sockets do not
// keep chunk boundaries, so the cases that depend on them are pinned here.
#include "net/line_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace crv::net {
namespace {

struct Piece {
  std::string bytes;
  bool complete;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  os << '{';
  for (char c : p.bytes) {
    if (c == '\r')
      os << "\\r";
    else if (c == '\n')
      os << "\\n";
    else
      os << c;
  }
  return os << (p.complete ? "}" : "}+");
}

// Drives the buffer the way a connection's receive routine does: each chunk
// goes into the free space (in several reads when it does not fit), complete
// lines are taken after every read, and a buffer left full without an end of
// line is handed up as a partial piece.
class Framer {
 public:
  explicit Framer(LineBuffer& buffer) : buffer_(buffer) {}

  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::span<char> room = buffer_.FreeSpace();
      size_t n = std::min(room.size(), chunk.size());
      std::memcpy(room.data(), chunk.data(), n);
      buffer_.Commit(n);
      chunk.remove_prefix(n);
      TakeLines();
      if (buffer_.FreeSpace().empty()) Take(buffer_.TakeAll(), false);
    }
  }
  // The end of the stream: what is left is a partial piece.
  void End() {
    TakeLines();
    if (!buffer_.empty()) Take(buffer_.TakeAll(), false);
  }
  void TakeLines() {
    std::string_view line;
    while (buffer_.NextLine(line)) Take(line, true);
  }
  std::vector<Piece> pieces;

 private:
  void Take(std::string_view bytes, bool complete) { pieces.push_back({std::string(bytes), complete}); }
  LineBuffer& buffer_;
};

struct Mode {
  std::string eol;
  bool splitAny = false;
  uint32_t capacity = LineBuffer::kDefaultCapacity;
};

struct FramingCase {
  const char* name;
  Mode mode;
  std::vector<std::string> chunks;
  std::vector<Piece> expected;   // after the last chunk
  std::vector<Piece> atEnd;      // what the end of the stream adds
};

void Configure(LineBuffer& b, const Mode& m) {
  ASSERT_EQ(b.SetCapacity(m.capacity), kOk);
  ASSERT_EQ(b.SetEol(m.eol), kOk);
  b.SetSplitAnyLineBreak(m.splitAny);
}

TEST(LineBuffer, FramesChunkSequences) {
  const Mode raw{"", false};
  const Mode crlf{"\r\n", false};
  const Mode lf{"\n", false};
  const Mode marker{"<EOL>", false};
  const Mode anyBreak{"\r\n", true};
  const FramingCase cases[] = {
      {"raw mode hands every chunk up whole", raw, {"abc", "de", "\r\n"}, {{"abc", true}, {"de", true}, {"\r\n", true}}, {}},
      {"CR LF lines across chunks", crlf, {"one\r\ntwo\r\nthr", "ee\r\n"}, {{"one", true}, {"two", true}, {"three", true}}, {}},
      {"CR LF split between chunks", crlf, {"abc\r", "\ndef\r\n"}, {{"abc", true}, {"def", true}}, {}},
      {"a lone CR is data", crlf, {"a\rb\r\n"}, {{"a\rb", true}}, {}},
      {"one-byte eol, empty lines kept", lf, {"x\ny\n\n"}, {{"x", true}, {"y", true}, {"", true}}, {}},
      {"multi-byte eol split over three chunks", marker, {"a<E", "O", "L>b<EOL><EOL>c"},
       {{"a", true}, {"b", true}, {"", true}}, {{"c", false}}},
      {"eol prefix that is not the eol", marker, {"x<EO<EOL>"}, {{"x<EO", true}}, {}},
      {"split: CR then LF in the next chunk is one break", anyBreak, {"a\r", "\nb\r\n"}, {{"a", true}, {"b", true}}, {}},
      {"split: CR then CR is two breaks", anyBreak, {"a\r", "\rb"}, {{"a", true}, {"", true}}, {{"b", false}}},
      {"split: LF CR is one break", anyBreak, {"a\n\rb\n"}, {{"a", true}, {"b", true}}, {}},
      {"split: lone LF and lone CR", anyBreak, {"a\nb\rc\r\n"}, {{"a", true}, {"b", true}, {"c", true}}, {}},
      {"split: LF LF is two breaks", anyBreak, {"a\n\nb\n"}, {{"a", true}, {"", true}, {"b", true}}, {}},
      // The partner awaited after "a\r" is not the next byte, so it is
      // forgotten: the later LF that starts a chunk is an empty line of its own.
      {"split: a non-partner clears the awaited partner", anyBreak, {"a\r", "b\nc\r\n", "\nd\n"},
       {{"a", true}, {"b", true}, {"c", true}, {"", true}, {"d", true}}, {}},
      {"capacity 10, 25 bytes without eol", Mode{"\r\n", false, 10}, {"0123456789012345678901234"},
       {{"0123456789", false}, {"0123456789", false}}, {{"01234", false}}},
      {"capacity 10, a line that fits exactly with its break", Mode{"\r\n", false, 10}, {"01234567\r\n", "ab\r\n"},
       {{"01234567", true}, {"ab", true}}, {}},
      {"capacity 10, raw", Mode{"", false, 10}, {"0123456789012"}, {{"0123456789", true}, {"012", true}}, {}},
      {"capacity 1, CR LF", Mode{"\r\n", false, 1}, {"ab"}, {{"a", false}, {"b", false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    Configure(buffer, c.mode);
    Framer framer(buffer);
    for (const auto& chunk : c.chunks) framer.Feed(chunk);
    EXPECT_EQ(framer.pieces, c.expected);
    framer.pieces.clear();
    framer.End();
    EXPECT_EQ(framer.pieces, c.atEnd);
  }
}

TEST(LineBuffer, CapacityKeepsTheRestUntilMoreArrives) {
  LineBuffer buffer;
  Configure(buffer, Mode{"\r\n", false, 10});
  Framer framer(buffer);
  framer.Feed("0123456789012345678901234");
  EXPECT_EQ(buffer.count(), 5u);
  EXPECT_EQ(buffer.Unread(), "01234");
  framer.pieces.clear();
  framer.Feed("5\r\n");
  EXPECT_EQ(framer.pieces, (std::vector<Piece>{{"012345", true}}));
}

TEST(LineBuffer, FreeSpaceMovesUnreadBytesToTheFrontOnlyWhenTheEndRunsOut) {
  LineBuffer buffer;
  Configure(buffer, Mode{"\r\n", false, 10});
  std::span<char> first = buffer.FreeSpace();
  std::memcpy(first.data(), "abcdefg\r\nh", 10);  // fills all 10 bytes
  buffer.Commit(10);
  std::string_view line;
  ASSERT_TRUE(buffer.NextLine(line));
  EXPECT_EQ(line, "abcdefg");
  EXPECT_FALSE(buffer.NextLine(line));
  EXPECT_EQ(buffer.start(), 9u);
  EXPECT_EQ(buffer.Unread(), "h");
  std::span<char> room = buffer.FreeSpace();
  EXPECT_EQ(buffer.start(), 0u);
  EXPECT_EQ(buffer.Unread(), "h");
  EXPECT_EQ(room.size(), 9u);

  // Room at the end that is at least as large as the room before stays put.
  LineBuffer wide;
  Configure(wide, Mode{"\r\n", false, 10});
  Framer f2(wide);
  f2.Feed("ab\r\ncd");
  EXPECT_EQ(wide.start(), 4u);
  EXPECT_EQ(wide.FreeSpace().size(), 4u);
  EXPECT_EQ(wide.start(), 4u);
  EXPECT_EQ(wide.Unread(), "cd");

  // A full buffer offers no room at all.
  LineBuffer full;
  Configure(full, Mode{"\r\n", false, 4});
  std::span<char> r = full.FreeSpace();
  std::memcpy(r.data(), "abcd", 4);
  full.Commit(4);
  EXPECT_TRUE(full.full());
  EXPECT_TRUE(full.FreeSpace().empty());
}

TEST(LineBuffer, LinesStayInPlaceUntilTheNextFramingCall) {
  LineBuffer buffer;
  Configure(buffer, Mode{"\r\n", false, 64});
  std::span<char> room = buffer.FreeSpace();
  std::memcpy(room.data(), "first\r\nsecond\r\n", 15);
  buffer.Commit(15);
  std::string_view a, b;
  ASSERT_TRUE(buffer.NextLine(a));
  ASSERT_TRUE(buffer.NextLine(b));
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
  EXPECT_TRUE(buffer.Holds(a.data(), a.size() + 1));
  EXPECT_TRUE(buffer.Holds(b.data(), b.size() + 1));
  // A line that ends at the very end of the block still has a spare byte.
  LineBuffer tight;
  Configure(tight, Mode{"", false, 4});
  std::span<char> r = tight.FreeSpace();
  std::memcpy(r.data(), "wxyz", 4);
  tight.Commit(4);
  std::string_view all;
  ASSERT_TRUE(tight.NextLine(all));
  EXPECT_TRUE(tight.Holds(all.data(), all.size()));
  const_cast<char*>(all.data())[all.size()] = '\0';  // the spare byte is ours to use
  EXPECT_FALSE(tight.Holds(all.data(), all.size() + 2));
  std::string elsewhere = "x";
  EXPECT_FALSE(tight.Holds(elsewhere.data(), 1));
}

TEST(LineBuffer, PushBack) {
  LineBuffer buffer;
  Configure(buffer, Mode{"\r\n", false, 16});
  Framer framer(buffer);
  framer.Feed("ab");
  ASSERT_TRUE(buffer.PushBack("c\r\nd"));
  framer.TakeLines();
  EXPECT_EQ(framer.pieces, (std::vector<Piece>{{"abc", true}}));
  EXPECT_EQ(buffer.Unread(), "d");

  // Bytes already sitting in the free space (a reply and what followed it,
  // read in one go) are appended even though source and target overlap.
  LineBuffer overlap;
  Configure(overlap, Mode{"\r\n", false, 16});
  std::span<char> room = overlap.FreeSpace();
  std::memcpy(room.data(), "REPLYhello\r\n", 12);
  ASSERT_TRUE(overlap.PushBack(std::string_view(room.data() + 5, 7)));
  std::string_view line;
  ASSERT_TRUE(overlap.NextLine(line));
  EXPECT_EQ(line, "hello");

  // Bytes that do not fit are refused whole; the unread bytes are kept.
  LineBuffer small;
  Configure(small, Mode{"\r\n", false, 4});
  Framer f3(small);
  f3.Feed("xy");
  EXPECT_FALSE(small.PushBack("123"));
  EXPECT_EQ(small.Unread(), "xy");
  // Fitting only after the unread bytes move to the front.
  f3.Feed("\r\n");  // "xy\r\n" framed, start moves
  EXPECT_TRUE(small.empty());
  ASSERT_TRUE(small.PushBack("1234"));
  EXPECT_EQ(small.Unread(), "1234");
}

TEST(LineBuffer, SettingsAndCapacity) {
  LineBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 2048u);
  EXPECT_EQ(buffer.eol(), "");
  Framer framer(buffer);
  framer.Feed("abc");
  // The same capacity only empties the buffer.
  EXPECT_EQ(buffer.SetCapacity(2048), kOk);
  EXPECT_TRUE(buffer.empty());
  // Out-of-range capacities are brought into 1..65536.
  EXPECT_EQ(buffer.SetCapacity(0), kOk);
  EXPECT_EQ(buffer.capacity(), 1u);
  EXPECT_EQ(buffer.SetCapacity(1u << 20), kOk);
  EXPECT_EQ(buffer.capacity(), 65536u);
  // The eol is cut to 65535 bytes.
  EXPECT_EQ(buffer.SetEol(std::string(70000, 'x')), kOk);
  EXPECT_EQ(buffer.eol().size(), 65535u);
  // Clear forgets an awaited partner.
  LineBuffer split;
  Configure(split, Mode{"\r\n", true});
  Framer f2(split);
  f2.Feed("a\r");
  EXPECT_EQ(split.pendingPartner(), '\n');
  split.Clear();
  EXPECT_EQ(split.pendingPartner(), 0);
}

// A widened block lets one read bring in many pieces, but no piece handed up
// is longer than the capacity, and lines frame as in a block of that size.
TEST(LineBuffer, WidenedBlockCutsPiecesAtTheCapacity) {
  struct WideCase {
    const char* name;
    std::string before;  // read into the widened block in raw mode
    std::string eol;     // then set (empty: stays raw)
    std::string after;   // read next
    std::vector<Piece> expected;
    std::vector<Piece> atEnd;
  };
  const WideCase cases[] = {
      {"raw: one read, pieces of the capacity", "0123456789012345678901234", "", "",
       {{"0123456789", true}, {"0123456789", true}, {"01234", true}}, {}},
      {"raw: a second read after a full one", "0123456789012", "", "abcdefghijk",
       {{"0123456789", true}, {"012", true}, {"abcdefghij", true}, {"k", true}}, {}},
      // Switched to lines with more than a capacity unread, framing looks at
      // one capacity only: an eol beyond it does not end a longer line.
      {"to lines: eol beyond the capacity", "0123456789AB\r\nxy", "\r\n", "z\r\n",
       {{"0123456789", false}, {"AB", true}, {"xyz", true}}, {}},
      {"to lines: lines within the capacity", "ab\r\ncd\r\n0123456789012", "\r\n", "",
       {{"ab", true}, {"cd", true}, {"0123456789", false}}, {{"012", false}}},
      {"to any break: a break beyond the capacity", "0123456789\nq\n", "\r\n", "",
       {{"0123456789", false}, {"", true}, {"q", true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    Configure(buffer, Mode{"", false, 10});
    ASSERT_TRUE(buffer.GrowBlock(64));
    EXPECT_EQ(buffer.blockSize(), 64u);
    EXPECT_EQ(buffer.capacity(), 10u);
    // The whole first chunk fits in one read.
    std::span<char> room = buffer.FreeSpace();
    ASSERT_GE(room.size(), c.before.size());
    std::memcpy(room.data(), c.before.data(), c.before.size());
    buffer.Commit(c.before.size());
    if (!c.eol.empty()) {
      buffer.SetEol(c.eol);
      buffer.SetSplitAnyLineBreak(std::string_view(c.name).find("any break") != std::string_view::npos);
    }
    Framer framer(buffer);
    framer.TakeLines();
    while (buffer.FreeSpace().empty()) {
      std::string_view piece = buffer.TakeAll();
      framer.pieces.push_back({std::string(piece), false});
      framer.TakeLines();
    }
    framer.Feed(c.after);
    for (const Piece& p : framer.pieces) EXPECT_LE(p.bytes.size(), 10u) << p;
    EXPECT_EQ(framer.pieces, c.expected);
    framer.pieces.clear();
    framer.End();
    EXPECT_EQ(framer.pieces, c.atEnd);
  }
}

TEST(LineBuffer, WidenedBlockKeepsUnreadBytesAndIsGivenBack) {
  LineBuffer buffer;
  Configure(buffer, Mode{"", false, 8});
  std::span<char> room = buffer.FreeSpace();
  ASSERT_EQ(room.size(), 8u);
  std::memcpy(room.data(), "abcdefgh", 8);
  buffer.Commit(8);
  std::string_view first;
  ASSERT_TRUE(buffer.NextLine(first));
  EXPECT_EQ(first, "abcdefgh");
  EXPECT_TRUE(buffer.PushBack("xyz"));
  // Widening keeps what is unread and makes the room after it larger.
  ASSERT_TRUE(buffer.GrowBlock(100));
  EXPECT_EQ(buffer.Unread(), "xyz");
  EXPECT_EQ(buffer.FreeSpace().size(), 97u);
  EXPECT_TRUE(buffer.Holds(buffer.FreeSpace().data(), 97));
  // More than a capacity may be pushed back into a widened block.
  EXPECT_TRUE(buffer.PushBack("0123456789"));
  EXPECT_EQ(buffer.count(), 13u);
  // Never wider than the largest capacity; never narrower by growing.
  EXPECT_TRUE(buffer.GrowBlock(1u << 20));
  EXPECT_EQ(buffer.blockSize(), LineBuffer::kMaxCapacity);
  EXPECT_EQ(buffer.Unread(), "xyz0123456789");
  EXPECT_TRUE(buffer.GrowBlock(10));
  EXPECT_EQ(buffer.blockSize(), LineBuffer::kMaxCapacity);
  // Given back only when nothing is buffered.
  buffer.ShrinkBlock();
  EXPECT_EQ(buffer.blockSize(), LineBuffer::kMaxCapacity);
  std::string_view piece;
  ASSERT_TRUE(buffer.NextLine(piece));
  EXPECT_EQ(piece, "xyz01234");
  ASSERT_TRUE(buffer.NextLine(piece));
  EXPECT_EQ(piece, "56789");
  buffer.ShrinkBlock();
  EXPECT_EQ(buffer.blockSize(), 8u);
  EXPECT_EQ(buffer.FreeSpace().size(), 8u);
  // Setting the capacity again gives a widened block back as well.
  ASSERT_TRUE(buffer.GrowBlock(50));
  EXPECT_EQ(buffer.SetCapacity(8), kOk);
  EXPECT_EQ(buffer.blockSize(), 8u);
}

// In line mode a widened block reads no further than one capacity, so lines
// frame exactly as in a block of that size, however the stream is cut.
TEST(LineBuffer, WidenedBlockFramesLinesLikeANarrowOne) {
  const Mode modes[] = {{"\r\n", false, 16}, {"ab", false, 7}, {"\r\n", true, 5}};
  std::mt19937 rng(77);
  for (const Mode& m : modes) {
    for (int round = 0; round < 100; ++round) {
      std::string stream;
      const char alphabet[] = {'a', 'b', '\r', '\n', 'x'};
      size_t len = rng() % 200;
      for (size_t i = 0; i < len; ++i) stream += alphabet[rng() % sizeof alphabet];
      LineBuffer narrow, wide;
      Configure(narrow, m);
      Configure(wide, m);
      ASSERT_TRUE(wide.GrowBlock(4096));
      Framer a(narrow), b(wide);
      for (size_t pos = 0; pos < stream.size();) {
        size_t n = 1 + rng() % 40;
        a.Feed(std::string_view(stream).substr(pos, n));
        b.Feed(std::string_view(stream).substr(pos, n));
        pos += n;
      }
      a.End();
      b.End();
      ASSERT_EQ(b.pieces, a.pieces) << "round " << round;
    }
  }
}

// A plain reference: the lines of a whole stream, split with std::string.
std::vector<Piece> ReferenceLines(const std::string& stream, const Mode& m) {
  std::vector<Piece> out;
  size_t pos = 0;
  for (;;) {
    size_t at;
    size_t len;
    if (m.splitAny) {
      at = stream.find_first_of("\r\n", pos);
      if (at == std::string::npos) break;
      len = 1;
      if (at + 1 < stream.size()) {
        char a = stream[at], b = stream[at + 1];
        if ((a == '\r' && b == '\n') || (a == '\n' && b == '\r')) len = 2;
      }
    } else {
      at = stream.find(m.eol, pos);
      if (at == std::string::npos) break;
      len = m.eol.size();
    }
    out.push_back({stream.substr(pos, at - pos), true});
    pos = at + len;
  }
  if (pos < stream.size()) out.push_back({stream.substr(pos), false});
  return out;
}

// However the stream is cut into chunks, the lines are the same (with room
// enough that no line fills the buffer).
TEST(LineBuffer, ChunkingDoesNotChangeTheLines) {
  const Mode modes[] = {{"\r\n", false}, {"\n", false}, {"ab", false}, {"aba", false}, {"\r\n", true}};
  std::mt19937 rng(20240611);
  for (const Mode& m : modes) {
    for (int round = 0; round < 200; ++round) {
      std::string stream;
      const char alphabet[] = {'a', 'b', '\r', '\n', 'x'};
      size_t len = rng() % 300;
      for (size_t i = 0; i < len; ++i) stream += alphabet[rng() % sizeof alphabet];
      LineBuffer buffer;
      Configure(buffer, Mode{m.eol, m.splitAny, 4096});
      Framer framer(buffer);
      for (size_t pos = 0; pos < stream.size();) {
        size_t n = 1 + rng() % 7;
        framer.Feed(std::string_view(stream).substr(pos, n));
        pos += n;
      }
      framer.End();
      // The reference pairs a trailing CR with an LF that never came; the
      // framer cannot know that yet and ends the line at the CR as well.
      ASSERT_EQ(framer.pieces, ReferenceLines(stream, m)) << "eol=" << m.eol.size() << " split=" << m.splitAny
                                                          << " round " << round;
    }
  }
}

}  // namespace
}  // namespace crv::net

namespace crv::net {
namespace {

// A reader of counted blocks (IMAP literals): a line ending in "{n}" is
// followed by n bytes taken as they come; the lines after them frame again.
struct CountedReader {
  explicit CountedReader(LineBuffer& b) : buffer(b) {}

  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::span<char> room = buffer.FreeSpace();
      size_t n = std::min(room.size(), chunk.size());
      std::memcpy(room.data(), chunk.data(), n);
      buffer.Commit(n);
      chunk.remove_prefix(n);
      Take();
      if (buffer.FreeSpace().empty()) lines.push_back("partial:" + std::string(buffer.TakeAll()));
    }
  }
  void Take() {
    std::string_view piece;
    for (;;) {
      const bool counted = buffer.rawCount() > 0;
      if (!buffer.NextLine(piece)) return;
      if (counted) {
        blocks.back().append(piece);
        continue;
      }
      lines.emplace_back(piece);
      if (piece.ends_with('}')) {
        size_t open = piece.rfind('{');
        buffer.SetRawCount(std::stoull(std::string(piece.substr(open + 1, piece.size() - open - 2))));
        blocks.emplace_back();
      }
    }
  }

  LineBuffer& buffer;
  std::vector<std::string> lines;
  std::vector<std::string> blocks;
};

TEST(LineBuffer, CountedBytesGoUpWhateverTheyHoldThenLinesResume) {
  const std::string block = "a\r\nx0001 OK\r\n{3}\r\nz";
  const std::string stream =
      "* 1 FETCH (BODY[] {" + std::to_string(block.size()) + "}\r\n" + block + ")\r\n* 2 EXISTS\r\n{0}\r\nend\r\n";
  for (uint32_t capacity : {LineBuffer::kDefaultCapacity, 8u}) {
    for (size_t chunkSize : {stream.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", chunks of " + std::to_string(chunkSize));
      LineBuffer buffer;
      Configure(buffer, Mode{"\r\n", false, capacity});
      CountedReader reader(buffer);
      for (size_t at = 0; at < stream.size(); at += chunkSize) reader.Feed(std::string_view(stream).substr(at, chunkSize));
      EXPECT_EQ(reader.blocks, (std::vector<std::string>{block, ""}));
      if (capacity == LineBuffer::kDefaultCapacity) {
        EXPECT_EQ(reader.lines, (std::vector<std::string>{"* 1 FETCH (BODY[] {" + std::to_string(block.size()) + "}", ")",
                                                          "* 2 EXISTS", "{0}", "end"}));
      }
      EXPECT_EQ(buffer.rawCount(), 0u);
    }
  }
}

TEST(LineBuffer, ClearEndsARunningCount) {
  LineBuffer buffer;
  Configure(buffer, Mode{"\r\n", false, 64});
  buffer.SetRawCount(100);
  buffer.Clear();
  EXPECT_EQ(buffer.rawCount(), 0u);
  CountedReader reader(buffer);
  reader.Feed("line\r\n");
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"line"}));
}

}  // namespace
}  // namespace crv::net
