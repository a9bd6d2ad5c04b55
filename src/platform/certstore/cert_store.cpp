/*
 * Looks up certificates in a store's in-memory list and decodes a single certificate from PEM or
 * DER bytes. Subject selection tries progressively looser matches and returns the first hit in
 * store order.
 */
#include "platform/certstore/cert_store.h"

#include <string>

#include "core/ascii.h"
#include "platform/certstore/body.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// Subject texts are compared as a buffer of 1000 bytes would hold them.
constexpr std::size_t kMaxCompareText = 999;

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  return FindNoCase(hay, needle) != std::string_view::npos;
}

// A subject text of 1200 bytes is compared by its first 999. A query equal to the full 1200 bytes
// then misses the equality stage but can still match in the contains stage.
std::string CompareText(const Certificate& cert) {
  std::string text = cert.SubjectText();
  if (text.size() > kMaxCompareText) text.resize(kMaxCompareText);
  return text;
}

}  // namespace

Certificate CertStore::SelectBySubject(std::string_view subject) const {
  if (subject.empty()) return {};
  // Text beginning with '*', or text that does not parse as a name, skips the exact DER
  // comparison.
  if (subject[0] != '*') {
    std::string der;
    if (TextToNameDer(subject, der)) {
      for (const auto& c : certs_) {
        if (c.SubjectNameDer() == der) return c;
      }
    }
  }
  // "*" alone means the first certificate, or none in an empty store.
  if (subject == "*") return certs_.empty() ? Certificate() : certs_.front();
  for (const auto& c : certs_) {
    if (EqualsNoCase(CompareText(c), subject)) return c;
  }
  for (const auto& c : certs_) {
    if (ContainsNoCase(c.SubjectText(), subject)) return c;
  }
  return {};
}

Certificate CertStore::FindByEncoding(std::string_view der) const {
  for (const auto& c : certs_) {
    if (c.SameEncoding(der)) return c;
  }
  return {};
}

int CertificateFromBytes(std::string_view bytes, bool strict, Certificate& out) {
  ClearErrorsOnExit clearErrors;
  out = Certificate();
  // Empty bytes return 0 with an empty certificate, so callers must test the certificate rather
  // than the return code.
  if (bytes.empty()) return 0;
  std::string der;
  int rc = PemDecode(bytes, "CERTIFICATE", {}, strict, der);
  if (rc == kErrPemLabelMissing) return rc;
  if (rc != 0) return static_cast<int>(kErrBadCertificate);
  return Certificate::FromDer(der, out);
}

}  // namespace crv::platform::certstore
