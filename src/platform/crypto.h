// Message digests and random bytes for the protocol code above this layer,
// which never includes OpenSSL itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crv::platform {

enum class DigestKind { kMd5, kSha256 };

// A streaming message digest: Update any number of times, then FinishHex once.
class Hasher {
 public:
  explicit Hasher(DigestKind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // False when the digest could not be set up (then FinishHex gives "").
  bool ok() const { return ok_; }
  void Update(std::string_view data);
  // The digest as lowercase hexadecimal; the hasher is spent afterwards.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

// The lowercase hexadecimal digest of `data` ("" if the digest is unavailable).
std::string DigestHex(DigestKind kind, std::string_view data);
inline std::string Md5Hex(std::string_view data) { return DigestHex(DigestKind::kMd5, data); }

// A raw MD5 digest, for protocols that feed the digest bytes themselves into
// a further hash (SASL DIGEST-MD5 session keys).
using Md5Digest = std::array<unsigned char, 16>;

// The raw MD5 digest of `data`; false if the digest is unavailable.
bool Md5Raw(std::string_view data, Md5Digest& out);

// HMAC-MD5 (RFC 2104) of `data` keyed with `key`; false if it is unavailable.
bool HmacMd5(std::string_view key, std::string_view data, Md5Digest& out);

// Fills `out` with `n` bytes from the system's cryptographic generator (the
// kernel's when OpenSSL's cannot be seeded). The one source of random bytes
// in the library. False when neither gives them: then `out` must not be used.
[[nodiscard]] bool RandomBytes(void* out, std::size_t n);

}  // namespace crv::platform
