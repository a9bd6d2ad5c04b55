/*
 * Key holds an OpenSSL EVP_PKEY behind a shared_ptr, so copies share one key and the last copy
 * frees it. Adopt is where the factories hand over the key they made: a generated RSA key, a
 * private key from PEM or PKCS#8 DER, or a public key from DER. Each factory first resets `out` to
 * none, so on failure it stays none. The exporters write PEM or DER; private keys are encoded into
 * secure-memory BIOs and copied into a wiping SecretBytes.
 */
#include "platform/certstore/key.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/certstore/ossl_ptr.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {

// Takes ownership of pkey; null gives none. Whether private operations are allowed comes from
// hasPrivate as given, not from the key itself.
Key Key::Adopt(EVP_PKEY* pkey, bool hasPrivate) {
  Key k;
  if (pkey == nullptr) return k;
  k.pkey_ = std::shared_ptr<EVP_PKEY>(pkey, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
  k.hasPrivate_ = hasPrivate;
  return k;
}

int Key::GenerateRsa(int bits, Key& out) {
  ClearErrorsOnExit clearErrors;
  out = Key();
  // Sizes outside 512 to 16384 bits are refused before any work; any failure of the generation
  // itself is reported as kErrNoMemory.
  if (bits < 512 || bits > 16384) return static_cast<int>(kErrInvalidArgument);
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  out = Adopt(pkey, true);
  return 0;
}

int Key::FromPrivatePem(std::string_view text, Key& out) {
  ClearErrorsOnExit clearErrors;
  out = Key();
  // The cap keeps the length within the int that BIO_new_mem_buf takes.
  if (text.empty() || text.size() > 0x7fffffff) return static_cast<int>(kErrBadKey);
  EVP_PKEY* pkey = nullptr;
  // A PEM private-key label selects PEM parsing; any other text is read as unencrypted PKCS#8 DER.
  if (PemHasLabel(text, "PRIVATE KEY") || PemHasLabel(text, "RSA PRIVATE KEY") ||
      PemHasLabel(text, "DSA PRIVATE KEY") || PemHasLabel(text, "EC PRIVATE KEY")) {
    OsslPtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // The empty passphrase is passed so an encrypted PEM is tried with it instead of prompting;
    // one that needs another passphrase gives kErrBadKey.
    if (bio) pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(text.size()));
    if (p8 != nullptr) {
      pkey = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  if (pkey == nullptr) return static_cast<int>(kErrBadKey);
  out = Adopt(pkey, true);
  return 0;
}

int Key::FromPublicDer(std::string_view der, Key& out) {
  ClearErrorsOnExit clearErrors;
  out = Key();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.empty() || der.size() > 0x7fffffff) return static_cast<int>(kErrBadPublicKey);
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return static_cast<int>(kErrBadPublicKey);
  out = Adopt(pkey, false);
  return 0;
}

int Key::PrivatePkcs8Pem(SecretBytes& out) const {
  ClearErrorsOnExit clearErrors;
  out.Clear();
  if (!HasPrivate()) return static_cast<int>(kErrBadKey);
  OsslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
  // No cipher is given, so the PKCS#8 PEM is unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.Assign(std::string_view(data, static_cast<std::size_t>(n)));
  return 0;
}

std::string Key::PublicDer() const {
  if (!pkey_) return {};
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(pkey_.get(), &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string Key::PublicPem() const {
  ClearErrorsOnExit clearErrors;
  if (!pkey_) return {};
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RSA keys are written in their type-specific form ("RSA PUBLIC KEY"); others as
  // SubjectPublicKeyInfo ("PUBLIC KEY").
  if (EVP_PKEY_get_base_id(pkey_.get()) == EVP_PKEY_RSA) {
    OsslPtr<OSSL_ENCODER_CTX> enc(
        OSSL_ENCODER_CTX_new_for_pkey(pkey_.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
    if (enc && OSSL_ENCODER_to_bio(enc.get(), bio.get()) == 1) return BioText(bio.get());
    return {};
  }
  return PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) == 1 ? BioText(bio.get()) : std::string();
}

int Key::PrivateTraditionalPem(SecretBytes& out) const {
  ClearErrorsOnExit clearErrors;
  out.Clear();
  if (!HasPrivate()) return static_cast<int>(kErrBadKey);
  OsslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio) return static_cast<int>(kErrNoMemory);
  int type = EVP_PKEY_get_base_id(pkey_.get());
  // Only RSA, DSA and EC have a traditional PEM form; other types such as Ed25519 fall back to
  // PKCS#8.
  bool traditional = type == EVP_PKEY_RSA || type == EVP_PKEY_DSA || type == EVP_PKEY_EC;
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                                              nullptr)
                       : PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return static_cast<int>(kErrNoMemory);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.Assign(std::string_view(data, static_cast<std::size_t>(n)));
  return 0;
}

std::string Key::AlgorithmText() const {
  if (!pkey_) return {};
  int type = EVP_PKEY_get_base_id(pkey_.get());
  if (type == EVP_PKEY_RSA) return "RSA_RSA";
  if (type == EVP_PKEY_DSA) return "X957_DSA";
  char dotted[128];
  // Types other than RSA and DSA are named by the dotted OID of their key type.
  int n = OBJ_obj2txt(dotted, sizeof dotted, OBJ_nid2obj(type), 1);
  // OBJ_obj2txt returns the full length even when it truncated, so the copy is limited to the
  // buffer.
  return n > 0 ? std::string(dotted, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof dotted - 1))
               : std::string();
}

// 0 for none.
int Key::Bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_.get()) : 0; }

std::string Key::TypeName() const {
  if (!pkey_) return {};
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_ED25519: return "ED25519";
    default: return "OTHER";
  }
}

}  // namespace crv::platform::certstore
