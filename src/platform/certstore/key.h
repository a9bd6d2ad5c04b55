// An asymmetric key: a public key, or a private key with its public half.
// Copies share one immutable OpenSSL key. A default-constructed Key is none.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/certstore/secret_bytes.h"

struct evp_pkey_st;

namespace crv::platform::certstore {

class Key {
 public:
  Key() = default;

  explicit operator bool() const { return pkey_ != nullptr; }

  // A new RSA key of `bits` bits (512 to 16384). Returns 0,
  // kErrInvalidArgument (length out of range) or kErrNoMemory.
  static int GenerateRsa(int bits, Key& out);
  // A private key from PEM ("PRIVATE KEY", "RSA PRIVATE KEY", ...,
  // unencrypted) or PKCS#8 DER. Returns 0 or kErrBadKey.
  static int FromPrivatePem(std::string_view text, Key& out);
  // A public key from a SubjectPublicKeyInfo (DER). Returns 0 or kErrBadPublicKey.
  static int FromPublicDer(std::string_view der, Key& out);

  bool HasPrivate() const { return pkey_ != nullptr && hasPrivate_; }
  // The private key as PKCS#8 PEM ("PRIVATE KEY"). Returns 0, kErrBadKey
  // (no private key) or kErrNoMemory.
  int PrivatePkcs8Pem(SecretBytes& out) const;
  // The public half as a SubjectPublicKeyInfo (DER).
  std::string PublicDer() const;
  // The public key in PEM: "RSA PUBLIC KEY" (PKCS#1) for RSA, else
  // "PUBLIC KEY" (SubjectPublicKeyInfo). "" for none.
  std::string PublicPem() const;
  // The private key in its traditional PEM form ("RSA PRIVATE KEY",
  // "DSA PRIVATE KEY", "EC PRIVATE KEY"; PKCS#8 for other types). Returns 0,
  // kErrBadKey (no private key) or kErrNoMemory.
  int PrivateTraditionalPem(SecretBytes& out) const;
  // The key's algorithm as hosts know it: "RSA_RSA" (1.2.840.113549.1.1.1),
  // "X957_DSA" (1.2.840.10040.4.1), else the algorithm's dotted number.
  std::string AlgorithmText() const;
  // Size in bits (none: 0).
  int Bits() const;
  // "RSA", "DSA", "EC", "ED25519", ... ("" for none).
  std::string TypeName() const;

  // The OpenSSL key, for this module's code.
  evp_pkey_st* get() const { return pkey_.get(); }
  // Wraps a key this module made or read (reference taken over).
  static Key Adopt(evp_pkey_st* pkey, bool hasPrivate);

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
  bool hasPrivate_ = false;
};

}  // namespace crv::platform::certstore
