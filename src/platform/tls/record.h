// TLS record framing: where the first record of a receive buffer ends. The
// context feeds OpenSSL one whole record at a time on this answer, so what it
// reports as "incomplete" and as "extra" is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crv::platform::tls {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;
// The longest record body any version may send (plaintext plus 2048 bytes of
// expansion); anything claiming more is not TLS.
inline constexpr std::size_t kMaxRecordBody = kMaxPlaintext + 2048;

enum class RecordType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

struct RecordFrame {
  enum class Kind {
    kComplete,    // `size` bytes (header included) form the first record
    kIncomplete,  // the header so far is plausible but the record is not all there
    kMalformed,   // the bytes cannot be a TLS record
  };
  Kind kind = Kind::kIncomplete;
  RecordType type = RecordType::kHandshake;
  std::size_t size = 0;
};

// Looks at the start of `input`. A header is malformed when its type is not
// 20-23, its major version is not 3 or its length is over kMaxRecordBody;
// these are checked on as many header bytes as have arrived.
RecordFrame FrameRecord(std::string_view input);

}  // namespace crv::platform::tls
