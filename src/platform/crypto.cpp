/*
 * Wraps OpenSSL digests, HMAC-MD5 and random bytes. Hasher keeps an EVP_MD_CTX in a hidden State
 * together with an ok_ flag. The constructor initialises MD5 or SHA-256, Update feeds data, and
 * FinishHex ends the context once and returns lowercase hex. Any failure along the way makes
 * FinishHex return an empty string. DigestHex, Md5Raw and HmacMd5 are one-shot forms, and
 * RandomBytes falls back to getrandom.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace crv::platform {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(DigestKind kind) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Any kind other than kMd5 selects SHA-256.
  const EVP_MD* md = kind == DigestKind::kMd5 ? EVP_md5() : EVP_sha256();
  ok_ = state_->ctx != nullptr && md != nullptr && EVP_DigestInit_ex(state_->ctx, md, nullptr) == 1;
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  // Empty input is skipped, and once ok_ is false every further update is ignored.
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::string Hasher::FinishHex() {
  if (!ok_) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok_ = false;  // a context cannot be finished twice
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

std::string DigestHex(DigestKind kind, std::string_view data) {
  Hasher h(kind);
  h.Update(data);
  return h.FinishHex();
}

bool Md5Raw(std::string_view data, Md5Digest& out) {
  unsigned int length = 0;
  // The call also fails when the reported length differs from the Md5Digest size.
  return EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr) == 1 && length == out.size();
}

bool HmacMd5(std::string_view key, std::string_view data, Md5Digest& out) {
  std::size_t length = 0;
  // An empty key is a valid HMAC key; hand OpenSSL a real pointer for it.
  static const unsigned char kNoKey = 0;
  const void* keyBytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  return EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, keyBytes, key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                   &length) != nullptr &&
         length == out.size();
}

bool RandomBytes(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  // RAND_bytes takes an int, so a request above INT_MAX goes straight to getrandom.
  if (n <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(bytes, static_cast<int>(n)) == 1) return true;
  // OpenSSL's generator could not be seeded: the kernel's is as good.
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(bytes + filled, n - filled, 0);
    // A signal interruption retries, and a short read continues from `filled`.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace crv::platform
