/*
 * Builds X.509 version 3 certificates and PKCS #10 requests with OpenSSL, reads requests back, and
 * writes a certificate, its key and its companions as PKCS #12 bytes. Build is the one path for
 * both certificate kinds. It decodes the subject DER, fills in the fields, adds extensions through
 * an X509V3_CTX and signs with SHA-256. MakeSelfSigned and IssueCertificate differ only in the
 * issuer and signer they pass to Build and in how they wrap its X509. Each public entry point
 * first resets its output, so on any error the caller is left with an empty value.
 */
#include "platform/certstore/cert_maker.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "platform/certstore/body.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// 36500 days, a hundred 365-day years. Build rejects any order outside 1..36500, so 0 and 36501
// both give kErrInvalidArgument.
constexpr int kMaxValidityDays = 365 * 100;

OsslPtr<X509_NAME> DecodeName(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i takes a long length, so a size over 0x7fffffff is refused here rather than cast. Empty
  // input also yields null, which Build reports as kErrInvalidArgument.
  if (der.empty() || der.size() > 0x7fffffff) return nullptr;
  return OsslPtr<X509_NAME>(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

// The value is OpenSSL config text, for example "critical,CA:TRUE". X509_add_ext stores its own
// copy at the end (-1), so the local extension is freed on both outcomes.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs. `issuerCert` null: self-signed by `signer`.
int Build(const X509* issuerCert, EVP_PKEY* signer, const Key& subjectKey, const CertOrder& order,
          OsslPtr<X509>& out) {
  if (order.validityDays <= 0 || order.validityDays > kMaxValidityDays) return static_cast<int>(kErrInvalidArgument);
  OsslPtr<X509_NAME> subject = DecodeName(order.subjectDer);
  if (!subject) return static_cast<int>(kErrInvalidArgument);
  // Any failing setter is reported as kErrNoMemory. notBefore is now and notAfter is now plus
  // validityDays days. The issuer name is the issuer certificate's subject, or the new subject
  // when there is no issuer certificate.
  OsslPtr<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), order.serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), order.validityDays, 0, nullptr) == nullptr ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject.get()) != 1 ||
      X509_set_pubkey(cert.get(), subjectKey.get()) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer certificate, or the new certificate itself when self-signed, so
  // the key identifier extensions are taken from the right certificate.
  X509V3_set_ctx(&ctx, issuerCert != nullptr ? const_cast<X509*>(issuerCert) : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  // The && chains stop at the first extension that fails to build; the end-entity branch adds
  // three extensions and the authority branch two.
  bool ok = order.authority
                ? AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                      AddExtension(cert.get(), &ctx, NID_key_usage,
                                   "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign")
                : AddExtension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE") &&
                      AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                      AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  // The subject key identifier is added before the authority key identifier. That way, when the
  // certificate is its own issuer, "keyid:always" can find an identifier on it.
  ok = ok && AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // The issuer's own identifier (a self-signed certificate names itself).
  ok = ok && AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ok) return static_cast<int>(kErrNoMemory);
  // X509_sign returns the signature length, and 0 or less on failure. A signing failure is put
  // down to the key, for example a key type that cannot sign.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return static_cast<int>(kErrBadKey);
  out = std::move(cert);
  return 0;
}

}  // namespace

bool EncodeName(std::string_view text, std::string& der) {
  ClearErrorsOnExit clearErrors;
  return TextToNameDer(text, der);
}

// The key signs its own certificate, and the result carries that key.
int MakeSelfSigned(const Key& key, const CertOrder& order, Certificate& out) {
  ClearErrorsOnExit clearErrors;
  out = Certificate();
  if (!key.HasPrivate()) return static_cast<int>(kErrBadKey);
  OsslPtr<X509> x509;
  if (int rc = Build(nullptr, key.get(), key, order, x509); rc != 0) return rc;
  // The new OsslPtr owns one reference while the caller's Key keeps its own. MakeCertificate takes
  // that reference even if it fails.
  if (EVP_PKEY_up_ref(key.get()) != 1) return static_cast<int>(kErrNoMemory);
  return MakeCertificate(std::move(x509), OsslPtr<EVP_PKEY>(key.get()), {}, {}, out);
}

// Fills a Body directly, not through MakeCertificate, so the issuer's decoded X509 objects are
// shared by reference rather than decoded again from DER.
int IssueCertificate(const Certificate& issuer, const Key& subjectKey, const CertOrder& order, Certificate& out) {
  ClearErrorsOnExit clearErrors;
  out = Certificate();
  if (!issuer || !issuer.HasPrivateKey()) return static_cast<int>(kErrBadKey);
  if (!subjectKey) return static_cast<int>(kErrBadPublicKey);
  OsslPtr<X509> x509;
  if (int rc = Build(issuer.body()->x509.get(), issuer.body()->key.get(), subjectKey, order, x509); rc != 0) {
    return rc;
  }
  auto body = std::make_shared<Certificate::Body>();
  // A subject key without a private half still gives a certificate, just one with no key.
  if (subjectKey.HasPrivate()) {
    if (EVP_PKEY_up_ref(subjectKey.get()) != 1) return static_cast<int>(kErrNoMemory);
    body->key.reset(subjectKey.get());
  }
  // i2d_X509 allocates the buffer itself; its bytes are copied into der and the buffer is freed at
  // once.
  unsigned char* buf = nullptr;
  int len = i2d_X509(x509.get(), &buf);
  if (len <= 0) return static_cast<int>(kErrNoMemory);
  body->der.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  body->x509 = std::move(x509);
  // The issuer and what came with it travel along, so the chain can be sent;
  // they are shared, not decoded again.
  auto addCompanion = [&](const std::string& der, X509* cert) {
    // Each shared X509 gets an extra reference before an OsslPtr takes it. Both vectors grow
    // together, so index i of companions and companionCerts always describe the same certificate,
    // which ChainDer relies on.
    if (X509_up_ref(cert) != 1) return false;
    body->companionCerts.emplace_back(cert);
    body->companions.push_back(der);
    return true;
  };
  // The issuer comes first, then its own companions in order. An intermediate whose companions are
  // [root] gives the new certificate the companions [intermediate, root].
  if (!addCompanion(issuer.Der(), issuer.body()->x509.get())) return static_cast<int>(kErrNoMemory);
  for (std::size_t i = 0; i < issuer.body()->companions.size(); ++i) {
    if (!addCompanion(issuer.body()->companions[i], issuer.body()->companionCerts[i].get())) {
      return static_cast<int>(kErrNoMemory);
    }
  }
  out = Certificate(std::move(body));
  return 0;
}

int MakeCertificateRequest(const Key& key, std::string_view subjectDer, std::string& pem) {
  ClearErrorsOnExit clearErrors;
  pem.clear();
  if (!key.HasPrivate()) return static_cast<int>(kErrBadKey);
  // An undecodable subject falls into the same branch as allocation failures below and gives
  // kErrNoMemory.
  OsslPtr<X509_NAME> subject = DecodeName(subjectDer);
  OsslPtr<X509_REQ> req(X509_REQ_new());
  // Version value X509_REQ_VERSION_1 is the only request version; the request is signed with the
  // same key it carries.
  if (!subject || !req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return static_cast<int>(kErrBadKey);
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ_NEW(bio.get(), req.get()) != 1) return static_cast<int>(kErrNoMemory);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into pem before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  pem.assign(data, static_cast<std::size_t>(n));
  return 0;
}

int ReadCertificateRequest(std::string_view text, CertRequest& out) {
  ClearErrorsOnExit clearErrors;
  out = CertRequest();
  std::string der;
  // "CERTIFICATE REQUEST" also finds the block "NEW CERTIFICATE REQUEST" writes;
  // the label is looked for as a whole word only, so the longer one first.
  std::string_view label = PemHasLabel(text, "NEW CERTIFICATE REQUEST") ? "NEW CERTIFICATE REQUEST"
                                                                        : "CERTIFICATE REQUEST";
  // A missing label is passed straight back. Every other decode failure, an empty result or an
  // oversized one becomes kErrBadData.
  int rc = PemDecode(text, label, {}, true, der);
  if (rc == kErrPemLabelMissing) return rc;
  if (rc != 0 || der.empty() || der.size() > 0x7fffffff) return static_cast<int>(kErrBadData);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  // p must have advanced exactly to the end, so a request followed by stray bytes is rejected.
  if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return static_cast<int>(kErrBadData);
  }
  // X509_REQ_get_pubkey returns a new reference; wrapping it in a Key right away releases it on
  // every later return.
  EVP_PKEY* pub = X509_REQ_get_pubkey(req.get());
  if (pub == nullptr) return static_cast<int>(kErrBadData);
  Key key = Key::Adopt(pub, false);
  // A request counts only when it is signed by the key it carries.
  if (X509_REQ_verify(req.get(), pub) != 1) return static_cast<int>(kErrBadData);
  unsigned char* name = nullptr;
  // The subject is re-encoded from the parsed request rather than sliced out of the input bytes.
  int len = i2d_X509_NAME(X509_REQ_get_subject_name(req.get()), &name);
  if (len <= 0) return static_cast<int>(kErrBadData);
  out.subjectDer.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  out.publicKey = std::move(key);
  return 0;
}

int ExportPfx(const Certificate& cert, std::string_view password, std::string& out) {
  ClearErrorsOnExit clearErrors;
  out.clear();
  if (!cert) return static_cast<int>(kErrBadCertificate);
  OsslPtr<STACK_OF(X509)> extra(sk_X509_new_null());
  if (!extra) return static_cast<int>(kErrNoMemory);
  // The stack gets its own reference to each companion. If the push fails, that extra reference is
  // dropped at once.
  for (const auto& c : cert.body()->companionCerts) {
    if (X509_up_ref(c.get()) != 1) return static_cast<int>(kErrNoMemory);
    if (sk_X509_push(extra.get(), c.get()) == 0) {
      X509_free(c.get());
      return static_cast<int>(kErrNoMemory);
    }
  }
  SecretBytes pass{std::string(password)};
  // An empty friendly name is passed as null, so no friendly-name attribute is written.
  std::string friendly = cert.FriendlyName();
  // NID 0 picks the library's defaults for the key and certificate bags.
  OsslPtr<PKCS12> p12(PKCS12_create(pass.value().c_str(), friendly.empty() ? nullptr : friendly.c_str(),
                                    cert.body()->key.get(), cert.body()->x509.get(), extra.get(), 0, 0, 0, 0, 0));
  // Any PKCS12_create failure, including one caused by the key, is reported as kErrNoMemory.
  if (!p12) return static_cast<int>(kErrNoMemory);
  unsigned char* buf = nullptr;
  int len = i2d_PKCS12(p12.get(), &buf);
  if (len <= 0) return static_cast<int>(kErrNoMemory);
  out.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return 0;
}

}  // namespace crv::platform::certstore
