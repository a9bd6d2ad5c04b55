/*
 * Runs an HTTP action through the system library on a worker thread while the calling thread
 * waits, then turns what came back into the engine's own results and events. Run repeats Exchange
 * and Finish until no redirect is taken; Exchange builds a platform::inet::Request with
 * BuildRequest, primes the response reader, opens a message handle and starts the worker. The
 * worker's Observer turns each library callback into a synchronous kMsgInet message carrying a
 * Note on its stack, and OnMessage handles it on the owner's thread: it fires sink events, feeds
 * response bytes to the reader and decides on certificates. The atomics abort_ and finished_ are
 * the only state both threads touch; request_ and handle_ are set only while an exchange runs.
 */
#include "http/inet_request.h"

#include <ctime>

#include "http/http_codes.h"
#include "http/redirect_step.h"
#include "http/request_head.h"
#include "net/cert/peer_verify.h"
#include "platform/certstore/certificate.h"
#include "platform/file.h"
#include "platform/sock.h"

namespace crv::http {

namespace {

// Returned when the worker reports a refused certificate, and the starting result in AcceptServer
// until verification succeeds.
constexpr Rc kErrCertRefused = 276;
constexpr const char* kTextCertRefused = "Server certificate verification failed. Connection aborted.";
constexpr const char* kTextAttachedFileRead = "Can't open attached file for reading.";
// The states the reader takes line by line. Feed uses this to split on LF rather than CRLF, and
// OnMessage uses it to tell whether a status line starts a new response.
bool IsLineState(ParseState s) {
  return s == ParseState::kStatusLine || s == ParseState::kInterim || s == ParseState::kHeaders;
}

// kUserSupplied and kNone both fall to AuthMethod::kNone, so the library computes no Authorization
// for them.
platform::inet::AuthMethod ToMethod(AuthScheme s) {
  using platform::inet::AuthMethod;
  switch (s) {
    case AuthScheme::kBasic: return AuthMethod::kBasic;
    case AuthScheme::kDigest: return AuthMethod::kDigest;
    case AuthScheme::kNtlm: return AuthMethod::kNtlm;
    case AuthScheme::kNegotiate: return AuthMethod::kNegotiate;
    default: return AuthMethod::kNone;
  }
}

// Splits a composed head into its header lines (no request line, no empty line).
std::vector<std::string> HeaderLines(std::string_view head) {
  std::vector<std::string> lines;
  bool first = true;
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // The first segment is the request line and is skipped, and empty lines are dropped: "GET /
    // HTTP/1.1\r\nHost: a\r\n\r\n" gives just ["Host: a"]. A last line without CRLF is still kept.
    if (!first && !line.empty()) lines.emplace_back(line);
    first = false;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return lines;
}

}  // namespace

// A code not listed gives "Unknown state." and so still fires an SSLStatus; only 43, 60 and 70
// give the empty text that OnMessage skips.
std::string InetStatusText(int code, int state) {
  switch (code) {
    case 10: return "Looking up the IP address";
    case 11: return "Successfully found the IP address";
    case 20: return "Connecting to the socket address";
    case 21: return "Successfully connected to";
    case 30: return "Sending the information request to the server.";
    case 31: return "Successfully sent the information request to the server.";
    case 40: return "Waiting for the server to respond to the request.";
    case 41: return "Successfully received a response from the server.";
    case 50: return "Closing the connection to the server.";
    case 51: return "Successfully closed the connection to the server.";
    case 100: return "An asynchronous operation has been completed.";
    case 110: return "An HTTP request is about to automatically redirect the request to";
    case 120: return "Received an intermediate (100 level) status code message from the server.";
    case 200:
      switch (state) {
        case 1: return "Online state.";
        case 2: return "Offline because no network connection could be established.";
        case 16: return "Offline by user request.";
        case 256: return "No network requests are being made by Wininet.";
        case 512: return "Network requests are being made by Wininet.";
        default: return "Moved between a secure (HTTPS) and a nonsecure (HTTP) site.";
      }
    case 43:
    case 60:
    case 70:
      return {};
    default:
      return "Unknown state.";
  }
}

// --- the worker's side ---------------------------------------------------------------

// What one message carries; it lives on the worker's stack while the owner handles it.
struct InetRequest::Note {
  int progress = 0;
  std::string_view bytes;
  bool sent = false;  // kInetTransfer: bytes of the request rather than of the response
  const std::vector<std::string>* chain = nullptr;
  // Written by the owner in OnMessage for kInetServerCert. The worker reads it after the
  // synchronous send returns.
  bool accept = false;
};

// Each callback builds a Note on the worker's stack and waits in Send while the owner's thread
// handles it, so the Note's pointers stay valid for the whole handling.
class InetRequest::Worker final : public platform::inet::Observer {
 public:
  Worker(platform::Handle handle, std::atomic<bool>& abort) : handle_(handle), abort_(abort) {}

  void OnProgress(int progress) override {
    Note n;
    n.progress = progress;
    Send(kInetStatusText, n);
  }
  void OnConnected() override {
    Note n;
    Send(kInetConnected, n);
  }
  void OnDisconnected() override {
    Note n;
    Send(kInetDisconnected, n);
  }
  void OnHeaderLine(std::string_view line) override {
    Note n;
    n.bytes = line;
    Send(kInetHeader, n);
  }
  void OnBody(std::string_view bytes) override {
    Note n;
    n.bytes = bytes;
    Send(kInetTransfer, n);
  }
  void OnRequestHead(std::string_view head) override {
    Note n;
    n.bytes = head;
    n.sent = true;
    Send(kInetTransfer, n);
  }
  void OnUpload(bool started) override {
    Note n;
    Send(started ? kInetStartTransfer : kInetEndTransfer, n);
  }
  bool OnServerCertificate(const std::vector<std::string>& chain, std::string_view host) override {
    Note n;
    n.chain = &chain;
    n.bytes = host;
    Send(kInetServerCert, n);
    // A certificate is refused if the send was skipped, which leaves accept false, or if an abort
    // came after the host accepted.
    return n.accept && !abort_.load();
  }
  bool ShouldAbort() override { return abort_.load(); }

 private:
  void Send(int code, Note& note) {
    // Once abort is set, no further notification reaches the owner and the Note keeps its
    // defaults.
    if (abort_.load()) return;
    platform::MessageLoop::Send(handle_, kMsgInet, static_cast<std::uintptr_t>(code),
                                reinterpret_cast<std::intptr_t>(&note));
  }

  platform::Handle handle_;
  std::atomic<bool>& abort_;
};

// --- the owner's side ----------------------------------------------------------------

InetRequest::InetRequest(HttpClient& client, HttpSink& sink) : client_(client), sink_(sink) {}

InetRequest::~InetRequest() = default;

bool InetRequest::Handles(HttpAction action) const {
  switch (action) {
    // While a request of this path runs, every action but kDelete lands here, so Run can answer
    // busy rather than letting the engine start a second request.
    case HttpAction::kIdle: return running_;
    case HttpAction::kDelete: return false;
    // The library's cookies are forgotten too, whatever the switch says now.
    case HttpAction::kReset: return true;
    default: return running_ || client_.useWinInet();
  }
}

Rc InetRequest::Perform(HttpAction action) {
  switch (action) {
    case HttpAction::kIdle:
      if (!running_) return client_.PerformAction(HttpAction::kIdle);
      // Both flags are set before client_.Interrupt: the worker's ShouldAbort sees abort_, and Run
      // and Exchange see interrupted_ after the wait ends.
      interrupted_ = true;
      abort_.store(true);
      client_.Interrupt();
      return kOk;
    case HttpAction::kReset:
      if (running_) return client_.error().Fail(kErrBusy, kTextBusy);
      // Refused while running, because the worker may be using cookies_.
      cookies_.Clear();
      return client_.PerformAction(HttpAction::kReset);
    default:
      return Run(action);
  }
}

Rc InetRequest::Run(HttpAction action) {
  if (running_ || !client_.idle()) return client_.error().Fail(kErrBusy, kTextBusy);
  client_.ClearError();
  running_ = true;
  interrupted_ = false;
  sendCookies_ = true;
  // Each action starts a fresh redirect chain from the current target, and the chain starts out
  // sending cookies.
  redirects_.BeginAction(client_.target());

  HttpAction current = action;
  Rc rc = kOk;
  for (;;) {
    client_.ClearError();
    // One exchange per pass. Finish may change `current` to the redirect's action and asks for
    // another pass only when a redirect was taken.
    rc = Exchange(current);
    Next next = Next::kDone;
    rc = Finish(rc, current, next);
    if (next == Next::kDone || interrupted_) break;
  }

  // Queued notifications reach the host; the action's result survives them.
  std::string text = client_.error().text;
  client_.PumpMessages(HttpClient::kDrainCycles, interrupted_);
  // Checked after the pump, since an interrupt can also arrive while the pump runs.
  if (interrupted_) {
    rc = kErrWaitEnded;
    text = kTextInterrupted;
    // An interrupt the wait did not take must not end the next action's wait.
    client_.WaitStep(0);
  }
  running_ = false;
  client_.error().code = rc;
  // The saved code and text replace whatever the pumped handlers left in the error state; kOk
  // leaves the text empty.
  client_.error().text = rc == kOk ? std::string() : std::move(text);
  return rc;
}

Rc InetRequest::BuildRequest(HttpAction action, platform::inet::Request& out) {
  const UrlTarget& target = client_.target();
  const RequestFields& f = client_.fields();
  // The checks run in order: server, scheme, credential fields, attached file, then the composed
  // head. Any failure returns before a thread or handle exists.
  if (target.server().empty()) return client_.error().Fail(kErrNoServer, kTextNoServer);
  const bool https = EqualsNoCase(target.scheme(), "https");
  if (!https && !EqualsNoCase(target.scheme(), "http")) return client_.error().Fail(kErrBadScheme, kTextBadScheme);
  // Checked with the head below, before the worker connects.
  if (Rc rc = client_.CheckCredentialFields(); rc != kOk) return rc;

  out = platform::inet::Request{};
  out.withBody = action == HttpAction::kPost || action == HttpAction::kPut;
  out.put = action == HttpAction::kPut;
  if (!f.httpMethod.empty()) {
    out.method = f.httpMethod;
  } else {
    // A non-empty HttpMethod field overrides the action's verb. The PUT test reads out.put, which
    // was set just above.
    out.method = action == HttpAction::kHead ? "HEAD" : action == HttpAction::kPost ? "POST" : out.put ? "PUT" : "GET";
  }
  // A HEAD answer has no body, whichever action asked for it.
  out.head = out.method == "HEAD" && !out.withBody;
  if (out.withBody && !f.attachedFile.empty()) {
    // Checked here, so the host hears of it before anything is sent.
    platform::InputFile file;
    if (file.Open(f.attachedFile) != platform::InputFile::Status::kOk) {
      return client_.error().Fail(kErrAttachedFile, kTextAttachedFileRead);
    }
    out.bodyFile = f.attachedFile;
  }
  if (out.withBody) out.body = f.postData;

  const std::string path = target.path().empty() ? std::string("/") : target.path();
  std::string host = target.server();
  // An IPv6 literal is bracketed and its zone suffix dropped: "fe80::1%3" gives "[fe80::1]". The
  // port is always written out, even the default one.
  if (host.find(':') != std::string::npos) host = "[" + host.substr(0, host.find('%')) + "]";
  out.url = target.scheme() + "://" + host + ":" + std::to_string(target.port()) + path;
  // Keeps the unbracketed server name, zone included.
  out.host = target.server();
  out.http10 = f.httpVersion == "1.0";

  // The same header fields as the engine's own head, checked the same way.
  const AuthScheme scheme = client_.authScheme();
  RequestHead head;
  client_.DescribeRequest(head);
  head.verb = out.method;
  // The library computes the other schemes' values itself.
  if (scheme == AuthScheme::kUserSupplied) head.authorization = client_.authorization();
  std::string cookies;
  // Only the engine's cookies are added here, and only while the redirect chain still carries
  // cookies; expiry is checked against the current time in seconds.
  if (!client_.useWinInetCookies() && sendCookies_) {
    CookieTarget t;
    t.host = target.server();
    t.path = path;
    t.secure = https;
    cookies = client_.cookies().HeaderFor(t, static_cast<std::int64_t>(std::time(nullptr)));
  }
  head.cookies = cookies;
  std::string composed;
  if (Rc rc = ComposeRequestHead(head, composed, client_.error()); rc != kOk) return rc;
  out.headers = HeaderLines(composed);
  if (out.withBody && !f.contentType.empty()) {
    std::string bodyHead;
    // Composing the body headers checks the Content-Type the way the engine's own head does, so a
    // value it would refuse fails here too. The line itself is added as given.
    if (Rc rc = ComposeBodyHeaders(f.contentType, 0, bodyHead, client_.error()); rc != kOk) return rc;
    out.headers.push_back("Content-Type: " + f.contentType);
  }

  if (scheme != AuthScheme::kUserSupplied && scheme != AuthScheme::kNone &&
      (!target.user().empty() || !target.password().empty() || scheme == AuthScheme::kNegotiate)) {
    out.credentials.method = ToMethod(scheme);
    out.credentials.user = target.user();
    out.credentials.password = target.password();
  }

  const ProxyFields& proxy = client_.proxy();
  if (!proxy.server.empty()) {
    out.proxy.host = proxy.server;
    out.proxy.port = proxy.port;
    // kAutomatic and kNever both leave tls and tunnel false.
    out.proxy.tls = proxy.ssl == ProxySsl::kAlways;
    out.proxy.tunnel = proxy.ssl == ProxySsl::kTunnel;
    const AuthScheme ps = client_.proxyAuthScheme();
    if (ps == AuthScheme::kUserSupplied) {
      if (!client_.proxyAuthorization().empty()) {
        // The host's Proxy-Authorization value goes out as it is, and only when it is non-empty.
        out.proxy.headers.push_back("Proxy-Authorization: " + client_.proxyAuthorization());
      }
    } else if (!proxy.user.empty() || !proxy.password.empty()) {
      out.proxy.credentials.method = ToMethod(ps);
      out.proxy.credentials.user = proxy.user;
      out.proxy.credentials.password = proxy.password;
    }
  }
  out.traceHead = client_.debugTrace();
  const int timeout = client_.GetTimeout();
  // Milliseconds are rounded up to whole seconds: 1500 gives 2 and 1000 gives 1. A timeout of zero
  // or less leaves the library's default.
  if (timeout > 0) out.connectTimeoutSeconds = client_.timeoutInMilliseconds() ? (timeout + 999) / 1000 : timeout;
  return kOk;
}

Rc InetRequest::Exchange(HttpAction action) {
  platform::inet::Request request;
  if (Rc rc = BuildRequest(action, request); rc != kOk) return rc;

  // Kept in a member so OnMessage can restart the reader with the same options when a later leg's
  // status line arrives.
  options_ = ResponseOptions{};
  options_.head = request.head;
  options_.keepLocation = client_.followRedirects() != FollowRedirects::kNever;
  options_.decompress = client_.allowCompression();
  options_.localFile = client_.fields().localFile;
  options_.dataLimit = client_.transferredDataLimit();
  client_.responseReader().Begin(options_);

  platform::inet::Outcome outcome;
  // Taking interrupted_ here means an interrupt that came during the previous leg's pump stops
  // this worker at its first check.
  abort_.store(interrupted_);
  finished_.store(false);
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  handle_ = loop.CreateHandle(this);
  // Without a handle the worker could not report back: no request starts.
  if (!handle_) {
    // When the loop reports no setup error, kWsaENoBufs stands in as the code, with an empty text.
    const Rc rc = loop.SetupError() != 0 ? loop.SetupError() : platform::sock::kWsaENoBufs;
    return client_.error().Fail(rc, "");
  }
  platform::inet::CookieStore* cookies = client_.useWinInetCookies() ? &cookies_ : nullptr;
  request_ = &request;
  // The lambda captures request, outcome and cookies by reference. This holds only because join
  // runs before Exchange returns.
  std::thread worker([&, handle = handle_] {
    Worker observer(handle, abort_);
    outcome = platform::inet::Perform(request, observer, cookies);
    finished_.store(true);
    // Wakes the owner at once rather than at its next wait step.
    platform::MessageLoop::Post(handle, kMsgInet, 0, 0);
  });

  client_.StartDeadline();
  Rc waited = client_.WaitFor([this] { return finished_.load(); });
  // A wait ended by timeout or interrupt tells the worker to stop at its next ShouldAbort check.
  if (waited != kOk) abort_.store(true);
  // A report the worker is blocked in returns at once once the handle is gone.
  platform::MessageLoop::Current().DestroyHandle(handle_);
  // The handle must go before the join. A worker blocked in a synchronous Send to this thread
  // would otherwise never return, and the join would wait forever.
  worker.join();
  handle_ = platform::Handle{};
  request_ = nullptr;

  if (waited != kOk || interrupted_) {
    // An interrupt wins. Otherwise the wait's own text is kept, and kTextTimeout is used when that
    // text is empty.
    std::string text = interrupted_ ? kTextInterrupted : client_.error().text;
    return client_.error().Fail(kErrWaitEnded, text.empty() ? kTextTimeout : text.c_str());
  }
  return ResultOf(outcome);
}

Rc InetRequest::ResultOf(const platform::inet::Outcome& outcome) {
  using Kind = platform::inet::Outcome::Kind;
  ResponseReader& reader = client_.responseReader();
  switch (outcome.kind) {
    case Kind::kAborted:
      return client_.error().Fail(kErrWaitEnded, kTextInterrupted);
    case Kind::kCertificateRefused:
      return client_.error().Fail(kErrCertRefused, kTextCertRefused);
    case Kind::kBodyFile:
      return client_.error().Fail(kErrAttachedFile, kTextAttachedFileRead);
    case Kind::kFailed:
      // A failure before any status line is reported as the socket error. After a status, the
      // reader's own verdict is checked first.
      if (!reader.hasStatus()) return client_.error().Fail(outcome.socketError, outcome.text);
      break;
    case Kind::kDone:
      break;
  }
  // An incomplete reader is told the connection closed. That either completes a body read up to
  // the close or records the cut as a kErrBadResponse fault, which takes precedence over the
  // socket error.
  if (!reader.complete()) reader.OnConnectionClosed();
  Rc rc = reader.result();
  if (rc != kOk) return client_.error().Fail(rc, reader.error().text);
  if (outcome.kind == Kind::kFailed) return client_.error().Fail(outcome.socketError, outcome.text);
  return kOk;
}

Rc InetRequest::Finish(Rc code, HttpAction& action, Next& next) {
  next = Next::kDone;
  if (code != kOk) return code;
  const ResponseReader& reader = client_.responseReader();
  const int status = reader.statusCode();
  // No status, or any 2xx status, ends the action. Every other status goes to TakeRedirect, and
  // only its kOk leads to another exchange.
  if (!reader.hasStatus() || (status >= 200 && status <= 299)) return kOk;

  const Rc redirected = TakeRedirect(client_, sink_, redirects_, action);
  // Updated even when the redirect fails.
  sendCookies_ = redirects_.carryCookies();
  if (redirected != kOk) return redirected;
  sink_.FireSSLStatus(InetStatusText(110));
  // Lets the host see the queued notifications between legs; an interrupt during this pump stops
  // Run's loop.
  client_.PumpMessages(kRedirectCycles, interrupted_);
  next = Next::kRepeat;
  return kOk;
}

// The library sends the body the request was built with; the trace and the
// request copy show it in the pieces the engine's own transport sends.
void InetRequest::TraceBody() {
  // Called when the upload starts. request_ is null outside an exchange, and then only the trace's
  // beginning is marked.
  client_.BeginBodyTrace();
  if (request_ == nullptr) return;
  const std::string_view data = request_->body;
  for (std::size_t pos = 0; pos < data.size(); pos += HttpClient::kBodyPiece) {
    const std::string_view piece = data.substr(pos, HttpClient::kBodyPiece);
    // The first argument is the running total: a 10-byte body in 4-byte pieces gives 4, 8 and 10.
    client_.TraceBodyPiece(pos + piece.size(), piece);
  }
}

// Hands bytes to the reader framed as the connection would frame them: lines
// ending in LF for the status line and headers, CRLF inside a chunked body,
// raw blocks for a body read by length or up to the close.
void InetRequest::Feed(std::string_view bytes) {
  ResponseReader& reader = client_.responseReader();
  // Bytes left over once the reader is complete are dropped.
  while (!bytes.empty() && !reader.complete()) {
    const ParseState state = reader.state();
    if (state == ParseState::kBody) {
      // From the body-by-length state on, everything left goes to the reader as one raw block.
      reader.OnDataIn(bytes.data(), bytes.size(), false);
      return;
    }
    const std::string_view eol = IsLineState(state) ? std::string_view("\n") : std::string_view("\r\n");
    const std::size_t end = bytes.find(eol);
    if (end == std::string_view::npos) {
      // An unterminated tail goes in as a partial line, to be joined with the next call's bytes.
      reader.OnDataIn(bytes.data(), bytes.size(), false);
      return;
    }
    // The terminator is cut off. In line states only the LF is cut, so "Host: a\r\n" reaches the
    // reader as "Host: a\r".
    reader.OnDataIn(bytes.data(), end, true);
    bytes.remove_prefix(end + eol.size());
  }
}

bool InetRequest::AcceptServer(const std::vector<std::string>& chain, std::string_view host) {
  // The caller makes sure the chain is non-empty.
  client_.SetSSLServerCert(chain.front());
  // A certificate the host pinned is accepted as bytes, without a check.
  const std::string pinned = client_.GetSSLAcceptServerCert();
  // A pinned match returns without firing SSLServerAuthentication.
  if (!pinned.empty() && pinned == chain.front()) return true;
  platform::certstore::Certificate cert;
  std::span<const std::string> companions(chain.data() + 1, chain.size() - 1);
  net::PeerCertInfo info;
  Rc result = kErrCertRefused;
  // When the leaf cannot be parsed, the result stays kErrCertRefused and info stays empty. The
  // host still hears of it and may accept.
  if (platform::certstore::Certificate::FromDerWithCompanions(chain.front(), companions, cert) == 0) {
    // Verification faults go to this scratch state, so the client's error is left untouched.
    ErrorState scratch;
    result = net::VerifyPeerCertificate(cert, host, net::kAuthServer,
                                        static_cast<std::uint32_t>(client_.sslSecurityFlags()), info, scratch);
  }
  bool accept = result == kOk;
  sink_.FireSSLServerAuthentication(chain.front(), info.subject, info.issuer, info.status, accept);
  return accept;
}

intptr_t InetRequest::OnMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  // The worker's wake-up Post carries lParam 0 and is ignored here; it only ends the owner's wait
  // step.
  if (msg != kMsgInet || lParam == 0) return 0;
  Note& note = *reinterpret_cast<Note*>(lParam);
  ResponseReader& reader = client_.responseReader();
  switch (static_cast<int>(wParam)) {
    case kInetConnected:
      sink_.FireConnected(kOk, "OK");
      break;
    case kInetDisconnected:
      sink_.FireDisconnected(kOk, "OK");
      break;
    case kInetStartTransfer:
      sink_.FireStartTransfer(0);
      TraceBody();
      break;
    case kInetEndTransfer:
      sink_.FireEndTransfer(0);
      break;
    case kInetStatusText:
      if (std::string text = InetStatusText(note.progress); !text.empty()) sink_.FireSSLStatus(text);
      break;
    case kInetServerCert:
      // An empty or missing chain is refused without asking the host.
      note.accept = note.chain != nullptr && !note.chain->empty() && AcceptServer(*note.chain, note.bytes);
      break;
    case kInetHeader:
      // A status line after a finished head starts the next response of the
      // exchange (an authentication leg).
      if (note.bytes.substr(0, 5) == "HTTP/" && (reader.complete() || !IsLineState(reader.state()))) {
        reader.Begin(options_);
      }
      [[fallthrough]];
    case kInetTransfer:
      // Bytes of the request are traced only and never reach the response reader.
      if (note.sent) {
        client_.TraceHead(note.bytes);
        break;
      }
      // Data keeps a transfer alive: the deadline counts from the last arrival.
      client_.RestartDeadline();
      Feed(note.bytes);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace crv::http
