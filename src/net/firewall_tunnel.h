// FirewallTunnel: the proxy a client connection may have to pass first
// (SOCKS4, SOCKS5, or an HTTP proxy's CONNECT with no, Basic, NTLM or
// Negotiate authentication).
//
// The connection (TcpClient) hands its three socket notifications to the
// tunnel first. With no firewall type the tunnel forwards them at once; with
// one it speaks to the proxy until the tunnel is up, and only then tells the
// owner that the connection completed, so that everything above sees an
// ordinary connection to the remote host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "core/error_state.h"
#include "net/auth/sspi_auth.h"
#include "platform/sock.h"

namespace crv::net {

// The tunnel's failure code; the text says what went wrong.
inline constexpr Rc kErrFirewall = 118;

enum class FirewallType : int32_t {
  kNone = 0,
  kHttpConnect = 1,  // CONNECT, Basic credentials when a user or password is set
  kSocks4 = 2,
  kSocks5 = 3,
  kHttpNtlm = 4,
  kHttpNegotiate = 5,
};

// What the tunnel needs from the connection it serves.
class TunnelOwner {
 public:
  virtual ~TunnelOwner() = default;

  // Sends every byte on the plain socket (never through TLS).
  virtual Rc TunnelSend(std::string_view bytes) = 0;
  // The owner's own handling of the three notifications, called once the
  // tunnel is done with them.
  virtual void TunnelConnectComplete(Rc code) = 0;
  virtual void TunnelDataReceived(std::string_view bytes, bool lineComplete) = 0;
  virtual void TunnelRemoteClosed(Rc code) = 0;
  // Gives back bytes that followed the proxy's success reply; they are
  // delivered to the protocol layer as if they had just arrived.
  virtual void TunnelPushBack(std::string_view bytes) = 0;
  // The owner's end-of-line sequence, which the HTTP types replace with CR LF
  // while they read the proxy's reply line by line.
  virtual std::string TunnelEol() const = 0;
  virtual void TunnelSetEol(std::string_view eol) = 0;
  // "ConnectionStatus" and "Error" notifications towards the host.
  virtual void TunnelConnectionStatus(std::string_view text, Rc code) = 0;
  virtual void TunnelError(Rc code, std::string_view text) = 0;
  // The owner's error state, where failure texts go.
  virtual ErrorState& TunnelErrorState() = 0;
  // Closes the socket after a failed tunnel.
  virtual void TunnelDisconnect() = 0;
  // The remote end the tunnel asks the proxy for, as the host set it.
  virtual std::string_view TunnelRemoteHost() const = 0;
  virtual int TunnelRemotePort() const = 0;
  // The "KerberosSPN" setting, for the Negotiate proxy's service name.
  virtual std::string_view TunnelKerberosSpn() const = 0;
};

class FirewallTunnel {
 public:
  explicit FirewallTunnel(TunnelOwner& owner);
  // With the authentication packages opened by `opener` (tests script them).
  FirewallTunnel(TunnelOwner& owner, SspiAuth::PackageOpener opener);
  ~FirewallTunnel();
  FirewallTunnel(const FirewallTunnel&) = delete;
  FirewallTunnel& operator=(const FirewallTunnel&) = delete;

  // --- settings ----------------------------------------------------------
  // Setting the type also sets the port to the type's default (80, 1080, or
  // 0 for types without one); a port set afterwards wins.
  void SetType(int32_t type);
  int32_t type() const { return type_; }
  void SetPort(int32_t port) { port_ = port; }
  int32_t port() const { return port_; }
  // Resolves the host at once (first IPv4 address); empty clears it.
  // Returns 0 or the lookup's Winsock error. The text is kept as well: a
  // Negotiate proxy is asked for a ticket by its name ("HTTP/proxy.example").
  Rc SetFirewallHost(std::string_view text);
  // The stored address as "a.b.c.d", empty when none.
  std::string GetFirewallHost() const;
  const platform::sock::Address& address() const { return address_; }
  bool hasAddress() const { return address_.length != 0; }
  // Cut to 255 characters.
  void SetUser(std::string_view user);
  const std::string& user() const { return user_; }
  void SetPassword(std::string_view password);
  const std::string& password() const { return password_; }
  // A complete Proxy-Authorization value ("Basic dXNlcjpwdw==") that type 1
  // sends as it stands instead of Basic credentials made from the user and
  // the password; empty for none. A value holding CR, LF or NUL fails the
  // tunnel (118) before anything is sent. Types 4 and 5 make their own.
  void SetProxyAuthorization(std::string_view value) { proxyAuthorization_.assign(value); }
  const std::string& proxyAuthorization() const { return proxyAuthorization_; }
  // Reads the user's proxy settings and, when they name a SOCKS proxy,
  // switches to SOCKS5 through it.
  void SetAutoDetect(bool on);
  bool autoDetect() const { return autoDetect_; }

  // True from the TCP connection to the firewall until the tunnel is up or
  // has failed: received bytes belong to the tunnel, the owner is not
  // connected.
  bool negotiating() const { return negotiating_; }

  // --- the interposed notifications --------------------------------------
  // Every tunnel failure ends the attempt with 118: an "Error" notification,
  // the text in the owner's error state, connect-complete with 118, and the
  // socket closed. A close while negotiating ends the attempt the same way.
  void OnConnectionCompleted(Rc error);
  // While negotiating, bytes are the proxy's reply; bytes that follow its
  // success reply go back to the owner (TunnelPushBack). Otherwise they go
  // straight to the owner.
  // Inline: it runs for every piece received, and nearly always passes it on.
  void OnBytesArrived(std::string_view bytes, bool lineComplete) {
    if (type_ == 0 || !negotiating_ || !negotiation_) {
      owner_.TunnelDataReceived(bytes, lineComplete);
      return;
    }
    FeedProxyReply(bytes, lineComplete);
  }
  void OnConnectionClosed(Rc code);

  // The shared failure path: `text` becomes the owner's error text and the
  // "Error" notification's text.
  void FailTunnel(std::string_view text);

  // One exchange with the proxy (per firewall type) and what each of its
  // steps asks of the tunnel; defined with the tunnel's code.
  class Negotiation;
  struct Outcome;

 private:
  void FeedProxyReply(std::string_view bytes, bool lineComplete);
  std::unique_ptr<Negotiation> MakeNegotiation();
  // Sends what a negotiation step asked for and acts on its result.
  void Apply(Outcome outcome);
  void Succeed(std::string surplus);
  void Fail(std::string_view text, std::string_view eventText, bool closeSocket);
  std::string NegotiateTarget() const;

  TunnelOwner& owner_;
  SspiAuth auth_;
  int32_t type_ = 0;
  int32_t port_ = 0;
  platform::sock::Address address_;
  std::string hostName_;  // FirewallHost as it was set, for the Negotiate target
  std::string user_;
  std::string password_;
  std::string proxyAuthorization_;
  bool autoDetect_ = false;
  bool negotiating_ = false;
  std::unique_ptr<Negotiation> negotiation_;
  // Counts connection events, so that a step which called out to the owner
  // notices when the host closed or restarted the connection meanwhile.
  uint64_t generation_ = 0;
};

}  // namespace crv::net
