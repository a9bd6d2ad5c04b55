#include "platform/certstore/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/certstore/body.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

const std::string kEmpty;
const std::vector<std::string> kNoCompanions;

OsslPtr<X509> DecodeDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.empty() || der.size() > 0x7fffffff) return nullptr;
  OsslPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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

bool KeyMatches(const X509* x509, const EVP_PKEY* key) {
  const EVP_PKEY* pub = X509_get0_pubkey(x509);
  return pub != nullptr && key != nullptr && EVP_PKEY_eq(pub, key) == 1;
}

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
  return MakeCertificate(std::move(x), nullptr, std::vector<std::string>(companions.begin(), companions.end()), {},
                         out);
}

const std::string& Certificate::Der() const { return body_ ? body_->der : kEmpty; }

const std::vector<std::string>& Certificate::CompanionsDer() const {
  return body_ ? body_->companions : kNoCompanions;
}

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

bool Certificate::SameEncoding(std::string_view der) const { return body_ && body_->der == der; }

}  // namespace crv::platform::certstore
