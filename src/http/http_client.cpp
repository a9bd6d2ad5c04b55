/*
 * Runs HTTP actions for the host over the SslClient connection. Settings and setters fill the
 * target, the request fields, the proxy and the credentials. RunAction loops over legs: each
 * chooses a route, reuses or opens a connection, composes and sends the head and body, and waits
 * for the reader to finish the response; Finish then ends the action or repeats it for
 * authentication, a withheld body or a redirect. Authorization values are rebuilt whenever the
 * target, credentials or scheme change, and cookies from Set-Cookie lines go into later heads.
 * action_ refuses a second action until RunAction sets it back to idle.
 */
#include "http/http_client.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "http/credential_mask.h"
#include "http/http_codes.h"
#include "http/redirect_step.h"
#include "http/request_head.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/proxyconf.h"

namespace crv::http {

namespace {

// Wall-clock seconds, the time base passed to the cookie jar.
std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// --- settings ------------------------------------------------------------------------

using H = HttpClient;

// Each entry maps a Config name to read and write lambdas, or directly to a bool or text member;
// Config hands this table to ApplySetting.
const Setting<HttpClient> HttpClient::kSettings[] = {
    {.name = "TransferredData", .kind = SettingKind::Text, .access = SettingAccess::ReadOnly,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.transferredData()); }},
    {.name = "TransferredRequest", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.requestCopy_); },
     .write = [](H& h, const ConfigRequest& r) {
       // Only "on", in any case, turns the copy on; any other value turns it off.
       h.transferredRequest_ = EqualsNoCase(r.value, "on");
       // Turning it off also discards the copy already held.
       if (!h.transferredRequest_) h.requestCopy_.clear();
     }},
    {.name = "HTTPVersion", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.fields_.httpVersion); },
     .write = [](H& h, const ConfigRequest& r) { h.fields_.httpVersion.assign(r.value); }},
    {.name = "UserAgent", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.fields_.userAgent); },
     .write = [](H& h, const ConfigRequest& r) { h.fields_.userAgent.assign(r.value); }},
    {.name = "MaxTransferredData", .kind = SettingKind::Int,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(static_cast<int64_t>(h.dataLimit_)); },
     .write = [](H& h, const ConfigRequest& r) {
       std::uint64_t v = 0;
       for (char c : r.value) {
         // Digits are read up to the first non-digit, so "500kb" gives 500, and "abc" or an empty
         // value gives 0.
         if (c < '0' || c > '9') break;
         v = v * 10 + static_cast<std::uint64_t>(c - '0');
       }
       h.dataLimit_ = v;
     }},
    {.name = "KeepAlive", .kind = SettingKind::Bool, .boolField = &H::keepAlive_},
    {.name = "Authorization", .kind = SettingKind::Text, .textField = &H::authorization_},
    {.name = "AcceptEncoding", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.fields_.acceptEncoding); },
     .write = [](H& h, const ConfigRequest& r) { h.fields_.acceptEncoding.assign(r.value); }},
    {.name = "AllowHTTPCompression", .kind = SettingKind::Bool, .boolField = &H::allowCompression_},
    {.name = "ProxyServer", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.proxy_.server); },
     .write = [](H& h, const ConfigRequest& r) { h.proxy_.server.assign(r.value); }},
    {.name = "ProxyPort", .kind = SettingKind::Int,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(h.proxy_.port); },
     .write = [](H& h, const ConfigRequest& r) { h.proxy_.port = ParseConfigInt(r.value); }},
    {.name = "ProxyUser", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.proxy_.user); },
     .write = [](H& h, const ConfigRequest& r) { h.SetProxyUser(r.value); }},
    {.name = "ProxyPassword", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.proxy_.password); },
     .write = [](H& h, const ConfigRequest& r) { h.SetProxyPassword(r.value); }},
    {.name = "ProxyAuthorization", .kind = SettingKind::Text, .textField = &H::proxyAuthorization_},
    {.name = "IfModifiedSince", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.fields_.ifModifiedSince); },
     .write = [](H& h, const ConfigRequest& r) { h.fields_.ifModifiedSince.assign(r.value); }},
    {.name = "SingleLineMode", .kind = SettingKind::Bool, .boolField = &H::singleLineMode_},
    {.name = "LocalFile", .kind = SettingKind::Text,
     .read = [](const H& h, const ConfigRequest&, ConfigAnswer& a) { a.SetText(h.fields_.localFile); },
     .write = [](H& h, const ConfigRequest& r) { h.fields_.localFile.assign(r.value); }},
    {.name = "GetOn302Redirect", .kind = SettingKind::Bool, .boolField = &H::getOn302_},
    {.name = "DebugTrace", .kind = SettingKind::Bool, .boolField = &H::debugTrace_},
    {.name = "UseWinInet", .kind = SettingKind::Bool, .boolField = &H::useWinInet_},
    {.name = "UseWinInetCookies", .kind = SettingKind::Bool, .boolField = &H::useWinInetCookies_},
};

Rc HttpClient::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // When the table yields no result, the request goes on to SslClient's settings.
  if (auto rc = ApplySetting<HttpClient>(kSettings, *this, request, answer)) return *rc;
  return SslClient::Config(request, answer);
}

// --- construction --------------------------------------------------------------------

HttpClient::HttpClient(HttpSink& sink) : SslClient(sink), sink_(sink), auth_(sspi_), reader_(*this) {
  // A request goes out as its head and then its body: with Nagle's algorithm
  // the body would wait for the server to acknowledge the head (a delayed
  // acknowledgement, about 40 ms). The engine's connections are no-delay, and
  // "TcpNoDelay" reads True.
  SetTcpNoDelay(true);
}

HttpClient::~HttpClient() = default;

void HttpClient::SetDefaultTarget(std::string scheme, int port) {
  target_.SetDefaults(std::move(scheme), port);
  UrlTarget::Change change;
  // Setting an empty URL applies the new defaults to the target at once; the change report is not
  // used.
  target_.Set("", false, change, error());
}

// --- target ------------------------------------------------------------------------------

Rc HttpClient::SetURL(std::string_view text, bool isRedirect) {
  UrlTarget::Change change;
  // A rejected URL also closes any open connection.
  if (Rc rc = target_.Set(text, isRedirect, change, error()); rc != kOk) {
    CloseConnection();
    return rc;
  }
  // A changed endpoint means the open connection cannot serve the new URL.
  if (change.endpointChanged) CloseConnection();
  if (change.useIPv6) {
    std::string buffer;
    ConfigAnswer answer(buffer);
    // IPv6 is switched on through the socket's own setting, and the answer text is discarded.
    SocketBase::Config(ParseConfigRequest("UseIPv6=true"), answer);
  }
  // A new URL drops the Digest challenge and any NTLM or Negotiate tokens before the server and
  // proxy tracking hear of the new target.
  auth_.ResetAuthState();
  auth_.ForgetTokens();
  serverAuth_.OnNewTarget(auth_.scheme());
  proxyAuth_.OnNewTarget();
  // A server that accepted NTLM or a multi-leg Negotiate exchange on the open
  // connection has bound it to the user, and such servers refuse a second
  // exchange on it: the next request goes without one. Should the request
  // leave on another connection, or the server ask anyway, the exchange starts
  // then.
  if (serverAuth_.riding()) {
    // The value is emptied even when the host supplies it.
    authorization_.clear();
  } else if (Rc rc = RebuildAuthorization(); rc != kOk) {
    CloseConnection();
    return rc;
  }
  // The proxy value is rebuilt on both paths; a failure here is returned without closing the
  // connection.
  return RebuildProxyAuthorization();
}

// --- credentials -------------------------------------------------------------------------

Rc HttpClient::RebuildAuthorization() {
  AuthRequest request;
  request.user = target_.user();
  request.password = target_.password();
  request.verb = verb_;
  // An empty path goes as "/", the same rule DescribeRequest uses for the request line.
  request.uri = target_.path().empty() ? std::string_view("/") : std::string_view(target_.path());
  request.server = target_.server();
  request.kerberosSpn = kerberosSPN();
  // The feeder runs only when Digest with qop auth-int hashes the body: postData first, then the
  // attached file in kBodyPiece chunks.
  request.body = [this](platform::Hasher& hasher) {
    hasher.Update(fields_.postData);
    if (fields_.attachedFile.empty()) return;
    platform::InputFile file;
    // A file that will not open adds nothing to the hash; the send path reports that failure
    // itself.
    if (file.Open(fields_.attachedFile) != platform::InputFile::Status::kOk) return;
    std::string piece(kBodyPiece, '\0');
    // Reading stops at a read error or when a read returns zero bytes.
    for (std::size_t n = 0; file.Read(piece.data(), piece.size(), n) == 0 && n > 0;) {
      hasher.Update(std::string_view(piece.data(), n));
    }
  };
  return auth_.BuildAuthorization(request, authorization_, error());
}

Rc HttpClient::RebuildProxyAuthorization() {
  return auth_.BuildProxyAuthorization(proxy_.user, proxy_.password, proxy_.server, proxyAuthorization_, error());
}

Rc HttpClient::CredentialsChanged() {
  serverAuth_.OnCredentialsChanged();
  // The exchange the server bound its connection with is over; its token
  // is no challenge for the new credentials.
  if (serverAuth_.mustRestart()) auth_.ForgetServerToken();
  // Rebuilt at once, so the next head carries the new value.
  return RebuildAuthorization();
}

Rc HttpClient::CheckCredentialFields() {
  const AuthScheme scheme = auth_.scheme();
  // Schemes that compute a value have their User field checked; the host-supplied scheme and none
  // do not.
  if (scheme != AuthScheme::kUserSupplied && scheme != AuthScheme::kNone) {
    if (Rc rc = CheckRequestField("User", target_.user(), error()); rc != kOk) return rc;
  }
  // Proxy fields are checked only when a proxy server is set.
  if (proxy_.server.empty()) return kOk;
  // With a host-supplied proxy value, that value is checked instead of ProxyUser.
  if (auth_.proxyScheme() == AuthScheme::kUserSupplied)
    return CheckRequestField("ProxyAuthorization", proxyAuthorization_, error());
  return CheckRequestField("ProxyUser", proxy_.user, error());
}

Rc HttpClient::SetUser(std::string_view user) {
  target_.set_user(std::string(user));
  return CredentialsChanged();
}

Rc HttpClient::SetPassword(std::string_view password) {
  target_.set_password(std::string(password));
  return CredentialsChanged();
}

Rc HttpClient::SetProxyUser(std::string_view user) {
  proxy_.user.assign(user);
  return RebuildProxyAuthorization();
}

Rc HttpClient::SetProxyPassword(std::string_view password) {
  proxy_.password.assign(password);
  return RebuildProxyAuthorization();
}

Rc HttpClient::SetAuthScheme(int32_t scheme) {
  auto s = static_cast<AuthScheme>(static_cast<std::uint8_t>(scheme));
  // The range test uses the original int, so 261 becomes Basic, not the 5 its low byte would give.
  if (scheme < 0 || scheme > 5) s = AuthScheme::kBasic;
  if (s != auth_.scheme()) {
    // Switching schemes clears the user, the password and a computed Authorization, so credentials
    // never carry over to another scheme.
    target_.set_user("");
    target_.set_password("");
    if (auth_.scheme() != AuthScheme::kUserSupplied) authorization_.clear();
  }
  auth_.set_scheme(s);
  // Schemes accepted by IsConnectionScheme turn keep-alive on; switching away does not turn it off
  // again.
  if (IsConnectionScheme(s)) keepAlive_ = true;
  // Runs even when the scheme is unchanged.
  return CredentialsChanged();
}

Rc HttpClient::SetProxyAuthScheme(int32_t scheme) {
  auto s = static_cast<AuthScheme>(static_cast<std::uint8_t>(scheme));
  if (scheme < 0 || scheme > 5) s = AuthScheme::kBasic;
  if (s != auth_.proxyScheme()) {
    proxy_.user.clear();
    proxy_.password.clear();
    if (auth_.proxyScheme() != AuthScheme::kUserSupplied) proxyAuthorization_.clear();
  }
  auth_.set_proxyScheme(s);
  if (IsConnectionScheme(s)) keepAlive_ = true;
  // Only the proxy value is rebuilt; the server side is untouched.
  return RebuildProxyAuthorization();
}

void HttpClient::set_followRedirects(int32_t mode) {
  // Values outside 0 to 3 mean never follow.
  followRedirects_ = (mode >= 0 && mode <= 3) ? static_cast<FollowRedirects>(mode) : FollowRedirects::kNever;
}

void HttpClient::SetProxySsl(int32_t value) {
  // Values outside 0 to 3 mean automatic.
  proxy_.ssl = (value >= 0 && value <= 3) ? static_cast<ProxySsl>(value) : ProxySsl::kAutomatic;
  // Only the tunnel setting gives the firewall a nonzero type and port; any other setting resets
  // both to 0, and OpenConnection sets the real values later.
  firewall().SetType(proxy_.ssl == ProxySsl::kTunnel ? 1 : 0);
  firewall().SetPort(proxy_.ssl == ProxySsl::kTunnel ? 80 : 0);
}

void HttpClient::SetProxyAutoDetect(bool on) {
  proxyAutoDetect_ = on;
  // Any earlier proxy is dropped even when detection is off, and the port falls back to the
  // target's default.
  proxy_.server.clear();
  proxy_.port = target_.defaultPort();
  if (!on) return;
  // The user's proxy settings, and in them the entry for the URL's scheme.
  const platform::proxyconf::ProxySettings settings = platform::proxyconf::UserProxySettings();
  // Disabled user proxy settings leave no proxy.
  if (settings.proxyEnable == 0) return;
  platform::proxyconf::ProxyAddress entry;
  // Without a scheme in the URL, the default scheme selects the entry.
  const std::string& scheme = target_.scheme().empty() ? target_.defaultScheme() : target_.scheme();
  if (!platform::proxyconf::FindProxyEntry(settings.proxyServer, scheme, entry)) return;
  proxy_.server = std::move(entry.host);
  // An entry without a port keeps the default port.
  if (entry.port != 0) proxy_.port = entry.port;
}

// --- actions -----------------------------------------------------------------------------

std::string HttpClient::VerbFor(HttpAction action) const {
  // A host-set method overrides every action, HEAD included.
  if (!fields_.httpMethod.empty()) return fields_.httpMethod;
  switch (action) {
    case HttpAction::kPost: return "POST";
    case HttpAction::kHead: return "HEAD";
    case HttpAction::kPut: return "PUT";
    case HttpAction::kDelete: return "DELETE";
    // Any other action goes as GET.
    default: return "GET";
  }
}

Rc HttpClient::PerformAction(HttpAction action) {
  switch (action) {
    case HttpAction::kIdle:
      // Idle while no action runs does nothing. Otherwise the running action is marked
      // interrupted, which RunAction's loop checks, and the connection is closed.
      if (action_ == HttpAction::kIdle) return kOk;
      interruptedAction_ = true;
      Interrupt();
      CloseConnection();
      return kOk;
    case HttpAction::kReset:
      // Reset is refused while an action runs.
      if (action_ != HttpAction::kIdle) return error().Fail(kErrBusy, kTextBusy);
      ResetFields();
      return kOk;
    default:
      return RunAction(action);
  }
}

void HttpClient::ResetFields() {
  reader_.body().Clear();
  getOn302_ = false;
  UrlTarget::Change change;
  target_.Set("", false, change, error());
  if (change.endpointChanged) CloseConnection();
  // Only the range, user agent, HTTP version, accept encoding and method survive; every other
  // request field returns to its default.
  RequestFields kept;
  kept.range = fields_.range;
  kept.userAgent = fields_.userAgent;
  kept.httpVersion = fields_.httpVersion;
  kept.acceptEncoding = fields_.acceptEncoding;
  kept.httpMethod = fields_.httpMethod;
  fields_ = std::move(kept);
  // Values the host supplies survive the reset.
  if (auth_.scheme() != AuthScheme::kUserSupplied) authorization_.clear();
  if (auth_.proxyScheme() != AuthScheme::kUserSupplied) proxyAuthorization_.clear();
  proxy_.user.clear();
  proxy_.password.clear();
  auth_.ResetAuthState();
  auth_.ForgetTokens();
  serverAuth_.OnReset();
  cookies_.Clear();
  requestCopy_.clear();
  // The reader starts over with default options, so no state from an earlier response remains.
  reader_.Begin(ResponseOptions{});
}

Rc HttpClient::RunAction(HttpAction action) {
  // Reentry, for example from a notification during a wait, is refused with kErrBusy.
  if (action_ != HttpAction::kIdle) return error().Fail(kErrBusy, kTextBusy);
  ClearError();
  action_ = action;
  interruptedAction_ = false;
  // Redirect tracking starts from the current target for this action.
  redirects_.BeginAction(target_);
  // Cookies go out until a redirect says otherwise.
  sendCookies_ = true;

  HttpAction current = action;
  bool resent = false;
  Rc rc = kOk;
  // Each pass is one leg, a request and its response. Finish may change `current`, e.g. for a
  // redirect, and sets next to repeat when another leg follows.
  for (;;) {
    ClearError();
    Leg leg;
    rc = Exchange(current, leg);
    // A kept connection the server closed while idle: the request never
    // reached it, so it goes once more on a new connection.
    if (rc == kErrBadResponse && leg.reused && !reader_.anyInput() && !resent && !interruptedAction_) {
      // One resend per leg at most; resent is cleared again after a leg that Finish handled.
      resent = true;
      continue;
    }
    Next next = Next::kDone;
    rc = Finish(rc, leg, current, next);
    // An interrupt ends the loop even when Finish asked for another leg.
    if (next == Next::kDone || interruptedAction_) break;
    resent = false;
  }

  // Queued notifications reach the host; the action's result survives them.
  std::string text = error().text;
  // Pumps up to kDrainCycles steps, stopping early once interruptedAction_ becomes set.
  PumpMessages(kDrainCycles, interruptedAction_);
  if (interruptedAction_) {
    // An interrupt replaces whatever result the legs gave.
    rc = kErrWaitEnded;
    text = "Interrupted.";
  }
  // An interrupt the wait did not consume must not end the next action's wait.
  if (interruptedAction_) interruptRequested_ = false;
  action_ = HttpAction::kIdle;
  error().code = rc;
  // On success the text is emptied even if a notification left one.
  error().text = rc == kOk ? std::string() : std::move(text);
  return rc;
}

Rc HttpClient::ChooseRoute(Route& route) {
  // A server must be set before the scheme is checked; the scheme must be http or https, in any
  // case.
  if (target_.server().empty()) return error().Fail(kErrNoServer, kTextNoServer);
  const bool https = EqualsNoCase(target_.scheme(), "https");
  if (!https && !EqualsNoCase(target_.scheme(), "http")) return error().Fail(kErrBadScheme, kTextBadScheme);
  route = Route{};
  const bool viaProxy = !proxy_.server.empty();
  // An https request through a proxy always goes through a tunnel, so the
  // origin's certificate is checked and the proxy sees only records.
  route.tunnel = viaProxy && (proxy_.ssl == ProxySsl::kTunnel || (proxy_.ssl == ProxySsl::kAutomatic && https));
  // Direct and tunnelled routes connect to the origin's host and port, with SSL following the
  // URL's scheme.
  if (!viaProxy || route.tunnel) {
    route.host = target_.server();
    route.port = target_.port();
    route.ssl = https;
    return kOk;
  }
  route.host = proxy_.server;
  route.port = proxy_.port;
  route.toProxy = true;
  // A plain forward through the proxy. Always and never force SSL to the proxy on or off.
  // Automatic always means plain here, because https with automatic has already taken the tunnel.
  route.ssl = proxy_.ssl == ProxySsl::kAlways ? true : proxy_.ssl == ProxySsl::kNever ? false : https;
  return kOk;
}

Rc HttpClient::OpenConnection(const Route& route, bool& reused) {
  reused = false;
  // A connection is reused only when the socket is open and connected, the peer has not closed it,
  // and every route field matches the last connection.
  if (socketOpen() && IsConnected() && !closedByPeer_ && current_.host == route.host &&
      current_.port == route.port && current_.ssl == route.ssl && current_.tunnel == route.tunnel &&
      current_.toProxy == route.toProxy) {
    reused = true;
    return kOk;
  }
  // In any other state the old connection is closed and a fresh one is made.
  CloseConnection();
  if (route.tunnel) {
    // The firewall type follows the proxy scheme.
    int32_t type = 1;
    std::string_view given;
    switch (auth_.proxyScheme()) {
      case AuthScheme::kBasic: type = 1; break;
      case AuthScheme::kNtlm: type = 4; break;
      case AuthScheme::kNegotiate: type = 5; break;
      case AuthScheme::kUserSupplied:
        // A tunnel the host asked for (ProxySSL 3) takes only the schemes it
        // computes; one opened for an https URL carries the host's value.
        if (proxy_.ssl == ProxySsl::kTunnel) return error().Fail(kErrBadScheme, kTextBadProxyScheme);
        // The host's Proxy-Authorization value is handed to the tunnel as it is.
        given = proxyAuthorization_;
        break;
      default: return error().Fail(kErrBadScheme, kTextBadProxyScheme);
    }
    firewall().SetType(type);
    if (Rc rc = firewall().SetFirewallHost(proxy_.server); rc != kOk) return rc;
    firewall().SetPort(proxy_.port);
    firewall().SetUser(proxy_.user);
    firewall().SetPassword(proxy_.password);
    firewall().SetProxyAuthorization(given);
    // Remembered so that a later route without a tunnel can clear the firewall settings.
    tunnelSet_ = true;
  } else if (tunnelSet_) {
    firewall().SetType(0);
    firewall().SetProxyAuthorization({});
    tunnelSet_ = false;
  }
  // SSL, host and port are all set before the connect starts.
  SetSSLEnabled(route.ssl);
  if (Rc rc = SetRemoteHost(route.host); rc != kOk) return rc;
  if (Rc rc = SetRemotePort(route.port); rc != kOk) return rc;
  // Connect state is reset, so a failure from an earlier attempt is not read as this one's.
  connectStatus_ = kOk;
  connectError_.clear();
  closedByPeer_ = false;
  if (Rc rc = SetConnected(true); rc != kOk) return rc;
  // Waits until the socket is connected, FireConnected reports a failure, or the socket closes.
  Rc rc = WaitFor([this] { return IsConnected() || connectStatus_ != kOk || !socketOpen(); });
  if (rc != kOk) {
    CloseConnection();
    return rc;
  }
  if (connectStatus_ != kOk) {
    CloseConnection();
    // The failure text is the one FireConnected saved.
    return error().Fail(connectStatus_, connectError_);
  }
  // The socket closed without a reported failure.
  if (!IsConnected()) return error().Fail(platform::sock::kWsaENotConn, "The connection closed while it was being made.");
  // The route is recorded only on success; reuse compares against it.
  current_ = route;
  return kOk;
}

void HttpClient::CloseConnection() {
  // Route and authentication tracking are reset even when no socket is open.
  current_ = Route{};
  serverAuth_.OnConnectionClosed();
  proxyAuth_.OnConnectionClosed();
  if (!socketOpen()) return;
  // The failure being reported is the caller's, not the close's.
  ErrorState saved = error();
  // If the orderly disconnect fails, the socket is closed outright.
  if (SetConnected(false) != kOk) Close(0);
  error() = std::move(saved);
}

Rc HttpClient::SetConnectedProperty(bool connect) {
  ClearError();
  if (!connect) {
    CloseConnection();
    return kOk;
  }
  Route route;
  if (Rc rc = ChooseRoute(route); rc != kOk) return rc;
  // A connect outside an action still runs under a deadline.
  StartDeadline();
  bool reused = false;
  return OpenConnection(route, reused);
}

CookieTarget HttpClient::CookieTargetNow() const {
  CookieTarget t;
  t.host = target_.server();
  // An empty path counts as "/" for cookie path matching.
  t.path = target_.path().empty() ? std::string_view("/") : std::string_view(target_.path());
  // Only the https scheme, in any case, counts as secure for cookies.
  t.secure = EqualsNoCase(target_.scheme(), "https");
  return t;
}

Rc HttpClient::Exchange(HttpAction action, Leg& leg) {
  leg = Leg{};
  // Stored in verb_ because RebuildAuthorization hands it to Digest.
  verb_ = VerbFor(action);
  StartDeadline();
  Route route;
  if (Rc rc = ChooseRoute(route); rc != kOk) return rc;
  // The connection the server had bound is gone, or bound to other
  // credentials: a new one starts the exchange afresh.
  if (serverAuth_.mustRestart()) {
    CloseConnection();
    serverAuth_.OnRestarted();
    // The old token is no challenge for a new exchange, so the rebuilt value opens one.
    auth_.ForgetServerToken();
    if (Rc rc = RebuildAuthorization(); rc != kOk) return rc;
  }
  // Only POST and PUT send a body, whatever verb a host-set method names.
  const bool withBody = action == HttpAction::kPost || action == HttpAction::kPut;
  std::string head;
  // The head is composed before connecting, so an invalid field fails without a connection being
  // made.
  if (Rc rc = ComposeHead(verb_, route, withBody, head); rc != kOk) return rc;
  if (Rc rc = OpenConnection(route, leg.reused); rc != kOk) return rc;

  ResponseOptions options;
  // The reader learns whether the verb is HEAD, even when a host-set method names it.
  options.head = verb_ == "HEAD";
  // The Location header is kept only when redirects may be followed.
  options.keepLocation = followRedirects_ != FollowRedirects::kNever;
  options.decompress = allowCompression_;
  options.localFile = fields_.localFile;
  options.dataLimit = dataLimit_;
  // Connection tokens from the previous response must not decide this one.
  serverSaysClose_ = false;
  serverSaysKeepAlive_ = false;
  // The reader is set up before the request goes out.
  reader_.Begin(std::move(options));

  // A send failure closes the connection before the result is judged.
  if (Rc rc = SendRequest(head, route, withBody, leg); rc != kOk) {
    CloseConnection();
    // A kept connection that broke before the request went out counts as
    // closed while idle: the caller sends once more.
    if (leg.reused && !reader_.anyInput()) return error().Fail(kErrBadResponse, kTextNoStatusLine);
    return rc;
  }

  // Waits until the response is complete or the connection ends; each arrival restarts the
  // deadline.
  Rc rc = WaitFor([this] { return reader_.complete() || closedByPeer_ || !socketOpen(); });
  if (rc != kOk) {
    CloseConnection();
    return rc;
  }
  // The reader is told of the close so it can settle its result.
  if (!reader_.complete()) reader_.OnConnectionClosed();
  rc = reader_.result();
  // The reader's failure text is copied into the client's error.
  if (rc != kOk) error().Fail(rc, reader_.error().text);
  // Authentication progress is recorded only for a response read without error.
  if (rc == kOk) {
    // An NTLM proxy authenticates the connection, not each request: once it
    // let a request through, a body on this connection needs no probe leg,
    // which the proxy would forward to the origin as a request of its own.
    if (route.toProxy && reader_.statusCode() != 407) proxyAuth_.OnPassed();
    // Likewise a server that took the answer to its NTLM or Negotiate challenge.
    if (reader_.statusCode() != 401) serverAuth_.OnServed(auth_.scheme());
  }
  // The connection stays open only if keep-alive is on, the reader can reuse it, the peer has not
  // closed it and the server's Connection header allows it.
  if (!keepAlive_ || !reader_.reusable() || closedByPeer_ || !ServerKeepsConnection()) CloseConnection();
  return rc;
}

void HttpClient::DescribeRequest(RequestHead& head) const {
  head.scheme = target_.scheme();
  head.host = target_.server();
  head.port = target_.port();
  // The scheme's standard port when it has one, otherwise the target's default.
  head.defaultPort = StandardPort(target_.scheme()) != 0 ? StandardPort(target_.scheme()) : target_.defaultPort();
  head.path = target_.path().empty() ? std::string_view("/") : std::string_view(target_.path());
  head.httpVersion = fields_.httpVersion;
  head.accept = fields_.accept;
  head.acceptEncoding = fields_.acceptEncoding;
  head.from = fields_.from;
  head.userAgent = fields_.userAgent;
  head.ifModifiedSince = fields_.ifModifiedSince;
  head.referer = fields_.referer;
  head.pragma = fields_.pragma;
  head.range = fields_.range;
  head.allowCompression = allowCompression_;
  head.keepAlive = keepAlive_;
  head.otherHeaders = fields_.otherHeaders;
}

Rc HttpClient::ComposeHead(std::string_view verb, const Route& route, bool withBody, std::string& bytes) {
  // Field checks come first, so no head is built from invalid credentials.
  if (Rc rc = CheckCredentialFields(); rc != kOk) return rc;
  if (withBody) {
    if (Rc rc = CheckRequestField("ContentType", fields_.contentType, error()); rc != kOk) return rc;
  }
  RequestHead head;
  DescribeRequest(head);
  head.verb = verb;
  head.toProxy = route.toProxy;
  head.authorization = authorization_;
  head.proxyAuthorization = proxyAuthorization_;
  std::string cookies;
  // Cookies go only while sendCookies_ allows; HeaderFor also drops expired records at this point.
  if (sendCookies_) cookies = cookies_.HeaderFor(CookieTargetNow(), NowSeconds());
  head.cookies = cookies;
  std::string prepared;
  // Whatever PrepareRequest writes is placed into the head.
  PrepareRequest(prepared);
  head.prepared = prepared;
  // With a body, the head is left open so SendRequest can add the body headers.
  head.endHead = !withBody;
  return ComposeRequestHead(head, bytes, error());
}

Rc HttpClient::SendRequest(std::string& bytes, const Route& route, bool withBody, Leg& leg) {
  platform::InputFile file;
  std::uint64_t length = 0;
  if (withBody) {
    // The first leg of NTLM and Negotiate only opens the exchange: the body
    // goes with the leg that carries the answer to the challenge.
    leg.bodyWithheld =
        (IsConnectionScheme(auth_.scheme()) && serverAuth_.withholdsBody()) ||
        (route.toProxy && auth_.proxyScheme() == AuthScheme::kNtlm && proxyAuth_.withholdsBody());
    if (!leg.bodyWithheld) {
      // The announced length is postData plus the attached file's size when it is opened.
      length = fields_.postData.size();
      if (!fields_.attachedFile.empty()) {
        if (file.Open(fields_.attachedFile) != platform::InputFile::Status::kOk) {
          // An attached file that will not open fails the leg before any byte is sent.
          return error().Fail(kErrAttachedFile, kTextAttachedFile);
        }
        length += file.size();
      }
    }
    // A withheld body still gets body headers, with length 0.
    if (Rc rc = ComposeBodyHeaders(fields_.contentType, length, bytes, error()); rc != kOk) return rc;
  }
  // The trace sees the complete head, body headers included, with credentials masked.
  TraceHead(bytes);
  if (Rc rc = SendAll(bytes.data(), bytes.size(), false); rc != kOk) return rc;
  // A withheld or empty body sends the head alone.
  if (withBody && length > 0) return SendBody(file);
  return kOk;
}

Rc HttpClient::SendBody(platform::InputFile& file) {
  sink_.FireStartTransfer(0);
  BeginBodyTrace();
  std::string_view data = fields_.postData;
  // postData goes out in kBodyPiece slices, and the trace gets the bytes sent so far after each
  // slice; file pieces are sent without tracing.
  for (std::size_t pos = 0; pos < data.size(); pos += kBodyPiece) {
    std::string_view piece = data.substr(pos, kBodyPiece);
    TraceBodyPiece(pos + piece.size(), piece);
    if (Rc rc = SendAll(piece.data(), piece.size(), false); rc != kOk) return rc;
  }
  if (file.is_open()) {
    // No more than the Content-Length announced, should the file grow meanwhile.
    std::string piece(kBodyPiece, '\0');
    for (std::uint64_t left = file.size(); left > 0;) {
      std::size_t n = 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      // A read error fails the action part way through the body.
      if (file.Read(piece.data(), want, n) != 0) return error().Fail(kErrAttachedFile, kTextAttachedFile);
      // A file that shrank ends the body early.
      if (n == 0) break;
      if (Rc rc = SendAll(piece.data(), n, false); rc != kOk) return rc;
      left -= n;
    }
  }
  // The end notification comes only after the whole body has been sent.
  sink_.FireEndTransfer(0);
  return kOk;
}

Rc HttpClient::Finish(Rc code, const Leg& leg, HttpAction& action, Next& next) {
  next = Next::kDone;
  // A failed leg ends the action with its code.
  if (code != kOk) return code;
  const int status = reader_.statusCode();
  // The first leg of an exchange went without its body and no one asked for
  // credentials: the request goes again, this time with it.
  if (leg.bodyWithheld && status != 401 && status != 407) {
    serverAuth_.OnBodyLetThrough();
    proxyAuth_.OnBodyLetThrough();
    next = Next::kRepeat;
    return kOk;
  }
  // Any 2xx ends the action successfully; other statuses may still lead to another leg.
  if (status >= 200 && status <= 299) return kOk;

  // The protocol error text is built now for the give-up case.
  const std::string text = ProtocolErrorText(status, reader_.reason());
  const ChallengeReply reply = status == 401   ? serverAuth_.OnUnauthorized(auth_.scheme())
                               : status == 407 ? proxyAuth_.OnProxyAuthRequired(auth_.proxyScheme())
                                               : ChallengeReply::kNotHandled;
  switch (reply) {
    case ChallengeReply::kStartOver:
      // The server did not take the connection's earlier authentication for
      // this request: the exchange runs from its first leg.
      auth_.ForgetServerToken();
      [[fallthrough]];
    case ChallengeReply::kAnswer:
      // A 401 rebuilds Authorization and a 407 the proxy value; a failed rebuild ends the action.
      if (Rc rc = status == 401 ? RebuildAuthorization() : RebuildProxyAuthorization(); rc != kOk) return rc;
      next = Next::kRepeat;
      return kOk;
    case ChallengeReply::kGiveUp:
      return error().Fail(kErrHttpProtocol, text);
    case ChallengeReply::kNotHandled:
      break;
  }

  // A status no authentication handler took goes to the redirect step, which may change the target
  // and the action.
  const Rc redirected = TakeRedirect(*this, sink_, redirects_, action);
  // Whether cookies go with the next leg is updated even when the redirect is refused.
  sendCookies_ = redirects_.carryCookies();
  if (redirected != kOk) return redirected;
  constexpr bool kRunAll = false;
  // Gives notifications queued by the redirect a few steps; with kRunAll false, only a failing
  // step ends them early.
  PumpMessages(kRedirectCycles, kRunAll);
  next = Next::kRepeat;
  return kOk;
}

void HttpClient::PumpMessages(int cycles, const bool& stop) {
  // `stop` is read through its reference on each cycle, so a flag set during a step ends the loop.
  for (int i = 0; i < cycles && !stop; ++i) {
    // A step that returns false ends pumping early.
    if (!WaitStep(0)) break;
  }
}

void HttpClient::PrepareRequest(std::string&) {}

// --- the request as the host may see it ----------------------------------------------

void HttpClient::TraceHead(std::string_view head) {
  if (!debugTrace_) return;
  // Credentials are masked before the host sees the head.
  std::string shown = MaskCredentials(head);
  sink_.FireTransfer(0, static_cast<std::int64_t>(shown.size()), -1, shown);
}

void HttpClient::BeginBodyTrace() {
  // The copy holds only the latest body.
  if (transferredRequest_) requestCopy_.clear();
}

void HttpClient::TraceBodyPiece(std::uint64_t sentSoFar, std::string_view piece) {
  if (debugTrace_) sink_.FireTransfer(0, static_cast<std::int64_t>(sentSoFar), -1, piece);
  // SendBody traces only the postData slices, so the copy holds no attached file bytes.
  if (transferredRequest_) requestCopy_.append(piece);
}

// --- the reader's view ------------------------------------------------------------------

void HttpClient::SetLineTerminator(std::string_view eol) {
  // Changing the line terminator must not disturb the error text being reported.
  std::string text = error().text;
  SetEOL(eol);
  error().text = std::move(text);
}

void HttpClient::OnStatus(std::string_view version, int code, std::string_view reason) {
  sink_.FireStatus(version, code, reason);
}

void HttpClient::OnHeader(std::string_view field, std::string_view value) {
  if (EqualsNoCase(field, "Connection")) {
    // Tokens of the field, compared without case.
    for (std::size_t pos = 0; pos <= value.size();) {
      std::size_t comma = std::min(value.find(',', pos), value.size());
      std::string_view token = value.substr(pos, comma - pos);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (EqualsNoCase(token, "close")) serverSaysClose_ = true;
      if (EqualsNoCase(token, "keep-alive")) serverSaysKeepAlive_ = true;
      pos = comma + 1;
    }
  }
  // The header reaches the host whatever it is.
  sink_.FireHeader(field, value);
}

bool HttpClient::ServerKeepsConnection() const {
  // Close wins when the server sends both close and keep-alive.
  if (serverSaysClose_) return false;
  // An HTTP/1.0 server keeps the connection only when it says so.
  return reader_.version() != "HTTP/1.0" || serverSaysKeepAlive_;
}

void HttpClient::OnChallenge(std::string_view field, std::string_view value) {
  // Challenges only store tokens and clear values; Finish rebuilds the values for the next leg.
  auth_.OnChallenge(field, value, authorization_, proxyAuthorization_);
}

void HttpClient::OnSetCookie(std::string_view value) {
  SetCookieLine line;
  // Lines ParseSetCookie refuses neither notify the host nor reach the jar.
  if (!ParseSetCookie(value, line)) return;
  sink_.FireSetCookie(line.name, line.value, line.expires, line.domain, line.path, line.secure);
  // The host is notified even when Store then refuses the cookie, for example for a foreign
  // Domain.
  cookies_.Store(line, CookieTargetNow(), NowSeconds());
}

void HttpClient::OnStartTransfer() { sink_.FireStartTransfer(1); }

void HttpClient::OnTransfer(std::uint64_t bytes, int percent, std::string_view data) {
  sink_.FireTransfer(1, static_cast<std::int64_t>(bytes), percent, data);
}

void HttpClient::OnEndTransfer() { sink_.FireEndTransfer(1); }

void HttpClient::OnError(int code, std::string_view text) { sink_.FireError(code, text); }

void HttpClient::OnResponseEnd() {}

// --- SslClient's notifications -------------------------------------------------------------

void HttpClient::FireConnected(Rc code, std::string_view description) {
  if (code != kOk) {
    connectStatus_ = code;
    // The client's own error text, when there is one, wins over the description.
    connectError_ = error().text.empty() ? std::string(description) : error().text;
  }
  SslClient::FireConnected(code, description);
}

void HttpClient::FireDisconnected(Rc code, std::string_view description) {
  // Every disconnect notification counts as closure by the peer, which stops reuse and ends
  // response waits.
  closedByPeer_ = true;
  SslClient::FireDisconnected(code, description);
}

void HttpClient::FireDataIn(char* bytes, size_t count, bool eol) {
  // Data keeps a transfer alive: the deadline counts from the last arrival.
  RestartDeadline();
  reader_.OnDataIn(bytes, count, eol);
}

}  // namespace crv::http
