// Kerberos and Negotiate (SPNEGO) through the system's GSSAPI library.
#pragma once

#include <string>

#include "platform/auth/gss_api.h"
#include "platform/auth/security_context.h"

namespace crv::platform::auth {

class GssContext final : public SecurityContext {
 public:
  // `mech` is kGssMechKrb5 or kGssMechSpnego.
  GssContext(const GssApi& api, gss_OID mech) : api_(api), mech_(mech) {}
  ~GssContext() override;
  GssContext(const GssContext&) = delete;
  GssContext& operator=(const GssContext&) = delete;

  // An explicit user is "user@REALM" (the domain upper-cased) or, without a
  // domain, a name of the default realm, and gets a ticket with the password.
  // With neither user nor password the credentials cache is used.
  SecStatus AcquireCredentials(const Identity& identity) override;
  // Targets are written "service/host" and go to the library as the
  // host-based service "service@host"; a name containing "@" is taken as a
  // full Kerberos principal.
  SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override;
  SecStatus Wrap(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& out) override;
  SecStatus Unwrap(std::string_view data, std::uint32_t sequence, std::string& out, bool& noEncrypt) override;

  // The status a GSSAPI major/minor pair stands for.
  static SecStatus MapStatus(OM_uint32 major, OM_uint32 minor);

 private:
  SecStatus FailGss(OM_uint32 major, OM_uint32 minor, SecStatus fallback = 0);
  std::string DisplayStatus(OM_uint32 code, int type) const;
  SecStatus ImportTarget(std::string_view target);
  void DeleteContext();
  void ReleaseCredentials();

  const GssApi& api_;
  gss_OID mech_;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  bool haveCredentials_ = false;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  gss_name_t target_ = GSS_C_NO_NAME;
  gss_OID actualMech_ = GSS_C_NO_OID;
  bool established_ = false;
};

}  // namespace crv::platform::auth
