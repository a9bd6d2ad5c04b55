// Public-key stores: a bare public key wrapped in a self-issued certificate,
// so it can stand wherever a certificate is expected.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>
#include <string>

#include "core/base64.h"
#include "platform/certstore/body.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/key_build.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/ssh_wire.h"
#include "platform/certstore/status.h"
#include "platform/crypto.h"

namespace crv::platform::certstore {
namespace {

// One year, 365 × 24 × 3600 = 31,536,000 seconds, added to the signing time for notAfter. Leap
// days are ignored.
constexpr long kWrapperValiditySeconds = 365L * 24 * 3600;

// The key that signs wrapper certificates: made once per process, never
// stored. Its signature only makes the certificate well formed.
EVP_PKEY* WrapperSigningKey() {
  // call_once makes concurrent first callers wait for a single generation. If generation returns
  // null, the key stays null for the life of the process and MakeSelfIssuedCert reports
  // kErrNoMemory.
  static std::once_flag once;
  static EVP_PKEY* key = nullptr;
  std::call_once(once, [] { key = EVP_RSA_gen(2048); });
  return key;
}

// Reads the SSH public key blob: a type string, then fields as length-prefixed strings. RSA stores
// e before n, hence the swapped order passed to RsaFromParts. Unknown types return null, and bytes
// after the last field are ignored.
OsslPtr<EVP_PKEY> FromSsh2Blob(std::string_view blob) {
  SshReader r(blob);
  std::string_view type;
  if (!r.String(type)) return nullptr;
  if (type == "ssh-rsa") {
    std::string_view e, n;
    if (!r.String(e) || !r.String(n)) return nullptr;
    return RsaFromParts(n, e);
  }
  if (type == "ssh-dss") {
    std::string_view p, q, g, y;
    if (!r.String(p) || !r.String(q) || !r.String(g) || !r.String(y)) return nullptr;
    return DsaFromParts(p, q, g, y);
  }
  if (type == "ssh-ed25519") {
    std::string_view pub;
    if (!r.String(pub)) return nullptr;
    return Ed25519FromPublic(pub);
  }
  // The curve named inside the blob must equal the suffix of the type. For example,
  // "ecdsa-sha2-nistp384" needs curve "nistp384" and then uses group "P-384".
  static constexpr struct {
    const char* sshName;
    const char* group;
  } kCurves[] = {{"nistp256", "P-256"}, {"nistp384", "P-384"}, {"nistp521", "P-521"}};
  for (const auto& c : kCurves) {
    if (type == std::string("ecdsa-sha2-") + c.sshName) {
      std::string_view curve, point;
      if (!r.String(curve) || curve != c.sshName || !r.String(point)) return nullptr;
      return EcFromPublic(c.group, point);
    }
  }
  return nullptr;
}

// RFC 4716 text, or the one-line form of an OpenSSH public key file
// ("ssh-rsa AAAA... comment").
OsslPtr<EVP_PKEY> ReadSsh2PublicKey(std::string_view text) {
  std::string blob;
  // Without an RFC 4716 label, the one-line form is tried: skip leading whitespace, then decode
  // the token after the first blank or tab. For "ssh-ed25519 AAAA... me@host", only "AAAA..." is
  // decoded. A line with no blank fails.
  if (!PemHasLabel(text, "SSH2 PUBLIC KEY")) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    std::string_view line = text.substr(start);
    if (line.substr(0, 4) == "ssh-" || line.substr(0, 6) == "ecdsa-") {
      std::size_t sp = line.find_first_of(" \t");
      if (sp == std::string_view::npos) return nullptr;
      std::string_view b64 = line.substr(sp + 1);
      b64 = b64.substr(0, b64.find_first_of(" \t\r\n"));
      if (Base64Decode(b64, blob) != 0) return nullptr;
      return FromSsh2Blob(blob);
    }
  }
  // Non-strict, so text without the label is taken whole as the body (DER passes through
  // unchanged).
  if (PemDecode(text, "SSH2 PUBLIC KEY", {}, false, blob) != 0) return nullptr;
  return FromSsh2Blob(blob);
}

// Labels are tried in order: strict "RSA PUBLIC KEY", strict "PUBLIC KEY", then non-strict "DSA
// PUBLIC KEY". Unlabelled text therefore ends up decoded whole with the DSA bare form as its
// fallback. type records which bare form may be tried.
OsslPtr<EVP_PKEY> ReadPemPublicKey(std::string_view text) {
  std::string der;
  int type = EVP_PKEY_RSA;
  if (PemDecode(text, "RSA PUBLIC KEY", {}, true, der) != 0) {
    type = 0;
    if (PemDecode(text, "PUBLIC KEY", {}, true, der) != 0) {
      type = EVP_PKEY_DSA;
      if (PemDecode(text, "DSA PUBLIC KEY", {}, false, der) != 0) return nullptr;
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = static_cast<long>(der.size());
  // A SubjectPublicKeyInfo is accepted under every label; the bare forms
  // only under their own.
  OsslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, len));
  // p was advanced by the first attempt, so it is rewound before the bare-form parse.
  if (!key && type != 0) {
    p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_PublicKey(type, nullptr, &p, len));
  }
  return key;
}

}  // namespace

// Builds a version 3 certificate for a SubjectPublicKeyInfo. It has a random serial, subject and
// issuer both CN=pem_cert, and a one-year validity from now. It is signed with SHA-1 by the
// process key and has no private key attached.
int MakeSelfIssuedCert(std::string_view publicKeyDer, Certificate& out) {
  ClearErrorsOnExit clearErrors;
  out = Certificate();
  const auto* p = reinterpret_cast<const unsigned char*>(publicKeyDer.data());
  OsslPtr<EVP_PKEY> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDer.size())));
  if (!pub) return static_cast<int>(kErrBadPublicKey);
  EVP_PKEY* signer = WrapperSigningKey();
  OsslPtr<X509> x(X509_new());
  if (signer == nullptr || !x) return static_cast<int>(kErrNoMemory);

  unsigned char serial[4];
  if (!RandomBytes(serial, sizeof serial)) return static_cast<int>(kErrNoMemory);
  // Clearing the top bit keeps the number positive. Setting the low bit of the first byte makes it
  // nonzero, so the DER integer stays four bytes. For example, 0x9a becomes 0x1a, then 0x1b.
  serial[0] &= 0x7f;  // a positive number in exactly four bytes
  serial[0] |= 0x01;
  OsslPtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(x.get());
  // The chain stops at the first failing step, and any failure becomes kErrBadPublicKey.
  bool ok = bn && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("pem_cert"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(x.get(), name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), kWrapperValiditySeconds) != nullptr &&
            X509_set_pubkey(x.get(), pub.get()) == 1 && X509_sign(x.get(), signer, EVP_sha1()) > 0;
  if (!ok) return static_cast<int>(kErrBadPublicKey);
  return MakeCertificate(std::move(x), nullptr, {}, {}, out);
}

// Whichever reader runs, its key is re-encoded as SubjectPublicKeyInfo so MakeSelfIssuedCert sees
// one form. This applies to SSH blobs and bare PKCS #1 or DSA keys alike. On success the store
// holds exactly one certificate.
int CertStore::OpenPublicKey(std::string_view text, PublicKeyForm form, CertStore& out) {
  ClearErrorsOnExit clearErrors;
  out = CertStore();
  OsslPtr<EVP_PKEY> key = form == PublicKeyForm::kSsh2 ? ReadSsh2PublicKey(text) : ReadPemPublicKey(text);
  if (!key) return static_cast<int>(kErrBadPublicKey);
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key.get(), &buf);
  if (len <= 0) return static_cast<int>(kErrBadPublicKey);
  std::string spki(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  Certificate cert;
  int rc = MakeSelfIssuedCert(spki, cert);
  if (rc != 0) return rc;
  out.certs_.push_back(std::move(cert));
  return 0;
}

}  // namespace crv::platform::certstore
