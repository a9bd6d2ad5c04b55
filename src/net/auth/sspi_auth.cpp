/*
 * Drives one platform security context to produce base64 authentication tokens and to protect
 * messages for the SASL GSSAPI layer. Start comes first: it splits the user into domain and name,
 * opens the package through the injected opener and acquires credentials into context_. NextToken,
 * Wrap, Unwrap and GssapiLayerAnswer all use that context, and each fails with an invalid-handle
 * status text while it is absent. Each public operation except WrapBase64 clears err_ first, and
 * failures are reported through err_, with platform statuses formatted by StatusText together with
 * the context's last detail. The base64 variants decode or encode around Wrap and Unwrap, and
 * GssapiLayerAnswer chains Unwrap and WrapBase64.
 */
#include "net/auth/sspi_auth.h"

#include <cstdio>

#include "formats/base64.h"

namespace crv::net {

namespace auth = platform::auth;

namespace {

constexpr const char* kTextLibraryMissing = "The security library could not be loaded";
constexpr const char* kTextTokenSize = "Error computing Authentication Token: buffer boundary exceeded.";
constexpr const char* kPrefixCredentials = "Could not acquire security credentials";
constexpr const char* kPrefixConsume = "Error consuming security token";
constexpr const char* kPrefixInitialize = "Could not initialize security context";
constexpr const char* kPrefixEncrypt = "Could not encrypt data";
constexpr const char* kPrefixDecrypt = "Could not decrypt message data";

// "Prefix (0x8009030c): message"
std::string StatusText(const char* prefix, auth::SecStatus status, std::string_view detail) {
  char hex[16];
  // snprintf is bounded by the buffer size, so an oversized value is truncated rather than
  // overrunning `hex`.
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status));
  std::string text = prefix;
  text += " (";
  text += hex;
  text += "): ";
  text += auth::DescribeStatus(status, detail);
  return text;
}

}  // namespace

SspiAuth::SspiAuth()
    : SspiAuth([](std::string_view name, std::unique_ptr<auth::SecurityContext>& out) {
        return auth::OpenPackage(name, out);
      }) {}

SspiAuth::SspiAuth(PackageOpener opener) : opener_(std::move(opener)) {}

SspiAuth::~SspiAuth() = default;

std::string SspiAuth::ServiceTarget(std::string_view kerberosSpn, std::string_view service, std::string_view host) {
  // A set SPN is returned unchanged, and `service` and `host` are then ignored.
  if (!kerberosSpn.empty()) return std::string(kerberosSpn);
  std::string target(service);
  target += "/";
  target += host;
  return target;
}

Rc SspiAuth::FailStatus(Rc code, const char* prefix, auth::SecStatus status) {
  // The detail is only available while a context exists; once it is reset the text carries no
  // detail.
  std::string_view detail = context_ ? std::string_view(context_->LastDetail()) : std::string_view();
  return err_.Fail(code, StatusText(prefix, status, detail));
}

Rc SspiAuth::Start(std::string_view package, std::string_view user, std::string_view password) {
  err_.Clear();
  package_.assign(package);
  // Only the first backslash splits: "A\b\c" gives domain "A" and user "b\c".
  if (auto slash = user.find('\\'); slash != std::string_view::npos) {
    domain_.assign(user.substr(0, slash));
    user_.assign(user.substr(slash + 1));
  } else {
    domain_.clear();
    user_.assign(user);
  }
  // The old context goes before opening, so a failed Start leaves no context from the previous
  // exchange behind.
  context_.reset();  // deletes the context and frees the credentials

  std::unique_ptr<auth::SecurityContext> context;
  switch (opener_(package_, context)) {
    case auth::OpenResult::kOk:
      break;
    case auth::OpenResult::kLibraryMissing:
      return err_.Fail(kErrAuthLibrary, kTextLibraryMissing);
    case auth::OpenResult::kUnknownPackage:
      return err_.Fail(kErrAuthCredentials, StatusText(kPrefixCredentials, auth::kSecPackageNotFound, {}));
  }
  context_ = std::move(context);
  auth::SecStatus status = context_->AcquireCredentials(auth::Identity{user_, domain_, password});
  if (auth::IsFailure(status)) {
    Rc rc = FailStatus(kErrAuthCredentials, kPrefixCredentials, status);
    context_.reset();
    return rc;
  }
  return kOk;
}

Rc SspiAuth::NextToken(std::string_view challenge, std::string_view target, std::string& token) {
  err_.Clear();
  token.clear();
  std::string input;
  // A decoding failure keeps the decoder's code but reports the no-memory text.
  if (Rc rc = formats::Base64Decode(challenge, input); rc != kOk) return err_.Fail(rc, kTextNoMemory);
  // An empty decoded challenge marks the first token and selects the initialize prefix and code;
  // any other input is a token to consume.
  const bool first = input.empty();
  const char* prefix = first ? kPrefixInitialize : kPrefixConsume;
  const Rc failure = first ? kErrAuthInitContext : kErrAuthConsumeToken;
  if (!context_) return err_.Fail(failure, StatusText(prefix, auth::kSecInvalidHandle, "no credentials were acquired"));

  std::string output;
  auth::SecStatus status = context_->NextToken(target, input, output);
  if (auth::IsFailure(status)) return FailStatus(failure, prefix, status);
  // Only Ok and ContinueNeeded yield a token; other non-failure statuses return 0 with an empty
  // token. The limit applies to the raw bytes before base64, so 2048 bytes pass and 2049 fail.
  if ((status == auth::kSecOk || status == auth::kSecContinueNeeded) && !output.empty()) {
    if (output.size() > kMaxAuthTokenSize) return err_.Fail(kErrAuthTokenSize, kTextTokenSize);
    token = formats::Base64Encode(output);
  }
  return kOk;
}

Rc SspiAuth::Wrap(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& out) {
  err_.Clear();
  out.clear();
  if (!context_) return err_.Fail(kErrAuthEncrypt, StatusText(kPrefixEncrypt, auth::kSecInvalidHandle, {}));
  auth::SecStatus status = context_->Wrap(data, noEncrypt, sequence, out);
  // Any status other than kSecOk fails here, not only failure statuses. `out` is cleared so that
  // no partial output is returned.
  if (status != auth::kSecOk) {
    out.clear();
    return FailStatus(kErrAuthEncrypt, kPrefixEncrypt, status);
  }
  return kOk;
}

Rc SspiAuth::WrapBase64(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& outBase64) {
  outBase64.clear();
  std::string wrapped;
  Rc rc = Wrap(data, noEncrypt, sequence, wrapped);
  // On failure `outBase64` stays empty because it was cleared on entry.
  if (rc == kOk) outBase64 = formats::Base64Encode(wrapped);
  return rc;
}

Rc SspiAuth::Unwrap(std::string_view data, std::uint32_t sequence, std::string& out, bool& noEncrypt) {
  err_.Clear();
  out.clear();
  noEncrypt = false;
  if (!context_) return err_.Fail(kErrAuthDecrypt, StatusText(kPrefixDecrypt, auth::kSecInvalidHandle, {}));
  auth::SecStatus status = context_->Unwrap(data, sequence, out, noEncrypt);
  if (status != auth::kSecOk) {
    out.clear();
    noEncrypt = false;
    return FailStatus(kErrAuthDecrypt, kPrefixDecrypt, status);
  }
  return kOk;
}

Rc SspiAuth::UnwrapBase64(std::string_view base64, std::uint32_t sequence, std::string& outBase64, bool& noEncrypt) {
  err_.Clear();
  // Outputs are cleared before decoding, so a base64 failure leaves them empty and `noEncrypt`
  // false.
  outBase64.clear();
  noEncrypt = false;
  std::string data;
  if (Rc rc = formats::Base64Decode(base64, data); rc != kOk) return err_.Fail(rc, kTextNoMemory);
  std::string plain;
  Rc rc = Unwrap(data, sequence, plain, noEncrypt);
  if (rc == kOk) outBase64 = formats::Base64Encode(plain);
  return rc;
}

Rc SspiAuth::GssapiLayerAnswer(std::string_view challenge, std::string_view authorizationIdentity,
                               std::string& answer) {
  err_.Clear();
  answer.clear();
  std::string data;
  if (Rc rc = formats::Base64Decode(challenge, data); rc != kOk) return err_.Fail(rc, kTextNoMemory);
  std::string offer;
  bool noEncrypt = false;
  // Both the unwrap of the offer and the wrap of the reply use sequence 0.
  if (Rc rc = Unwrap(data, 0, offer, noEncrypt); rc != kOk) return rc;

  // The server offers its security layers in the first byte (bit 0: none)
  // and its maximum message size in the next three; we can only take "none".
  constexpr unsigned char kLayerNone = 0x01;
  // The offer must be exactly 4 bytes with bit 0 set in its first byte: a first byte of 0x07
  // passes, 0x06 fails.
  if (offer.size() != 4 || (static_cast<unsigned char>(offer[0]) & kLayerNone) == 0)
    return err_.Fail(kErrAuthDecrypt,
                     StatusText(kPrefixDecrypt, auth::kSecIllegalMessage,
                                "the security layer offer must be 4 bytes and include no protection"));

  // The first byte selects only kLayerNone's bit and the three zero bytes give a maximum size of
  // 0. The identity follows directly with no separator.
  std::string reply("\x01\x00\x00\x00", 4);
  reply.append(authorizationIdentity);
  // The reply is only signed, not encrypted, since no protection layer was chosen.
  return WrapBase64(reply, true, 0, answer);
}

}  // namespace crv::net
