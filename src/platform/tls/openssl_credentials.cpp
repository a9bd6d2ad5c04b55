#include "platform/tls/openssl_credentials.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <vector>

#include "platform/tls/openssl_errors.h"

namespace crv::platform::tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
  // The PKCS#8 structure wipes the key bytes it holds when it is freed.
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

struct Version {
  std::uint32_t bits;
  int version;
};

constexpr std::array<Version, 4> kVersions = {{
    {kProtocolTls10, TLS1_VERSION},
    {kProtocolTls11, TLS1_1_VERSION},
    {kProtocolTls12, TLS1_2_VERSION},
    {kProtocolTls13, TLS1_3_VERSION},
}};

// Servers check client certificates above us; OpenSSL must accept whatever
// comes so that the caller sees it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

X509* ReadCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && p != end) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

int OpenSslCredentials::TargetSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

SecStatus OpenSslCredentials::Create(const CredentialOptions& options, std::shared_ptr<Credentials>& out,
                                     std::string& detail) {
  out.reset();
  detail.clear();
  ERR_clear_error();
  std::shared_ptr<OpenSslCredentials> creds(new (std::nothrow) OpenSslCredentials(options.use));
  if (!creds) return kSecInsufficientMemory;
  const SecStatus status = creds->Configure(options, detail);
  ERR_clear_error();
  if (IsFailure(status)) return status;
  out = std::move(creds);
  return kSecOk;
}

SecStatus OpenSslCredentials::Configure(const CredentialOptions& options, std::string& detail) {
  if (use_ != CredentialUse::kInbound && use_ != CredentialUse::kOutbound &&
      use_ != CredentialUse::kInboundAskClientCertificate) {
    detail = "unknown credential use";
    return kSecInvalidParameter;
  }
  ctx_.reset(SSL_CTX_new(client() ? TLS_client_method() : TLS_server_method()));
  if (!ctx_) return DrainErrors(kSecInsufficientMemory, detail);
  SSL_CTX_set_app_data(ctx_.get(), this);

  SecStatus status = ApplyProtocols(options.enabledProtocols, detail);
  if (!IsFailure(status)) status = ApplyStrength(options.minimumCipherStrength, detail);
  if (!IsFailure(status)) status = ApplyCertificate(options, detail);
  if (IsFailure(status)) return status;

  if (client()) {
    // The caller checks the server's certificate itself.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_.get(), &OpenSslCredentials::OnNewSession);
  } else {
    int mode = SSL_VERIFY_NONE;
    if (use_ == CredentialUse::kInboundAskClientCertificate) {
      mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
      if (options.requireClientCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx_.get(), mode, &AcceptAnyCertificate);
    // Resumed sessions are only accepted within the credentials they were made by.
    static constexpr unsigned char kSessionContext[] = "crv-tls";
    SSL_CTX_set_session_id_context(ctx_.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return kSecOk;
}

SecStatus OpenSslCredentials::ApplyProtocols(std::uint32_t mask, std::string& detail) {
  if (mask == kProtocolsDefault) return kSecOk;  // OpenSSL's own default versions
  // OpenSSL enables one contiguous range of versions. A mask with a gap gets
  // its newest run: the older versions below the gap are left out.
  int lowest = 0, highest = 0;
  for (auto v = kVersions.rbegin(); v != kVersions.rend(); ++v) {
    const bool on = (mask & v->bits) != 0;
    if (on && highest == 0) highest = v->version;
    if (on && highest != 0) lowest = v->version;
    if (!on && highest != 0) break;
  }
  if (highest == 0) {
    detail = "no TLS version is enabled";
    return kSecUnsupportedFunction;
  }
  if (SSL_CTX_set_min_proto_version(ctx_.get(), lowest) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_.get(), highest) != 1)
    return DrainErrors(kSecUnsupportedFunction, detail);
  return kSecOk;
}

SecStatus OpenSslCredentials::ApplyStrength(std::uint32_t bits, std::string& detail) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx_.get());
  if (ciphers == nullptr) return DrainErrors(kSecAlgorithmMismatch, detail);
  std::string tls12, tls13;
  bool dropped = false;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (static_cast<std::uint32_t>(SSL_CIPHER_get_bits(cipher, nullptr)) < bits) {
      dropped = true;
      continue;
    }
    std::string& list = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any ? tls13 : tls12;  // TLS 1.3 suites name no exchange
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  if (!dropped) return kSecOk;
  if (tls12.empty() && tls13.empty()) {
    detail = "no cipher suite meets the minimum strength";
    return kSecAlgorithmMismatch;
  }
  // The lists only ever narrow what OpenSSL offered; an empty list for one
  // family leaves that family's versions without suites.
  if (SSL_CTX_set_ciphersuites(ctx_.get(), tls13.c_str()) != 1) return DrainErrors(kSecAlgorithmMismatch, detail);
  if (tls12.empty()) {
    if (SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION) != 1) return DrainErrors(kSecAlgorithmMismatch, detail);
  } else if (SSL_CTX_set_cipher_list(ctx_.get(), tls12.c_str()) != 1) {
    return DrainErrors(kSecAlgorithmMismatch, detail);
  }
  return kSecOk;
}

SecStatus OpenSslCredentials::ApplyCertificate(const CredentialOptions& options, std::string& detail) {
  if (options.certificate.empty()) {
    if (!client()) {
      detail = "a server needs a certificate";
      return kSecNoCredentials;
    }
    return kSecOk;
  }
  std::unique_ptr<X509, X509Free> cert(ReadCertificate(options.certificate));
  if (!cert) {
    DrainErrors(kSecUnknownCredentials, detail);
    detail = "the certificate is not DER: " + detail;
    return kSecUnknownCredentials;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(options.privateKey.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(options.privateKey.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  p8.reset();
  if (!key) {
    DrainErrors(kSecUnknownCredentials, detail);
    detail = "the private key is not PKCS#8 DER: " + detail;
    return kSecUnknownCredentials;
  }
  if (SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx_.get()) != 1) {
    DrainErrors(kSecUnknownCredentials, detail);
    return kSecUnknownCredentials;
  }
  for (std::string_view der : options.chain) {
    std::unique_ptr<X509, X509Free> link(ReadCertificate(der));
    if (!link) {
      DrainErrors(kSecUnknownCredentials, detail);
      detail = "a chain certificate is not DER: " + detail;
      return kSecUnknownCredentials;
    }
    if (SSL_CTX_add1_chain_cert(ctx_.get(), link.get()) != 1) {
      DrainErrors(kSecUnknownCredentials, detail);
      return kSecUnknownCredentials;
    }
  }
  return kSecOk;
}

int OpenSslCredentials::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<OpenSslCredentials*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const auto* target = static_cast<const std::string*>(SSL_get_ex_data(ssl, TargetSlot()));
  if (self == nullptr || target == nullptr || target->empty()) return 0;
  self->Remember(*target, session);
  return 1;  // we keep the reference
}

SessionPtr OpenSslCredentials::Session(const std::string& target) {
  std::lock_guard lock(sessionsLock_);
  auto it = sessions_.find(target);
  if (it == sessions_.end()) return nullptr;
  if (!SSL_SESSION_is_resumable(it->second.get())) {
    sessions_.erase(it);
    return nullptr;
  }
  SSL_SESSION_up_ref(it->second.get());
  return SessionPtr(it->second.get());
}

void OpenSslCredentials::Remember(const std::string& target, SSL_SESSION* session) {
  std::lock_guard lock(sessionsLock_);
  sessions_[target] = SessionPtr(session);
}

}  // namespace crv::platform::tls
