/*
 * Performs one redirect step for the current response. It asks RedirectPolicy::Decide, counts the
 * hop, moves the client's target to the location and fires the sink's Redirect notification. Only
 * when the redirect is accepted does it replace the caller's action with the one to repeat.
 */
#include "http/redirect_step.h"

#include <string>

#include "http/http_client.h"
#include "http/http_codes.h"

namespace crv::http {

Rc TakeRedirect(HttpClient& client, HttpSink& sink, RedirectPolicy& policy, HttpAction& action) {
  const ResponseReader& reader = client.response();
  const int status = reader.statusCode();
  const RedirectDecision decision = RedirectPolicy::Decide(client.followRedirects(), status, action,
                                                           client.getOn302Redirect(), client.target(),
                                                           reader.location());
  // A response that is not followed fails with its own status text, before the hop is counted.
  if (!decision.follow) return client.error().Fail(kErrHttpProtocol, ProtocolErrorText(status, reader.reason()));
  if (Rc rc = policy.Count(status, reader.reason(), client.error()); rc != kOk) return rc;
  // Copies: moving the target starts a new response state.
  const std::string location = reader.location();
  const std::string text = ProtocolErrorText(status, reader.reason());
  if (Rc rc = client.SetURL(location, true); rc != kOk) return rc;
  policy.OnHop(client.target());
  // A local copy of the decision's starting value is handed to the notification; a 0 afterwards
  // declines the redirect.
  int accept = decision.accept;
  sink.FireRedirect(location, accept);
  // The text was built before SetURL, so it still names the redirect response.
  if (accept == 0) return client.error().Fail(kErrHttpProtocol, text);
  action = decision.next;
  return kOk;
}

}  // namespace crv::http
