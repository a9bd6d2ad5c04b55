// A byte string holding a secret (a private key in PKCS#8 form, a decrypted
// key block, a password copy) that is wiped when it is released, so freed
// memory never keeps it.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace crv::platform::certstore {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string value) : value_(std::move(value)) {}
  ~SecretBytes() { Clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string& value() { return value_; }
  const std::string& value() const { return value_; }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Replaces the value; the old bytes are wiped first.
  void Assign(std::string_view bytes) {
    Clear();
    value_.assign(bytes);
  }

  // Wipes the whole capacity (bytes past a shrink may still hold an older
  // value; growing to the capacity never reallocates), then empties it.
  void Clear() {
    value_.resize(value_.capacity());
    if (!value_.empty()) explicit_bzero(value_.data(), value_.size());
    value_.clear();
  }

 private:
  std::string value_;
};

}  // namespace crv::platform::certstore
