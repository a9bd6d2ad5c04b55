/*
 * Computes Digest Authorization values. OnChallenge stores a parsed challenge and draws a client
 * nonce. Authorization then hashes the credentials, the verb and URI and, for qop auth-int, the
 * body into the response value. The nonce count persists between calls and grows by one for each
 * value built with a qop, so values must be built in the order the requests go out.
 */
#include "http/digest_auth.h"

#include <cstdio>

#include "core/ascii.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {


struct Algorithm {
  bool known = false;
  platform::DigestKind kind = platform::DigestKind::kMd5;
  bool session = false;
};

// Names compare without case; any other name, an empty one included, gives known false.
Algorithm AlgorithmOf(std::string_view name) {
  if (EqualsNoCase(name, "md5")) return {true, platform::DigestKind::kMd5, false};
  if (EqualsNoCase(name, "md5-sess")) return {true, platform::DigestKind::kMd5, true};
  if (EqualsNoCase(name, "sha-256")) return {true, platform::DigestKind::kSha256, false};
  if (EqualsNoCase(name, "sha-256-sess")) return {true, platform::DigestKind::kSha256, true};
  return {};
}

// Parameters are quoted strings: a quote or backslash inside is escaped so it
// cannot end the string early and add parameters of its own.
void AppendQuoted(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=\"");
  for (char c : value) {
    // A realm such as a"b is written realm="a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Joins with ':' and no trailing separator: {"u", "r", "p"} gives "u:r:p".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) s.push_back(':');
    s.append(p);
    first = false;
  }
  return s;
}

}  // namespace

bool DigestAuth::OnChallenge(std::string_view params) {
  DigestChallenge c = ParseDigestChallenge(params);
  // An unknown algorithm leaves challenge_, the nonce count and the cnonce exactly as they were.
  if (!AlgorithmOf(c.algorithm).known) return false;
  challenge_ = std::move(c);
  nonceCount_ = 0;
  cnonce_.clear();
  // Without a qop the cnonce stays empty and is never sent.
  if (!challenge_.qop.empty()) {
    unsigned char random[8];
    // If RandomBytes fails, the cnonce stays empty while the challenge is still accepted.
    if (platform::RandomBytes(random, sizeof random)) {
      static const char kDigits[] = "0123456789abcdef";
      for (unsigned char b : random) {
        // Each byte becomes two lowercase hex digits, giving 16 characters for 8 bytes.
        cnonce_.push_back(kDigits[b >> 4]);
        cnonce_.push_back(kDigits[b & 15]);
      }
    }
  }
  return true;
}

void DigestAuth::Reset() {
  challenge_ = DigestChallenge{};
  cnonce_.clear();
  nonceCount_ = 0;
}

Rc DigestAuth::Authorization(const Request& r, std::string& value, ErrorState& err) {
  value.clear();
  const DigestChallenge& c = challenge_;
  const std::string& qop = c.qop;
  // The qop must be exactly one of the two tokens; a list such as "auth,auth-int" fails here.
  if (!qop.empty() && qop != "auth" && qop != "auth-int") return err.Fail(kErrDigest, kTextDigestQop);
  const Algorithm alg = AlgorithmOf(c.algorithm);
  auto hash = [&](std::string_view text) { return platform::DigestHex(alg.kind, text); };

  std::string ha1 = hash(Join({r.user, c.realm, r.password}));
  // The -sess forms hash HA1 a second time with the nonce and the cnonce.
  if (alg.session) ha1 = hash(Join({ha1, c.nonce, cnonce_}));
  std::string a2 = Join({r.verb, r.uri});
  if (qop == "auth-int") {
    platform::Hasher body(alg.kind);
    if (r.body) r.body(body);
    // auth-int appends the hash of the whole body; without a feeder that is the hash of empty
    // input.
    a2.append(":").append(body.FinishHex());
  }
  const std::string ha2 = hash(a2);

  // nc stays empty without a qop and is not sent then.
  char nc[9] = "";
  std::string response;
  if (!qop.empty()) {
    ++nonceCount_;
    // Eight zero-padded hex digits, so the first use gives "00000001".
    std::snprintf(nc, sizeof nc, "%08x", nonceCount_);
    response = hash(Join({ha1, c.nonce, nc, cnonce_, qop, ha2}));
  } else {
    response = hash(Join({ha1, c.nonce, ha2}));
  }

  value = "Digest ";
  AppendQuoted(value, "username", r.user);
  AppendQuoted(value.append(", "), "realm", c.realm);
  AppendQuoted(value.append(", "), "nonce", c.nonce);
  AppendQuoted(value.append(", "), "uri", r.uri);
  // The algorithm is sent back exactly as the server spelled it.
  AppendQuoted(value.append(", "), "algorithm", c.algorithm);
  if (!qop.empty()) {
    AppendQuoted(value.append(", "), "qop", qop);
    // nc is sent unquoted.
    value.append(", nc=").append(nc);
    AppendQuoted(value.append(", "), "cnonce", cnonce_);
  }
  AppendQuoted(value.append(", "), "response", response);
  if (!c.opaque.empty()) AppendQuoted(value.append(", "), "opaque", c.opaque);
  return kOk;
}

}  // namespace crv::http
