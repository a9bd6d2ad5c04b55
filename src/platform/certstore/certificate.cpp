/*
 * Implements Certificate on top of a shared Body that holds the parsed X509, its DER, an optional
 * private key, and companion certificates kept both as DER and decoded, in parallel vectors.
 * MakeCertificate is the common way to fill a Body. The accessors read fields, format names,
 * usages and alternative names as text, or walk the companions to build an issuer chain. Every
 * accessor checks body_ first and returns an empty or zero value for an empty certificate.
 */
#include "platform/certstore/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <time.h>

#include <cstdio>

#include "platform/certstore/body.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// Static empties give the accessors that return references something to return when body_ is null.
const std::string kEmpty;
const std::vector<std::string> kNoCompanions;

OsslPtr<X509> DecodeDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.empty() || der.size() > 0x7fffffff) return nullptr;
  OsslPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // p must end exactly at the end of the input, so a certificate followed by even one extra byte
  // gives null.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

std::string NameDer(const X509_NAME* name) {
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(name, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

// EVP_PKEY_eq compares the public components, so a private key matches the certificate that holds
// its public half. A null on either side gives false.
bool KeyMatches(const X509* x509, const EVP_PKEY* key) {
  const EVP_PKEY* pub = X509_get0_pubkey(x509);
  return pub != nullptr && key != nullptr && EVP_PKEY_eq(pub, key) == 1;
}

// der is re-encoded from the X509, not copied from any input. A companion that fails DecodeDer is
// dropped from both vectors, which keeps them index-aligned.
int MakeCertificate(OsslPtr<X509> x509, OsslPtr<EVP_PKEY> key, std::vector<std::string> companions,
                    std::string friendlyName, Certificate& out) {
  out = Certificate();
  if (!x509) return static_cast<int>(kErrBadCertificate);
  auto body = std::make_shared<Certificate::Body>();
  unsigned char* buf = nullptr;
  int len = i2d_X509(x509.get(), &buf);
  if (len <= 0) return static_cast<int>(kErrBadCertificate);
  body->der.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  body->x509 = std::move(x509);
  body->key = std::move(key);
  for (auto& c : companions) {
    OsslPtr<X509> decoded = DecodeDer(c);
    if (!decoded) continue;
    body->companionCerts.push_back(std::move(decoded));
    body->companions.push_back(std::move(c));
  }
  body->friendlyName = std::move(friendlyName);
  out = Certificate(std::move(body));
  return 0;
}

int Certificate::FromDer(std::string_view der, Certificate& out) {
  return FromDerWithCompanions(der, {}, out);
}

int Certificate::FromDerWithCompanions(std::string_view der, std::span<const std::string> companions,
                                       Certificate& out) {
  ClearErrorsOnExit clearErrors;
  out = Certificate();
  OsslPtr<X509> x = DecodeDer(der);
  if (!x) return static_cast<int>(kErrBadCertificate);
  // Certificates made this way never carry a key or a friendly name.
  return MakeCertificate(std::move(x), nullptr, std::vector<std::string>(companions.begin(), companions.end()), {},
                         out);
}

const std::string& Certificate::Der() const { return body_ ? body_->der : kEmpty; }

const std::vector<std::string>& Certificate::CompanionsDer() const {
  return body_ ? body_->companions : kNoCompanions;
}

// Greedy walk up by issuer. Each companion is used at most once, so the loop runs at most
// pool-size times even with cycles. A leaf with companions [root, intermediate] gives
// [intermediate, root]. The certificate itself is never in the result.
std::vector<std::string> Certificate::ChainDer() const {
  ClearErrorsOnExit clearErrors;
  std::vector<std::string> chain;
  if (!body_) return chain;
  const auto& pool = body_->companionCerts;
  std::vector<bool> used(pool.size(), false);
  const X509* current = body_->x509.get();
  // Walk up by issuer; a self-issued certificate ends the chain.
  while (X509_check_issued(const_cast<X509*>(current), const_cast<X509*>(current)) != X509_V_OK) {
    std::size_t found = pool.size();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (!used[i] && X509_check_issued(pool[i].get(), const_cast<X509*>(current)) == X509_V_OK) {
        found = i;
        break;
      }
    }
    if (found == pool.size()) break;
    used[found] = true;
    chain.push_back(body_->companions[found]);
    current = pool[found].get();
  }
  return chain;
}

bool Certificate::HasPrivateKey() const { return body_ && body_->key; }

// Two-pass encoding: the first call only measures, then the buffer is sized and filled. A length
// mismatch clears the output and gives kErrBadKey.
int Certificate::PrivateKeyPkcs8(SecretBytes& out) const {
  ClearErrorsOnExit clearErrors;
  out.Clear();
  if (!HasPrivateKey()) return static_cast<int>(kErrBadKey);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(body_->key.get());
  if (p8 == nullptr) return static_cast<int>(kErrNoMemory);
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  int rc = 0;
  if (len <= 0) {
    rc = static_cast<int>(kErrBadKey);
  } else {
    out.value().resize(static_cast<std::size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(out.value().data());
    if (i2d_PKCS8_PRIV_KEY_INFO(p8, &p) != len) {
      out.Clear();
      rc = static_cast<int>(kErrBadKey);
    }
  }
  PKCS8_PRIV_KEY_INFO_free(p8);  // clears the key bytes it held
  return rc;
}

std::string Certificate::SubjectText() const {
  return body_ ? NameToText(X509_get_subject_name(body_->x509.get()), kMaxNameText) : std::string();
}

std::string Certificate::IssuerText() const {
  return body_ ? NameToText(X509_get_issuer_name(body_->x509.get()), kMaxNameText) : std::string();
}

std::string Certificate::SubjectNameDer() const {
  return body_ ? NameDer(X509_get_subject_name(body_->x509.get())) : std::string();
}

// SHA-1 over the stored DER in lowercase hex, which gives 40 characters. An empty string means no
// body or a failed digest.
std::string Certificate::Thumbprint() const {
  if (!body_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(body_->der.data(), body_->der.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

const std::string& Certificate::FriendlyName() const { return body_ ? body_->friendlyName : kEmpty; }

// Uppercase hex of the integer's magnitude bytes, with '-' for a negative type. Serial 1 gives
// "01", and zero-length content gives "00".
std::string Certificate::SerialText() const {
  if (!body_) return {};
  const ASN1_INTEGER* serial = X509_get0_serialNumber(body_->x509.get());
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) out += '-';
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  int len = ASN1_STRING_length(serial);
  if (len <= 0) return out + "00";
  for (int i = 0; i < len; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

namespace {

// timegm reads the broken-down time as UTC. A missing or unparsable time gives 0.
std::int64_t UnixTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Indexed by KeyUsage bit number, bit 0 digitalSignature through bit 8 decipherOnly.
const char* const kUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                   "keyAgreement",     "keyCertSign",    "cRLSign",         "encipherOnly",
                                   "decipherOnly"};

}  // namespace

std::int64_t Certificate::NotBefore() const { return body_ ? UnixTime(X509_get0_notBefore(body_->x509.get())) : 0; }
std::int64_t Certificate::NotAfter() const { return body_ ? UnixTime(X509_get0_notAfter(body_->x509.get())) : 0; }

Key Certificate::PublicKey() const {
  if (!body_) return {};
  EVP_PKEY* pub = X509_get_pubkey(body_->x509.get());
  return Key::Adopt(pub, false);
}

Key Certificate::PrivateKey() const {
  // The extra reference lets the returned Key and the body each release their own.
  if (!HasPrivateKey() || EVP_PKEY_up_ref(body_->key.get()) != 1) return {};
  return Key::Adopt(body_->key.get(), true);
}

// Set bits are listed in bit order and joined with ", ". An authority made by Build shows
// "digitalSignature, keyEncipherment, keyCertSign, cRLSign". A certificate without the extension
// gives "".
std::string Certificate::KeyUsageText() const {
  ClearErrorsOnExit clearErrors;
  if (!body_) return {};
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(body_->x509.get(), NID_key_usage, nullptr, nullptr));
  if (bits == nullptr) return {};
  std::string out;
  for (int i = 0; i < static_cast<int>(sizeof kUsageNames / sizeof kUsageNames[0]); ++i) {
    if (ASN1_BIT_STRING_get_bit(bits, i) == 1) {
      if (!out.empty()) out += ", ";
      out += kUsageNames[i];
    }
  }
  ASN1_BIT_STRING_free(bits);
  return out;
}

std::string Certificate::SubjectAltNameText() const {
  ClearErrorsOnExit clearErrors;
  if (!body_) return {};
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(body_->x509.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  std::string out;
  auto asText = [](const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  };
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string item;
    switch (name->type) {
      case GEN_DNS: item = "DNS:" + asText(name->d.dNSName); break;
      case GEN_EMAIL: item = "email:" + asText(name->d.rfc822Name); break;
      case GEN_URI: item = "URI:" + asText(name->d.uniformResourceIdentifier); break;
      case GEN_IPADD: {
        const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
        int len = ASN1_STRING_length(name->d.iPAddress);
        char buf[64] = "";
        // IPv4 is written dotted. IPv6 is written as eight lowercase hex groups without zero
        // compression, so ::1 shows as "0:0:0:0:0:0:0:1". Any other length shows as "IP:".
        if (len == 4) {
          std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        } else if (len == 16) {
          int n = 0;
          for (int j = 0; j < 16; j += 2) {
            n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), j ? ":%x" : "%x",
                               (ip[j] << 8) | ip[j + 1]);
          }
        }
        item = std::string("IP:") + buf;
        break;
      }
      case GEN_OTHERNAME: {
        // The user principal name, 1.3.6.1.4.1.311.20.2.3, is a UTF8String.
        char oid[128];
        // With no_name set to 1 the OID is always dotted numerals. The returned length can exceed
        // the buffer, hence the clamp to sizeof oid - 1.
        int n = OBJ_obj2txt(oid, sizeof oid, name->d.otherName->type_id, 1);
        std::string dotted = n > 0 ? std::string(oid, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof oid - 1))
                                   : std::string();
        const ASN1_TYPE* value = name->d.otherName->value;
        if (dotted == "1.3.6.1.4.1.311.20.2.3" && value != nullptr && value->type == V_ASN1_UTF8STRING) {
          item = "UPN:" + asText(value->value.utf8string);
        } else {
          item = "othername:" + dotted;
        }
        break;
      }
      case GEN_DIRNAME: item = "DirName:" + NameToText(name->d.directoryName, kMaxNameText); break;
      // Name kinds not handled above add nothing, not even a separator.
      default: continue;
    }
    if (!out.empty()) out += ", ";
    out += item;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Certificate::Pem() const {
  if (!body_) return {};
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), body_->x509.get()) != 1) return {};
  char* data = nullptr;
  // The bytes live in the BIO, so they are copied out before it is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool Certificate::IsSelfSigned() const {
  ClearErrorsOnExit clearErrors;
  // Passing 1 also verifies the signature with the certificate's own key, which is stricter than
  // the name check in ChainDer.
  return body_ && X509_self_signed(body_->x509.get(), 1) == 1;
}

// Local time as "DD-Mon-YYYY HH:MM:SS"; 0 in a UTC zone gives "01-Jan-1970 00:00:00". The month
// check guards the kMonths index, and a conversion failure gives "".
std::string LocalTimeText(std::int64_t unixSeconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// Exact byte comparison; an empty certificate matches nothing, not even empty input.
bool Certificate::SameEncoding(std::string_view der) const { return body_ && body_->der == der; }

}  // namespace crv::platform::certstore
