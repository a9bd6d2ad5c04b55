/*
 * Wraps the POSIX socket calls so that each one answers 0 or a Winsock-numbered code, and Fail
 * records every failure in a per-thread last error that LastError() reports. Calls that consume a
 * readiness notification (Accept, Recv, a blocked or partial send) re-arm it on this thread's
 * MessageLoop, and Connect and Close tell the loop about connects under way and closing
 * descriptors. SendMore records its sockets in the thread-local t_held list, and Send,
 * PushHeldSends and Close take them off again. Name lookups go through an injectable Resolver,
 * with getaddrinfo as the default.
 */
#include "platform/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/msgloop.h"

namespace crv::platform::sock {
namespace {

// Only failures write it: a call that succeeds leaves the previous code in place, as
// WSAGetLastError does.
thread_local int t_lastError = 0;
// Null means the getaddrinfo resolver; atomic so that a test may swap it while other threads
// resolve.
std::atomic<Resolver*> g_resolver{nullptr};

// Returns its argument so that callers can write `return Fail(code)`.
int Fail(int code) {
  t_lastError = code;
  return code;
}

int FailErrno() { return Fail(WinsockError(errno)); }

class SystemResolver final : public Resolver {
 public:
  // Appends one Address per addrinfo entry, copying ai_addrlen bytes into sockaddr_storage, which
  // holds any family. A lookup that succeeds but yields nothing answers kWsaNoData.
  int Resolve(const std::string& host, int family, std::vector<Address>& out) override {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return ResolverError(rc);
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      Address a;
      std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
      a.length = ai->ai_addrlen;
      out.push_back(a);
    }
    freeaddrinfo(list);
    return out.empty() ? kWsaNoData : 0;
  }
};

SystemResolver g_systemResolver;

}  // namespace

// Errno values without a Winsock counterpart become 10022. EINPROGRESS maps to 10035, not 10036,
// because hosts expect WSAEWOULDBLOCK from a non-blocking connect.
int WinsockError(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kWsaEIntr;
    case EBADF: return kWsaEBadF;
    case EACCES:
    case EPERM: return kWsaEAcces;
    case EFAULT: return kWsaEFault;
    case EINVAL: return kWsaEInval;
    case EMFILE:
    case ENFILE: return kWsaEMFile;
    case EAGAIN: return kWsaEWouldBlock;
    case EINPROGRESS: return kWsaEWouldBlock;  // a non-blocking connect under way
    case EALREADY: return kWsaEAlready;
    case ENOTSOCK: return kWsaENotSock;
    case EDESTADDRREQ: return kWsaEDestAddrReq;
    case EMSGSIZE: return kWsaEMsgSize;
    case EPROTOTYPE: return kWsaEProtoType;
    case ENOPROTOOPT: return kWsaENoProtoOpt;
    case EPROTONOSUPPORT: return kWsaEProtoNoSupport;
    case ESOCKTNOSUPPORT: return kWsaESocktNoSupport;
    case EOPNOTSUPP: return kWsaEOpNotSupp;
    case EPFNOSUPPORT: return kWsaEPfNoSupport;
    case EAFNOSUPPORT: return kWsaEAfNoSupport;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETDOWN: return kWsaENetDown;
    case ENETUNREACH: return kWsaENetUnreach;
    case ENETRESET: return kWsaENetReset;
    case ECONNABORTED: return kWsaEConnAborted;
    case ECONNRESET: return kWsaEConnReset;
    case ENOBUFS:
    case ENOMEM: return kWsaENoBufs;
    case EISCONN: return kWsaEIsConn;
    case ENOTCONN: return kWsaENotConn;
    case EPIPE:
    case ESHUTDOWN: return kWsaEShutdown;
    case ETIMEDOUT: return kWsaETimedOut;
    case ECONNREFUSED: return kWsaEConnRefused;
    case ELOOP: return kWsaELoop;
    case ENAMETOOLONG: return kWsaENameTooLong;
    case EHOSTDOWN: return kWsaEHostDown;
    case EHOSTUNREACH: return kWsaEHostUnreach;
    default: return kWsaEInval;
  }
}

// EAI_SYSTEM carries its real cause in errno, so it goes through WinsockError; unknown results
// become 11003.
int ResolverError(int gai) {
  switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_ADDRFAMILY: return kWsaNoData;
    case EAI_FAMILY: return kWsaEAfNoSupport;
    case EAI_MEMORY: return kWsaENoBufs;
    case EAI_SYSTEM: return WinsockError(errno);
    default: return kWsaNoRecovery;
  }
}

int LastError() { return t_lastError; }

// Any family other than IPv4 or IPv6, including an empty Address, has port 0; set_port ignores
// such addresses.
int Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

void Address::set_port(int port) {
  auto p = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(storage).sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_port = p;
}

// `out` is cleared first, so results of an earlier lookup never mix in. Success does not touch the
// last error.
int Resolve(const std::string& host, int family, std::vector<Address>& out) {
  out.clear();
  Resolver* r = g_resolver.load();
  int rc = (r != nullptr ? r : &g_systemResolver)->Resolve(host, family, out);
  return rc == 0 ? 0 : Fail(rc);
}

void SetResolverForTesting(Resolver* resolver) { g_resolver.store(resolver); }

// AF_UNSPEC tries IPv4 first, then IPv6: "::1" fails the IPv4 parse and succeeds as IPv6. On
// failure `out` stays an empty Address.
bool ParseNumeric(const std::string& text, int family, Address& out) {
  out = Address{};
  if (family != AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in&>(out.storage);
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) == 1) {
      a.sin_family = AF_INET;
      out.length = sizeof a;
      return true;
    }
  }
  if (family != AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.storage);
    if (inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) == 1) {
      a.sin6_family = AF_INET6;
      out.length = sizeof a;
      return true;
    }
  }
  return false;
}

// Empty text when getnameinfo fails, e.g. for an Address of length 0.
std::string NumericHost(const Address& address) {
  char buf[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, buf, sizeof buf, nullptr,
                  0, NI_NUMERICHOST) != 0)
    return {};
  return buf;
}

int HostName(std::string& out) {
  char buf[256];
  // gethostname need not terminate a truncated name, so the last byte is forced to zero below.
  if (gethostname(buf, sizeof buf) != 0) return FailErrno();
  buf[sizeof buf - 1] = '\0';
  out = buf;
  return 0;
}

int Open(int family, int type, Socket& out) {
  // Non-blocking and close-on-exec are set by the same socket call that creates the descriptor.
  out = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (out < 0) {
    out = kInvalidSocket;
    return FailErrno();
  }
  return 0;
}

int Connect(Socket s, const Address& to) {
  int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  // An immediate success is noted too, so the handle still receives kFdConnect as it does after a
  // pending connect.
  if (rc == 0 || errno == EINPROGRESS) {
    MessageLoop::Current().NoteConnectStarted(s);
    return rc == 0 ? 0 : Fail(kWsaEWouldBlock);
  }
  return FailErrno();
}

int Bind(Socket s, const Address& local) {
  int one = 1;
  // Set before bind so a listener can take a port that TIME_WAIT connections still hold.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) return FailErrno();
  return 0;
}

int Listen(Socket s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : FailErrno(); }

int Accept(Socket listener, Socket& out, Address* peer) {
  Address scratch;
  // A caller that passes no peer still needs a buffer for accept4, hence the scratch address.
  Address& a = peer != nullptr ? *peer : scratch;
  a.length = sizeof a.storage;
  out = ::accept4(listener, reinterpret_cast<sockaddr*>(&a.storage), &a.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Re-armed before the result is checked, so a failed accept (10035 when the queue was empty)
  // still lets the next connection be reported.
  MessageLoop::Current().Reenable(listener, kFdAccept);
  if (out < 0) {
    out = kInvalidSocket;
    return FailErrno();
  }
  return 0;
}

namespace {

// Sockets of this thread with bytes that SendMore let the system hold back.
thread_local std::vector<Socket> t_held;

// Linear search: t_held holds only the sockets of this thread with bytes held back.
bool Unhold(Socket s) {
  auto it = std::find(t_held.begin(), t_held.end(), s);
  if (it == t_held.end()) return false;
  t_held.erase(it);
  return true;
}

// Setting TCP_CORK to 0 makes the kernel send the partial segment it was holding.
void Push(Socket s) {
  int off = 0;
  setsockopt(s, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// One send call with the system's flags; a send that could not take
// everything re-arms the write notification. An ordinary send also sends
// whatever the socket held back.
int SendWithFlags(Socket s, const void* data, size_t length, int systemFlags, size_t& sent) {
  // A send without MSG_MORE flushes what the socket held, so the socket leaves the list; the
  // emptiness check skips the search in the common case.
  if (!t_held.empty() && (systemFlags & MSG_MORE) == 0) Unhold(s);
  sent = 0;
  ssize_t n;
  // Retried on EINTR so that a signal never surfaces as 10004.
  do {
    n = ::send(s, data, length, systemFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int code = FailErrno();
    // A would-block send re-arms kFdWrite so the host learns when there is room again.
    if (code == kWsaEWouldBlock) MessageLoop::Current().Reenable(s, kFdWrite);
    return code;
  }
  sent = static_cast<size_t>(n);
  // A partial send re-arms kFdWrite as well: 1000 bytes offered, 600 taken, and the host waits for
  // write before sending the other 400.
  if (sent < length) MessageLoop::Current().Reenable(s, kFdWrite);
  return 0;
}

}  // namespace

int Send(Socket s, const void* data, size_t length, size_t& sent) {
  return SendWithFlags(s, data, length, MSG_NOSIGNAL, sent);
}

int SendMore(Socket s, const void* data, size_t length, size_t& sent) {
  int rc = SendWithFlags(s, data, length, MSG_NOSIGNAL | MSG_MORE, sent);
  // Listed only when some bytes went out with MSG_MORE: a send that took 0 bytes left nothing
  // held. The find keeps each socket in the list once.
  if (sent > 0 && std::find(t_held.begin(), t_held.end(), s) == t_held.end()) t_held.push_back(s);
  return rc;
}

void PushHeldSends() {
  if (t_held.empty()) return;
  // Each held socket is pushed once, then the list is emptied.
  for (Socket s : t_held) Push(s);
  t_held.clear();
}

int Recv(Socket s, void* data, size_t length, size_t& received) {
  received = 0;
  ssize_t n;
  do {
    n = ::recv(s, data, length, 0);
  } while (n < 0 && errno == EINTR);
  // Re-armed even when recv fails (e.g. 10035), so a later arrival is still reported.
  MessageLoop::Current().Reenable(s, kFdRead);
  if (n < 0) return FailErrno();
  received = static_cast<size_t>(n);
  return 0;
}

int Shutdown(Socket s, int how) { return ::shutdown(s, how) == 0 ? 0 : FailErrno(); }

int Close(Socket& s) {
  // Closing an invalid socket is a no-op that reports success.
  if (s == kInvalidSocket) return 0;
  // A held-back tail goes out first (a close that resets would drop it).
  if (!t_held.empty() && Unhold(s)) Push(s);
  // The loop forgets the descriptor before close, since the next socket may get the same number at
  // once; the existence check avoids creating a loop only to close a socket.
  if (MessageLoop::ExistsForThisThread()) MessageLoop::Current().ForgetSocket(s);
  int rc = ::close(s) == 0 ? 0 : FailErrno();
  // Set invalid even when close fails, so the descriptor is not closed twice.
  s = kInvalidSocket;
  return rc;
}

int SetBufferSizes(Socket s, int receive, int send) {
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) != 0) return FailErrno();
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0) return FailErrno();
  return 0;
}

int LocalAddress(Socket s, Address& out) {
  out.length = sizeof out.storage;
  return getsockname(s, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0 ? 0 : FailErrno();
}

int PeerAddress(Socket s, Address& out) {
  out.length = sizeof out.storage;
  return getpeername(s, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0 ? 0 : FailErrno();
}


namespace {

struct OptionName {
  int level;
  int name;
};

// Out-of-range enum values fall back to keep-alive.
OptionName NameOf(Option option) {
  switch (option) {
    case Option::kKeepAlive: return {SOL_SOCKET, SO_KEEPALIVE};
    case Option::kNoDelay: return {IPPROTO_TCP, TCP_NODELAY};
    case Option::kOobInline: return {SOL_SOCKET, SO_OOBINLINE};
    case Option::kReceiveBuffer: return {SOL_SOCKET, SO_RCVBUF};
    case Option::kSendBuffer: return {SOL_SOCKET, SO_SNDBUF};
    case Option::kReuseAddress: return {SOL_SOCKET, SO_REUSEADDR};
    case Option::kIPv6Only: return {IPPROTO_IPV6, IPV6_V6ONLY};
  }
  return {SOL_SOCKET, SO_KEEPALIVE};
}

}  // namespace

int SetOption(Socket s, Option option, int value) {
  OptionName n = NameOf(option);
  return setsockopt(s, n.level, n.name, &value, sizeof value) == 0 ? 0 : FailErrno();
}

int GetOption(Socket s, Option option, int& value) {
  OptionName n = NameOf(option);
  socklen_t len = sizeof value;
  return getsockopt(s, n.level, n.name, &value, &len) == 0 ? 0 : FailErrno();
}

int SetLinger(Socket s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : FailErrno();
}

int SendFlags(Socket s, const void* data, size_t length, int flags, size_t& sent) {
  int sys = MSG_NOSIGNAL;
  // Winsock flag 1 maps to MSG_OOB and 4 to MSG_DONTROUTE; other bits are ignored.
  if (flags & 1) sys |= MSG_OOB;
  if (flags & 4) sys |= MSG_DONTROUTE;
  return SendWithFlags(s, data, length, sys, sent);
}

void SetLastError(int code) { t_lastError = code; }

// An all-digit zone is taken as the number itself ("2" gives 2); any other text is an interface
// name, and if_nametoindex gives 0 for an unknown one.
unsigned ScopeId(const std::string& zone) {
  if (zone.empty()) return 0;
  if (zone.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long v = std::strtoul(zone.c_str(), nullptr, 10);
    return static_cast<unsigned>(v);
  }
  return if_nametoindex(zone.c_str());
}

void SetScopeId(Address& address, unsigned scope) {
  // Only IPv6 addresses carry a scope; other families are left unchanged.
  if (address.family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(address.storage).sin6_scope_id = scope;
}

// --- addresses ----------------------------------------------------------------

Address AnyAddress(int family) {
  // The zeroed storage leaves the address and the port 0; only family and length are set.
  Address a;
  a.storage.ss_family = static_cast<sa_family_t>(family);
  a.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return a;
}

bool IsUnspecified(const Address& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr.s_addr == 0;
  if (a.family() == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&in6);
  }
  // Addresses of other families, including an empty one of family 0, count as unspecified.
  return true;
}

bool IsZeroIPv4(const Address& a) {
  // A zero length counts as missing even if storage holds bytes.
  return a.length == 0 || a.family() != AF_INET ||
         reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr.s_addr == 0;
}

}  // namespace crv::platform::sock
