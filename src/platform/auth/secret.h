// Holders for secrets (password copies, password hashes, session keys) that
// wipe their bytes when they are released, so a freed buffer never keeps them.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace crv::platform::auth {

inline void Wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

template <typename Char>
void Wipe(std::basic_string<Char>& s) {
  // The whole capacity: bytes past a shrink may still hold an older value.
  // Growing to the capacity never reallocates.
  s.resize(s.capacity());
  Wipe(s.data(), s.size() * sizeof(Char));
  s.clear();
}

// A fixed-size key that is wiped on destruction and on reassignment.
template <std::size_t N>
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  ~SecretKey() { Wipe(bytes_.data(), N); }
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }
  void Clear() { Wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key16 = SecretKey<16>;

// A byte string that is wiped when it is destroyed.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  ~SecretString() { Wipe(value_); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  std::string& value() { return value_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace crv::platform::auth
