// Redirects: whether a response is followed, what the host is offered in the
// Redirect notification, which action repeats, the limit on a chain, and
// whether cookies still go along.
#pragma once

#include <string>
#include <string_view>

#include "core/error_state.h"
#include "http/http_types.h"
#include "http/url.h"

namespace crv::http {

// "HTTP protocol error. 404 Not Found." (the final '.' only when the reason lacks one).
std::string ProtocolErrorText(int status, std::string_view reason);

struct RedirectDecision {
  bool follow = false;  // handle the response as a redirect
  int accept = 0;       // the Redirect notification's starting accept value
  HttpAction next = HttpAction::kIdle;  // the action to repeat
};

class RedirectPolicy {
 public:
  // Redirects one action may follow before it fails.
  static constexpr int kMaxRedirects = 20;

  // A request the host started (not a repeat): the chain starts at `origin`.
  void BeginAction(const UrlTarget& origin);

  // Decides on a final response. Redirects are followed for 3xx other than
  // 304 and 305 with a Location, in any mode but kNever, for GET, POST and
  // HEAD (every action in kAlways). Accept starts at 1 in kAlways, at 1 in
  // kSameScheme when the location keeps the current scheme, else at 0. A POST
  // answered by 303, or by 302 with `getOn302`, repeats as GET.
  static RedirectDecision Decide(FollowRedirects mode, int status, HttpAction action, bool getOn302,
                                 const UrlTarget& current, std::string_view location);

  // Counts one redirect of the chain. Past kMaxRedirects it fails with
  // kErrHttpProtocol and the status text of the last response.
  Rc Count(int status, std::string_view reason, ErrorState& err);

  // After the target moved to the next hop: once a chain has left the
  // scheme, host and port the host asked for, cookies stay behind.
  void OnHop(const UrlTarget& now);
  bool carryCookies() const { return !leftOrigin_; }
  int count() const { return count_; }

 private:
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  int count_ = 0;
  bool leftOrigin_ = false;
};

}  // namespace crv::http
