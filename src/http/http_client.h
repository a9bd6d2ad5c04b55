// HttpClient: the HTTP/1.x engine every HTTP-based component runs on.
//
// It sits on SslClient, so one object owns one connection (plain or TLS,
// direct, through a proxy or through a CONNECT tunnel). One action (GET,
// POST, HEAD, PUT, DELETE) sends one request, waits in the wait loop while
// the ResponseReader parses what arrives, and then decides whether the
// action is over or goes on: a second authentication leg after 401/407, a
// redirect, or a resend on a kept-alive connection the server had closed
// while it was idle.
//
// The engine raises no host events itself: the component implements
// HttpSink and turns each notification into its event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error_state.h"
#include "http/auth_state.h"
#include "http/cookie_jar.h"
#include "http/http_auth.h"
#include "http/http_types.h"
#include "http/redirect_policy.h"
#include "http/response_reader.h"
#include "http/url.h"
#include "net/auth/sspi_auth.h"
#include "net/ssl_client.h"

namespace crv::platform {
class InputFile;
}

namespace crv::http {

struct RequestHead;

// The engine's notifications: the connection's (net::ConnectionSink) and the
// request's and response's own.
class HttpSink : public net::ConnectionSink {
 public:
  // Direction 0: data sent, 1: data received.
  virtual void FireEndTransfer(int direction) = 0;
  virtual void FireHeader(std::string_view field, std::string_view value) = 0;
  // `accept` carries the engine's starting verdict in and the host's decision out.
  virtual void FireRedirect(std::string_view location, int& accept) = 0;
  virtual void FireSetCookie(std::string_view name, std::string_view value, std::string_view expires,
                             std::string_view domain, std::string_view path, bool secure) = 0;
  virtual void FireStartTransfer(int direction) = 0;
  virtual void FireStatus(std::string_view version, int statusCode, std::string_view reason) = 0;
  // `percent` is -1 when the length is unknown.
  virtual void FireTransfer(int direction, std::int64_t bytes, int percent, std::string_view data) = 0;
};

// The request fields a host sets, each sent only when not empty.
struct RequestFields {
  std::string httpMethod;
  std::string httpVersion = "1.1";
  std::string accept;
  std::string from;
  std::string referer;
  std::string pragma;
  std::string ifModifiedSince;
  std::string range;
  std::string contentType;
  std::string userAgent = "Corvane SSL HTTP client";
  std::string acceptEncoding = "gzip, deflate";
  std::string otherHeaders;
  std::string postData;
  std::string attachedFile;
  std::string localFile;
};

// The proxy the requests go through (none while `server` is empty).
struct ProxyFields {
  std::string server;
  int32_t port = 80;
  std::string user;
  std::string password;
  ProxySsl ssl = ProxySsl::kAutomatic;
};

class HttpClient : public net::SslClient, private ResponseEvents {
 public:
  // Bytes of a request body sent per call.
  static constexpr std::size_t kBodyPiece = 16384;

  explicit HttpClient(HttpSink& sink);
  ~HttpClient() override;

  // The engine's settings, then SslClient's.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- target ----------------------------------------------------------------
  // Parses and stores a new target (empty: back to the defaults). A new
  // scheme, host or port closes a kept-alive connection. The authentication
  // state starts again and both authorization values are recomputed, except
  // that a connection the server already authenticated with NTLM or Negotiate
  // carries the next request without a new exchange.
  Rc SetURL(std::string_view text, bool isRedirect = false);
  UrlTarget& target() { return target_; }
  const UrlTarget& target() const { return target_; }
  // The defaults of the component ("https" and 443 for the HTTPS component).
  void SetDefaultTarget(std::string scheme, int port);

  // --- actions -----------------------------------------------------------------
  // GET, POST, HEAD, PUT, DELETE run a request and wait for it; reset clears
  // the request fields; interrupt (kIdle) ends a running action.
  Rc PerformAction(HttpAction action);
  HttpAction currentAction() const { return action_; }
  bool idle() const { return action_ == HttpAction::kIdle; }
  // Zero-timeout message cycles after an action, so queued notifications
  // reach the host before the action returns.
  static constexpr int kDrainCycles = 100;
  // Runs up to `cycles` zero-timeout wait steps, fewer once `stop` turns true
  // or a step ends the wait; both transports use it after an action and
  // between a redirect and the next request.
  void PumpMessages(int cycles, const bool& stop);

  // --- fields --------------------------------------------------------------------
  // The next request's head as every transport sends it: the target, the
  // version, the host's fields and the compression and keep-alive switches.
  // The transport adds the verb, its route, authorization, cookies, the lines
  // of a derived component and the end of the head.
  void DescribeRequest(RequestHead& head) const;
  // The fields outside the head that still reach the wire as text: `User`
  // (Digest quotes it) unless the scheme computes no value, and with a proxy
  // `ProxyUser`, or the host's own `ProxyAuthorization`, which also rides on
  // a tunnel's CONNECT request. 155 when one holds CR, LF or NUL. Both
  // transports check them, with the head, before they connect.
  Rc CheckCredentialFields();
  RequestFields& fields() { return fields_; }
  const RequestFields& fields() const { return fields_; }
  ProxyFields& proxy() { return proxy_; }
  const ProxyFields& proxy() const { return proxy_; }
  // `ProxySSL`: 3 also selects a tunnel firewall on port 80, any other value none.
  void SetProxySsl(int32_t value);

  // Credentials recompute their authorization value; on a connection the
  // server bound to the old credentials with NTLM or Negotiate, the next
  // request authenticates the new ones on a new connection.
  Rc SetUser(std::string_view user);
  Rc SetPassword(std::string_view password);
  Rc SetProxyUser(std::string_view user);
  Rc SetProxyPassword(std::string_view password);
  // A new scheme forgets the credentials of its side; NTLM and Negotiate keep
  // the connection alive, since their exchange needs one connection.
  Rc SetAuthScheme(int32_t scheme);
  Rc SetProxyAuthScheme(int32_t scheme);
  AuthScheme authScheme() const { return auth_.scheme(); }
  AuthScheme proxyAuthScheme() const { return auth_.proxyScheme(); }
  const std::string& authorization() const { return authorization_; }
  void set_authorization(std::string_view v) { authorization_.assign(v); }
  const std::string& proxyAuthorization() const { return proxyAuthorization_; }
  void set_proxyAuthorization(std::string_view v) { proxyAuthorization_.assign(v); }

  bool httpKeepAlive() const { return keepAlive_; }
  void set_httpKeepAlive(bool on) { keepAlive_ = on; }
  bool allowCompression() const { return allowCompression_; }
  void set_allowCompression(bool on) { allowCompression_ = on; }
  FollowRedirects followRedirects() const { return followRedirects_; }
  void set_followRedirects(int32_t mode);
  bool getOn302Redirect() const { return getOn302_; }
  std::uint64_t transferredDataLimit() const { return dataLimit_; }
  void set_transferredDataLimit(std::uint64_t limit) { dataLimit_ = limit; }
  bool proxyAutoDetect() const { return proxyAutoDetect_; }
  // On: the proxy comes from the environment (`http_proxy`, `https_proxy`, `all_proxy`).
  void SetProxyAutoDetect(bool on);

  // "Connected": true connects to the target (or its proxy) and waits.
  Rc SetConnectedProperty(bool connect);

  // --- response ------------------------------------------------------------------
  const ResponseReader& response() const { return reader_; }
  // For a transport that reads the response itself ("UseWinInet") and hands
  // its bytes to the reader, so the same events and storage apply.
  ResponseReader& responseReader() { return reader_; }
  // "DebugTrace" and "TransferredRequest", for either transport: the head as
  // sent goes to Transfer (direction 0) with its credentials masked; a body
  // starts a new copy, and each piece goes to Transfer with the bytes sent so
  // far and into the copy.
  bool debugTrace() const { return debugTrace_; }
  void TraceHead(std::string_view head);
  void BeginBodyTrace();
  void TraceBodyPiece(std::uint64_t sentSoFar, std::string_view piece);
  bool useWinInet() const { return useWinInet_; }
  bool useWinInetCookies() const { return useWinInetCookies_; }
  const std::string& transferredData() const { return reader_.body().data(); }
  const std::string& statusLine() const { return reader_.statusLine(); }
  CookieJar& cookies() { return cookies_; }
  const CookieJar& cookies() const { return cookies_; }
  // The AddCookie method: empty domain, path and expiration, not secure.
  void AddCookie(std::string_view name, std::string_view value) { cookies_.AddCookie(name, value, "", "", "", false); }

 protected:
  // Lines a derived component appends to every head (each ending in CRLF).
  virtual void PrepareRequest(std::string& lines);

  // --- SslClient's notifications the engine acts on ---------------------------------
  // A failed connect is kept for the action's result; a peer's close ends a kept-alive connection.
  void FireConnected(Rc code, std::string_view description) override;
  void FireDisconnected(Rc code, std::string_view description) override;
  void FireDataIn(char* bytes, size_t count, bool eol) override;

 private:
  // --- the reader's view ---------------------------------------------------------------
  void SetLineTerminator(std::string_view eol) override;
  void OnStatus(std::string_view version, int code, std::string_view reason) override;
  void OnHeader(std::string_view field, std::string_view value) override;
  void OnChallenge(std::string_view field, std::string_view value) override;
  void OnSetCookie(std::string_view value) override;
  void OnStartTransfer() override;
  void OnTransfer(std::uint64_t bytes, int percent, std::string_view data) override;
  void OnEndTransfer() override;
  void OnError(int code, std::string_view text) override;
  void OnResponseEnd() override;

  // Where the next request goes.
  struct Route {
    std::string host;
    int port = 0;
    bool ssl = false;
    bool toProxy = false;  // absolute-form target, Proxy-Authorization sent
    bool tunnel = false;   // CONNECT through the proxy first
  };

  // How one request of an action went out.
  struct Leg {
    bool reused = false;        // on a connection that was open before
    bool bodyWithheld = false;  // its body waits for the answer to a challenge
  };

  Rc RunAction(HttpAction action);
  // One request and its response.
  Rc Exchange(HttpAction action, Leg& leg);
  Rc ChooseRoute(Route& route);
  // The head for `route` (without the body's lines), composed before any
  // connection is made: a field that would break out of its line (155)
  // fails the request before the server sees anything.
  Rc ComposeHead(std::string_view verb, const Route& route, bool withBody, std::string& head);
  Rc OpenConnection(const Route& route, bool& reused);
  // Ends the head with the body's lines and sends it and the body.
  Rc SendRequest(std::string& head, const Route& route, bool withBody, Leg& leg);
  Rc SendBody(platform::InputFile& file);
  // After the response: a second leg, a redirect, or the end (0 / 151 ...).
  enum class Next { kDone, kRepeat };
  Rc Finish(Rc code, const Leg& leg, HttpAction& action, Next& next);
  Rc RebuildAuthorization();
  Rc RebuildProxyAuthorization();
  // A new User, Password or AuthScheme: what the server bound to the old
  // ones is not used for them.
  Rc CredentialsChanged();
  void CloseConnection();
  void ResetFields();
  std::string VerbFor(HttpAction action) const;
  CookieTarget CookieTargetNow() const;
  // The response allows another request on its connection.
  bool ServerKeepsConnection() const;

  static const Setting<HttpClient> kSettings[];

  HttpSink& sink_;
  UrlTarget target_;
  RequestFields fields_;
  ProxyFields proxy_;
  net::SspiAuth sspi_;
  HttpAuth auth_;
  std::string authorization_;
  std::string proxyAuthorization_;
  CookieJar cookies_;
  RedirectPolicy redirects_;
  ResponseReader reader_;

  HttpAction action_ = HttpAction::kIdle;
  std::string verb_;
  bool keepAlive_ = false;
  bool allowCompression_ = false;
  FollowRedirects followRedirects_ = FollowRedirects::kNever;
  bool getOn302_ = false;
  bool debugTrace_ = false;
  bool transferredRequest_ = false;
  bool singleLineMode_ = false;
  bool useWinInet_ = false;
  bool useWinInetCookies_ = false;
  bool proxyAutoDetect_ = false;
  std::uint64_t dataLimit_ = 32768;
  std::string requestCopy_;
  ServerAuthState serverAuth_;
  ProxyAuthState proxyAuth_;
  bool interruptedAction_ = false;
  bool sendCookies_ = true;      // a redirect chain that left the origin sends none

  // The connection's progress as its notifications tell it.
  Rc connectStatus_ = kOk;
  std::string connectError_;
  bool closedByPeer_ = false;
  bool serverSaysClose_ = false;      // "Connection: close" in the response
  bool serverSaysKeepAlive_ = false;  // "Connection: keep-alive" in the response
  Route current_;           // where the open connection goes
  bool tunnelSet_ = false;  // the firewall fields were set for a tunnel by the engine
};

}  // namespace crv::http
