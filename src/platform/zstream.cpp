#include "platform/zstream.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace crv::platform {

struct Inflater::Stream {
  inflate_state state;
};

Inflater::Inflater() = default;

Inflater::~Inflater() = default;

bool Inflater::Init(InflateFormat format) {
  End();
  afterEnd_.clear();
  if (!stream_) {
    // Zeroed: on corrupt input the decoder may copy from its own state
    // before it notices, and that must never be leftover heap memory.
    stream_.reset(new (std::nothrow) Stream{});
    if (!stream_) return false;
  }
  inflate_state& s = stream_->state;
  isal_inflate_init(&s);
  s.crc_flag = format == InflateFormat::kRaw ? ISAL_DEFLATE : ISAL_ZLIB;
  active_ = true;
  return true;
}

InflateStatus Inflater::Inflate(std::string_view& in, char* out, std::size_t capacity, std::size_t& produced) {
  produced = 0;
  if (!active_) return InflateStatus::kError;
  inflate_state& s = stream_->state;
  const std::size_t inChunk = std::min<std::size_t>(in.size(), UINT32_MAX);
  const std::size_t outChunk = std::min<std::size_t>(capacity, UINT32_MAX);
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uint32_t>(inChunk);
  s.next_out = reinterpret_cast<uint8_t*>(out);
  s.avail_out = static_cast<uint32_t>(outChunk);
  const int rc = isal_inflate(&s);
  in.remove_prefix(inChunk - s.avail_in);
  if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW) {
    // The call that finds corrupt data may have written bytes past the point
    // of corruption (its fast path copies ahead and checks after): none of
    // its output counts.
    return InflateStatus::kError;
  }
  produced = outChunk - s.avail_out;
  if (s.block_state != ISAL_BLOCK_FINISH) return InflateStatus::kOk;
  // The decoder reads its input eight bytes at a time, so it may hold whole
  // bytes past the end of the stream: the bits after the last byte's padding.
  const int whole = s.read_in_length / 8;
  std::uint64_t bits = s.read_in >> (s.read_in_length % 8);
  for (int i = 0; i < whole; ++i, bits >>= 8) afterEnd_.push_back(static_cast<char>(bits & 0xFF));
  s.read_in = 0;
  s.read_in_length = 0;
  return InflateStatus::kStreamEnd;
}

std::string Inflater::TakeBytesAfterEnd() { return std::exchange(afterEnd_, {}); }

void Inflater::End() { active_ = false; }

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace crv::platform
