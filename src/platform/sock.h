// Thin socket calls that answer with Winsock-numbered error codes, the numbers
// hosts see in error texts and events. Sockets are non-blocking; readiness is
// reported through MessageLoop::AsyncSelect, and the calls here re-arm those
// notifications as a host expects (recv re-arms read, a blocked or partial
// send re-arms write, accept re-arms accept). Every send passes MSG_NOSIGNAL:
// a reset peer never raises SIGPIPE in the host.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace crv::platform::sock {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// Winsock error numbers.
inline constexpr int kWsaEIntr = 10004;
inline constexpr int kWsaEBadF = 10009;
inline constexpr int kWsaEAcces = 10013;
inline constexpr int kWsaEFault = 10014;
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEInProgress = 10036;
inline constexpr int kWsaEAlready = 10037;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEDestAddrReq = 10039;
inline constexpr int kWsaEMsgSize = 10040;
inline constexpr int kWsaEProtoType = 10041;
inline constexpr int kWsaENoProtoOpt = 10042;
inline constexpr int kWsaEProtoNoSupport = 10043;
inline constexpr int kWsaESocktNoSupport = 10044;
inline constexpr int kWsaEOpNotSupp = 10045;
inline constexpr int kWsaEPfNoSupport = 10046;
inline constexpr int kWsaEAfNoSupport = 10047;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetDown = 10050;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaENetReset = 10052;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaEIsConn = 10056;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaEShutdown = 10058;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaELoop = 10062;
inline constexpr int kWsaENameTooLong = 10063;
inline constexpr int kWsaEHostDown = 10064;
inline constexpr int kWsaEHostUnreach = 10065;
inline constexpr int kWsaNotInitialised = 10093;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// The Winsock number for an errno value, and for a getaddrinfo result.
int WinsockError(int errnoValue);
int ResolverError(int gaiResult);

// The error of the last failed call on this thread (WSAGetLastError).
int LastError();

// A socket address of either family.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  int port() const;
  void set_port(int port);
};

// Address families and the socket type of the library's connections, so that
// no layer above needs the system's headers.
inline constexpr int kFamilyIPv4 = AF_INET;
inline constexpr int kFamilyIPv6 = AF_INET6;
inline constexpr int kStream = SOCK_STREAM;
// The largest listen backlog the system takes.
inline constexpr int kMaxBacklog = SOMAXCONN;

// The address "any" of `family` (0.0.0.0 or ::) with port 0.
Address AnyAddress(int family);
// Whether `a` is missing or the address "any" of its family.
bool IsUnspecified(const Address& a);
// Whether `a` is missing, not IPv4, or 0.0.0.0.
bool IsZeroIPv4(const Address& a);

// Looks names up. Tests inject their own so that no query leaves the machine.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Fills `out` with the addresses of `host` for `family` (AF_INET, AF_INET6 or
  // AF_UNSPEC). Returns 0 or a Winsock code (11001 "Host not found", ...).
  virtual int Resolve(const std::string& host, int family, std::vector<Address>& out) = 0;
};

int Resolve(const std::string& host, int family, std::vector<Address>& out);
void SetResolverForTesting(Resolver* resolver);  // nullptr restores getaddrinfo

// A numeric address ("127.0.0.1", "::1") without any lookup.
bool ParseNumeric(const std::string& text, int family, Address& out);
// The numeric text of an address (no port).
std::string NumericHost(const Address& address);
// This machine's host name.
int HostName(std::string& out);

// A non-blocking socket with the system's defaults (Nagle's algorithm on for
// TCP: kNoDelay is the owner's choice).
int Open(int family, int type, Socket& out);
// 0 when connected at once, 10035 when the connect goes on (its end is
// reported as kFdConnect to the socket's handle), or the failure.
int Connect(Socket s, const Address& to);
int Bind(Socket s, const Address& local);
int Listen(Socket s, int backlog);
// The accepted socket is non-blocking and keeps the system's defaults.
int Accept(Socket listener, Socket& out, Address* peer);
// `sent` is what went out; 10035 when nothing could.
int Send(Socket s, const void* data, size_t length, size_t& sent);
// Like Send, for a burst that more sends will follow at once: the system may
// hold back a partial segment so that the burst leaves in fewer packets. The
// next ordinary send on the socket, PushHeldSends(), or closing it sends what
// is held.
int SendMore(Socket s, const void* data, size_t length, size_t& sent);
// Sends everything this thread's SendMore calls hold back. The message loop
// calls it before it looks for messages, so nothing stays held while a
// handler waits.
void PushHeldSends();
// `received` 0 with result 0 means the peer closed.
int Recv(Socket s, void* data, size_t length, size_t& received);
int Shutdown(Socket s, int how);
// Closes and forgets the socket's queued notifications; sets `s` invalid.
int Close(Socket& s);
int SetBufferSizes(Socket s, int receive, int send);
int LocalAddress(Socket s, Address& out);
int PeerAddress(Socket s, Address& out);

// --- options of a connection's socket ---------------------------------------
enum class Option {
  kKeepAlive,      // TCP keep-alive probes
  kNoDelay,        // send small segments at once (no Nagle delay)
  kOobInline,      // urgent data arrives in the normal stream
  kReceiveBuffer,  // buffer sizes in bytes
  kSendBuffer,
  kReuseAddress,  // a listener may bind a port that connections in TIME_WAIT still hold
  kIPv6Only,      // an IPv6 listener takes no IPv4 connections
};
int SetOption(Socket s, Option option, int value);
// The value as the system reports it (Linux reports buffer sizes doubled).
int GetOption(Socket s, Option option, int& value);
// `on` with 0 seconds makes a close reset the connection and drop unsent
// data; off leaves the system's graceful close.
int SetLinger(Socket s, bool on, int seconds);
// One send with Winsock flags: 1 out-of-band data, 4 do not route.
int SendFlags(Socket s, const void* data, size_t length, int flags, size_t& sent);
// Sets the error LastError() reports (WSASetLastError).
void SetLastError(int code);

// The scope of an IPv6 zone text ("fe80::1%2" or "fe80::1%eth0"): a decimal
// number, else the index of the interface of that name; 0 when unknown.
unsigned ScopeId(const std::string& zone);
void SetScopeId(Address& address, unsigned scope);

}  // namespace crv::platform::sock
