// Fuzz entry for the firewall tunnel. The first bytes pick the tunnel type,
// the credentials, the remote host form, whether the owner delivers framed
// lines, and how the rest (the proxy's side of the exchange) is split into
// pieces. The reply parsers also read the whole input directly.
//
// Besides memory errors, the tunnel must keep its promises: the attempt ends
// at most once, a failure always carries 118, its text and a disconnect, a
// success hands back only bytes that the proxy sent after its reply, and once
// the attempt has ended every later byte goes straight to the owner.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/firewall_tunnel.h"
#include "net/tunnel_wire.h"
#include "platform/auth/security_context.h"
#include "recording_owner.h"

namespace {

using namespace crv;
using Kind = test::RecordingOwner::Kind;

// A package that always has one more token.
class EndlessPackage : public platform::auth::SecurityContext {
 public:
  platform::auth::SecStatus AcquireCredentials(const platform::auth::Identity&) override { return 0; }
  platform::auth::SecStatus NextToken(std::string_view, std::string_view, std::string& out) override {
    out = "token";
    return platform::auth::kSecContinueNeeded;
  }
  platform::auth::SecStatus Wrap(std::string_view, bool, std::uint32_t, std::string&) override {
    return platform::auth::kSecUnsupportedFunction;
  }
  platform::auth::SecStatus Unwrap(std::string_view, std::uint32_t, std::string&, bool&) override {
    return platform::auth::kSecUnsupportedFunction;
  }
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzParsers(std::string_view in) {
  auto reply = net::wire::ParseSocks5ConnectReply(in);
  Check(reply.length <= in.size());
  std::size_t head = net::wire::HttpHeadEnd(in);
  Check(head == std::string_view::npos || head <= in.size());
  net::wire::ParseStatusLine(in.substr(0, net::wire::LineEnd(in)));
  if (auto challenge = net::wire::FindProxyChallenge(in, "NTLM")) {
    Check(challenge->data() >= in.data() && challenge->data() + challenge->size() <= in.data() + in.size());
  }
  if (auto length = net::wire::FindContentLength(in)) Check(*length >= -1 && *length <= INT32_MAX);
  net::wire::ParseDottedQuad(in);
}

void FuzzTunnel(std::uint8_t type, std::uint8_t flags, std::uint8_t seed, std::string_view in) {
  test::RecordingOwner owner;
  owner.remoteHost = (flags & 4) ? "*example.test" : "192.0.2.1";
  owner.eol = (flags & 8) ? "\r\n" : "";
  net::FirewallTunnel tunnel(owner, [](std::string_view, std::unique_ptr<platform::auth::SecurityContext>& out) {
    out = std::make_unique<EndlessPackage>();
    return platform::auth::OpenResult::kOk;
  });
  tunnel.SetType(type % 7);
  if (flags & 1) tunnel.SetUser("user");
  if (flags & 2) tunnel.SetPassword("password");
  tunnel.OnConnectionCompleted(0);

  // Pieces of 1 to 16 bytes; with framing on, a piece ending in CR LF comes
  // as a line without it, as the owner's line framer would deliver it.
  std::size_t delivered = 0;  // input bytes handed to the tunnel so far
  std::size_t endedAt = std::string_view::npos;
  unsigned state = seed;
  while (delivered < in.size()) {
    std::size_t n = 1 + state % 16;
    state = state * 1103515245u + 12345u;
    std::string_view piece = in.substr(delivered, n);
    delivered += piece.size();
    bool line = !owner.eol.empty() && piece.size() >= 2 && piece.substr(piece.size() - 2) == "\r\n";
    const bool wasNegotiating = tunnel.negotiating();
    if (line) piece.remove_suffix(2);
    std::size_t before = owner.events.size();
    tunnel.OnBytesArrived(piece, line);
    if (!wasNegotiating) {
      // Transparent: exactly one delivery of exactly these bytes.
      Check(owner.events.size() == before + 1 && owner.events.back().kind == Kind::kData &&
            owner.events.back().text == piece);
    } else if (!tunnel.negotiating() && endedAt == std::string_view::npos) {
      endedAt = delivered;
    }
  }

  int completions = 0;
  Rc completion = -1;
  for (std::size_t i = 0; i < owner.events.size(); ++i) {
    const auto& e = owner.events[i];
    if (e.kind == Kind::kComplete) {
      ++completions;
      completion = e.code;
    }
    if (e.kind == Kind::kPushBack) {
      // Only after success, and only bytes of the piece that ended the attempt.
      Check(completion == 0 && endedAt != std::string_view::npos);
      Check(e.text.size() <= endedAt && in.substr(endedAt - e.text.size(), e.text.size()) == e.text);
    }
  }
  Check(completions <= 1);
  if (completions == 1) Check(!tunnel.negotiating());
  if (completion == 118) {
    Check(owner.errorState.code == 118 && !owner.errorState.text.empty());
    Check(owner.events.back().kind == Kind::kDisconnect || owner.events.back().kind == Kind::kData);
  }
  if (type % 7 == 0) Check(completion == 0);
  tunnel.OnConnectionClosed(0);
  Check(!tunnel.negotiating());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  FuzzParsers(in);
  FuzzTunnel(data[0], data[1], data[2], in);
  return 0;
}
