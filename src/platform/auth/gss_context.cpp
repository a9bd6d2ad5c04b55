/*
 * Implements SecurityContext over a GssApi table. Credentials are acquired first, then NextToken
 * drives init_sec_context one token at a time, and Wrap and Unwrap protect messages once a context
 * exists. Every GSSAPI failure goes through FailGss, which maps the major/minor pair with
 * MapStatus and attaches the library's own status text. Credential state (cred_, haveCredentials_)
 * and context state (ctx_, target_, actualMech_, established_) are reset separately by
 * ReleaseCredentials and DeleteContext. AcquireCredentials clears both, so acquiring again always
 * starts a new exchange.
 */
#include "platform/auth/gss_context.h"

#include <krb5/krb5.h>

#include "core/ascii.h"

namespace crv::platform::auth {
namespace {

// Wraps the bytes without copying, so the view must stay alive for as long as the buffer is used;
// the const_cast exists only because gss_buffer_desc holds a non-const pointer.
gss_buffer_desc Buffer(std::string_view bytes) {
  return gss_buffer_desc{bytes.size(), const_cast<char*>(bytes.data())};
}

// Kerberos failures worth telling apart; the rest are internal errors.
SecStatus MapKerberosCode(OM_uint32 minor) {
  // The minor code arrives as an unsigned 32-bit value; reinterpreting it as signed lets it
  // compare against the negative krb5 error constants.
  switch (static_cast<krb5_error_code>(static_cast<std::int32_t>(minor))) {
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_REVOKED:
      return kSecLogonDenied;
    case KRB5KDC_ERR_KEY_EXP:
      return kSecContextExpired;
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return kSecTargetUnknown;
    case KRB5KRB_AP_ERR_SKEW:
      return kSecTimeSkew;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_UNKNOWN:
    case KRB5_REALM_CANT_RESOLVE:
      return kSecNoAuthority;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5_NO_TKT_SUPPLIED:
      return kSecNoCredentials;
    case KRB5KRB_AP_ERR_MODIFIED:
      return kSecMessageAltered;
    case KRB5KRB_AP_ERR_REPEAT:
      return kSecOutOfSequence;
    default:
      return kSecInternalError;
  }
}

// Supplementary bits that can be set on a major status with no routine error; MapStatus and Unwrap
// treat any of them as a sequence failure.
constexpr OM_uint32 kSequenceProblems = GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN | GSS_S_GAP_TOKEN;

}  // namespace

GssContext::~GssContext() {
  DeleteContext();
  ReleaseCredentials();
}

SecStatus GssContext::MapStatus(OM_uint32 major, OM_uint32 minor) {
  // A Kerberos failure code says more than the routine error around it (a
  // wrong password comes back as "no credentials", minor "preauth failed").
  if (GSS_ROUTINE_ERROR(major) != 0) {
    // For example, major GSS_S_NO_CRED with minor KRB5KDC_ERR_PREAUTH_FAILED gives kSecLogonDenied
    // here rather than the kSecNoCredentials of the switch below; minor codes it does not know
    // fall through to that switch.
    SecStatus kerberos = MapKerberosCode(minor);
    if (kerberos != kSecInternalError) return kerberos;
  }
  switch (GSS_ROUTINE_ERROR(major)) {
    case 0:
      // With no routine error, a calling error still counts as a failure; the sequence bits are
      // checked next, and only then does the continue flag choose between kSecContinueNeeded and
      // kSecOk.
      if (GSS_CALLING_ERROR(major) != 0) return kSecInternalError;
      if (major & kSequenceProblems) return kSecOutOfSequence;
      return (major & GSS_S_CONTINUE_NEEDED) ? kSecContinueNeeded : kSecOk;
    case GSS_S_BAD_MECH:
      return kSecPackageNotFound;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
    case GSS_S_NAME_NOT_MN:
      return kSecTargetUnknown;
    case GSS_S_BAD_SIG:
      return kSecMessageAltered;
    case GSS_S_NO_CRED:
      return kSecNoCredentials;
    case GSS_S_NO_CONTEXT:
      return kSecInvalidHandle;
    case GSS_S_DEFECTIVE_TOKEN:
      return kSecInvalidToken;
    case GSS_S_DEFECTIVE_CREDENTIAL:
      return kSecUnknownCredentials;
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED:
      return kSecContextExpired;
    case GSS_S_BAD_QOP:
      return kSecQopNotSupported;
    case GSS_S_UNAUTHORIZED:
      return kSecLogonDenied;
    case GSS_S_UNAVAILABLE:
      return kSecUnsupportedFunction;
    default:
      return kSecInternalError;
  }
}

std::string GssContext::DisplayStatus(OM_uint32 code, int type) const {
  std::string text;
  OM_uint32 more = 0;
  // display_status fills one message per call and sets `more` while more remain; the loop joins
  // them with "; " and, if a call fails, stops early and keeps what it has.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = api_.display_status(&minor, code, type, GSS_C_NO_OID, &more, &message);
    if (GSS_ERROR(major)) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(message.value), message.length);
    api_.release_buffer(&minor, &message);
  } while (more != 0);
  return text;
}

SecStatus GssContext::FailGss(OM_uint32 major, OM_uint32 minor, SecStatus fallback) {
  SecStatus status = MapStatus(major, minor);
  // FailGss is only called after a failure, so when the mapping gives no failure status the
  // caller's fallback is used, or kSecInternalError when none was given.
  if (!IsFailure(status)) status = fallback != 0 ? fallback : kSecInternalError;
  // The mechanism's minor code says what really happened; the major one only
  // when there is no minor code.
  std::string detail = minor != 0 ? DisplayStatus(minor, GSS_C_MECH_CODE) : std::string();
  if (detail.empty()) detail = DisplayStatus(major, GSS_C_GSS_CODE);
  return Fail(status, std::move(detail));
}

void GssContext::DeleteContext() {
  OM_uint32 minor = 0;
  // The context is deleted before the target name is released, and the destructor calls this
  // before dropping credentials; every handle is reset to its empty value, so a second call does
  // nothing.
  if (ctx_ != GSS_C_NO_CONTEXT) api_.delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
  ctx_ = GSS_C_NO_CONTEXT;
  if (target_ != GSS_C_NO_NAME) api_.release_name(&minor, &target_);
  target_ = GSS_C_NO_NAME;
  actualMech_ = GSS_C_NO_OID;
  established_ = false;
}

void GssContext::ReleaseCredentials() {
  OM_uint32 minor = 0;
  if (cred_ != GSS_C_NO_CREDENTIAL) api_.release_cred(&minor, &cred_);
  cred_ = GSS_C_NO_CREDENTIAL;
  haveCredentials_ = false;
}

SecStatus GssContext::AcquireCredentials(const Identity& identity) {
  ClearDetail();
  DeleteContext();
  ReleaseCredentials();
  // A set holding only the mechanism chosen at construction, so credentials are acquired for that
  // mechanism alone.
  gss_OID_set_desc mechs{1, mech_};
  OM_uint32 minor = 0;
  OM_uint32 major;
  // When both are empty, the library's default credentials are used; a password without a user
  // goes to acquire_cred_with_password with no name.
  if (identity.user.empty() && identity.password.empty()) {
    major = api_.acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred_, nullptr,
                              nullptr);
  } else {
    gss_name_t name = GSS_C_NO_NAME;
    if (!identity.user.empty()) {
      std::string principal(identity.user);
      if (!identity.domain.empty()) principal += "@" + AsciiUpperCopy(identity.domain);
      gss_buffer_desc nameBuffer = Buffer(principal);
      major = api_.import_name(&minor, &nameBuffer, &kGssNtUserName, &name);
      // Nothing needs releasing here, since name was never set and cred_ is still empty.
      if (GSS_ERROR(major)) return FailGss(major, minor, kSecUnknownCredentials);
    }
    gss_buffer_desc password = Buffer(identity.password);
    major = api_.acquire_cred_with_password(&minor, name, &password, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                            &cred_, nullptr, nullptr);
    OM_uint32 ignored = 0;
    // The name is released whatever the result; the separate `ignored` keeps the acquire call's
    // minor code intact for FailGss.
    if (name != GSS_C_NO_NAME) api_.release_name(&ignored, &name);
  }
  if (GSS_ERROR(major)) {
    // Reset in case the library wrote to cred_ on failure, so that ReleaseCredentials later sees
    // an empty handle.
    cred_ = GSS_C_NO_CREDENTIAL;
    return FailGss(major, minor, kSecNoCredentials);
  }
  haveCredentials_ = true;
  return kSecOk;
}

SecStatus GssContext::ImportTarget(std::string_view target) {
  if (target.empty()) return Fail(kSecTargetUnknown, "no target name was given");
  std::string name(target);
  gss_OID type = &kGssNtHostbasedService;
  if (name.find('@') != std::string::npos) {
    type = &kGssNtKrb5Principal;
  } else if (auto slash = name.find('/'); slash != std::string::npos) {
    name[slash] = '@';
  }
  gss_buffer_desc buffer = Buffer(name);
  OM_uint32 minor = 0;
  OM_uint32 major = api_.import_name(&minor, &buffer, type, &target_);
  if (GSS_ERROR(major)) {
    target_ = GSS_C_NO_NAME;
    return FailGss(major, minor, kSecTargetUnknown);
  }
  return kSecOk;
}

SecStatus GssContext::NextToken(std::string_view target, std::string_view input, std::string& output) {
  ClearDetail();
  output.clear();
  if (!haveCredentials_) return Fail(kSecInvalidHandle, "no credentials were acquired");
  // Empty input always starts a new exchange, dropping any earlier context and importing the
  // target again; non-empty input must continue an unfinished one.
  if (input.empty()) {
    DeleteContext();
    SecStatus status = ImportTarget(target);
    if (IsFailure(status)) return status;
  } else if (ctx_ == GSS_C_NO_CONTEXT) {
    return Fail(kSecInvalidHandle, "no exchange was started");
  } else if (established_) {
    return Fail(kSecOutOfSequence, "the exchange is already complete");
  }

  gss_buffer_desc in = Buffer(input);
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  // No context requirements: the callers make exactly the exchange they
  // expect (one token for Kerberos, no mutual-authentication round), and the
  // library still gives integrity and confidentiality for wrapping.
  OM_uint32 major = api_.init_sec_context(&minor, cred_, &ctx_, target_, mech_, 0, GSS_C_INDEFINITE,
                                          GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in,
                                          &actualMech_, &out, nullptr, nullptr);
  // The token is copied before its buffer is released; on error it is discarded again below, so
  // output is empty after every failure.
  if (out.length != 0) output.assign(static_cast<const char*>(out.value), out.length);
  OM_uint32 ignored = 0;
  api_.release_buffer(&ignored, &out);
  if (GSS_ERROR(major)) {
    SecStatus status = FailGss(major, minor, kSecInternalError);
    // The failed context is deleted, so the next call must start over with empty input.
    DeleteContext();
    output.clear();
    return status;
  }
  // With continue needed, the caller sends output and passes the server's answer back in;
  // otherwise output may still carry a last token, and the context is marked established.
  if (major & GSS_S_CONTINUE_NEEDED) return kSecContinueNeeded;
  established_ = true;
  return kSecOk;
}

// The sequence argument is not used here.
SecStatus GssContext::Wrap(std::string_view data, bool noEncrypt, std::uint32_t /*sequence*/, std::string& out) {
  ClearDetail();
  out.clear();
  if (ctx_ == GSS_C_NO_CONTEXT) return Fail(kSecInvalidHandle, "there is no security context");
  gss_buffer_desc in = Buffer(data);
  gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
  int encrypted = 0;
  OM_uint32 minor = 0;
  // Confidentiality is requested unless noEncrypt is set; `encrypted` reports whether the library
  // actually applied it.
  OM_uint32 major = api_.wrap(&minor, ctx_, noEncrypt ? 0 : 1, GSS_C_QOP_DEFAULT, &in, &encrypted, &wrapped);
  if (GSS_ERROR(major)) return FailGss(major, minor);
  out.assign(static_cast<const char*>(wrapped.value), wrapped.length);
  api_.release_buffer(&minor, &wrapped);
  if (!noEncrypt && encrypted == 0) {
    // Never let a message that was meant to be secret go out in the clear.
    out.clear();
    return Fail(kSecQopNotSupported, "the security context offers no encryption");
  }
  return kSecOk;
}

SecStatus GssContext::Unwrap(std::string_view data, std::uint32_t /*sequence*/, std::string& out, bool& noEncrypt) {
  ClearDetail();
  out.clear();
  noEncrypt = false;
  if (ctx_ == GSS_C_NO_CONTEXT) return Fail(kSecInvalidHandle, "there is no security context");
  gss_buffer_desc in = Buffer(data);
  gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
  int encrypted = 0;
  gss_qop_t qop = 0;
  OM_uint32 minor = 0;
  // Sequence problems come back as supplementary bits on a major status that is not an error, so
  // they are checked after the call rather than through GSS_ERROR.
  OM_uint32 major = api_.unwrap(&minor, ctx_, &in, &plain, &encrypted, &qop);
  if (GSS_ERROR(major)) return FailGss(major, minor);
  out.assign(static_cast<const char*>(plain.value), plain.length);
  api_.release_buffer(&minor, &plain);
  // The unwrapped data is discarded, and the status text names only the sequence bits that were
  // set.
  if (major & kSequenceProblems) {
    out.clear();
    return Fail(kSecOutOfSequence, DisplayStatus(major & kSequenceProblems, GSS_C_GSS_CODE));
  }
  // Tells the caller whether the message arrived without confidentiality.
  noEncrypt = encrypted == 0;
  return kSecOk;
}

}  // namespace crv::platform::auth
