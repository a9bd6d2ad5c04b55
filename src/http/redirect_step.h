// The redirect step after a final response that is neither 2xx nor an
// authentication leg, the same for the engine's own transport and for the
// "UseWinInet" path: decide by RedirectPolicy's rules, count the hop, move
// the target as a redirect, and let the host accept or decline in the
// Redirect notification.
#pragma once

#include "core/error_state.h"
#include "http/http_types.h"

namespace crv::http {

class HttpClient;
class HttpSink;
class RedirectPolicy;

// Zero-timeout message cycles between an accepted redirect and the next request.
inline constexpr int kRedirectCycles = 10;

// kOk when the redirect is taken: the target is the new location, `policy`
// has counted the hop and knows whether cookies still go along, and `action`
// is the action to repeat. Otherwise the failure: 151 with the response's
// status text when the response is not followed or the host declines, the
// policy's hop limit, or the failure of moving the target (an identical URL).
Rc TakeRedirect(HttpClient& client, HttpSink& sink, RedirectPolicy& policy, HttpAction& action);

}  // namespace crv::http
