// The body a Certificate shares among its copies. Internal to this module.
#pragma once

#include <string>
#include <vector>

#include "platform/certstore/certificate.h"
#include "platform/certstore/ossl_ptr.h"

namespace crv::platform::certstore {

struct Certificate::Body {
  OsslPtr<x509_st> x509;
  OsslPtr<evp_pkey_st> key;  // null when the certificate came without one
  std::string der;
  std::vector<std::string> companions;
  // The companions decoded, in the same order: the chain check and the
  // issuer walk use them, so each is decoded once per certificate.
  std::vector<OsslPtr<x509_st>> companionCerts;
  std::string friendlyName;
};

// A certificate around an X509 the caller owns (taken over), with an
// optional key that must match it (checked by the caller). Companions that
// do not decode as one whole certificate are left out. Returns 0 or
// kErrNoMemory / kErrBadCertificate.
int MakeCertificate(OsslPtr<x509_st> x509, OsslPtr<evp_pkey_st> key, std::vector<std::string> companions,
                    std::string friendlyName, Certificate& out);

// True when the key is the private half of the certificate's public key.
bool KeyMatches(const x509_st* x509, const evp_pkey_st* key);

// Text of an X.500 name in the form Certificate::SubjectText gives.
std::string NameToText(const X509_name_st* name, std::size_t maxBytes);
// Encodes "KEY=value, KEY=value" (keys as NameToText writes them, or
// "OID.1.2.3", values optionally quoted; ',' or ';' between attributes, '+'
// within one RDN) as a DER name. Returns false when the text is no name.
bool TextToNameDer(std::string_view text, std::string& der);

// An environment variable's value ("" when unset).
std::string EnvValue(const char* name);

// Reads the certificates of a store directory in enumeration order, each
// with the file it came from. Returns 0, kErrFileNotFound or kErrAccessDenied.
int ReadStoreDirectory(const std::string& dir, std::vector<Certificate>& certs, std::vector<std::string>& files);
// The certificates of the operating system's trust bundle (file and hashed
// directory of OpenSSL's default verify paths), without repeats.
void ReadTrustBundle(std::vector<Certificate>& certs);

}  // namespace crv::platform::certstore
