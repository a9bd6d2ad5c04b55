// Making certificates and certificate requests, and writing PFX files.
//
//   Key key;
//   Key::GenerateRsa(2048, key);
//   CertOrder order;
//   EncodeName("CN=My CA, O=Example", order.subjectDer);
//   order.serial = 1;
//   order.authority = true;
//   Certificate ca;
//   MakeSelfSigned(key, order, ca);           // ca carries the key
//
// Every certificate made here is version 3, signed with SHA-256, valid from
// the moment it is made for `validityDays` days, with subject and authority
// key identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/certstore/certificate.h"
#include "platform/certstore/key.h"

namespace crv::platform::certstore {

struct CertOrder {
  std::string subjectDer;  // the subject name, encoded (EncodeName)
  std::int64_t serial = 0;
  int validityDays = 365;
  // An authority: basicConstraints CA:TRUE (critical) and key usage
  // keyCertSign, cRLSign, digitalSignature, keyEncipherment, so it both
  // issues certificates and serves TLS itself. Otherwise an end entity:
  // CA:FALSE, digitalSignature and keyEncipherment, for server and client use.
  bool authority = false;
};

// Encodes "CN=a, O=b" (the form Certificate::SubjectText writes) as a DER
// name. False when the text is no name.
bool EncodeName(std::string_view text, std::string& der);

// A certificate for `key` signed by itself; it carries the key. Returns 0,
// kErrBadKey (no private key), kErrInvalidArgument (no subject, validity not
// positive) or kErrNoMemory.
int MakeSelfSigned(const Key& key, const CertOrder& order, Certificate& out);

// A certificate for `subjectKey` issued by `issuer` (its subject becomes the
// issuer name, its private key signs). When `subjectKey` is a private key the
// result carries it; the issuer and its companions become its companions.
// Nothing of a certificate request is copied: the order
// alone decides the extensions. Returns 0, kErrBadKey (the issuer has no
// private key), kErrBadPublicKey, kErrInvalidArgument or kErrNoMemory.
int IssueCertificate(const Certificate& issuer, const Key& subjectKey, const CertOrder& order, Certificate& out);

// A PKCS #10 request for `key` and the subject, signed by `key` (SHA-256), as
// PEM text labelled "NEW CERTIFICATE REQUEST". Returns 0, kErrBadKey or
// kErrNoMemory.
int MakeCertificateRequest(const Key& key, std::string_view subjectDer, std::string& pem);

// A request read back: PEM labelled "NEW CERTIFICATE REQUEST" or "CERTIFICATE
// REQUEST", or DER; its signature must verify with its own key.
struct CertRequest {
  std::string subjectDer;
  Key publicKey;
};
// Returns 0, kErrBadData (not a request, or its signature fails) or kErrPemLabelMissing.
int ReadCertificateRequest(std::string_view text, CertRequest& out);

// A PFX (PKCS #12) file with the certificate, its private key when it has
// one, and its companions, protected by `password` with OpenSSL's current
// defaults (AES-256-CBC with PBKDF2, SHA-256 MAC). The buffer is sized to the
// content. Returns 0 or kErrNoMemory.
int ExportPfx(const Certificate& cert, std::string_view password, std::string& out);

}  // namespace crv::platform::certstore
