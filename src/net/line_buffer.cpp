/*
 * Frames a connection's received bytes into lines inside one heap block, handing each line out as
 * a view into that block. Bytes come in through FreeSpace and Commit (or PushBack), NextLine
 * frames them, and Consume moves start_ past what was handed out. When no line end is found within
 * one capacity, TakeAll hands out the bytes instead. scanned_ records how far the last failed
 * search got and is reset whenever the unread bytes or the framing rules change. In
 * split-any-line-break mode, pendingPartner_ carries a break whose second byte has not arrived yet
 * over to the next call.
 */
#include "net/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace crv::net {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

}  // namespace

LineBuffer::LineBuffer() {
  data_.reset(new char[kDefaultCapacity + 1]);
  capacity_ = kDefaultCapacity;
  blockSize_ = kDefaultCapacity;
}

Rc LineBuffer::SetCapacity(uint32_t capacity) {
  // A capacity of 0 becomes 1, and anything above kMaxCapacity becomes kMaxCapacity, so the block
  // always has room and capacity + 1 stays small.
  capacity = std::clamp<uint32_t>(capacity, 1, kMaxCapacity);
  // A block that already has this size is kept, including a widened one of the same size; any
  // other size is reallocated, even when that shrinks the block.
  if (capacity != blockSize_) {
    // One spare byte after the last one, for a consumer's terminating 0.
    std::unique_ptr<char[]> block(new (std::nothrow) char[capacity + 1]);
    // On failure nothing changes: the old block, capacity and unread bytes all remain.
    if (!block) return kErrNoMemory;
    data_ = std::move(block);
    blockSize_ = capacity;
  }
  capacity_ = capacity;
  // Each successful call empties the buffer, since the unread bytes are not copied into a new
  // block.
  Clear();
  return kOk;
}

bool LineBuffer::GrowBlock(uint32_t size) {
  // Clamped as in SetCapacity; a size not larger than the current block succeeds with no change,
  // so repeated calls cost nothing.
  size = std::min(size, kMaxCapacity);
  if (size <= blockSize_) return true;
  std::unique_ptr<char[]> block(new (std::nothrow) char[size + 1]);
  if (!block) return false;
  // Only the unread bytes move, to the front of the new block; scanned_ stays valid because it
  // counts from start_, which becomes 0.
  std::memcpy(block.get(), data_.get() + start_, count_);
  data_ = std::move(block);
  blockSize_ = size;
  start_ = 0;
  return true;
}

void LineBuffer::ShrinkBlock() {
  // Returns at once for a block already at capacity or for any unread byte, so nothing ever needs
  // copying; start_ resets because the new block is empty.
  if (blockSize_ == capacity_ || count_ != 0) return;
  std::unique_ptr<char[]> block(new (std::nothrow) char[capacity_ + 1]);
  if (!block) return;  // the wide block serves as well
  data_ = std::move(block);
  blockSize_ = capacity_;
  start_ = 0;
}

Rc LineBuffer::SetEol(std::string_view eol) {
  try {
    // substr cuts a longer sequence to kMaxEolLength bytes; an allocation failure in assign
    // becomes kErrNoMemory.
    eol_.assign(eol.substr(0, kMaxEolLength));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  // A new sequence makes the earlier search progress meaningless, so the next NextLine searches
  // from the first unread byte.
  scanned_ = 0;
  return kOk;
}

void LineBuffer::SetSplitAnyLineBreak(bool on) {
  splitAnyLineBreak_ = on;
  // As with SetEol, a change of rule restarts the search.
  scanned_ = 0;
}

void LineBuffer::Clear() {
  start_ = 0;
  count_ = 0;
  scanned_ = 0;
  pendingPartner_ = 0;
  rawCount_ = 0;
}

bool LineBuffer::Holds(const char* bytes, size_t length) const {
  const char* begin = data_.get();
  const char* end = begin + blockSize_;
  // Compared as integers: pointers into different objects are not ordered.
  auto p = reinterpret_cast<uintptr_t>(bytes);
  // The end of the block is accepted as a start only for a zero-length range, and the length is
  // tested against the distance to the end so it cannot wrap; e.g. block 2048, bytes at offset
  // 2040: length 8 is held, 9 is not.
  return p >= reinterpret_cast<uintptr_t>(begin) && p <= reinterpret_cast<uintptr_t>(end) &&
         length <= static_cast<size_t>(reinterpret_cast<uintptr_t>(end) - p);
}

// Every caller in this file passes at most count_ bytes; scanned_ resets because it measured from
// the old start.
void LineBuffer::Consume(size_t n) {
  start_ += static_cast<uint32_t>(n);
  count_ -= static_cast<uint32_t>(n);
  scanned_ = 0;
}

void LineBuffer::MoveToFront() {
  if (start_ == 0) return;
  // memmove, because source and destination overlap when count_ exceeds start_.
  std::memmove(data_.get(), data_.get() + start_, count_);
  start_ = 0;
}

bool LineBuffer::NextLine(std::string_view& line) {
  // An empty buffer frames nothing; this also keeps NextAnyBreakLine from reading data_[start_]
  // with no unread byte.
  if (count_ == 0) return false;
  if (rawCount_ > 0) {
    // The piece is the smaller of the remaining count and one capacity; e.g. rawCount_ 5000,
    // capacity 2048 and 3000 unread give 2048 bytes, leaving 2952 to count.
    line = Unread().substr(0, static_cast<size_t>(std::min<uint64_t>(rawCount_, Framed())));
    Consume(line.size());
    rawCount_ -= line.size();
    return true;
  }
  if (eol_.empty()) {
    // Raw mode hands out at most one capacity, even from a widened block.
    line = Unread().substr(0, Framed());
    Consume(line.size());
    return true;
  }
  return splitAnyLineBreak_ ? NextAnyBreakLine(line) : NextFixedLine(line);
}

bool LineBuffer::NextFixedLine(std::string_view& line) {
  // Only the first capacity of unread bytes is searched, so a line end lying beyond it is never
  // found and the caller must use TakeAll.
  std::string_view unread = Unread().substr(0, Framed());
  // A sequence may straddle the end of what was searched last time.
  size_t from = scanned_ >= eol_.size() ? scanned_ - (eol_.size() - 1) : 0;
  size_t at = unread.find(eol_, from);
  if (at == std::string_view::npos) {
    scanned_ = static_cast<uint32_t>(unread.size());
    return false;
  }
  line = unread.substr(0, at);
  // The line and its end-of-line are consumed together; the view stays valid because Consume only
  // moves start_.
  Consume(at + eol_.size());
  return true;
}

bool LineBuffer::NextAnyBreakLine(std::string_view& line) {
  if (pendingPartner_ != 0) {
    // The first byte decides: the partner completes the last break, anything
    // else starts the next line.
    if (data_[start_] == pendingPartner_) Consume(1);
    pendingPartner_ = 0;
    // If the partner byte was the only unread byte, no line follows yet.
    if (count_ == 0) return false;
  }
  std::string_view unread = Unread().substr(0, Framed());
  // No overlap is needed here, since a single CR or LF is the whole match.
  size_t at = unread.find_first_of("\r\n", scanned_);
  if (at == std::string_view::npos) {
    scanned_ = static_cast<uint32_t>(unread.size());
    return false;
  }
  line = unread.substr(0, at);
  char brk = unread[at];
  // With the next byte known, CR LF or LF CR is one break, while CR CR or LF LF are two breaks,
  // and the second yields an empty line on the next call.
  if (at + 1 < unread.size()) {
    char next = unread[at + 1];
    bool pair = (brk == kCr && next == kLf) || (brk == kLf && next == kCr);
    Consume(at + (pair ? 2 : 1));
  } else {
    Consume(at + 1);
    // The break was the last unread byte, so its possible partner is remembered and dropped by the
    // next call if it arrives first.
    pendingPartner_ = brk == kCr ? kLf : kCr;
  }
  return true;
}

std::span<char> LineBuffer::FreeSpace() {
  // Lines frame within one capacity, so only raw mode reads past it.
  const uint32_t limit = eol_.empty() ? blockSize_ : capacity_;
  // e.g. line mode, capacity 2048, 2048 unread: no room, so the caller delivers TakeAll.
  if (count_ >= limit) return {};
  // An empty buffer returns to the front without any move.
  if (count_ == 0) start_ = 0;
  uint32_t end = start_ + count_;
  // Compacting only when the tail room is smaller than the head room keeps moves rare; e.g. raw
  // mode, block 2048, start 1500, 100 unread: 448 < 1500, so the bytes move and the room becomes
  // 1948.
  if (blockSize_ - end < start_) {
    MoveToFront();
    end = count_;
  }
  // The room ends at the block end and, in line mode, also where count_ would reach capacity_.
  return {data_.get() + end, std::min(blockSize_ - end, limit - count_)};
}

void LineBuffer::Commit(size_t n) {
  // A count larger than the room at the end of the block is cut to that room, so count_ never runs
  // past the block.
  uint32_t room = blockSize_ - start_ - count_;
  count_ += static_cast<uint32_t>(std::min<size_t>(n, room));
}

std::string_view LineBuffer::TakeAll() {
  // Capped at one capacity like every piece handed out; an empty buffer yields an empty view.
  std::string_view piece = Unread().substr(0, Framed());
  Consume(piece.size());
  return piece;
}

bool LineBuffer::PushBack(std::string_view bytes) {
  // The fit test counts the whole block, head room included, which MoveToFront reclaims, so count_
  // may reach blockSize_, beyond capacity_.
  if (bytes.size() > blockSize_ - count_) return false;
  if (start_ + count_ + bytes.size() > blockSize_) MoveToFront();
  // The bytes may already lie in the block, after the unread ones.
  std::memmove(data_.get() + start_ + count_, bytes.data(), bytes.size());
  count_ += static_cast<uint32_t>(bytes.size());
  return true;
}

}  // namespace crv::net
