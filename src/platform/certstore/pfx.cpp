// PFX (PKCS #12) files: every certificate bag becomes a certificate of the
// store, every key bag goes to the certificate whose public key it matches.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/certstore/body.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/legacy_scope.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// One certificate bag, re-encoded as DER together with its friendly-name attribute (empty when the
// bag carries none). It is kept as bytes so OpenPfx can build the X509 objects again outside the
// legacy scope.
struct PfxCert {
  std::string der;
  std::string friendlyName;
};

// SecretBytes deletes its copy operations and declares a destructor, so it has no move either.
// Holding it through a unique_ptr is what lets PfxKey be moved into the vector while the key bytes
// stay where they are. They are wiped when the pointer releases them.
struct PfxKey {
  std::unique_ptr<SecretBytes> pkcs8 = std::make_unique<SecretBytes>();
};

// Certificates and keys are collected separately, each in the order its bags are met. They are
// paired later, in OpenPfx, by public key and not by position.
struct PfxContents {
  std::vector<PfxCert> certs;
  std::vector<PfxKey> keys;
};

// Sizes the encoding with a first i2d call on a null buffer, then writes into a buffer resized to
// exactly that length. A second length that differs is a failure. The key is appended only on
// success; on failure the local PfxKey wipes whatever was written.
bool KeepKey(const PKCS8_PRIV_KEY_INFO* p8, PfxContents& out) {
  PfxKey key;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  if (len <= 0) return false;
  key.pkcs8->value().resize(static_cast<std::size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(key.pkcs8->value().data());
  if (i2d_PKCS8_PRIV_KEY_INFO(p8, &p) != len) return false;
  out.keys.push_back(std::move(key));
  return true;
}

// Returns 0, or kErrInvalidPassword when a bag will not decrypt.
int ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, int depth, PfxContents& out) {
  // Nested safe-contents bags recurse with depth + 1. Levels 0 to 3 are read, and anything deeper
  // is rejected as kErrBadData, which bounds the recursion.
  if (depth > 3) return static_cast<int>(kErrBadData);
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        if (p8 == nullptr || !KeepKey(p8, out)) return static_cast<int>(kErrBadData);
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        // Shrouded keys are decrypted with the same password (or null) chosen for the
        // authenticated safes. A null result is reported as a wrong password, not as bad data.
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLen);
        if (p8 == nullptr) return static_cast<int>(kErrInvalidPassword);
        bool kept = KeepKey(p8, out);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!kept) return static_cast<int>(kErrBadData);
        break;
      }
      case NID_certBag: {
        // Only X.509 certificate bags are taken; certificate bags of any other type are skipped
        // without error.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509* x = PKCS12_SAFEBAG_get1_cert(bag);
        if (x == nullptr) return static_cast<int>(kErrBadData);
        PfxCert cert;
        unsigned char* buf = nullptr;
        // With a null buffer pointer, i2d_X509 allocates the output itself; it is released with
        // OPENSSL_free once copied into the string.
        int len = i2d_X509(x, &buf);
        X509_free(x);
        if (len <= 0) return static_cast<int>(kErrBadData);
        cert.der.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        OPENSSL_free(buf);
        // The getter takes a non-const bag and returns an allocated copy of the name, which is
        // freed after being copied.
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
          cert.friendlyName = name;
          OPENSSL_free(name);
        }
        out.certs.push_back(std::move(cert));
        break;
      }
      case NID_safeContentsBag: {
        // Any error from a nested level, including a wrong password, stops this level too and is
        // returned unchanged.
        int rc = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, depth + 1, out);
        if (rc != 0) return rc;
        break;
      }
      default:
        break;  // CRL and secret bags carry nothing a store holds
    }
  }
  return 0;
}

// Parses with the password chosen the way PFX files are written: an empty
// password stands for both "no password" and "the empty password".
int ReadPfx(std::string_view bytes, std::string_view password, PfxContents& out) {
  // The scope covers the MAC check and every decryption below, since older PKCS #12 encryption
  // schemes need the legacy algorithms.
  LegacyScope legacy;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Empty input is refused before parsing. The upper bound keeps the size within int range for the
  // cast to long.
  if (bytes.empty() || bytes.size() > 0x7fffffff) return static_cast<int>(kErrBadData);
  OsslPtr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) return static_cast<int>(kErrBadData);

  // A NUL-terminated copy for the OpenSSL calls. It is moved into a SecretBytes on the
  // wrong-password and final returns so it is wiped.
  std::string passCopy(password);
  const char* pass = passCopy.c_str();
  int passLen = static_cast<int>(passCopy.size());
  // With an empty password, a MAC made with no password makes pass null for every later call. A
  // MAC made with "" leaves pass pointing at the empty copy. If neither verifies, the password is
  // wrong. Without a MAC, pass simply stays the given password.
  if (PKCS12_mac_present(p12.get())) {
    if (password.empty()) {
      if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        pass = nullptr;
      } else if (PKCS12_verify_mac(p12.get(), "", 0) != 1) {
        return static_cast<int>(kErrInvalidPassword);
      }
    } else if (PKCS12_verify_mac(p12.get(), pass, passLen) != 1) {
      SecretBytes wipe(std::move(passCopy));
      return static_cast<int>(kErrInvalidPassword);
    }
  }

  // Each authenticated safe is either plain data or password-encrypted data. Any other content
  // type is skipped by the continue below.
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return static_cast<int>(kErrBadData);
  int rc = 0;
  // The loop stops at the first safe that sets rc, and that code is what ReadPfx returns.
  for (int i = 0; rc == 0 && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(safe->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(safe);
    } else if (nid == NID_pkcs7_encrypted) {
      bags = PKCS12_unpack_p7encdata(safe, pass, pass == nullptr ? 0 : passLen);
      // Without a MAC a wrong password first shows here; a file made with
      // no password may still need the empty one.
      if (bags == nullptr && password.empty() && pass == nullptr) {
        // This is reached only after the MAC verified with the null password. Once switched, pass
        // stays "" for all later safes and for the key bags read from them.
        pass = "";
        bags = PKCS12_unpack_p7encdata(safe, pass, 0);
      }
      if (bags == nullptr) rc = static_cast<int>(kErrInvalidPassword);
    } else {
      continue;
    }
    // Unreadable plain-data content is bad data, not a password problem.
    if (rc == 0 && bags == nullptr) rc = static_cast<int>(kErrBadData);
    if (rc == 0) rc = ReadBags(bags, pass, pass == nullptr ? 0 : passLen, 0, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  SecretBytes wipe(std::move(passCopy));
  return rc;
}

// Parses the kept PKCS #8 bytes into a key outside the legacy scope. A null result makes OpenPfx
// fail with kErrBadData.
OsslPtr<EVP_PKEY> KeyFromPkcs8(const SecretBytes& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.value().data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.value().size()));
  if (p8 == nullptr) return nullptr;
  OsslPtr<EVP_PKEY> key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

}  // namespace

// out is reset first, so a failure in reading the file or rebuilding its objects leaves it empty.
int CertStore::OpenPfx(std::string_view bytes, std::string_view password, CertStore& out) {
  ClearErrorsOnExit clearErrors;
  out = CertStore();
  PfxContents contents;
  int rc = ReadPfx(bytes, password, contents);
  if (rc != 0) return rc;

  // Objects are made again here, outside the legacy scope.
  std::vector<OsslPtr<X509>> x509s;
  // Each kept DER is parsed again; one that fails aborts the whole open.
  for (const auto& c : contents.certs) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.der.data());
    x509s.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    if (!x509s.back()) return static_cast<int>(kErrBadData);
  }
  std::vector<OsslPtr<EVP_PKEY>> keys;
  // Every key bag must yield a key, even one that will match no certificate.
  for (const auto& k : contents.keys) {
    keys.push_back(KeyFromPkcs8(*k.pkcs8));
    if (!keys.back()) return static_cast<int>(kErrBadData);
  }

  // Each certificate takes the first unclaimed key whose public key matches. A taken key is moved
  // out and its null slot is skipped, so a key goes to at most one certificate. If two
  // certificates share one public key and there is one key, only the earlier gets it. Keys
  // matching nothing are dropped.
  for (std::size_t i = 0; i < contents.certs.size(); ++i) {
    OsslPtr<EVP_PKEY> key;
    for (std::size_t k = 0; k < keys.size() && !key; ++k) {
      if (!keys[k]) continue;
      if (KeyMatches(x509s[i].get(), keys[k].get())) key = std::move(keys[k]);
    }
    // Companions are every other certificate in file order. With three certificates, certificate 1
    // gets the DER of 0 and 2.
    std::vector<std::string> companions;
    for (std::size_t j = 0; j < contents.certs.size(); ++j) {
      if (j != i) companions.push_back(contents.certs[j].der);
    }
    Certificate cert;
    rc = MakeCertificate(std::move(x509s[i]), std::move(key), std::move(companions),
                         contents.certs[i].friendlyName, cert);
    if (rc != 0) return rc;
    out.certs_.push_back(std::move(cert));
  }
  return 0;
}

}  // namespace crv::platform::certstore
