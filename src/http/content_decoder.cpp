/*
 * Decodes a gzip or deflate response body as it arrives in pieces of any size and hands the output
 * to a DecodedSink. Start picks the coding and resets the per-body state. Feed runs a stage
 * machine: this code reads the gzip member headers, the platform inflater decodes the deflate
 * data, and each gzip trailer is checked against the CRC-32 and length of the output. Finish tells
 * a complete body from a cut one. held_ carries fixed-size fields across piece boundaries, and
 * out_ is allocated once and reused for every inflate call.
 */
#include "http/content_decoder.h"

#include <algorithm>
#include <new>

#include "core/ascii.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {

constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;
constexpr std::uint8_t kGzipDeflate = 8;
constexpr std::uint8_t kFlagHcrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
// FLG bits 5 to 7 are reserved and must be zero.
constexpr std::uint8_t kFlagReserved = 0xE0;
constexpr std::size_t kGzipFixedSize = 10;
constexpr std::size_t kGzipTrailerSize = 8;

// The cast keeps bytes above 0x7F from turning negative before shifts and comparisons.
std::uint8_t Byte(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint32_t LittleEndian32(const std::string& s, std::size_t at) {
  // Example: bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(Byte(s, at)) | static_cast<std::uint32_t>(Byte(s, at + 1)) << 8 |
         static_cast<std::uint32_t>(Byte(s, at + 2)) << 16 | static_cast<std::uint32_t>(Byte(s, at + 3)) << 24;
}

// Moves bytes from the front of `in` into `held` until it holds `size` bytes;
// true when it does.
bool Collect(std::string_view& in, std::string& held, std::size_t size) {
  // held never grows past size, so the subtraction cannot wrap.
  const std::size_t take = std::min(size - held.size(), in.size());
  held.append(in.substr(0, take));
  in.remove_prefix(take);
  return held.size() == size;
}

// A zlib wrapper: deflate method, a window it allows, a header checksum that
// holds, and no preset dictionary (which an HTTP body could never supply).
bool IsZlibHeader(std::uint8_t cmf, std::uint8_t flg) {
  // Example: 0x78 0x9C passes: method 8, window field 7, 0x789C = 30876 = 31 × 996, and FDICT
  // (0x20) is clear.
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256u + flg) % 31 == 0 && (flg & 0x20) == 0;
}

}  // namespace

ContentCoding CodingFromHeader(std::string_view value) {
  // The whole trimmed value is compared, so a list of several codings yields kNone.
  value = Trim(value);
  if (EqualsNoCase(value, "gzip") || EqualsNoCase(value, "x-gzip")) return ContentCoding::kGzip;
  if (EqualsNoCase(value, "deflate")) return ContentCoding::kDeflate;
  return ContentCoding::kNone;
}

ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

Rc ContentDecoder::Start(ContentCoding coding, ErrorState& err) {
  coding_ = coding;
  held_.clear();
  decodedBytes_ = 0;
  sawMember_ = false;
  // Any inflater state left from the previous body is released before the new one starts.
  inflater_.End();
  if (coding == ContentCoding::kNone) {
    stage_ = Stage::kEnded;
    return kOk;
  }
  if (!out_) {
    // Allocated at most once and kept for later bodies; nothrow turns a shortage into the init
    // error.
    out_.reset(new (std::nothrow) char[kDecodedPiece]);
    if (!out_) return err.Fail(kErrDecompress, kTextDecompressInit);
  }
  if (coding == ContentCoding::kGzip) {
    // The member header is ours to read; the inflater sees only the raw deflate data.
    if (!inflater_.Init(platform::InflateFormat::kRaw)) return err.Fail(kErrDecompress, kTextDecompressInit);
    stage_ = Stage::kGzipFixed;
  } else {
    // The inflater is not set up yet: the first two bytes choose between the zlib and raw formats.
    stage_ = Stage::kZlibProbe;
  }
  return kOk;
}

Rc ContentDecoder::Feed(std::string_view in, DecodedSink& sink, ErrorState& err) {
  while (!in.empty()) {
    switch (stage_) {
      case Stage::kGzipFixed:
      case Stage::kGzipXlen:
      case Stage::kGzipExtra:
      case Stage::kGzipName:
      case Stage::kGzipComment:
      case Stage::kGzipHcrc: {
        Rc rc = FeedGzipHeader(in, err);
        if (rc != kOk) return rc;
        break;
      }
      case Stage::kZlibProbe: {
        // Each stage either consumes input or returns to wait for more, so the loop always ends.
        if (!Collect(in, held_, 2)) return kOk;
        const bool wrapped = IsZlibHeader(Byte(held_, 0), Byte(held_, 1));
        if (!inflater_.Init(wrapped ? platform::InflateFormat::kZlib : platform::InflateFormat::kRaw)) {
          return err.Fail(kErrDecompress, kTextDecompressInit);
        }
        stage_ = Stage::kInflate;
        // The probe bytes are data too and go through the inflater first. held_ is cleared only
        // afterwards, because probe points into it.
        std::string_view probe = held_;
        Rc rc = Inflate(probe, sink, err);
        held_.clear();
        if (rc != kOk) return rc;
        break;
      }
      case Stage::kInflate: {
        Rc rc = Inflate(in, sink, err);
        if (rc != kOk) return rc;
        break;
      }
      case Stage::kGzipTrailer: {
        if (!Collect(in, held_, kGzipTrailerSize)) return kOk;
        Rc rc = CheckTrailer(err);
        if (rc != kOk) return rc;
        break;
      }
      case Stage::kEnded:
        // A deflate stream has one end; any trailing bytes are dropped and the result stays kOk.
        if (coding_ != ContentCoding::kGzip) return kOk;  // bytes after a deflate stream carry nothing
        // Another gzip member follows; members are decoded one after another.
        if (!inflater_.Init(platform::InflateFormat::kRaw)) return err.Fail(kErrDecompress, kTextDecompressInit);
        stage_ = Stage::kGzipFixed;
        break;
    }
  }
  return kOk;
}

Rc ContentDecoder::FeedGzipHeader(std::string_view& in, ErrorState& err) {
  switch (stage_) {
    case Stage::kGzipFixed:
      if (!Collect(in, held_, kGzipFixedSize)) return kOk;
      // flags_ is read before the check, since the same ten bytes are cleared just after.
      flags_ = Byte(held_, 3);
      if (Byte(held_, 0) != kGzipId1 || Byte(held_, 1) != kGzipId2 || Byte(held_, 2) != kGzipDeflate ||
          (flags_ & kFlagReserved) != 0) {
        return err.Fail(kErrGzipHeader, kTextGzipHeader);
      }
      held_.clear();
      // The CRC and size restart for each member, because the trailer covers only its own member.
      crc_ = 0;
      memberSize_ = 0;
      stage_ = Stage::kGzipXlen;
      // With no FEXTRA the XLEN stage is passed over at once, and AfterGzipHeaderField picks the
      // next field the flags call for.
      if ((flags_ & kFlagExtra) == 0) AfterGzipHeaderField();
      return kOk;
    case Stage::kGzipXlen:
      if (!Collect(in, held_, 2)) return kOk;
      // XLEN is little-endian; the extra data is skipped, not kept, and may span any number of
      // pieces.
      extraLeft_ = Byte(held_, 0) | static_cast<std::uint32_t>(Byte(held_, 1)) << 8;
      held_.clear();
      stage_ = Stage::kGzipExtra;
      if (extraLeft_ == 0) AfterGzipHeaderField();
      return kOk;
    case Stage::kGzipExtra: {
      const std::size_t skip = std::min<std::size_t>(extraLeft_, in.size());
      in.remove_prefix(skip);
      extraLeft_ -= static_cast<std::uint32_t>(skip);
      if (extraLeft_ == 0) AfterGzipHeaderField();
      return kOk;
    }
    case Stage::kGzipName:
    case Stage::kGzipComment: {
      const std::size_t nul = in.find('\0');
      if (nul == std::string_view::npos) {
        in = {};
        return kOk;
      }
      in.remove_prefix(nul + 1);
      AfterGzipHeaderField();
      return kOk;
    }
    case Stage::kGzipHcrc:
      if (!Collect(in, held_, 2)) return kOk;
      held_.clear();
      AfterGzipHeaderField();
      return kOk;
    default:
      return kOk;
  }
}

// Moves to the next optional header field the flags announce, or to the data.
void ContentDecoder::AfterGzipHeaderField() {
  switch (stage_) {
    case Stage::kGzipXlen:
    case Stage::kGzipExtra:
      // Example: FNAME | FHCRC from kGzipXlen goes to kGzipName; after the name, the lack of
      // FCOMMENT falls through to kGzipHcrc, and after that to kInflate.
      if (flags_ & kFlagName) {
        stage_ = Stage::kGzipName;
        return;
      }
      [[fallthrough]];
    case Stage::kGzipName:
      if (flags_ & kFlagComment) {
        stage_ = Stage::kGzipComment;
        return;
      }
      [[fallthrough]];
    case Stage::kGzipComment:
      if (flags_ & kFlagHcrc) {
        stage_ = Stage::kGzipHcrc;
        return;
      }
      [[fallthrough]];
    default:
      stage_ = Stage::kInflate;
  }
}

Rc ContentDecoder::Inflate(std::string_view& in, DecodedSink& sink, ErrorState& err) {
  for (;;) {
    std::size_t produced = 0;
    const std::size_t before = in.size();
    platform::InflateStatus status = inflater_.Inflate(in, out_.get(), kDecodedPiece, produced);
    // What came out before corrupt data is delivered first.
    if (produced > 0) {
      std::string_view piece(out_.get(), produced);
      decodedBytes_ += produced;
      if (coding_ == ContentCoding::kGzip) {
        // The CRC and size follow exactly the bytes handed to the sink, so CheckTrailer compares
        // what was delivered.
        crc_ = platform::Crc32(crc_, piece);
        memberSize_ += static_cast<std::uint32_t>(produced);
      }
      Rc rc = sink.OnDecoded(piece);
      if (rc != kOk) return rc;
    }
    // The sink has already received whatever decoded cleanly before the corrupt data.
    if (status == platform::InflateStatus::kError) return err.Fail(kErrDecompress, kTextDecompress);
    if (status == platform::InflateStatus::kStreamEnd) {
      if (coding_ != ContentCoding::kGzip) {
        stage_ = Stage::kEnded;
        sawMember_ = true;
        in = {};
        return kOk;
      }
      stage_ = Stage::kGzipTrailer;
      // Bytes the inflater took past the end (the trailer's first ones) come
      // before the rest of `in`.
      const std::string after = inflater_.TakeBytesAfterEnd();
      // The recursive Feed starts in kGzipTrailer with the overshoot. The caller's loop then goes
      // on with the rest of `in`, in the stage that call left, so the byte order is kept.
      return after.empty() ? kOk : Feed(after, sink, err);
    }
    // A full piece may leave more output inside the inflater even when the input is used up.
    if (produced < kDecodedPiece && (in.empty() || in.size() == before)) return kOk;
  }
}

Rc ContentDecoder::CheckTrailer(ErrorState& err) {
  // Both trailer fields are little-endian, and memberSize_ wraps like ISIZE.
  const bool match = LittleEndian32(held_, 0) == crc_ && LittleEndian32(held_, 4) == memberSize_;
  held_.clear();
  if (!match) return err.Fail(kErrDecompress, kTextGzipTrailer);
  stage_ = Stage::kEnded;
  sawMember_ = true;
  return kOk;
}

Rc ContentDecoder::Finish(ErrorState& err) const {
  // kEnded means the last member, or the deflate stream, ended cleanly.
  if (coding_ == ContentCoding::kNone || stage_ == Stage::kEnded) return kOk;
  // An empty body carries no compressed data at all, which is not an error.
  const bool untouched = !sawMember_ && held_.empty() &&
                         (stage_ == Stage::kGzipFixed || stage_ == Stage::kZlibProbe) && decodedBytes_ == 0;
  if (untouched) return kOk;
  return err.Fail(kErrDecompress, kTextCompressedCut);
}

}  // namespace crv::http
