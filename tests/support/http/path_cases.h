// Case tables that every request path of the HTTPS component must pass the
// same way (the engine's own transport and "UseWinInet"). Each runner makes a
// fresh object per case and hands it to `prepare`, which readies it for the
// path under test (timeout, switches), then checks it with gtest assertions.
#pragma once

#include <functional>

#include "support/http/https_host.h"
#include "support/http/nginx_peer.h"

namespace crv::test {

using PrepareHost = std::function<void(HttpsHost&)>;

// Replies nginx will not produce, each from a scripted server to a GET:
// short bodies, a close before the status line, interim replies, chunked
// bodies whole and cut, a body up to the close. Checks the result code, the
// stored body and the Status events.
void CheckScriptedReplies(const PrepareHost& prepare);

// FollowRedirects 0, 1 and 3 (declined and accepted by the host), 303 after
// a POST, and a loop that stops after twenty redirects.
void CheckRedirectsByMode(NginxPeer& peer, const PrepareHost& prepare);

// Basic credentials against nginx over TLS: right, wrong and none.
void CheckBasicCredentials(NginxPeer& peer, const PrepareHost& prepare);

// A request field holding CR, LF (or a URL holding them) fails the call
// before any connection is made: 155 naming the field (157 for the URL),
// and neither the server nor the proxy sees a connection. A request with
// clean fields reaches the same server.
void CheckFieldsRefusedBeforeConnecting(const PrepareHost& prepare);

}  // namespace crv::test
