// A certificate as the rest of the library holds it: the X.509 certificate,
// optionally its private key, the certificates that came with it (the rest of
// a PFX or PEM file, or the chain a TLS peer sent) and a few properties.
//
// Copies share one immutable body (reference counted), so passing a
// certificate around costs a counter increment. A default-constructed
// Certificate is "none".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/key.h"
#include "platform/certstore/secret_bytes.h"

namespace crv::platform::certstore {

// Longest subject or issuer text, as a buffer of 2000 bytes with its
// terminator would hold it.
inline constexpr std::size_t kMaxNameText = 1999;

class Certificate {
 public:
  struct Body;  // OpenSSL objects; defined where OpenSSL is included

  Certificate() = default;
  explicit Certificate(std::shared_ptr<const Body> body) : body_(std::move(body)) {}

  explicit operator bool() const { return body_ != nullptr; }
  const Body* body() const { return body_.get(); }

  // Decodes one DER certificate (trailing bytes are refused). Returns 0 or
  // kErrBadCertificate; `out` is none on failure.
  static int FromDer(std::string_view der, Certificate& out);
  // The same, with the certificates that travelled with it (DER each, in the
  // order received); undecodable companions are skipped.
  static int FromDerWithCompanions(std::string_view der, std::span<const std::string> companions,
                                   Certificate& out);

  // The encoded certificate.
  const std::string& Der() const;
  // The companions that form this certificate's issuer chain, leaf's issuer
  // first (a self-signed root at the end when one came along). What a TLS
  // layer sends after the certificate.
  std::vector<std::string> ChainDer() const;
  // Every certificate that travelled with this one, in the order received.
  const std::vector<std::string>& CompanionsDer() const;

  bool HasPrivateKey() const;
  // The private key as PKCS#8 DER, in a holder that wipes itself. Returns 0,
  // kErrBadKey when there is no key, or kErrNoMemory.
  int PrivateKeyPkcs8(SecretBytes& out) const;

  // Subject and issuer as X.500 text: attributes in encoding order separated
  // by ", ", each "KEY=value" (CN, L, O, OU, E, C, S, STREET, T, G, I, SN, DC,
  // SERIALNUMBER, ... else "OID.<dotted>"), values quoted ("...", inner quotes
  // doubled) when they hold , + = " \ < > # ; or a line break or start or end
  // with a blank; attributes of one multi-valued RDN are joined by a blank.
  // At most kMaxNameText bytes.
  std::string SubjectText() const;
  std::string IssuerText() const;
  // The encoded subject name (DER), for comparisons by name.
  std::string SubjectNameDer() const;

  // SHA-1 of the encoding, lower-case hex: the certificate's thumbprint.
  std::string Thumbprint() const;
  // The name the certificate was given in its PFX file ("" when none).
  const std::string& FriendlyName() const;

  // --- fields --------------------------------------------------------------
  // The serial number as the hexadecimal text of its bytes, upper case, two
  // digits a byte ("01", "3039", "00C4..."), as `openssl x509 -serial`
  // prints it; a negative number starts with "-".
  std::string SerialText() const;
  // Start and end of the validity, in seconds since 1970 (UTC).
  std::int64_t NotBefore() const;
  std::int64_t NotAfter() const;
  // The certificate's public key, and its private key ("none" when absent).
  Key PublicKey() const;
  Key PrivateKey() const;
  // Key usage as text: the names of the bits set, separated by ", "
  // ("digitalSignature, keyEncipherment, keyCertSign"); "" without the extension.
  std::string KeyUsageText() const;
  // Subject alternative names: "DNS:a.example, IP:127.0.0.1, email:x@y,
  // URI:..., UPN:user@realm, othername:<oid>"; "" without the extension.
  std::string SubjectAltNameText() const;
  // PEM "CERTIFICATE" text ("" for none).
  std::string Pem() const;
  // Whether its subject and issuer are the same name and it verifies with its own key.
  bool IsSelfSigned() const;

  // True when both hold certificates with identical encodings.
  bool SameEncoding(std::string_view der) const;

 private:
  std::shared_ptr<const Body> body_;
};

// A time in seconds since 1970 in the local time zone, "DD-Mon-YYYY HH:MM:SS"
// ("07-Mar-2027 14:05:09", months as "Jan" to "Dec"). "" when it cannot be
// represented.
std::string LocalTimeText(std::int64_t unixSeconds);

}  // namespace crv::platform::certstore
