/*
 * Holds the state of one redirect chain and decides on each response. BeginAction records the
 * origin's scheme, host and port and resets the hop count. Count advances the count for each
 * followed redirect, and OnHop clears carryCookies for the rest of the chain once any hop reaches
 * another endpoint. Decide is static and depends only on its arguments.
 */
#include "http/redirect_policy.h"

#include "core/ascii.h"
#include "http/http_codes.h"

namespace crv::http {

std::string ProtocolErrorText(int status, std::string_view reason) {
  std::string text = "HTTP protocol error. " + std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  // With an empty reason this gives "HTTP protocol error. 302."; the check avoids a doubled period
  // when the reason already ends in one.
  if (text.back() != '.') text.push_back('.');
  return text;
}

void RedirectPolicy::BeginAction(const UrlTarget& origin) {
  scheme_ = origin.scheme();
  host_ = origin.server();
  port_ = origin.port();
  count_ = 0;
  leftOrigin_ = false;
}

RedirectDecision RedirectPolicy::Decide(FollowRedirects mode, int status, HttpAction action, bool getOn302,
                                        const UrlTarget& current, std::string_view location) {
  RedirectDecision d;
  if (mode == FollowRedirects::kNever || status < 300 || status > 399 || status == 304 || status == 305 ||
      location.empty()) {
    return d;
  }
  const bool usual = action == HttpAction::kGet || action == HttpAction::kPost || action == HttpAction::kHead;
  if (!usual && mode != FollowRedirects::kAlways) return d;
  d.follow = true;
  // In any mode other than kAlways and kSameScheme, accept stays 0.
  if (mode == FollowRedirects::kAlways) {
    d.accept = 1;
  } else if (mode == FollowRedirects::kSameScheme) {
    UrlParts parts;
    parts.scheme = current.scheme();
    parts.host = current.server();
    parts.port = current.port();
    parts.path = current.path();
    int defaultPort = current.defaultPort();
    ErrorState ignored;
    // parts starts as the current URL. Only a successful parse whose scheme matches the current
    // one, ignoring case, gives 1; the parse error is discarded.
    d.accept = ParseUrl(location, parts, defaultPort, ignored) == kOk &&
                       EqualsNoCase(parts.scheme, current.scheme())
                   ? 1
                   : 0;
  }
  const bool toGet = action == HttpAction::kPost && (status == 303 || (status == 302 && getOn302));
  d.next = toGet ? HttpAction::kGet : action;
  return d;
}

Rc RedirectPolicy::Count(int status, std::string_view reason, ErrorState& err) {
  // The count is incremented first, so hops 1 to 20 pass and the 21st fails.
  if (++count_ > kMaxRedirects) return err.Fail(kErrHttpProtocol, ProtocolErrorText(status, reason));
  return kOk;
}

void RedirectPolicy::OnHop(const UrlTarget& now) {
  if (!now.SameEndpoint(scheme_, host_, port_)) leftOrigin_ = true;
}

}  // namespace crv::http
