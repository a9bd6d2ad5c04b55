// Placeholder until the OpenSSL implementation lands: every operation reports
// that it is not supported.
#include "platform/tls/tls_context.h"

namespace crv::platform::tls {

SecStatus AcquireCredentials(const CredentialOptions&, std::shared_ptr<Credentials>& out, std::string& detail) {
  out.reset();
  detail = "not built yet";
  return kSecUnsupportedFunction;
}

std::unique_ptr<Context> NewContext(const std::shared_ptr<Credentials>&, std::string_view) { return nullptr; }

}  // namespace crv::platform::tls
