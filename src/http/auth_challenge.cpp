/*
 * Splits an authentication header value into its scheme and its parameters, and reads Digest
 * parameters into a DigestChallenge. Parameters are scanned left to right: unknown names are
 * skipped, a later duplicate overwrites an earlier one, and the qop list is reduced to one choice.
 */
#include "http/auth_challenge.h"

#include <vector>

#include "core/ascii.h"

namespace crv::http {
namespace {


bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Tokens are split at commas and trimmed. A leading auth wins, so "auth, auth-int" gives auth,
// while "auth-int, auth" gives auth-int.
std::string ReduceQop(std::string_view list) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i <= list.size();) {
    std::size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view t = Trim(list.substr(i, comma - i));
    if (!t.empty()) tokens.push_back(t);
    i = comma + 1;
  }
  auto offered = [&](std::string_view q) {
    for (std::string_view t : tokens) {
      if (EqualsNoCase(t, q)) return true;
    }
    return false;
  };
  if (!tokens.empty() && EqualsNoCase(tokens.front(), "auth")) return "auth";
  if (offered("auth-int")) return "auth-int";
  if (offered("auth")) return "auth";
  return std::string(list);
}

}  // namespace

AuthChallenge SplitChallenge(std::string_view value) {
  value = Trim(value);
  std::size_t sp = value.find(' ');
  // With no space the whole value is the scheme and params is empty, as for a bare "Negotiate".
  if (sp == std::string_view::npos) return {value, {}};
  return {value.substr(0, sp), Trim(value.substr(sp + 1))};
}

DigestChallenge ParseDigestChallenge(std::string_view p) {
  DigestChallenge c;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i])) ++i;
    std::size_t eq = p.find('=', i);
    // Text with no further '=' ends the scan.
    if (eq == std::string_view::npos) break;
    std::string_view name = Trim(p.substr(i, eq - i));
    i = eq + 1;
    while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
    std::string value;
    if (i < p.size() && p[i] == '"') {
      for (++i; i < p.size() && p[i] != '"'; ++i) {
        // The escaped character is kept and the backslash dropped. An unterminated quote runs to
        // the end of the input.
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        value.push_back(p[i]);
      }
      // This also steps past the end when no closing quote came, and the outer loop then stops.
      ++i;  // the closing quote
    } else {
      std::size_t end = p.find(',', i);
      if (end == std::string_view::npos) end = p.size();
      value.assign(Trim(p.substr(i, end - i)));
      i = end;
    }
    if (EqualsNoCase(name, "realm")) {
      c.realm = std::move(value);
    } else if (EqualsNoCase(name, "qop")) {
      c.qop = ReduceQop(value);
    } else if (EqualsNoCase(name, "algorithm")) {
      c.algorithm = std::move(value);
    } else if (EqualsNoCase(name, "nonce")) {
      c.nonce = std::move(value);
    } else if (EqualsNoCase(name, "opaque")) {
      c.opaque = std::move(value);
    }
  }
  return c;
}

}  // namespace crv::http
