// PEM stores: certificates and one private key in PEM text.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/certstore/body.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/key_build.h"
#include "platform/certstore/legacy_scope.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/ssh_wire.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

constexpr std::uint32_t kSshComMagic = 0x3f6ff9eb;

OsslPtr<EVP_PKEY> FromPkcs8Info(const unsigned char* p, long len) {
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (p8 == nullptr) return nullptr;
  OsslPtr<EVP_PKEY> key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

// PKCS #8 encrypted with the password; old PBES1 schemes need the legacy
// algorithms, so the decryption runs in that scope and hands back bytes.
OsslPtr<EVP_PKEY> FromEncryptedPkcs8(const std::string& der, std::string_view password) {
  SecretBytes plain;
  {
    LegacyScope legacy;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr) return nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt(sig, password.data(), static_cast<int>(password.size()));
    X509_SIG_free(sig);
    if (p8 == nullptr) return nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    if (len > 0) {
      plain.value().resize(static_cast<std::size_t>(len));
      auto* q = reinterpret_cast<unsigned char*>(plain.value().data());
      i2d_PKCS8_PRIV_KEY_INFO(p8, &q);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  return FromPkcs8Info(reinterpret_cast<const unsigned char*>(plain.value().data()),
                       static_cast<long>(plain.value().size()));
}

// The commercial SSH2 private key: magic, size, key type, cipher ("none" or
// "3des-cbc": key MD5(pw) || MD5(pw || MD5(pw)), zero IV), then a string
// holding the key numbers in bit-count form.
OsslPtr<EVP_PKEY> FromSsh2Private(std::string_view blob, std::string_view password) {
  SshReader r(blob);
  std::uint32_t magic = 0, total = 0;
  std::string_view keyType, cipher, encrypted;
  if (!r.U32(magic) || magic != kSshComMagic || !r.U32(total) || !r.String(keyType) || !r.String(cipher) ||
      !r.String(encrypted)) {
    return nullptr;
  }
  SecretBytes plain;
  if (cipher == "none") {
    plain.Assign(encrypted);
  } else if (cipher == "3des-cbc") {
    if (encrypted.empty() || encrypted.size() % 8 != 0) return nullptr;
    unsigned char key[32];
    unsigned int n = 0;
    OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = ctx && md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(md, key, &n) == 1 && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, password.data(), password.size()) == 1 &&
              EVP_DigestUpdate(md, key, 16) == 1 && EVP_DigestFinal_ex(md, key + 16, &n) == 1;
    EVP_MD_CTX_free(md);
    unsigned char iv[8] = {};
    plain.value().resize(encrypted.size());
    int outLen = 0;
    ok = ok && EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.value().data()), &outLen,
                           reinterpret_cast<const unsigned char*>(encrypted.data()),
                           static_cast<int>(encrypted.size())) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return nullptr;
  } else {
    return nullptr;
  }
  SshReader outer(plain.view());
  std::string_view payload;
  if (!outer.String(payload)) return nullptr;  // a wrong password ends here, or below
  SshReader k(payload);
  if (keyType.substr(0, 7) == "if-modn") {
    std::string_view e, d, n, u, p, q;
    if (!k.BitsMpint(e) || !k.BitsMpint(d) || !k.BitsMpint(n) || !k.BitsMpint(u) || !k.BitsMpint(p) ||
        !k.BitsMpint(q)) {
      return nullptr;
    }
    return RsaFromParts(n, e, d, p, q);
  }
  if (keyType.substr(0, 7) == "dl-modp") {
    std::uint32_t predefined = 1;
    std::string_view p, g, q, y, x;
    if (!k.U32(predefined) || predefined != 0 || !k.BitsMpint(p) || !k.BitsMpint(g) || !k.BitsMpint(q) ||
        !k.BitsMpint(y) || !k.BitsMpint(x)) {
      return nullptr;
    }
    return DsaFromParts(p, q, g, y, x);
  }
  return nullptr;
}

struct KeyLabel {
  const char* label;
  int type;  // EVP_PKEY_* for traditional keys; 0 PKCS #8; -1 encrypted PKCS #8; -2 SSH2
};

constexpr KeyLabel kKeyLabels[] = {
    {"RSA PRIVATE KEY", EVP_PKEY_RSA},
    {"DSA PRIVATE KEY", EVP_PKEY_DSA},
    {"EC PRIVATE KEY", EVP_PKEY_EC},
    {"PRIVATE KEY", 0},
    {"ENCRYPTED PRIVATE KEY", -1},
    {"SSH2 ENCRYPTED PRIVATE KEY", -2},
};

// Reads the private key of PEM text. Returns 0 with no key when the text has
// none, 0 with the key, or kErrBadKey.
int ReadPrivateKey(std::string_view text, std::string_view password, OsslPtr<EVP_PKEY>& key) {
  key.reset();
  for (const auto& kl : kKeyLabels) {
    if (!PemHasLabel(text, kl.label)) continue;
    SecretBytes der;
    if (PemDecode(text, kl.label, password, true, der.value()) != 0) return static_cast<int>(kErrBadKey);
    const auto* p = reinterpret_cast<const unsigned char*>(der.value().data());
    long len = static_cast<long>(der.value().size());
    if (kl.type > 0) {
      key.reset(d2i_PrivateKey(kl.type, nullptr, &p, len));
    } else if (kl.type == 0) {
      key = FromPkcs8Info(p, len);
    } else if (kl.type == -1) {
      key = FromEncryptedPkcs8(der.value(), password);
    } else {
      key = FromSsh2Private(der.view(), password);
    }
    return key ? 0 : static_cast<int>(kErrBadKey);
  }
  return 0;
}

}  // namespace

int CertStore::OpenPem(std::string_view text, std::string_view password, CertStore& out) {
  ClearErrorsOnExit clearErrors;
  out = CertStore();
  std::vector<std::string> ders;
  if (PemHasLabel(text, "CERTIFICATE") || PemHasLabel(text, "X509 CERTIFICATE")) {
    int rc = PemDecodeAll(text, PemHasLabel(text, "CERTIFICATE") ? "CERTIFICATE" : "X509 CERTIFICATE", ders);
    if (rc != 0) return static_cast<int>(kErrBadCertificate);
  } else {
    // No label: the whole input is the certificate (DER, or bare base64).
    std::string der;
    if (PemDecode(text, "CERTIFICATE", {}, false, der) != 0) return static_cast<int>(kErrBadCertificate);
    ders.push_back(std::move(der));
  }
  std::vector<Certificate> decoded;
  for (const auto& der : ders) {
    Certificate c;
    if (Certificate::FromDer(der, c) != 0) return static_cast<int>(kErrBadCertificate);
    decoded.push_back(std::move(c));
  }
  if (decoded.empty()) return static_cast<int>(kErrBadCertificate);

  OsslPtr<EVP_PKEY> key;
  if (int rc = ReadPrivateKey(text, password, key); rc != 0) return rc;
  if (!key && decoded.size() == 1) {
    // One certificate and no key (a store's certificate file): as decoded.
    out.certs_ = std::move(decoded);
    return 0;
  }
  bool keyPlaced = !key;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Certificates are immutable once made: the decoded one is shared, not
    // copied (a copy decodes it, public key included, all over again).
    X509* shared = decoded[i].body()->x509.get();
    if (X509_up_ref(shared) != 1) return static_cast<int>(kErrNoMemory);
    OsslPtr<X509> x509(shared);
    OsslPtr<EVP_PKEY> mine;
    if (key && KeyMatches(x509.get(), key.get())) {
      mine = std::move(key);
      keyPlaced = true;
    }
    std::vector<std::string> companions;
    for (std::size_t j = 0; j < ders.size(); ++j) {
      if (j != i) companions.push_back(ders[j]);
    }
    Certificate cert;
    if (int rc = MakeCertificate(std::move(x509), std::move(mine), std::move(companions), {}, cert); rc != 0) {
      return rc;
    }
    out.certs_.push_back(std::move(cert));
  }
  if (!keyPlaced) {
    out = CertStore();
    return static_cast<int>(kErrBadKey);  // the key belongs to none of the certificates
  }
  return 0;
}

}  // namespace crv::platform::certstore
