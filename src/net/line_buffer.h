// LineBuffer: the bounded receive buffer of a connection, which frames the
// incoming byte stream into lines by an end-of-line sequence, or passes the
// bytes on as they came (raw mode, no end-of-line).
//
// One block of capacity + 1 bytes holds the unread bytes at [start, start +
// count). Bytes are received straight into FreeSpace() and framed in place:
// a line is handed out as a view into the block, so no line costs an
// allocation. A view stays valid and in place until the next call that frames
// or adds bytes (NextLine, FreeSpace, PushBack, TakeAll, SetCapacity, GrowBlock,
// ShrinkBlock, Clear);
// the byte just after a view is storage of the block too, so a consumer may
// put a terminating 0 there for the duration of a call and restore it.
//
// Framing modes:
//   - no end-of-line: every buffered byte is one "line" (raw mode);
//   - an end-of-line sequence of any length: a line ends before it;
//   - split-any-line-break: a line ends at the first CR or LF, and a CR LF or
//     LF CR pair counts as one break, even when its second byte arrives later.
// When `capacity` bytes gather without an end-of-line, the receiver takes them
// (TakeAll) and delivers them as a partial line: the capacity bounds the line
// length, and no piece handed out is ever longer than the capacity.
//
// The block normally holds `capacity` bytes. A receiver in raw mode may widen
// it (GrowBlock) so that one read brings in more than one piece; the pieces
// are still cut at the capacity. In line mode reads never fill the buffer
// past the capacity, so lines frame exactly as with a block of that size.
//
// Typical receive step:
//     std::span<char> room = buffer.FreeSpace();
//     if (room.empty()) { deliver(buffer.TakeAll(), false); continue; }
//     n = recv(room.data(), room.size());
//     buffer.Commit(n);
//     while (buffer.NextLine(line)) deliver(line, true);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/codes.h"

namespace crv::net {

class LineBuffer {
 public:
  static constexpr uint32_t kDefaultCapacity = 2048;
  static constexpr uint32_t kMaxCapacity = 65536;
  static constexpr size_t kMaxEolLength = 65535;

  LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Replaces the block with one of `capacity` bytes (1 to kMaxCapacity) and
  // empties it; the same capacity only empties it (and gives back a widened
  // block). Returns 0, or 200 when the block cannot be allocated (the old
  // block is kept then).
  Rc SetCapacity(uint32_t capacity);
  uint32_t capacity() const { return capacity_; }

  // Widens the block to `size` bytes (at most kMaxCapacity), keeping the
  // unread bytes. False, with nothing changed, when it cannot be allocated.
  // Views handed out before are no longer valid.
  bool GrowBlock(uint32_t size);
  // Gives a widened block back while nothing is buffered.
  void ShrinkBlock();
  uint32_t blockSize() const { return blockSize_; }

  // The end-of-line sequence; empty selects raw mode. At most kMaxEolLength
  // bytes (longer is cut). Returns 0 or 200.
  Rc SetEol(std::string_view eol);
  std::string_view eol() const { return eol_; }
  // A line ends at any CR or LF (used together with a non-empty eol).
  void SetSplitAnyLineBreak(bool on);
  bool splitAnyLineBreak() const { return splitAnyLineBreak_; }
  // The CR or LF that completes the last line's break if it comes next; 0 when none.
  char pendingPartner() const { return pendingPartner_; }
  void ClearPendingPartner() { pendingPartner_ = 0; }

  // The next `count` bytes go up as they come, in pieces of at most the
  // capacity, whatever line ends they hold (a counted block such as an IMAP
  // literal); framing by end-of-line resumes right after them. Replaces any
  // count still running.
  void SetRawCount(uint64_t count) {
    rawCount_ = count;
    scanned_ = 0;
  }
  uint64_t rawCount() const { return rawCount_; }

  // Forgets every unread byte, the pending partner and a running raw count.
  void Clear();

  uint32_t start() const { return start_; }
  uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ >= capacity_; }
  std::string_view Unread() const { return {data_.get() + start_, count_}; }
  // Whether `bytes` lies inside the block (a view this buffer handed out).
  bool Holds(const char* bytes, size_t length) const;

  // The next complete line (without its end-of-line) as a view into the
  // block, consumed from the unread bytes. False when no complete line is
  // buffered. In raw mode, and while a raw count runs, the unread bytes form
  // the line, at most `capacity` of them (and no more than the count). An end-of-line counts only when the line and its end-of-line
  // fit in `capacity` bytes.
  bool NextLine(std::string_view& line);

  // The room after the unread bytes, where received bytes go: in raw mode up
  // to the end of the block, in line mode up to `capacity` unread bytes.
  // Unread bytes are moved to the front first only when the room at the end
  // has become smaller than the room before them. Empty when the buffer is
  // full.
  std::span<char> FreeSpace();
  // Adds `n` bytes just written into FreeSpace() to the unread bytes.
  void Commit(size_t n);

  // Takes the unread bytes at once, at most `capacity` of them (partial
  // delivery of a full buffer, or of what is left at the end of the stream).
  std::string_view TakeAll();

  // Appends bytes to the unread bytes (they may lie in FreeSpace() already).
  // False, with nothing appended, when they do not fit.
  bool PushBack(std::string_view bytes);

 private:
  void Consume(size_t n);
  void MoveToFront();
  // The unread bytes that framing looks at: no more than one capacity.
  uint32_t Framed() const { return count_ < capacity_ ? count_ : capacity_; }
  bool NextFixedLine(std::string_view& line);
  bool NextAnyBreakLine(std::string_view& line);

  std::unique_ptr<char[]> data_;
  uint32_t capacity_ = 0;
  uint32_t blockSize_ = 0;  // bytes in data_ (plus the spare one); never below capacity_
  uint32_t start_ = 0;
  uint32_t count_ = 0;
  // Unread bytes already searched without finding a line end, so a long line
  // arriving in small pieces is not searched again from its start.
  uint32_t scanned_ = 0;
  // Beside the counters, so that the buffer stays 64 bytes (one per connection,
  // and one more once the connection speaks TLS).
  bool splitAnyLineBreak_ = false;
  char pendingPartner_ = 0;
  std::string eol_;
  uint64_t rawCount_ = 0;
};

}  // namespace crv::net
