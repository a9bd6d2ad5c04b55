#include "net/firewall_tunnel.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/winsock_text.h"
#include "formats/base64.h"
#include "net/tunnel_wire.h"
#include "platform/proxyconf.h"

namespace crv::net {

namespace {

constexpr const char* kStatusComplete = "Firewall connection complete.";
constexpr const char* kStatusFailed = "Firewall connection failed.";
constexpr const char* kStatusDisconnected = "Firewall host disconnected.";

constexpr std::size_t kMaxCredential = 255;

std::string Numbered(std::string_view text, int value) {
  std::string out(text);
  out += std::to_string(value);
  return out;
}

std::string Socks4FailureText(std::uint8_t result) {
  switch (result) {
    case wire::kSocks4Rejected: return "firewall request rejected or failed";
    case wire::kSocks4NoIdentd: return "firewall request rejected because identd is not available";
    case wire::kSocks4IdentdMismatch: return "firewall request rejected because identd reports different user";
    default: return Numbered("unknown firewall error: ", result);
  }
}

std::string Socks5FailureText(std::uint8_t result) {
  switch (result) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return Numbered("unknown firewall error: ", result);
  }
}

// The remote host as an IPv4 address: the dotted text, else the first
// address a lookup gives.
std::optional<wire::Ipv4> ResolveIpv4(const std::string& host, std::string& failure) {
  if (auto dotted = wire::ParseDottedQuad(host)) return dotted;
  std::vector<platform::sock::Address> found;
  int rc = platform::sock::Resolve(host, platform::sock::kFamilyIPv4, found);
  if (rc == 0 && !found.empty()) {
    if (auto resolved = wire::ParseDottedQuad(platform::sock::NumericHost(found.front()))) return resolved;
  }
  failure = "remote host could not be resolved: ";
  AppendDerivedErrorText(rc != 0 ? rc : platform::sock::kWsaHostNotFound, failure);
  return std::nullopt;
}

constexpr const char* kTextTooLong = "firewall reply too long";

// Why a remote host text cannot go into a request, or nullopt when it can.
std::optional<std::string> HostProblem(std::string_view host) {
  if (host.empty()) return "no remote host name for the firewall request";
  if (!wire::IsValidRequestHost(host)) return "remote host name holds a control character or a space";
  return std::nullopt;
}

}  // namespace

// What one step of a negotiation asks of the tunnel: bytes to send now, and
// whether the exchange is still going, done (with the bytes that followed the
// proxy's success reply) or failed (with the error text, and the text of the
// "Error" notification).
struct FirewallTunnel::Outcome {
  enum class Kind { kPending, kSucceeded, kFailed };
  Kind kind = Kind::kPending;
  std::string send;
  std::string surplus;
  std::string text;
  std::string eventText;

  static Outcome Failed(std::string text) {
    Outcome o;
    o.kind = Kind::kFailed;
    o.eventText = text;
    o.text = std::move(text);
    return o;
  }
  static Outcome Succeeded(std::string surplus) {
    Outcome o;
    o.kind = Kind::kSucceeded;
    o.surplus = std::move(surplus);
    return o;
  }
};

// The parameters of one tunnel request, taken when the TCP connection to the
// firewall completes.
struct TunnelRequest {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string authorization;  // given whole; replaces Basic credentials (type 1)
};

class FirewallTunnel::Negotiation {
 public:
  virtual ~Negotiation() = default;
  // The first request.
  virtual Outcome Start() = 0;
  // The next bytes of the proxy's reply.
  virtual Outcome Feed(std::string_view bytes) = 0;
};

namespace {

using Outcome = FirewallTunnel::Outcome;

// Type 2: one request, one 8-byte reply.
class Socks4Negotiation : public FirewallTunnel::Negotiation {
 public:
  explicit Socks4Negotiation(TunnelRequest request) : request_(std::move(request)) {}

  Outcome Start() override {
    std::string failure;
    auto address = ResolveIpv4(request_.host, failure);
    if (!address) return Outcome::Failed(failure);
    Outcome o;
    o.send = wire::Socks4Connect(static_cast<std::uint16_t>(request_.port), *address, request_.user);
    return o;
  }

  Outcome Feed(std::string_view bytes) override {
    reply_ += bytes;
    if (reply_.size() < wire::kSocks4ReplySize) return {};
    auto result = static_cast<std::uint8_t>(reply_[1]);
    if (result != wire::kSocks4Granted) return Outcome::Failed(Socks4FailureText(result));
    return Outcome::Succeeded(reply_.substr(wire::kSocks4ReplySize));
  }

 private:
  TunnelRequest request_;
  std::string reply_;
};

// Type 3: method choice, optionally user name and password, then the connect
// request; the connect answer is as long as its address type says.
class Socks5Negotiation : public FirewallTunnel::Negotiation {
 public:
  explicit Socks5Negotiation(TunnelRequest request) : request_(std::move(request)) {}

  Outcome Start() override {
    // The connect request is built first, so a host we cannot ask for fails
    // before anything is sent.
    std::string_view host = request_.host;
    auto port = static_cast<std::uint16_t>(request_.port);
    if (!host.empty() && host.front() == '*') {
      std::string_view name = host.substr(1);
      if (auto problem = HostProblem(name)) return Outcome::Failed(*problem);
      if (name.size() > wire::kSocks5MaxName) return Outcome::Failed("remote host name longer than 255 bytes");
      connectRequest_ = wire::Socks5ConnectName(name, port);
    } else {
      std::string failure;
      auto address = ResolveIpv4(request_.host, failure);
      if (!address) return Outcome::Failed(failure);
      connectRequest_ = wire::Socks5ConnectIpv4(*address, port);
    }
    step_ = Step::kMethodChoice;
    Outcome o;
    o.send = wire::Socks5Greeting(!request_.user.empty() && !request_.password.empty());
    return o;
  }

  Outcome Feed(std::string_view bytes) override {
    reply_ += bytes;
    Outcome o;
    for (;;) {
      switch (step_) {
        case Step::kMethodChoice: {
          if (reply_.size() < wire::kSocks5ShortReplySize) return o;
          auto method = static_cast<std::uint8_t>(reply_[1]);
          reply_.erase(0, wire::kSocks5ShortReplySize);
          if (method == wire::kSocks5MethodNone) {
            o.send += connectRequest_;
            step_ = Step::kConnectAnswer;
          } else if (method == wire::kSocks5MethodUserPassword) {
            o.send += wire::Socks5UserPassword(request_.user, request_.password);
            step_ = Step::kAuthAnswer;
          } else if (method == wire::kSocks5NoAcceptableMethod) {
            return Outcome::Failed("no acceptable firewall authentication methods");
          } else {
            return Outcome::Failed("unknown firewall authentication method");
          }
          break;
        }
        case Step::kAuthAnswer: {
          if (reply_.size() < wire::kSocks5ShortReplySize) return o;
          auto status = static_cast<std::uint8_t>(reply_[1]);
          reply_.erase(0, wire::kSocks5ShortReplySize);
          if (status != 0) return Outcome::Failed(Numbered("firewall authentication failed: ", status));
          o.send += connectRequest_;
          step_ = Step::kConnectAnswer;
          break;
        }
        case Step::kConnectAnswer: {
          wire::Socks5ConnectReply reply = wire::ParseSocks5ConnectReply(reply_);
          using State = wire::Socks5ConnectReply::State;
          if (reply.state == State::kIncomplete) return o;
          if (reply.result != 0) return Outcome::Failed(Socks5FailureText(reply.result));
          if (reply.state == State::kUnknownAddressType) {
            return Outcome::Failed(Numbered("unknown firewall reply address type: ", reply.addressType));
          }
          return Outcome::Succeeded(reply_.substr(reply.length));
        }
        case Step::kStart:
          return o;
      }
    }
  }

 private:
  // The positions of the exchange, numbered as the protocol's messages go.
  enum class Step : std::uint8_t { kStart = 0, kMethodChoice = 1, kAuthAnswer = 2, kConnectAnswer = 3 };

  TunnelRequest request_;
  std::string connectRequest_;
  std::string reply_;
  Step step_ = Step::kStart;
};

// The head of a proxy's HTTP answer as it arrives; bounded, and scanned once.
class HeadReader {
 public:
  void Append(std::string_view bytes) { buffer_ += bytes; }
  std::size_t size() const { return buffer_.size(); }

  // The status line, once it is complete.
  std::optional<std::string> StatusLine() const {
    std::size_t end = wire::LineEnd(buffer_);
    if (end == std::string::npos) return std::nullopt;
    return buffer_.substr(0, end);
  }
  // The whole head, once its empty line has arrived.
  std::optional<std::string_view> Head() {
    // Resume the search a few bytes back: a line ending may straddle two pieces.
    std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    std::size_t end = wire::HttpHeadEnd(std::string_view(buffer_).substr(from));
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    headEnd_ = from + end;
    return std::string_view(buffer_).substr(0, headEnd_);
  }
  // True when more bytes arrived than any proxy head needs.
  bool Overlong() const { return buffer_.size() > wire::kMaxHttpHead; }

  // Drops `n` bytes from the front (the head, a body part).
  void Consume(std::size_t n) {
    buffer_.erase(0, n);
    scanned_ = 0;
    headEnd_ = 0;
  }
  // The bytes after the head found by Head().
  std::string AfterHead() const { return buffer_.substr(headEnd_); }
  std::size_t headEnd() const { return headEnd_; }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t headEnd_ = 0;
};

// An SSPI exchange with the proxy: the package's scheme word and target.
struct ProxyAuthScheme {
  SspiAuth* auth = nullptr;
  std::string scheme;  // "NTLM" or "Negotiate"
  std::string target;
};

// Types 1, 4 and 5: "CONNECT host:port HTTP/1.0" and the proxy's answer.
// Type 1 sends the given Proxy-Authorization value, or else Basic credentials
// (when set), and takes one answer. Types 4 and 5 send the first token; a 401
// or 407 brings the challenge, whose body is skipped by its Content-Length
// before the second request with the next token on the same connection.
class HttpConnectNegotiation : public FirewallTunnel::Negotiation {
 public:
  // Type 1.
  explicit HttpConnectNegotiation(TunnelRequest request) : request_(std::move(request)) {}
  // Types 4 and 5.
  HttpConnectNegotiation(TunnelRequest request, ProxyAuthScheme scheme)
      : request_(std::move(request)), scheme_(std::move(scheme)) {}

  Outcome Start() override {
    if (auto problem = HostProblem(request_.host)) return Outcome::Failed(*problem);
    std::string authorization;
    if (!scheme_.auth) {
      if (!request_.authorization.empty()) {
        if (!wire::IsValidHeaderValue(request_.authorization)) {
          return Outcome::Failed("Proxy-Authorization value holds a CR, LF or NUL character");
        }
        authorization = request_.authorization;
      } else if (!request_.user.empty() || !request_.password.empty()) {
        authorization = "Basic " + formats::Base64Encode(request_.user + ":" + request_.password);
      }
    } else {
      SspiAuth& auth = *scheme_.auth;
      if (auth.Start(scheme_.scheme, request_.user, request_.password) != kOk) return Outcome::Failed(auth.ErrorText());
      std::string token;
      if (auth.NextToken("", scheme_.target, token) != kOk) return Outcome::Failed(auth.ErrorText());
      authorization = scheme_.scheme + " " + token;
    }
    step_ = Step::kFirstStatus;
    Outcome o;
    o.send = wire::ConnectRequest(request_.host, request_.port, authorization, scheme_.auth != nullptr);
    return o;
  }

  Outcome Feed(std::string_view bytes) override {
    reader_.Append(bytes);
    Outcome o;
    for (;;) {
      switch (step_) {
        case Step::kFirstStatus:
        case Step::kSecondStatus: {
          std::optional<std::string> line = reader_.StatusLine();
          if (!line) return reader_.Overlong() ? Outcome::Failed(kTextTooLong) : o;
          status_ = std::move(*line);
          wire::StatusLine status = wire::ParseStatusLine(status_);
          if (status.success()) {
            step_ = Step::kSecondHeaders;
          } else if (step_ == Step::kFirstStatus && scheme_.auth && (status.code == 401 || status.code == 407)) {
            step_ = Step::kFirstHeaders;
          } else {
            return StatusFailure();
          }
          break;
        }
        case Step::kFirstHeaders: {
          std::optional<std::string_view> head = reader_.Head();
          if (!head) return reader_.Overlong() ? Outcome::Failed(kTextTooLong) : o;
          std::optional<std::int64_t> length = wire::FindContentLength(*head);
          if (length && *length < 0) return Outcome::Failed("invalid Content-Length in firewall reply");
          std::optional<std::string_view> challenge = wire::FindProxyChallenge(*head, scheme_.scheme);
          // Without a challenge for our scheme the proxy does not offer it:
          // a second request could only be refused the same way.
          if (!challenge || challenge->empty()) return StatusFailure();
          challenge_.assign(*challenge);
          bodyLeft_ = length.value_or(0);
          reader_.Consume(reader_.headEnd());
          step_ = Step::kFirstBody;
          break;
        }
        case Step::kFirstBody: {
          auto skip = static_cast<std::size_t>(std::min<std::int64_t>(bodyLeft_, static_cast<std::int64_t>(reader_.size())));
          reader_.Consume(skip);
          bodyLeft_ -= static_cast<std::int64_t>(skip);
          if (bodyLeft_ > 0) return o;
          SspiAuth& auth = *scheme_.auth;
          std::string token;
          if (auth.NextToken(challenge_, scheme_.target, token) != kOk) return Outcome::Failed(auth.ErrorText());
          o.send += wire::ConnectRequest(request_.host, request_.port, scheme_.scheme + " " + token, true);
          step_ = Step::kSecondStatus;
          break;
        }
        case Step::kSecondHeaders: {
          if (!reader_.Head()) return reader_.Overlong() ? Outcome::Failed(kTextTooLong) : o;
          return Outcome::Succeeded(reader_.AfterHead());
        }
        case Step::kStart:
          return o;
      }
    }
  }

 private:
  // The positions of the exchange: the two answers' status lines, headers
  // and (for the first) body.
  enum class Step : std::uint8_t {
    kStart = 0,
    kFirstStatus = 1,
    kFirstHeaders = 2,
    kFirstBody = 3,
    kSecondStatus = 4,
    kSecondHeaders = 5,
  };

  // A refusal by status code. Type 1 quotes the status line; the
  // authenticating types give the code and the reason.
  Outcome StatusFailure() const {
    wire::StatusLine status = wire::ParseStatusLine(status_);
    if (!scheme_.auth) {
      std::string text = "Firewall error. ";
      text += status.line.substr(0, status.line.find('\r'));
      if (text.back() != '.') text += '.';
      Outcome o = Outcome::Failed(std::move(text));
      o.eventText.assign(status.line);
      return o;
    }
    std::string text = "Firewall error: ";
    text += std::to_string(status.code);
    text += ' ';
    text += status.reason;
    return Outcome::Failed(std::move(text));
  }

  TunnelRequest request_;
  ProxyAuthScheme scheme_;
  HeadReader reader_;
  Step step_ = Step::kStart;
  std::string status_;     // the status line being handled
  std::string challenge_;  // base64 text of the proxy's challenge
  std::int64_t bodyLeft_ = 0;
};

// The SOCKS entry of a proxy list ("http=a:80;socks=gw:1081"): the host and
// the port (0 when none is given). False when there is no usable entry.
bool FindSocksEntry(std::string_view list, std::string& host, int& port) {
  std::size_t at = list.find("socks=");
  if (at == std::string_view::npos) return false;
  std::string_view entry = list.substr(at + 6);
  entry = entry.substr(0, entry.find(';'));
  std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon + 1 == entry.size()) return false;
  host.assign(entry.substr(0, colon));
  port = 0;
  for (char c : entry.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) break;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) port = 0;
  return true;
}

}  // namespace

FirewallTunnel::FirewallTunnel(TunnelOwner& owner) : owner_(owner) {}
FirewallTunnel::FirewallTunnel(TunnelOwner& owner, SspiAuth::PackageOpener opener)
    : owner_(owner), auth_(std::move(opener)) {}
FirewallTunnel::~FirewallTunnel() = default;

void FirewallTunnel::SetType(int32_t type) {
  type_ = type;
  switch (static_cast<FirewallType>(type)) {
    case FirewallType::kHttpConnect:
    case FirewallType::kHttpNtlm:
    case FirewallType::kHttpNegotiate:
      port_ = 80;
      break;
    case FirewallType::kSocks4:
    case FirewallType::kSocks5:
      port_ = 1080;
      break;
    default:
      port_ = 0;
      break;
  }
}

Rc FirewallTunnel::SetFirewallHost(std::string_view text) {
  address_ = {};
  hostName_.clear();
  if (text.empty()) return kOk;
  std::vector<platform::sock::Address> found;
  int rc = platform::sock::Resolve(std::string(text), platform::sock::kFamilyIPv4, found);
  if (rc != 0) return rc == platform::sock::kWsaNotInitialised ? kOk : rc;
  if (!found.empty()) {
    address_ = found.front();
    hostName_.assign(text);
  }
  return kOk;
}

std::string FirewallTunnel::GetFirewallHost() const {
  return hasAddress() ? platform::sock::NumericHost(address_) : std::string();
}

void FirewallTunnel::SetUser(std::string_view user) { user_.assign(user.substr(0, kMaxCredential)); }
void FirewallTunnel::SetPassword(std::string_view password) { password_.assign(password.substr(0, kMaxCredential)); }

void FirewallTunnel::SetAutoDetect(bool on) {
  autoDetect_ = on;
  address_ = {};
  hostName_.clear();
  port_ = 0;
  if (!on) return;
  platform::proxyconf::ProxySettings settings = platform::proxyconf::UserProxySettings();
  if (settings.proxyEnable == 0) return;
  std::string host;
  int port = 0;
  if (!FindSocksEntry(settings.proxyServer, host, port)) return;
  type_ = static_cast<int32_t>(FirewallType::kSocks5);  // the port stays as it is
  SetFirewallHost(host);
  if (port != 0) port_ = port;
}

std::string FirewallTunnel::NegotiateTarget() const {
  // The ticket is for the proxy, which is the party that checks it.
  return SspiAuth::ServiceTarget(owner_.TunnelKerberosSpn(), "HTTP", hostName_.empty() ? GetFirewallHost() : hostName_);
}

std::unique_ptr<FirewallTunnel::Negotiation> FirewallTunnel::MakeNegotiation() {
  TunnelRequest request{std::string(owner_.TunnelRemoteHost()), owner_.TunnelRemotePort(), user_, password_,
                        proxyAuthorization_};
  switch (static_cast<FirewallType>(type_)) {
    case FirewallType::kHttpConnect:
      return std::make_unique<HttpConnectNegotiation>(std::move(request));
    case FirewallType::kSocks4:
      return std::make_unique<Socks4Negotiation>(std::move(request));
    case FirewallType::kSocks5:
      return std::make_unique<Socks5Negotiation>(std::move(request));
    case FirewallType::kHttpNtlm:
      return std::make_unique<HttpConnectNegotiation>(std::move(request), ProxyAuthScheme{&auth_, "NTLM", NegotiateTarget()});
    case FirewallType::kHttpNegotiate:
      return std::make_unique<HttpConnectNegotiation>(std::move(request),
                                                      ProxyAuthScheme{&auth_, "Negotiate", NegotiateTarget()});
    case FirewallType::kNone:
      break;
  }
  return nullptr;
}

void FirewallTunnel::OnConnectionCompleted(Rc error) {
  const uint64_t generation = ++generation_;
  negotiation_.reset();
  if (error != kOk) {
    negotiating_ = false;
    if (type_ != 0) owner_.TunnelConnectionStatus(kStatusFailed, error);
    if (generation == generation_) owner_.TunnelConnectComplete(error);
    return;
  }
  if (type_ == 0) {
    negotiating_ = false;
    owner_.TunnelConnectComplete(kOk);
    return;
  }
  negotiating_ = true;
  owner_.TunnelConnectionStatus(kStatusComplete, kOk);
  if (generation != generation_) return;  // the host closed the connection meanwhile
  negotiation_ = MakeNegotiation();
  if (!negotiation_) {
    FailTunnel(Numbered("unknown firewall type: ", type_));
    return;
  }
  Apply(negotiation_->Start());
}

void FirewallTunnel::FeedProxyReply(std::string_view bytes, bool lineComplete) {
  if (!lineComplete) {
    Apply(negotiation_->Feed(bytes));
    return;
  }
  // A line the owner framed lost its end-of-line sequence; the proxy sent it.
  std::string whole(bytes);
  whole += owner_.TunnelEol();
  Apply(negotiation_->Feed(whole));
}

void FirewallTunnel::OnConnectionClosed(Rc code) {
  ++generation_;
  negotiation_.reset();
  const bool wasNegotiating = negotiating_;
  negotiating_ = false;
  if (type_ != 0) owner_.TunnelConnectionStatus(kStatusDisconnected, code);
  if (wasNegotiating) {
    // The tunnel never came up: the attempt fails rather than ending unanswered.
    Fail("firewall host disconnected during the firewall negotiation", {}, false);
    return;
  }
  owner_.TunnelRemoteClosed(code);
}

void FirewallTunnel::FailTunnel(std::string_view text) { Fail(text, text, true); }

void FirewallTunnel::Apply(Outcome outcome) {
  if (outcome.kind == Outcome::Kind::kFailed) {
    Fail(outcome.text, outcome.eventText, true);
    return;
  }
  if (!outcome.send.empty()) {
    const uint64_t generation = generation_;
    Rc rc = owner_.TunnelSend(outcome.send);
    // A send may wait for room, and the connection may end meanwhile.
    if (generation != generation_) return;
    if (rc != kOk) {
      std::string text = "firewall request could not be sent: ";
      AppendDerivedErrorText(rc, text);
      FailTunnel(text);
      return;
    }
  }
  if (outcome.kind == Outcome::Kind::kSucceeded) Succeed(std::move(outcome.surplus));
}

void FirewallTunnel::Succeed(std::string surplus) {
  negotiating_ = false;
  negotiation_.reset();
  const uint64_t generation = generation_;
  owner_.TunnelConnectComplete(kOk);
  // Bytes the server sent right after the proxy's answer (a greeting) belong
  // to this connection only; a handler may have closed or replaced it.
  if (!surplus.empty() && generation == generation_) owner_.TunnelPushBack(surplus);
}

void FirewallTunnel::Fail(std::string_view text, std::string_view eventText, bool closeSocket) {
  const std::string errorText(text);
  const std::string notified(eventText.empty() ? text : eventText);
  negotiating_ = false;
  negotiation_.reset();
  const uint64_t generation = generation_;
  owner_.TunnelError(kErrFirewall, notified);
  if (generation != generation_) return;
  ErrorState& error = owner_.TunnelErrorState();
  error.code = kErrFirewall;
  error.text = errorText;
  owner_.TunnelConnectComplete(kErrFirewall);
  if (closeSocket && generation == generation_) owner_.TunnelDisconnect();
}

}  // namespace crv::net
