/*
 * Builds the SSL_CTX for one credential configuration. MakeSslCtx checks the use, creates a client
 * or server context, and passes it to Configure. Configure applies the protocol range, then the
 * cipher strength, then the certificate, key and chain, and stops at the first failure. It then
 * sets client session handling or the server's certificate request. The error queue is cleared
 * before and after, and `out` is set only on success.
 */
#include "platform/tls/ssl_ctx_factory.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <new>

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

// Ordered oldest to newest; ApplyProtocols walks this array backwards to find the newest enabled
// run.
constexpr std::array<Version, 4> kVersions = {{
    {kProtocolTls10, TLS1_VERSION},
    {kProtocolTls11, TLS1_1_VERSION},
    {kProtocolTls12, TLS1_2_VERSION},
    {kProtocolTls13, TLS1_3_VERSION},
}};

// Servers check client certificates above us; OpenSSL must accept whatever
// comes so that the caller sees it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// d2i_X509 moves `p` past the bytes it parsed. A certificate followed by trailing bytes is freed
// and refused, so each input must be exactly one DER certificate.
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

bool IsClient(CredentialUse use) { return use == CredentialUse::kOutbound; }

SecStatus ApplyProtocols(SSL_CTX* ctx, std::uint32_t mask, std::string& detail) {
  if (mask == kProtocolsDefault) return kSecOk;  // OpenSSL's own default versions
  // OpenSSL enables one contiguous range of versions. A mask with a gap gets
  // its newest run: the older versions below the gap are left out.
  int lowest = 0, highest = 0;
  // Trace for mask kProtocolTls11 | kProtocolTls13: TLS 1.3 is on, so highest and lowest are both
  // 1.3. TLS 1.2 is off with highest already set, so the loop breaks and only 1.3 is enabled. A
  // mask with no version bit leaves highest at 0.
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
  if (SSL_CTX_set_min_proto_version(ctx, lowest) != 1 || SSL_CTX_set_max_proto_version(ctx, highest) != 1)
    return DrainErrors(kSecUnsupportedFunction, detail);
  return kSecOk;
}

SecStatus ApplyStrength(SSL_CTX* ctx, std::uint32_t bits, std::string& detail) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  if (ciphers == nullptr) return DrainErrors(kSecAlgorithmMismatch, detail);
  std::string tls12, tls13;
  bool dropped = false;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // SSL_CIPHER_get_bits returns the suite's secret bits. With the default of 40, a suite is kept
    // when its secret is at least 40 bits.
    if (static_cast<std::uint32_t>(SSL_CIPHER_get_bits(cipher, nullptr)) < bits) {
      dropped = true;
      continue;
    }
    // Suites are split because TLS 1.3 suites are set with SSL_CTX_set_ciphersuites and earlier
    // ones with SSL_CTX_set_cipher_list.
    std::string& list = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any ? tls13 : tls12;  // TLS 1.3 suites name no exchange
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  // When every suite passed, the context keeps OpenSSL's lists untouched.
  if (!dropped) return kSecOk;
  if (tls12.empty() && tls13.empty()) {
    detail = "no cipher suite meets the minimum strength";
    return kSecAlgorithmMismatch;
  }
  // The lists only ever narrow what OpenSSL offered; an empty list for one
  // family leaves that family's versions without suites.
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) return DrainErrors(kSecAlgorithmMismatch, detail);
  if (tls12.empty()) {
    // SSL_CTX_set_cipher_list fails when it selects nothing, so an empty pre-1.3 list is handled
    // by raising the minimum version to TLS 1.3 instead.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return DrainErrors(kSecAlgorithmMismatch, detail);
  } else if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return DrainErrors(kSecAlgorithmMismatch, detail);
  }
  return kSecOk;
}

SecStatus ApplyCertificate(SSL_CTX* ctx, const CredentialOptions& options, std::string& detail) {
  if (options.certificate.empty()) {
    if (!IsClient(options.use)) {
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
  // The PKCS#8 structure is released right after conversion, so only the EVP_PKEY holds the key
  // from here on.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  p8.reset();
  if (!key) {
    DrainErrors(kSecUnknownCredentials, detail);
    detail = "the private key is not PKCS#8 DER: " + detail;
    return kSecUnknownCredentials;
  }
  // The SSL_CTX setters take their own references, so the unique_ptrs still free ours on return.
  // SSL_CTX_check_private_key refuses a key that does not match the certificate.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    DrainErrors(kSecUnknownCredentials, detail);
    return kSecUnknownCredentials;
  }
  // Chain certificates are added in the order given, and each must parse as exactly one DER
  // certificate. add1 takes its own reference, so `link` is freed after each loop pass.
  for (std::string_view der : options.chain) {
    std::unique_ptr<X509, X509Free> link(ReadCertificate(der));
    if (!link) {
      DrainErrors(kSecUnknownCredentials, detail);
      detail = "a chain certificate is not DER: " + detail;
      return kSecUnknownCredentials;
    }
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
      DrainErrors(kSecUnknownCredentials, detail);
      return kSecUnknownCredentials;
    }
  }
  return kSecOk;
}

SecStatus Configure(SSL_CTX* ctx, const CredentialOptions& options, NewSessionHook onNewSession,
                    std::string& detail) {
  SecStatus status = ApplyProtocols(ctx, options.enabledProtocols, detail);
  if (!IsFailure(status)) status = ApplyStrength(ctx, options.minimumCipherStrength, detail);
  if (!IsFailure(status)) status = ApplyCertificate(ctx, options, detail);
  if (IsFailure(status)) return status;

  if (IsClient(options.use)) {
    // The caller checks the server's certificate itself. Sessions are kept
    // by the credentials, never in the SSL_CTX, which connections of other
    // credentials share.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // With NO_INTERNAL_STORE, OpenSSL still passes each new client session to the callback but
    // keeps none in the context's own cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  } else {
    int mode = SSL_VERIFY_NONE;
    if (options.use == CredentialUse::kInboundAskClientCertificate) {
      // CLIENT_ONCE stops the certificate request from being repeated in a renegotiation.
      // FAIL_IF_NO_PEER_CERT ends the handshake when the client sends none.
      mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
      if (options.requireClientCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, &AcceptAnyCertificate);
    // Resumed sessions are only accepted within the credentials they were made by.
    static constexpr unsigned char kSessionContext[] = "crv-tls";
    // The length excludes the string literal's terminating NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return kSecOk;
}

}  // namespace

SecStatus MakeSslCtx(const CredentialOptions& options, NewSessionHook onNewSession, SslCtxPtr& out,
                     std::string& detail) {
  out.reset();
  detail.clear();
  // The use is an int-valued enum, so a value outside the three listed ones is rejected before any
  // OpenSSL object is made.
  if (options.use != CredentialUse::kInbound && options.use != CredentialUse::kOutbound &&
      options.use != CredentialUse::kInboundAskClientCertificate) {
    detail = "unknown credential use";
    return kSecInvalidParameter;
  }
  // Clearing first means DrainErrors reports only errors raised while building this context.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(IsClient(options.use) ? TLS_client_method() : TLS_server_method());
  if (raw == nullptr) return DrainErrors(kSecInsufficientMemory, detail);
  // The shared_ptr deleter frees the context on every early return below.
  SslCtxPtr ctx(raw, &SSL_CTX_free);
  const SecStatus status = Configure(ctx.get(), options, onNewSession, detail);
  // Failure paths have already drained their errors into `detail`. This clear drops anything left
  // in the queue by calls that succeeded.
  ERR_clear_error();
  if (IsFailure(status)) return status;
  out = std::move(ctx);
  return kSecOk;
}

}  // namespace crv::platform::tls
