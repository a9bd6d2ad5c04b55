#include "net/cert/peer_verify.h"

#include <string>

#include "platform/certstore/chain_policy.h"
#include "net/cert/code_text.h"
#include "platform/certstore/status.h"
#include "platform/codepage.h"

namespace crv::net {
namespace {

namespace cs = platform::certstore;

}  // namespace

std::string PolicyStatusText(std::uint32_t status) {
  if (status == cs::kPolicyOk) return "OK";
  const char* message = cs::PolicyStatusMessage(status);
  // Appended piece by piece: GCC 12 reports a false -Wrestrict for a chain
  // of operator+ that starts with a literal at -O3.
  std::string text = "[";
  text += CodeText(status);
  text += "] ";
  text += message != nullptr ? message : "(unknown status code)";
  return text;
}

Rc VerifyPeerCertificate(const cs::Certificate& cert, std::string_view host, int authType,
                         std::uint32_t securityFlags, PeerCertInfo& info, ErrorState& err) {
  info = PeerCertInfo();
  info.subject = cert.SubjectText();
  info.issuer = cert.IssuerText();
  if (!cert) {
    err.Fail(kErrCertChain, "can't get certificate chain (error " + CodeText(cs::kErrBadCertificate) + ").");
    info.status = err.text;
    return kErrCertChain;
  }
  if (!host.empty()) {
    // The name travels as text of the system code page; one that is not
    // valid text there cannot be compared with the certificate's names.
    std::u16string wide;
    if (platform::ToUtf16(platform::kCodePageAnsi, host, wide) != 0 || wide.find(u'\0') != std::u16string::npos) {
      info.status = "Server name does not match server certificate.";
      return kErrCertServerName;
    }
  }
  cs::PolicyRequest request;
  request.cert = cert;
  request.host = host;
  request.type = authType == kAuthClient ? cs::AuthType::kClient : cs::AuthType::kServer;
  request.flags = securityFlags;
  std::uint32_t status = cs::kPolicyOk;
  int rc = cs::CheckSslPolicy(request, status);
  if (rc != 0) {
    err.Fail(kErrCertVerify, "Can't verify certificate chain (error " + CodeText(static_cast<std::uint32_t>(rc)) + ").");
    info.status = err.text;
    return kErrCertVerify;
  }
  info.status = PolicyStatusText(status);
  return static_cast<Rc>(status);
}

}  // namespace crv::net
