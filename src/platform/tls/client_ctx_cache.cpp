#include "platform/tls/client_ctx_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace crv::platform::tls {
namespace {

// Appends one field with its length in front, so that no two different
// configurations give the same key.
void Field(std::string& key, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(bytes);
}

void Number(std::string& key, std::uint64_t value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); }

}  // namespace

ClientCtxCache& ClientCtxCache::Instance() {
  // Never destroyed: connections on other threads may still use it while
  // the process exits.
  static ClientCtxCache* const cache = new ClientCtxCache;
  return *cache;
}

std::string ClientCtxCache::KeyOf(const CredentialOptions& options) {
  std::string key;
  Number(key, static_cast<std::uint64_t>(options.use));
  Number(key, options.enabledProtocols);
  Number(key, options.minimumCipherStrength);
  Number(key, options.requireClientCertificate ? 1 : 0);
  Field(key, options.certificate);
  Number(key, options.chain.size());
  for (std::string_view der : options.chain) Field(key, der);
  if (options.privateKey.empty()) return key;
  // The private key enters only as its digest: the cache holds no copy of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(options.privateKey.data(), options.privateKey.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  Field(key, std::string_view(reinterpret_cast<const char*>(digest), length));
  return key;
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
