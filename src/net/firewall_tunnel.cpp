// Forwarding-only tunnel: the proxy negotiations are added on top of it.
#include "net/firewall_tunnel.h"

namespace crv::net {

FirewallTunnel::FirewallTunnel(TunnelOwner& owner) : owner_(owner) {}
FirewallTunnel::~FirewallTunnel() = default;

void FirewallTunnel::SetType(int32_t type) {
  type_ = type;
  switch (type) {
    case 1: case 4: case 5: port_ = 80; break;
    case 2: case 3: port_ = 1080; break;
    default: port_ = 0; break;
  }
}

Rc FirewallTunnel::SetFirewallHost(std::string_view text) {
  address_ = {};
  if (text.empty()) return kOk;
  std::vector<platform::sock::Address> found;
  int rc = platform::sock::Resolve(std::string(text), AF_INET, found);
  if (rc != 0) return rc == platform::sock::kWsaNotInitialised ? kOk : rc;
  if (!found.empty()) address_ = found.front();
  return kOk;
}

std::string FirewallTunnel::GetFirewallHost() const {
  return hasAddress() ? platform::sock::NumericHost(address_) : std::string();
}

void FirewallTunnel::SetUser(std::string_view user) { user_.assign(user.substr(0, 255)); }
void FirewallTunnel::SetPassword(std::string_view password) { password_.assign(password.substr(0, 255)); }

void FirewallTunnel::SetAutoDetect(bool on) {
  autoDetect_ = on;
  address_ = {};
  port_ = 0;
}

void FirewallTunnel::OnConnectionCompleted(Rc error) {
  negotiating_ = false;
  owner_.TunnelConnectComplete(error);
}

void FirewallTunnel::OnBytesArrived(std::string_view bytes, bool lineComplete) {
  owner_.TunnelDataReceived(bytes, lineComplete);
}

void FirewallTunnel::OnConnectionClosed(Rc code) { owner_.TunnelRemoteClosed(code); }

}  // namespace crv::net
