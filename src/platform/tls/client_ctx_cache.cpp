#include "platform/tls/client_ctx_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace crv::platform::tls {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Feeds one field with its length in front, so that no two different
// configurations give the same input.
bool Field(EVP_MD_CTX* md, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  return EVP_DigestUpdate(md, &size, sizeof size) == 1 && EVP_DigestUpdate(md, bytes.data(), bytes.size()) == 1;
}

bool Number(EVP_MD_CTX* md, std::uint64_t value) { return EVP_DigestUpdate(md, &value, sizeof value) == 1; }

}  // namespace

ClientCtxCache& ClientCtxCache::Instance() {
  // Never destroyed: connections on other threads may still use it while
  // the process exits.
  static ClientCtxCache* const cache = new ClientCtxCache;
  return *cache;
}

std::string ClientCtxCache::KeyOf(const CredentialOptions& options) {
  // The key enters only as part of a digest: the cache holds no copy of it.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return {};
  bool ok = Number(md.get(), static_cast<std::uint64_t>(options.use)) &&
            Number(md.get(), options.enabledProtocols) && Number(md.get(), options.minimumCipherStrength) &&
            Number(md.get(), options.requireClientCertificate ? 1 : 0) && Field(md.get(), options.certificate) &&
            Field(md.get(), options.privateKey) && Number(md.get(), options.chain.size());
  for (std::string_view der : options.chain) ok = ok && Field(md.get(), der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

SecStatus ClientCtxCache::Get(const CredentialOptions& options, NewSessionHook onNewSession, SslCtxPtr& out,
                              std::string& detail) {
  out.reset();
  detail.clear();
  const std::string key = KeyOf(options);
  if (key.empty()) return MakeSslCtx(options, onNewSession, out, detail);  // shared by nobody
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (SslCtxPtr found = it->second.shared.lock()) {
        it->second.lastUse = ++clock_;
        out = std::move(found);
        return kSecOk;
      }
    }
  }
  // Built outside the lock: other configurations are not held up meanwhile.
  SslCtxPtr made;
  const SecStatus status = MakeSslCtx(options, onNewSession, made, detail);
  if (IsFailure(status)) return status;

  std::lock_guard guard(lock_);
  Entry& entry = entries_[key];
  if (SslCtxPtr raced = entry.shared.lock()) {
    // Another thread made the same configuration meanwhile: one SSL_CTX for both.
    out = std::move(raced);
  } else {
    entry.shared = made;
    entry.kept = options.privateKey.empty() ? made : nullptr;
    out = std::move(made);
  }
  entry.lastUse = ++clock_;
  Prune();
  return kSecOk;
}

void ClientCtxCache::Prune() {
  // Entries nobody can reach any more go; of those the cache holds itself,
  // the least recently used beyond kKeptUnused are let go.
  std::vector<std::pair<std::uint64_t, std::map<std::string, Entry>::iterator>> kept;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.shared.expired()) {
      it = entries_.erase(it);
      continue;
    }
    if (it->second.kept) kept.emplace_back(it->second.lastUse, it);
    ++it;
  }
  if (kept.size() <= kKeptUnused) return;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i + kKeptUnused < kept.size(); ++i) {
    auto it = kept[i].second;
    it->second.kept.reset();
    if (it->second.shared.expired()) entries_.erase(it);
  }
}

}  // namespace crv::platform::tls
