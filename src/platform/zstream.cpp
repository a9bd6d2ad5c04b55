#include "platform/zstream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace crv::platform {

struct Inflater::Stream {
  z_stream z{};
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {}

Inflater::~Inflater() { End(); }

bool Inflater::Init(InflateFormat format) {
  End();
  stream_->z = z_stream{};
  const int windowBits = format == InflateFormat::kRaw ? -MAX_WBITS : MAX_WBITS;
  active_ = inflateInit2(&stream_->z, windowBits) == Z_OK;
  return active_;
}

InflateStatus Inflater::Inflate(std::string_view& in, char* out, std::size_t capacity, std::size_t& produced) {
  produced = 0;
  if (!active_) return InflateStatus::kError;
  z_stream& z = stream_->z;
  const std::size_t inChunk = std::min<std::size_t>(in.size(), UINT_MAX);
  const std::size_t outChunk = std::min<std::size_t>(capacity, UINT_MAX);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(inChunk);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(outChunk);
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  in.remove_prefix(inChunk - z.avail_in);
  produced = outChunk - z.avail_out;
  switch (rc) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible: more input (or room) needed
      return InflateStatus::kOk;
    case Z_STREAM_END:
      return InflateStatus::kStreamEnd;
    default:
      return InflateStatus::kError;
  }
}

void Inflater::End() {
  if (active_) inflateEnd(&stream_->z);
  active_ = false;
}

std::string Inflater::message() const { return stream_->z.msg != nullptr ? stream_->z.msg : ""; }

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), UINT_MAX);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace crv::platform
