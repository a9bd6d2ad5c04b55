#include "platform/inet/inet_transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/ascii.h"
#include "platform/file.h"
#include "platform/sock.h"

namespace crv::platform::inet {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

bool Append(ListPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

long CurlAuth(AuthMethod m) {
  switch (m) {
    case AuthMethod::kBasic: return static_cast<long>(CURLAUTH_BASIC);
    case AuthMethod::kDigest: return static_cast<long>(CURLAUTH_DIGEST);
    case AuthMethod::kNtlm: return static_cast<long>(CURLAUTH_NTLM);
    case AuthMethod::kNegotiate: return static_cast<long>(CURLAUTH_NEGOTIATE);
    case AuthMethod::kNone: break;
  }
  return static_cast<long>(CURLAUTH_NONE);
}

// The request body: the bytes in memory, then the file.
class BodySource {
 public:
  bool Open(const Request& r) {
    memory_ = r.body;
    length_ = r.body.size();
    if (r.bodyFile.empty()) return true;
    if (file_.Open(r.bodyFile) != InputFile::Status::kOk) return false;
    length_ += file_.size();
    return true;
  }
  std::uint64_t length() const { return length_; }
  // Back to `offset` bytes from the start, for a request sent again (an
  // authentication leg).
  bool Seek(std::uint64_t offset) {
    if (offset > length_) return false;
    if (offset <= memory_.size()) {
      pos_ = static_cast<std::size_t>(offset);
      return !file_.is_open() || file_.Seek(0) == 0;
    }
    pos_ = memory_.size();
    return file_.is_open() && file_.Seek(offset - memory_.size()) == 0;
  }
  // Up to `size` bytes; 0 at the end, -1 on a read failure.
  long Read(char* out, std::size_t size) {
    if (pos_ < memory_.size()) {
      std::size_t n = std::min(size, memory_.size() - pos_);
      std::memcpy(out, memory_.data() + pos_, n);
      pos_ += n;
      return static_cast<long>(n);
    }
    if (!file_.is_open()) return 0;
    std::size_t got = 0;
    if (file_.Read(out, size, got) != 0) return -1;
    return static_cast<long>(got);
  }

 private:
  std::string_view memory_;
  std::size_t pos_ = 0;
  InputFile file_;
  std::uint64_t length_ = 0;
};

// What the callbacks share during one transfer.
struct Context {
  Observer& observer;
  std::string originHost;
  std::string proxyHost;  // not empty when the proxy itself is reached over TLS
  int handshakes = 0;     // TLS handshakes on the current connection
  BodySource body;
  bool withBody = false;
  bool traceHead = false;
  bool uploadPending = false;  // the body's start waits for its head to be reported
  bool uploadStarted = false;
  bool uploadEnded = false;
  bool resolving = false;
  bool connectionNew = false;  // a socket was opened and its request not yet prepared
  bool prepared = false;       // the request of the current leg is about to go out
  bool sentReported = false;
  bool firstHeader = true;
  bool certRefused = false;
  bool readFailed = false;

  explicit Context(Observer& o) : observer(o) {}
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* c = static_cast<Context*>(user);
  if (c->observer.ShouldAbort()) return CURL_READFUNC_ABORT;
  long n = c->body.Read(buffer, size * count);
  if (n < 0) {
    c->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* c = static_cast<Context*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return c->body.Seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The request of this leg (and its body) has gone out.
void ReportSent(Context* c) {
  if (c->sentReported) return;
  c->sentReported = true;
  if (c->uploadPending) {
    c->uploadPending = false;
    c->observer.OnUpload(true);
  }
  if (c->uploadStarted && !c->uploadEnded) {
    c->uploadEnded = true;
    c->observer.OnUpload(false);
  }
  c->observer.OnProgress(kSent);
  c->observer.OnProgress(kWaiting);
}

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* c = static_cast<Context*>(user);
  std::string_view line(buffer, size * count);
  if (c->firstHeader) {
    c->firstHeader = false;
    ReportSent(c);
    c->observer.OnProgress(kReceived);
  }
  if (line.size() > 9 && line.substr(0, 5) == "HTTP/") {
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1') {
      c->observer.OnProgress(kInterimStatus);
    }
  }
  c->observer.OnHeaderLine(line);
  return c->observer.ShouldAbort() ? 0 : size * count;
}

size_t OnWrite(char* buffer, size_t size, size_t count, void* user) {
  auto* c = static_cast<Context*>(user);
  if (c->observer.ShouldAbort()) return 0;
  c->observer.OnBody(std::string_view(buffer, size * count));
  return c->observer.ShouldAbort() ? 0 : size * count;
}

int OnProgressTick(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* c = static_cast<Context*>(user);
  // The request has gone out once its head (and body) have been handed over.
  if (c->prepared && !c->sentReported && (!c->uploadStarted || (ultotal > 0 && ulnow >= ultotal))) ReportSent(c);
  return c->observer.ShouldAbort() ? 1 : 0;
}

int OnResolverStart(void*, void*, void* user) {
  auto* c = static_cast<Context*>(user);
  c->resolving = true;
  c->observer.OnProgress(kResolving);
  return c->observer.ShouldAbort() ? 1 : 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* c = static_cast<Context*>(user);
  if (c->resolving) {
    c->resolving = false;
    c->observer.OnProgress(kResolved);
  }
  c->observer.OnProgress(kConnecting);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  c->connectionNew = true;
  c->handshakes = 0;
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* c = static_cast<Context*>(user);
  c->observer.OnProgress(kClosing);
  int rc = ::close(fd);
  c->observer.OnProgress(kClosed);
  c->observer.OnDisconnected();
  return rc;
}

int OnPrepared(void* user, char*, char*, int, int) {
  auto* c = static_cast<Context*>(user);
  if (c->connectionNew) {
    c->connectionNew = false;
    c->observer.OnConnected();
    c->observer.OnProgress(kConnectedTo);
  }
  // Each leg (an authentication retry as well) sends its request.
  c->prepared = true;
  c->sentReported = false;
  c->firstHeader = true;
  c->observer.OnProgress(kSending);
  // libcurl may take a small body into the head's buffer, so the body's
  // start and end are told by the leg rather than by the reads.
  c->uploadStarted = c->withBody && c->body.length() > 0;
  c->uploadEnded = false;
  // A traced head goes before the body, as it goes out on the wire.
  c->uploadPending = c->uploadStarted && c->traceHead;
  if (c->uploadStarted && !c->traceHead) c->observer.OnUpload(true);
  return c->observer.ShouldAbort() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// libcurl hands each request head over in one piece as it sends it.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* c = static_cast<Context*>(user);
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string_view head(data, size);
  if (head.starts_with("CONNECT ")) return 0;
  c->observer.OnRequestHead(head);
  if (c->uploadPending) {
    c->uploadPending = false;
    c->observer.OnUpload(true);
  }
  return 0;
}

std::string Der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

// Replaces OpenSSL's chain check: the observer judges the chain (with the
// host name), and only its acceptance lets the handshake go on.
int VerifyChain(X509_STORE_CTX* store, void* user) {
  auto* c = static_cast<Context*>(user);
  std::vector<std::string> chain;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) chain.push_back(Der(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      std::string der = Der(sk_X509_value(sent, i));
      if (!chain.empty() && der == chain.front()) continue;
      chain.push_back(std::move(der));
    }
  }
  // Over a TLS proxy the first handshake of a connection is the proxy's.
  const bool proxy = !c->proxyHost.empty() && c->handshakes++ == 0;
  const std::string& host = proxy ? c->proxyHost : c->originHost;
  if (!chain.empty() && !chain.front().empty() && c->observer.OnServerCertificate(chain, host)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  c->certRefused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), VerifyChain, user);
  return CURLE_OK;
}

Outcome Classify(CURLcode code, CURL* easy, const Context& c, const char* errorBuffer) {
  Outcome out;
  if (code == CURLE_OK) return out;
  if (c.certRefused) {
    out.kind = Outcome::Kind::kCertificateRefused;
    return out;
  }
  if (c.readFailed || code == CURLE_READ_ERROR) {
    out.kind = Outcome::Kind::kBodyFile;
    return out;
  }
  if (c.observer.ShouldAbort()) {
    out.kind = Outcome::Kind::kAborted;
    return out;
  }
  switch (code) {
    // The exchange ended early: the response (or its absence) tells the rest.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return out;
    default:
      break;
  }
  out.kind = Outcome::Kind::kFailed;
  out.text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      out.socketError = sock::kWsaHostNotFound;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      out.socketError = sock::kWsaETimedOut;
      break;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      out.socketError = osErrno != 0 ? sock::WinsockError(static_cast<int>(osErrno)) : sock::kWsaEConnRefused;
      break;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      out.socketError = sock::kWsaEConnReset;
      break;
    default:
      out.socketError = sock::kWsaEConnAborted;
      break;
  }
  return out;
}

std::string ProxyUrl(const ProxySettings& p) {
  std::string host = p.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return std::string(p.tls ? "https://" : "http://") + host + ":" + std::to_string(p.port);
}

}  // namespace

// --- cookies -------------------------------------------------------------------

struct CookieStore::Impl {
  CURLSH* share = nullptr;
  Impl() {
    GlobalInit();
    share = curl_share_init();
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

CookieStore::CookieStore() : impl_(std::make_unique<Impl>()) {}
CookieStore::~CookieStore() = default;

void CookieStore::Clear() { impl_ = std::make_unique<Impl>(); }

// --- one transfer ------------------------------------------------------------------

Outcome Perform(const Request& r, Observer& observer, CookieStore* cookies) {
  GlobalInit();
  Context c(observer);
  c.withBody = r.withBody;
  c.traceHead = r.traceHead;
  c.originHost = r.host;
  if (r.proxy.tls) c.proxyHost = r.proxy.host;
  Outcome failed;
  failed.kind = Outcome::Kind::kFailed;
  failed.socketError = sock::kWsaENoBufs;
  failed.text = "The transfer could not be set up.";
  if (r.withBody && !c.body.Open(r)) {
    Outcome out;
    out.kind = Outcome::Kind::kBodyFile;
    return out;
  }

  ListPtr headers;
  ListPtr proxyHeaders;
  for (const auto& h : r.headers) {
    if (!Append(headers, h)) return failed;
  }
  // libcurl's own additions the engine never sends: an empty value drops them.
  for (const char* drop : {"Expect:", "Accept:", "Content-Type:"}) {
    bool given = false;
    for (const auto& h : r.headers) {
      if (StartsWithNoCase(h, drop)) given = true;
    }
    if (!given && !Append(headers, drop)) return failed;
  }
  for (const auto& h : r.proxy.headers) {
    if (!Append(proxyHeaders, h)) return failed;
  }

  // Declared after the lists and the body: the handle goes first, and its
  // connections close while everything they use still exists.
  EasyPtr easy(curl_easy_init());
  if (!easy) return failed;
  CURL* h = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, r.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  // The caller's reader sees the body as it came: chunked, compressed or not.
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (r.connectTimeoutSeconds > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connectTimeoutSeconds));

  // The verb and the body.
  if (r.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.withBody && r.put) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.body.length()));
  } else if (r.withBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.length()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const char* standard = r.head ? "HEAD" : r.withBody ? (r.put ? "PUT" : "POST") : "GET";
  if (r.method != standard) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.withBody) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &c);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &c);
  }

  // Credentials.
  if (r.credentials.method != AuthMethod::kNone) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CurlAuth(r.credentials.method));
    curl_easy_setopt(h, CURLOPT_USERNAME, r.credentials.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.credentials.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // The proxy: the one given, never the environment's.
  if (r.proxy.host.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    const std::string proxy = ProxyUrl(r.proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, r.proxy.tunnel ? 1L : 0L);
    if (r.proxy.credentials.method != AuthMethod::kNone) {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, CurlAuth(r.proxy.credentials.method));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, r.proxy.credentials.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, r.proxy.credentials.password.c_str());
    }
    if (proxyHeaders) {
      curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders.get());
    }
  }

  // TLS: the peer is always checked; the observer decides (see VerifyChain),
  // and it checks the host name along with the chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &c);

  // Cookies: only with a store, and never from or to a file.
  if (cookies != nullptr && cookies->impl()->share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, cookies->impl()->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  }

  // Reports.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgressTick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &c);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &c);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &c);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &c);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrepared);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &c);
  if (r.traceHead) {
    // With a debug function the verbose reports go to it, never to stderr.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &c);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  CURLcode code = curl_easy_perform(h);
  Outcome out = Classify(code, h, c, errorBuffer);
  // The connection closes now, while the observer still listens.
  easy.reset();
  return out;
}

}  // namespace crv::platform::inet
