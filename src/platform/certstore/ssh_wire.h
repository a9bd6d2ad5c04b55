// Reading the binary fields of SSH key blobs: big-endian uint32, strings
// with a uint32 length, and the two forms of multi-precision integers.
// Internal to this module.
#pragma once

#include <cstdint>
#include <string_view>

namespace crv::platform::certstore {

class SshReader {
 public:
  explicit SshReader(std::string_view data) : data_(data) {}

  bool U32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[static_cast<std::size_t>(i)]);
    data_.remove_prefix(4);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // uint32 length, then the bytes (also the SSH-2 mpint: two's complement).
  bool String(std::string_view& out) {
    std::uint32_t n = 0;
    return U32(n) && Bytes(n, out);
  }
  // The older commercial form: uint32 count of bits, then the bytes.
  bool BitsMpint(std::string_view& out) {
    std::uint32_t bits = 0;
    return U32(bits) && Bytes((static_cast<std::size_t>(bits) + 7) / 8, out);
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace crv::platform::certstore
