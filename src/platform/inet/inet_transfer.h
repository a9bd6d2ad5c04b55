// One HTTP request run to its end on the calling thread by libcurl's easy
// interface, for the optional "UseWinInet" request path.
//
// The caller describes the request completely (method, URL, header lines,
// body, credentials, proxy); the transfer reports what happens through an
// Observer on the same thread: progress points, each response header line,
// the response body exactly as it came over the wire (chunk framing and
// content coding left in place, so the caller's own reader decodes it), the
// start and end of the request body, and the server's certificate chain,
// which the observer must accept for the handshake to go on. Nothing outside
// this directory sees a libcurl type.
//
// Only http and https are spoken, also after a redirect; redirects are never
// followed here (the caller decides). The environment's proxy variables are
// ignored: the proxy is the one the request names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crv::platform::inet {

enum class AuthMethod { kNone, kBasic, kDigest, kNtlm, kNegotiate };

struct Credentials {
  AuthMethod method = AuthMethod::kNone;
  std::string user;
  std::string password;
};

struct ProxySettings {
  std::string host;  // empty: no proxy
  int port = 80;
  bool tls = false;     // TLS to the proxy itself
  bool tunnel = false;  // CONNECT through the proxy (https always tunnels)
  Credentials credentials;
  std::vector<std::string> headers;  // lines sent to the proxy only
};

struct Request {
  std::string method = "GET";  // the verb on the request line
  bool head = false;           // the response has no body
  bool withBody = false;       // POST or PUT: the body (possibly empty) is sent
  bool put = false;            // the body goes as an upload rather than a form post
  std::string url;
  std::string host;  // the URL's host, which the server's certificate must name
  bool http10 = false;
  std::vector<std::string> headers;  // "Name: value" lines, sent as given
  std::string body;                  // sent first
  std::string bodyFile;              // then this file's bytes, when not empty
  Credentials credentials;
  ProxySettings proxy;
  int connectTimeoutSeconds = 0;     // 0: libcurl's default
  bool traceHead = false;            // report each request head as sent (OnRequestHead)
};

// Progress points, numbered as the status texts hosts know.
enum Progress : int {
  kResolving = 10,
  kResolved = 11,
  kConnecting = 20,
  kConnectedTo = 21,
  kSending = 30,
  kSent = 31,
  kWaiting = 40,
  kReceived = 41,
  kClosing = 50,
  kClosed = 51,
  kInterimStatus = 120,
};

// Receives the transfer's reports on the thread that runs it.
class Observer {
 public:
  virtual void OnProgress(int progress) = 0;
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
  // One response header line with its line end; a status line starts each
  // response (an interim one, an authentication leg or the final one).
  virtual void OnHeaderLine(std::string_view line) = 0;
  virtual void OnBody(std::string_view bytes) = 0;
  // With Request::traceHead: the head of each leg's request exactly as it
  // went out (a proxy's CONNECT is not one), before its body starts.
  virtual void OnRequestHead(std::string_view head) = 0;
  // The request body starts (true) or has all been handed over (false).
  virtual void OnUpload(bool started) = 0;
  // A TLS peer's chain as it sent it, leaf first (DER), and the host name it
  // must be valid for: the origin's, or the proxy's when the connection to
  // the proxy itself is TLS. True accepts it.
  virtual bool OnServerCertificate(const std::vector<std::string>& chainDer, std::string_view host) = 0;
  // Polled between steps: true ends the transfer at once.
  virtual bool ShouldAbort() = 0;

 protected:
  ~Observer() = default;
};

struct Outcome {
  enum class Kind {
    kDone,                 // the exchange ended (the response may still be short)
    kAborted,              // the observer asked for it
    kCertificateRefused,   // OnServerCertificate said no
    kBodyFile,             // the body file could not be read
    kFailed,               // anything else: `socketError` and `text` tell
  };
  Kind kind = Kind::kDone;
  int socketError = 0;  // a Winsock number for kFailed
  std::string text;
};

// Cookies kept between the requests of one object, in memory only.
class CookieStore {
 public:
  CookieStore();
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;
  // Forgets every cookie. Never while a transfer uses the store.
  void Clear();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs `request` to its end. `cookies` may be null (no cookie engine).
Outcome Perform(const Request& request, Observer& observer, CookieStore* cookies);

}  // namespace crv::platform::inet
