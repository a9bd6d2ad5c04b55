/*
 * Maps a package name to a SecurityContext. NTLM is built directly, while Kerberos and Negotiate
 * load the GSSAPI library and differ only in the mechanism given to GssContext.
 */
#include "platform/auth/security_context.h"

#include "platform/auth/gss_api.h"
#include "platform/auth/gss_context.h"
#include "platform/auth/ntlm_context.h"

namespace crv::platform::auth {
namespace {

// Only ASCII A to Z are folded, so "NtLm" matches "NTLM"; strings of different lengths fail at
// once.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

OpenResult OpenPackage(std::string_view name, std::unique_ptr<SecurityContext>& out, const char* gssLibrary) {
  // Reset first, so `out` is empty on every result other than kOk.
  out.reset();
  if (EqualsIgnoreCase(name, "NTLM")) {
    out = std::make_unique<NtlmContext>();
    return OpenResult::kOk;
  }
  const bool kerberos = EqualsIgnoreCase(name, "Kerberos");
  if (!kerberos && !EqualsIgnoreCase(name, "Negotiate")) return OpenResult::kUnknownPackage;
  const GssApi* api = GssApi::Load(gssLibrary);
  if (api == nullptr) return OpenResult::kLibraryMissing;
  out = std::make_unique<GssContext>(*api, kerberos ? &kGssMechKrb5 : &kGssMechSpnego);
  return OpenResult::kOk;
}

}  // namespace crv::platform::auth
