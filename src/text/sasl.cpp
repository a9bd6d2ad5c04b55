/*
 * Produces the client's base64 lines for the SASL mechanisms. LOGIN and PLAIN only encode their
 * inputs; CRAM-MD5 decodes the challenge and answers with an HMAC-MD5 of it; DIGEST-MD5 parses the
 * challenge's directives, derives the response from the hashes of A1 and A2, and keeps the rspauth
 * value that a server knowing the password would send. NTLM and GSSAPI take their tokens from
 * net::SspiAuth. Respond must come before StoreFinalChallenge and ServerProofMatches, and First
 * before Answer, because the later calls use what the earlier ones stored.
 */
#include "text/sasl.h"

#include <cstdio>

#include "core/ascii.h"
#include "formats/base64.h"
#include "platform/crypto.h"

namespace crv::text {

namespace {

constexpr const char* kTextCrypto = "The security library could not be loaded";
constexpr const char* kTextRandom = "The system's random generator failed";
constexpr std::size_t kCnonceBytes = 16;

// Each byte becomes two lower-case digits, high nibble first: 0xA5 gives "a5".
std::string Hex(const platform::Md5Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// The lower-case hex MD5 of `data`, or "" when MD5 is unavailable.
std::string Md5HexOf(std::string_view data) {
  // An empty result marks an MD5 failure, so Respond checks every hash it takes for emptiness.
  platform::Md5Digest digest;
  return platform::Md5Raw(data, digest) ? Hex(digest) : std::string();
}

// `"value"` with the quoted-string escapes of RFC 2831.
void AppendQuoted(std::string& out, std::string_view value) {
  // The value a"b becomes "a\"b", quotes included.
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Reads one directive value at `pos` (just after "="): a quoted string with
// backslash escapes, or a token up to the next comma. Leaves `pos` after it.
std::string ReadValue(std::string_view text, std::size_t& pos) {
  // A backslash takes the next character literally, so "a\"b" reads as a"b; a quote that is never
  // closed runs to the end of the text. A token value is trimmed of surrounding blanks.
  std::string value;
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    while (pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      value.push_back(text[pos++]);
    }
    if (pos < text.size()) ++pos;  // the closing quote
    // Anything between the closing quote and the next comma is not part of it.
    while (pos < text.size() && text[pos] != ',') ++pos;
    return value;
  }
  std::size_t end = text.find(',', pos);
  if (end == std::string_view::npos) end = text.size();
  value.assign(Trim(text.substr(pos, end - pos)));
  pos = end;
  return value;
}

void Keep(std::string& field, bool& seen, std::string&& value) {
  // seen stays set after the first value, so a later value for the same field is dropped even if
  // the first one was empty.
  if (seen) return;
  seen = true;
  field = std::move(value);
}

bool DefaultNonce(std::string& cnonce) {
  // Sixteen random bytes encode to 24 base64 characters; if the generator fails, cnonce is left
  // untouched and false is returned.
  unsigned char bytes[kCnonceBytes];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return false;
  cnonce = formats::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return true;
}

}  // namespace

std::string SaslLoginLine(std::string_view text) { return formats::Base64Encode(text); }

// For an empty authorization identity, user "bob" and password "pw", the message before encoding
// is NUL "bob" NUL "pw", 7 bytes.
std::string SaslPlainLine(std::string_view authorizationIdentity, std::string_view user, std::string_view password) {
  std::string message;
  message.reserve(authorizationIdentity.size() + user.size() + password.size() + 2);
  message.append(authorizationIdentity);
  message.push_back('\0');
  message.append(user);
  message.push_back('\0');
  message.append(password);
  return formats::Base64Encode(message);
}

Rc SaslCramMd5Line(std::string_view challengeBase64, std::string_view user, std::string_view password,
                   std::string& line, ErrorState& err) {
  err.Clear();
  line.clear();
  std::string challenge;
  // A failed decode returns the decoder's own code.
  if (Rc rc = formats::Base64Decode(challengeBase64, challenge); rc != kOk) return err.Fail(rc, kTextNoMemory);
  platform::Md5Digest digest;
  // The password is the HMAC key and the decoded challenge the message; the answer is the user,
  // one space and the 32 hex digits.
  if (!platform::HmacMd5(password, challenge, digest)) return err.Fail(kErrSaslCrypto, kTextCrypto);
  std::string answer(user);
  answer.push_back(' ');
  answer += Hex(digest);
  line = formats::Base64Encode(answer);
  return kOk;
}

DigestChallenge ParseDigestChallenge(std::string_view text) {
  DigestChallenge c;
  bool seenCharset = false, seenQop = false, seenAlgorithm = false, seenRealm = false, seenNonce = false,
       seenOpaque = false, seenRspauth = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == ',')) ++pos;
    std::size_t nameEnd = pos;
    while (nameEnd < text.size() && text[nameEnd] != '=' && text[nameEnd] != ',') ++nameEnd;
    std::string_view name = Trim(text.substr(pos, nameEnd - pos));
    // A name with no "=", such as "foo" in "foo,realm=x", is passed over, and parsing resumes at
    // its comma.
    if (nameEnd >= text.size() || text[nameEnd] == ',') {  // a word without a value
      pos = nameEnd;
      continue;
    }
    pos = nameEnd + 1;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::string value = ReadValue(text, pos);
    if (EqualsNoCase(name, "charset")) {
      Keep(c.charset, seenCharset, std::move(value));
    } else if (EqualsNoCase(name, "qop")) {
      Keep(c.qop, seenQop, std::move(value));
    } else if (EqualsNoCase(name, "algorithm")) {
      Keep(c.algorithm, seenAlgorithm, std::move(value));
    } else if (EqualsNoCase(name, "realm")) {
      Keep(c.realm, seenRealm, std::move(value));
    } else if (EqualsNoCase(name, "nonce")) {
      Keep(c.nonce, seenNonce, std::move(value));
    } else if (EqualsNoCase(name, "opaque")) {
      Keep(c.opaque, seenOpaque, std::move(value));
    } else if (EqualsNoCase(name, "rspauth")) {
      Keep(c.rspauth, seenRspauth, std::move(value));
    }
  }
  c.hasQop = seenQop;
  // Without an algorithm directive the MD5 default applies, so only an explicit "md5-sess" selects
  // the session form.
  if (!seenAlgorithm) c.algorithm = "MD5";
  return c;
}

std::string ChooseDigestQop(std::string_view offered) {
  std::size_t pos = 0;
  // The <= bound also examines the piece after a trailing comma; an empty list compares one empty
  // piece and yields empty. "auth-int, Auth" yields "auth".
  while (pos <= offered.size()) {
    std::size_t end = offered.find(',', pos);
    if (end == std::string_view::npos) end = offered.size();
    if (EqualsNoCase(Trim(offered.substr(pos, end - pos)), "auth")) return "auth";
    pos = end + 1;
  }
  return {};
}

DigestMd5Client::DigestMd5Client() : DigestMd5Client(DefaultNonce) {}

DigestMd5Client::DigestMd5Client(NonceMaker makeNonce) : makeNonce_(std::move(makeNonce)) {}

Rc DigestMd5Client::Respond(std::string_view challengeBase64, const DigestMd5Request& request, std::string& line) {
  err_.Clear();
  line.clear();
  // Cleared first so that a failed response leaves ServerProofMatches false instead of matching a
  // proof from an earlier exchange.
  expectedRspauth_.clear();
  finalChallenge_.clear();
  std::string decoded;
  if (Rc rc = formats::Base64Decode(challengeBase64, decoded); rc != kOk) return err_.Fail(rc, kTextNoMemory);
  challenge_ = ParseDigestChallenge(decoded);
  const DigestChallenge& c = challenge_;

  qop_ = c.hasQop ? ChooseDigestQop(c.qop) : std::string();
  cnonce_.clear();
  // After a successful response the count is 2, which nonceCount() then reports.
  nonceCount_ = 1;  // a new server nonce starts a new count
  // A client nonce is drawn only when a qop was chosen; otherwise cnonce_ stays empty.
  if (!qop_.empty() && !makeNonce_(cnonce_)) {
    cnonce_.clear();
    return err_.Fail(kErrSaslCrypto, kTextRandom);
  }

  // A1 = user:realm:password, or with md5-sess the raw MD5 of that, then
  // ":" nonce ":" cnonce [":" authzid].
  std::string a1;
  a1.append(request.user).append(":").append(c.realm).append(":").append(request.password);
  const bool session = EqualsNoCase(c.algorithm, "md5-sess");
  const bool sendAuthzid = session && !request.authorizationIdentity.empty();
  // The 16 digest bytes go in unconverted, so A1 may hold any byte value; the authorization
  // identity is appended only in this session form.
  if (session) {
    platform::Md5Digest inner;
    if (!platform::Md5Raw(a1, inner)) return err_.Fail(kErrSaslCrypto, kTextCrypto);
    a1.assign(reinterpret_cast<const char*>(inner.data()), inner.size());
    a1.append(":").append(c.nonce).append(":").append(cnonce_);
    if (sendAuthzid) a1.append(":").append(request.authorizationIdentity);
  }
  // Only "auth" is ever chosen, so A2 never carries the integrity suffix.
  std::string a2 = "AUTHENTICATE:";
  a2.append(request.digestUri);

  char nc[9];
  // A count of 1 prints as "00000001".
  std::snprintf(nc, sizeof nc, "%08x", nonceCount_);
  std::string ha1 = Md5HexOf(a1);
  std::string ha2 = Md5HexOf(a2);
  std::string middle = ":";
  middle.append(c.nonce).append(":").append(nc).append(":").append(cnonce_).append(":").append(qop_).append(":");
  // The response is the hex MD5 of HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2.
  std::string response = Md5HexOf(ha1 + middle + ha2);
  // The server's proof uses the same formula, with A2 reduced to ":" plus the digest-uri and no
  // "AUTHENTICATE".
  std::string proof = Md5HexOf(ha1 + middle + Md5HexOf(":" + std::string(request.digestUri)));
  if (ha1.empty() || ha2.empty() || response.empty() || proof.empty())
    return err_.Fail(kErrSaslCrypto, kTextCrypto);
  // The count advances only once every hash has succeeded.
  ++nonceCount_;
  expectedRspauth_ = std::move(proof);

  std::string list = "username=";
  AppendQuoted(list, request.user);
  list += ",realm=";
  AppendQuoted(list, c.realm);
  list += ",nonce=";
  AppendQuoted(list, c.nonce);
  list += ",cnonce=";
  AppendQuoted(list, cnonce_);
  list += ",nc=";
  list += nc;
  if (!qop_.empty()) list.append(",qop=").append(qop_);
  if (!request.digestUri.empty()) {
    list += ",digest-uri=";
    AppendQuoted(list, request.digestUri);
  }
  list.append(",response=").append(response);
  // The server folds the authorization identity into A1 only when the
  // response names it, so it must travel whenever A1 includes it.
  if (sendAuthzid) {
    list += ",authzid=";
    AppendQuoted(list, request.authorizationIdentity);
  }
  // charset=utf-8 is always sent, whatever the challenge offered.
  list += ",charset=utf-8";
  line = formats::Base64Encode(list);
  return kOk;
}

Rc DigestMd5Client::StoreFinalChallenge(std::string_view challengeBase64) {
  err_.Clear();
  finalChallenge_.clear();
  if (Rc rc = formats::Base64Decode(challengeBase64, finalChallenge_); rc != kOk) return err_.Fail(rc, kTextNoMemory);
  return kOk;
}

bool DigestMd5Client::ServerProofMatches() const {
  // False until Respond has computed a proof and a second challenge has been stored; the
  // comparison ignores letter case.
  if (expectedRspauth_.empty() || finalChallenge_.empty()) return false;
  std::string rspauth = ParseDigestChallenge(finalChallenge_).rspauth;
  return EqualsNoCase(rspauth, expectedRspauth_);
}

Rc SaslNtlm::First(std::string_view user, std::string_view password, std::string_view host, std::string& token) {
  token.clear();
  // The host is kept because Answer needs the same target for the next token.
  host_.assign(host);
  if (Rc rc = auth_.Start("NTLM", user, password); rc != kOk) return rc;
  // The first token is made with no server input, hence the empty challenge.
  return auth_.NextToken({}, host_, token);
}

Rc SaslNtlm::Answer(std::string_view challengeBase64, std::string& token) {
  return auth_.NextToken(challengeBase64, host_, token);
}

std::string SaslGssapi::Target(std::string_view kerberosSpn, std::string_view service, std::string_view host) {
  return net::SspiAuth::ServiceTarget(kerberosSpn, service, host);
}

Rc SaslGssapi::First(std::string_view user, std::string_view password, std::string_view target,
                     std::string& token) {
  token.clear();
  // Reset so that each new exchange may answer one empty challenge again.
  emptyAnswered_ = false;
  if (Rc rc = auth_.Start("Kerberos", user, password); rc != kOk) return rc;
  return auth_.NextToken({}, target, token);
}

Rc SaslGssapi::Answer(std::string_view challengeBase64, std::string_view authorizationIdentity, std::string& line) {
  line.clear();
  // A challenge of blanks only counts as empty; a second empty challenge goes on to
  // GssapiLayerAnswer.
  if (Trim(challengeBase64).empty() && !emptyAnswered_) {
    emptyAnswered_ = true;
    return kOk;
  }
  return auth_.GssapiLayerAnswer(challengeBase64, authorizationIdentity, line);
}

}  // namespace crv::text
