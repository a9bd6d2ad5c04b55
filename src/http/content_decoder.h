// Content decoding of response bodies: "gzip" (RFC 1952 members, header read
// by our own code in whatever pieces it arrives, CRC-32 and length checked)
// and "deflate" (the zlib-wrapped form of RFC 1950, and the raw form some
// servers send instead). Output leaves in pieces of at most kDecodedPiece
// bytes, so a small compressed input can never make memory grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "platform/zstream.h"

namespace crv::http {

// The content-encoding kinds: 0 none, 1 gzip, 2 deflate.
enum class ContentCoding : std::uint8_t { kNone = 0, kGzip = 1, kDeflate = 2 };

// The coding a Content-Encoding value names ("gzip", "x-gzip", "deflate"; any
// case, blanks ignored), or kNone.
ContentCoding CodingFromHeader(std::string_view value);

inline constexpr std::size_t kDecodedPiece = 65536;

// Receives decoded bytes; a non-zero result stops decoding and is returned.
class DecodedSink {
 public:
  virtual ~DecodedSink() = default;
  virtual Rc OnDecoded(std::string_view piece) = 0;
};

class ContentDecoder {
 public:
  ContentDecoder();
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Starts decoding a new body. Returns 0, or kErrDecompress with
  // "Could not initialize decompressor.".
  Rc Start(ContentCoding coding, ErrorState& err);
  // Decodes the next piece of the body. Returns 0, the sink's code,
  // kErrGzipHeader ("The GZIP header is invalid.") or kErrDecompress.
  Rc Feed(std::string_view in, DecodedSink& sink, ErrorState& err);
  // The body has ended: the compressed data must be complete (for gzip, a
  // whole member with its trailer). Returns 0 or kErrDecompress.
  Rc Finish(ErrorState& err) const;

  ContentCoding coding() const { return coding_; }
  std::uint64_t decodedBytes() const { return decodedBytes_; }

 private:
  enum class Stage : std::uint8_t {
    kGzipFixed,     // the ten fixed bytes of a member header
    kGzipXlen,      // the two length bytes of FEXTRA
    kGzipExtra,     // FEXTRA data
    kGzipName,      // FNAME, zero-terminated
    kGzipComment,   // FCOMMENT, zero-terminated
    kGzipHcrc,      // FHCRC, two bytes
    kZlibProbe,     // the first two bytes of "deflate" tell the zlib wrapper from raw data
    kInflate,
    kGzipTrailer,   // CRC-32 and ISIZE, eight bytes
    kEnded,         // the data ended; what follows is not a member (deflate) or starts a new one (gzip)
  };

  Rc FeedGzipHeader(std::string_view& in, ErrorState& err);
  Rc Inflate(std::string_view& in, DecodedSink& sink, ErrorState& err);
  Rc CheckTrailer(ErrorState& err);
  void AfterGzipHeaderField();

  ContentCoding coding_ = ContentCoding::kNone;
  Stage stage_ = Stage::kEnded;
  platform::Inflater inflater_;
  std::unique_ptr<char[]> out_;
  std::string held_;              // bytes of a fixed-size field collected so far
  std::uint8_t flags_ = 0;        // FLG of the current gzip member
  std::uint32_t extraLeft_ = 0;
  std::uint32_t crc_ = 0;         // of the current member's output
  std::uint32_t memberSize_ = 0;  // of the current member's output, modulo 2^32
  std::uint64_t decodedBytes_ = 0;
  bool sawMember_ = false;        // a whole gzip member (or deflate stream) has ended
};

}  // namespace crv::http
