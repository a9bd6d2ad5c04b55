/*
 * Runs the acceptor side of a GSS-API exchange for the test servers, keeping the context, the
 * client name and the credential as members that the destructor releases. The constructor acquires
 * accept credentials only for the NTLM mechanism. Step feeds each client token to
 * gss_accept_sec_context, while Wrap and Unwrap use the context once Step has completed it. Any
 * failure leaves readable text in error_ through Describe. RunExchange drives a client SspiAuth
 * against an Acceptor in the same process, passing tokens through base64 for at most six rounds.
 */
#include "acceptor.h"

#include "formats/base64.h"

namespace crv::test {
namespace {

// gss_OID_desc carries its length explicitly, and the 10 must equal the number of bytes in the
// literal.
gss_OID_desc kNtlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Collects every message for one status code by looping on the `more` context until it returns 0,
// joining the messages with "; ". It stops early if display fails.
std::string Text(OM_uint32 code, int type) {
  std::string text;
  OM_uint32 more = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &more, &msg))) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<char*>(msg.value), msg.length);
    gss_release_buffer(&minor, &msg);
  } while (more != 0);
  return text;
}

}  // namespace

Acceptor::Acceptor(Mech mech) {
  if (mech == Mech::kNtlm) {
    // A plain acquisition: the mechanism reads its users from NTLM_USER_FILE.
    gss_OID_set_desc mechs{1, &kNtlmMech};
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred_, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      Describe(major, minor);
      // Clears the handle on failure so the destructor never releases a credential that was not
      // acquired. The error text stays in error_.
      cred_ = GSS_C_NO_CREDENTIAL;
    }
  }
}

Acceptor::~Acceptor() {
  OM_uint32 minor = 0;
  if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
  if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
  if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
}

// Produces text such as "<major text> / <minor text> (minor 5)".
void Acceptor::Describe(OM_uint32 major, OM_uint32 minor) {
  error_ = Text(major, GSS_C_GSS_CODE) + " / " + Text(minor, GSS_C_MECH_CODE) + " (minor " + std::to_string(minor) +
           ")";
}

// Runs one round. `out` receives the reply token and may be empty. complete_ changes only on
// success and becomes true once CONTINUE_NEEDED is clear. The raw major status is returned for the
// caller to test.
OM_uint32 Acceptor::Step(const std::string& in, std::string& out) {
  out.clear();
  gss_buffer_desc input{in.size(), const_cast<char*>(in.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  // Each accept call writes a new name, so the previous one is released first to avoid leaking it.
  if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx_, cred_, &input, GSS_C_NO_CHANNEL_BINDINGS, &client_,
                                           nullptr, &output, nullptr, nullptr, nullptr);
  // The token is copied before release and is kept even when the status is an error.
  if (output.length != 0) out.assign(static_cast<char*>(output.value), output.length);
  gss_release_buffer(&minor, &output);
  if (GSS_ERROR(major))
    Describe(major, minor);
  else
    complete_ = (major & GSS_S_CONTINUE_NEEDED) == 0;
  return major;
}

// Returns an empty string both when there is no name and when display fails.
std::string Acceptor::ClientName() const {
  if (client_ == GSS_C_NO_NAME) return "";
  OM_uint32 minor = 0;
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  if (GSS_ERROR(gss_display_name(&minor, client_, &name, nullptr))) return "";
  std::string text(static_cast<char*>(name.value), name.length);
  gss_release_buffer(&minor, &name);
  // gss-ntlmssp counts a trailing NUL in the length.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string Acceptor::Wrap(const std::string& message, bool encrypt) {
  gss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  int conf = 0;
  // The confidentiality actually applied, reported in `conf`, is not checked. A failure returns an
  // empty string with error_ set.
  OM_uint32 major = gss_wrap(&minor, ctx_, encrypt ? 1 : 0, GSS_C_QOP_DEFAULT, &in, &conf, &out);
  if (GSS_ERROR(major)) {
    Describe(major, minor);
    return "";
  }
  std::string wrapped(static_cast<char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  return wrapped;
}

bool Acceptor::Unwrap(const std::string& wrapped, std::string& message, bool& encrypted) {
  gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  int conf = 0;
  OM_uint32 major = gss_unwrap(&minor, ctx_, &in, &out, &conf, nullptr);
  if (GSS_ERROR(major)) {
    Describe(major, minor);
    return false;
  }
  message.assign(static_cast<char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  // Reports whether the sender encrypted the message, not just whether it was signed.
  encrypted = conf != 0;
  return true;
}

// `tamper` gets each decoded client token and its zero-based index before the acceptor sees it.
// The loop ends on a client error, an acceptor error, an empty token from either side, or after
// six rounds. `accepted` then reflects the acceptor's Complete().
ExchangeResult RunExchange(net::SspiAuth& auth, Acceptor& acceptor, const std::string& target,
                           void (*tamper)(std::string&, int)) {
  ExchangeResult r;
  std::string token;
  std::string challenge;  // base64 from the acceptor; empty for the first token
  for (int round = 0; round < 6; ++round) {
    r.clientRc = auth.NextToken(challenge, target, token);
    if (r.clientRc != 0) {
      r.clientError = auth.ErrorText();
      return r;
    }
    if (token.empty()) break;  // our side is done
    std::string bytes, answer;
    formats::Base64Decode(token, bytes);
    if (tamper != nullptr) tamper(bytes, r.clientTokens);
    ++r.clientTokens;
    r.acceptorMajor = acceptor.Step(bytes, answer);
    if (GSS_ERROR(r.acceptorMajor)) {
      r.acceptorError = acceptor.Error();
      return r;
    }
    if (answer.empty()) break;  // nothing more for us to read
    challenge = formats::Base64Encode(answer);
  }
  r.accepted = acceptor.Complete();
  return r;
}

}  // namespace crv::test
