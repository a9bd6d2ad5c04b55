// The GSSAPI functions we use, looked up at run time in the system's GSSAPI
// library, so that nothing links against it and a machine without it still
// runs (Kerberos and Negotiate then report that they cannot be loaded).
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

namespace crv::platform::auth {

struct GssApi {
  decltype(&::gss_import_name) import_name = nullptr;
  decltype(&::gss_release_name) release_name = nullptr;
  decltype(&::gss_acquire_cred) acquire_cred = nullptr;
  decltype(&::gss_acquire_cred_with_password) acquire_cred_with_password = nullptr;
  decltype(&::gss_release_cred) release_cred = nullptr;
  decltype(&::gss_init_sec_context) init_sec_context = nullptr;
  decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&::gss_wrap) wrap = nullptr;
  decltype(&::gss_unwrap) unwrap = nullptr;
  decltype(&::gss_display_status) display_status = nullptr;
  decltype(&::gss_release_buffer) release_buffer = nullptr;

  // The library of that name with every function above, loaded on first use
  // and kept for the life of the process; nullptr when it or any function is
  // missing.
  static const GssApi* Load(const char* library);
};

// Mechanism and name-type object identifiers, by value: the library exports
// its own copies as data, which a run-time loader would have to look up too.
extern gss_OID_desc kGssMechKrb5;
extern gss_OID_desc kGssMechSpnego;
extern gss_OID_desc kGssNtHostbasedService;
extern gss_OID_desc kGssNtUserName;
extern gss_OID_desc kGssNtKrb5Principal;

}  // namespace crv::platform::auth
