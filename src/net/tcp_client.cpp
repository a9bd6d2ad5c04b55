#include "net/tcp_client.h"


#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/msgloop.h"

namespace crv::net {
namespace {

using platform::MessageLoop;
namespace sock = platform::sock;

// Read, write, connect and close: what a connection listens for.
constexpr uint32_t kConnectionEvents =
    platform::kFdRead | platform::kFdWrite | platform::kFdConnect | platform::kFdClose;

// Buffer sizes that leave the system's automatic tuning in force.
constexpr int32_t kAutoTunedBufferSize = 65536;

// How much one read may bring in when raw data keeps filling the buffer. The
// pieces handed up are still cut at MaxLineLength; only the number of reads
// shrinks. The block widens only for a connection whose reads fill it, so
// idle connections keep their small buffers.
constexpr uint32_t kRawIntake = 65536;

constexpr const char* kTextRemotePortBusy = "You cannot change the RemotePort at this time. A connection is in progress.";
constexpr const char* kTextRemoteHostBusy = "You cannot change the RemoteHost at this time. A connection is in progress.";
constexpr const char* kTextLocalPortBusy = "You cannot change the LocalPort at this time. A connection is in progress.";
constexpr const char* kTextMaxLineLengthBusy =
    "You cannot change MaxLineLength at this time. A connection is in progress.";
constexpr const char* kTextMaxLineLengthRange = "MaxLineLength must be between 1 and 65536.";
constexpr const char* kTextAlreadyConnected =
    "Already connected. If you want to reconnect, close the current connection first.";
constexpr const char* kTextRemoteAddressInvalid = "The RemoteHost address is invalid (0.0.0.0).";
constexpr const char* kTextFirewallAddressInvalid = "The FirewallHost address is invalid (0.0.0.0).";
constexpr const char* kTextRemotePortZero = "RemotePort can't be zero. Please specify a valid service port number.";
constexpr const char* kTextFirewallPortZero = "The FirewallPort is invalid (0).";
constexpr const char* kTextPushBackLost = "No room in the receive buffer for the bytes that followed the firewall reply.";

// Receive errors that end the receive routine without an error notification:
// nothing to read, or the connection is gone and its close notification follows.
bool IsQuietReceiveError(Rc code) {
  return code == sock::kWsaEWouldBlock || code == sock::kWsaENotSock || code == sock::kWsaEConnAborted ||
         code == sock::kWsaEConnReset;
}

}  // namespace

const Setting<TcpClient> TcpClient::kSettings[] = {
    {.name = "FirewallAutoDetect",
     .kind = SettingKind::Bool,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(self.firewall_.autoDetect()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.firewall_.SetAutoDetect(ParseConfigBool(r.value)); }},
    {.name = "FirewallHost",
     .kind = SettingKind::Text,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetText(self.firewall_.GetFirewallHost()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.firewall_.SetFirewallHost(r.value); }},
    {.name = "FirewallPort",
     .kind = SettingKind::Int,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.firewall_.port()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.firewall_.SetPort(ParseConfigInt(r.value)); }},
    {.name = "FirewallType",
     .kind = SettingKind::Int,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.firewall_.type()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.firewall_.SetType(ParseConfigInt(r.value)); }},
    {.name = "FirewallUser",
     .kind = SettingKind::Text,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetText(self.firewall_.user()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.firewall_.SetUser(r.value); }},
    {.name = "FirewallPassword",
     .kind = SettingKind::Text,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetText(self.firewall_.password()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.firewall_.SetPassword(r.value); }},
    // Accepted for compatibility; it carries nothing.
    {.name = "FirewallData",
     .kind = SettingKind::Text,
     .read = [](const TcpClient&, const ConfigRequest&, ConfigAnswer& a) { a.SetEmpty(); },
     .write = [](TcpClient&, const ConfigRequest&) {}},
    {.name = "MaxLineLength",
     .kind = SettingKind::Int,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.GetMaxLineLength()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetMaxLineLength(ParseConfigInt(r.value)); }},
    {.name = "SocketHandle",
     .kind = SettingKind::Int,
     .access = SettingAccess::ReadOnly,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.socket_); }},
    {.name = "InBufferSize",
     .kind = SettingKind::Int,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.inBufferSize_); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetInBufferSize(ParseConfigInt(r.value)); }},
    {.name = "OutBufferSize",
     .kind = SettingKind::Int,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.outBufferSize_); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetOutBufferSize(ParseConfigInt(r.value)); }},
    {.name = "TcpNoDelay",
     .kind = SettingKind::Bool,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(self.tcpNoDelay_); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetTcpNoDelay(ParseConfigBool(r.value)); }},
    {.name = "SplitCRLF",
     .kind = SettingKind::Bool,
     .read = [](const TcpClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(self.lineBuffer_.splitAnyLineBreak()); },
     .write = [](TcpClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetSplitCRLF(ParseConfigBool(r.value)); }},
    {.name = "GracefullyShutDownSSL", .kind = SettingKind::Bool, .boolField = &TcpClient::gracefullyShutDownSSL_},
};

TcpClient::TcpClient() : firewall_(*this) {
  remoteAddress4_ = sock::AnyAddress(sock::kFamilyIPv4);
  remoteAddress6_ = sock::AnyAddress(sock::kFamilyIPv6);
}

TcpClient::~TcpClient() {
  // A kept socket belongs to whoever handed it over.
  if (keepSocket_) socket_ = sock::kInvalidSocket;
}

// --- settings -------------------------------------------------------------------

Rc TcpClient::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // The handle can be read, never written: a write is an unknown setting.
  if (request.isWrite && EqualsNoCase(request.name, "SocketHandle")) return SocketBase::Config(request, answer);
  settingResult_ = kOk;
  if (auto rc = ApplySetting<TcpClient>(kSettings, *this, request, answer)) return *rc != kOk ? *rc : settingResult_;
  return SocketBase::Config(request, answer);
}

// --- end points -----------------------------------------------------------------

Rc TcpClient::SetRemoteHost(std::string_view text) {
  ClearError();
  bool viaFirewall = firewall_.type() != 0;
  if (!viaFirewall && socketOpen()) return error().Fail(kErrRemoteHostBusy, kTextRemoteHostBusy);
  try {
    remoteHostText_.assign(text);
  } catch (const std::bad_alloc&) {
    return error().Fail(kErrNoMemory, kTextNoMemory);
  }
  // The proxy resolves the name.
  if (viaFirewall) return kOk;
  remoteAddress4_ = sock::AnyAddress(sock::kFamilyIPv4);
  remoteAddress6_ = sock::AnyAddress(sock::kFamilyIPv6);
  if (text.empty()) return kOk;

  std::string name(text);
  int family = useIPv6() ? sock::kFamilyIPv6 : sock::kFamilyIPv4;
  unsigned scope = 0;
  if (useIPv6()) {
    if (size_t pct = name.find('%'); pct != std::string::npos) {
      scope = sock::ScopeId(name.substr(pct + 1));
      name.erase(pct);
    }
  }
  sock::Address found;
  if (!sock::ParseNumeric(name, family, found)) {
    std::vector<sock::Address> all;
    Rc rc = sock::Resolve(name, family, all);
    if (rc == sock::kWsaNotInitialised) return kOk;
    if (rc != kOk) return rc;
    found = all.front();
  }
  found.set_port(0);
  if (useIPv6()) {
    sock::SetScopeId(found, scope);
    remoteAddress6_ = found;
  } else {
    remoteAddress4_ = found;
  }
  return kOk;
}

std::string TcpClient::GetRemoteHost() const {
  if (firewall_.type() != 0) return remoteHostText_;
  if (useIPv6()) return sock::NumericHost(remoteAddress6_);
  return sock::IsZeroIPv4(remoteAddress4_) ? std::string() : sock::NumericHost(remoteAddress4_);
}

Rc TcpClient::SetRemotePort(int32_t port) {
  ClearError();
  if (socketOpen()) return error().Fail(kErrRemotePortBusy, kTextRemotePortBusy);
  remotePort_ = port;
  return kOk;
}

Rc TcpClient::SetLocalPort(int32_t port) {
  ClearError();
  if (socketOpen()) return error().Fail(kErrLocalPortBusy, kTextLocalPortBusy);
  localPort_ = port;
  return kOk;
}

int32_t TcpClient::GetLocalPort() const {
  if (!socketOpen()) return localPort_;
  sock::Address local;
  if (sock::LocalAddress(socket_, local) != 0) return localPort_;
  return local.port();
}

// --- framing ----------------------------------------------------------------------

Rc TcpClient::SetMaxLineLength(int32_t length) {
  ClearError();
  // Also refused while data is being handed up: the handler holds a view into the buffer.
  if (socketOpen() || inReceive_) return error().Fail(kErrMaxLineLengthBusy, kTextMaxLineLengthBusy);
  // No room at all would make the receive routine spin without ever reading.
  if (length < 1) return error().Fail(sock::kWsaEInval, kTextMaxLineLengthRange);
  uint32_t capacity = std::min<uint32_t>(static_cast<uint32_t>(length), LineBuffer::kMaxCapacity);
  if (lineBuffer_.SetCapacity(capacity) != kOk) return error().Fail(kErrNoMemory, kTextNoMemory);
  return kOk;
}

Rc TcpClient::SetEOL(std::string_view eol) {
  ClearError();
  if (lineBuffer_.SetEol(eol) != kOk) return error().Fail(kErrNoMemory, kTextNoMemory);
  // What is buffered already is framed again by the new sequence.
  if (connected()) PostReadNotification();
  return kOk;
}

Rc TcpClient::SetSplitCRLF(bool on) {
  lineBuffer_.SetSplitAnyLineBreak(on);
  lineBuffer_.ClearPendingPartner();
  return SetEOL(on ? "\r\n" : "");
}

// --- socket options -------------------------------------------------------------------

Rc TcpClient::SetKeepAlive(bool on) {
  ClearError();
  keepAlive_ = on;
  if (!socketOpen()) return kOk;
  Rc rc = sock::SetOption(socket_, sock::Option::kKeepAlive, on ? 1 : 0);
  if (rc != kOk) {
    int actual = 0;
    if (sock::GetOption(socket_, sock::Option::kKeepAlive, actual) == 0) keepAlive_ = actual != 0;
  }
  return rc;
}

Rc TcpClient::SetLinger(bool on) {
  ClearError();
  if (socketOpen()) {
    // Linger off means: no graceful close, reset at once.
    if (Rc rc = sock::SetLinger(socket_, !on, 0); rc != kOk) return rc;
  }
  linger_ = on;
  return kOk;
}

Rc TcpClient::SetTcpNoDelay(bool on) {
  ClearError();
  if (socketOpen()) {
    if (Rc rc = sock::SetOption(socket_, sock::Option::kNoDelay, on ? 1 : 0); rc != kOk) return rc;
  }
  tcpNoDelay_ = on;
  return kOk;
}

Rc TcpClient::SetInBufferSize(int32_t size) {
  ClearError();
  inBufferSize_ = size;
  return socketOpen() ? ApplyBufferSize(true, size) : kOk;
}

Rc TcpClient::SetOutBufferSize(int32_t size) {
  ClearError();
  outBufferSize_ = size;
  return socketOpen() ? ApplyBufferSize(false, size) : kOk;
}

Rc TcpClient::ApplyBufferSize(bool receive, int32_t size) {
  if (size == 0 || size == kAutoTunedBufferSize) return kOk;
  sock::Option option = receive ? sock::Option::kReceiveBuffer : sock::Option::kSendBuffer;
  Rc rc = sock::SetOption(socket_, option, size);
  if (rc != kOk) {
    int actual = 0;
    if (sock::GetOption(socket_, option, actual) == 0) (receive ? inBufferSize_ : outBufferSize_) = actual;
  }
  return rc;
}

void TcpClient::ApplySocketOptions() {
  // Failures here leave the system's defaults; the connect goes on.
  sock::SetOption(socket_, sock::Option::kKeepAlive, keepAlive_ ? 1 : 0);
  sock::SetLinger(socket_, !linger_, 0);
  ApplyBufferSize(true, inBufferSize_);
  ApplyBufferSize(false, outBufferSize_);
  sock::SetOption(socket_, sock::Option::kOobInline, 1);
  if (tcpNoDelay_) sock::SetOption(socket_, sock::Option::kNoDelay, 1);
}

Rc TcpClient::SetAcceptData(bool on) {
  ClearError();
  acceptData_ = on;
  if (connected()) {
    // Buffered and waiting data are delivered from the message loop.
    if (on) PostReadNotification();
  } else if (socketOpen()) {
    ReceiveData(ReceiveMode::kWhileConnecting);
  }
  return kOk;
}

void TcpClient::PostReadNotification() {
  if (!socketOpen()) return;
  MessageLoop::Post(window(), platform::kMsgSocket, static_cast<uintptr_t>(socket_),
                    platform::MakeSelectReply(platform::kFdRead, 0));
}

bool TcpClient::IsConnected() const { return connected() && !firewall_.negotiating(); }

// --- connecting and closing -------------------------------------------------------------

Rc TcpClient::StartConnect(bool open) {
  if (!open) return Close(0);
  ClearError();
  closeCode_ = 0;
  if (socketOpen()) return error().Fail(kErrAlreadyConnected, kTextAlreadyConnected);
  lineBuffer_.Clear();

  const bool viaFirewall = firewall_.type() != 0;
  sock::Address target = viaFirewall ? firewall_.address() : remoteAddress();
  int port = viaFirewall ? firewall_.port() : remotePort_;
  // The firewall is always reached over IPv4.
  const int family = viaFirewall || !useIPv6() ? sock::kFamilyIPv4 : sock::kFamilyIPv6;
  if (family == sock::kFamilyIPv4 && sock::IsZeroIPv4(target))
    return error().Fail(kErrAddressInvalid, viaFirewall ? kTextFirewallAddressInvalid : kTextRemoteAddressInvalid);
  if (port == 0) return error().Fail(kErrPortZero, viaFirewall ? kTextFirewallPortZero : kTextRemotePortZero);

  // Without a notification handle the connection could never complete.
  if (Rc rc = EnsureWindow(); rc != kOk) return rc;
  if (Rc rc = sock::Open(family, sock::kStream, socket_); rc != kOk) return rc;
  ++connectionSerial_;
  SetState(ConnectionState::kConnecting);
  if (family == sock::kFamilyIPv4) {
    sock::Address local = localAddress().family() == sock::kFamilyIPv4 ? localAddress() : sock::AnyAddress(sock::kFamilyIPv4);
    local.set_port(localPort_);
    if (Rc rc = sock::Bind(socket_, local); rc != kOk) {
      ResetConnection();
      return rc;
    }
  }
  ApplySocketOptions();
  if (Rc rc = MessageLoop::Current().AsyncSelect(socket_, window(), platform::kMsgSocket, kConnectionEvents);
      rc != kOk) {
    ResetConnection();
    return rc;
  }
  target.set_port(port);
  Rc rc = sock::Connect(socket_, target);
  if (rc == kOk || rc == sock::kWsaEWouldBlock) return kOk;
  ResetConnection();
  return rc;
}

void TcpClient::AdoptSocket(sock::Socket socket) {
  ResetConnection();
  socket_ = socket;
  ++connectionSerial_;
  closeCode_ = 0;
  readyToSend_ = true;
  lineBuffer_.Clear();
  SetState(ConnectionState::kConnected);
}

void TcpClient::HandleConnect(int error) {
  sock::SetOption(socket_, sock::Option::kOobInline, 1);
  if (error != 0) {
    uint64_t serial = connectionSerial_;
    firewall_.OnConnectionCompleted(error);
    // Unless the handler has already started the next connection.
    if (serial == connectionSerial_) ResetConnection();
    return;
  }
  SetState(ConnectionState::kConnected);
  if (IsPlainConnection()) OpenRecording();
  firewall_.OnConnectionCompleted(0);
}

// Moves between the states of ConnectionState; every change goes through here.
void TcpClient::SetState(ConnectionState next) { state_ = next; }

void TcpClient::RequestClose(int32_t code, bool byPeer) {
  closeCode_ = code;
  switch (state_) {
    case ConnectionState::kConnected:
    case ConnectionState::kCloseRequested:
      SetState(byPeer ? ConnectionState::kPeerCloseRequested : ConnectionState::kCloseRequested);
      return;
    case ConnectionState::kDraining:
      SetState(ConnectionState::kDrainingCloseRequested);
      return;
    default:
      return;  // already asked for by the peer, or part of the close that runs
  }
}

Rc TcpClient::Close(int32_t code) {
  if (!socketOpen()) {
    ResetConnection();
    return kOk;
  }
  MessageLoop::Current().AsyncSelect(socket_, window(), platform::kMsgSocket, 0);
  if (inReceive_ && connected()) {
    // The receive routine closes once the handler that asked has returned.
    RequestClose(code, false);
    return kOk;
  }
  // A close that runs already reports the end. (A close asked for while
  // connecting is not deferred: nothing is being handed up then.)
  if (state_ == ConnectionState::kDraining || state_ == ConnectionState::kDrainingCloseRequested ||
      state_ == ConnectionState::kEnding)
    return kOk;

  const uint64_t serial = connectionSerial_;
  const bool byPeer = state_ == ConnectionState::kPeerCloseRequested;
  SetState(connected() ? ConnectionState::kDraining : ConnectionState::kEnding);
  if (acceptData_) ReceiveData(byPeer ? ReceiveMode::kCloseNotification : ReceiveMode::kOneRead);
  // A handler closed this connection meanwhile.
  if (serial != connectionSerial_ || !socketOpen()) return kOk;
  if (connected()) {
    SetState(ConnectionState::kEnding);
    firewall_.OnConnectionClosed(platform::SelectError(code));
    CloseRecording();
  }
  Rc rc = kOk;
  if (serial == connectionSerial_) {
    if (socketOpen() && !keepSocket_) rc = sock::Close(socket_);
    ResetConnection();
  }
  return rc;
}

void TcpClient::ResetConnection() {
  if (socketOpen()) {
    if (keepSocket_)
      socket_ = sock::kInvalidSocket;  // its owner closes it
    else
      sock::Close(socket_);
  }
  bytesSent_ = 0;
  acceptData_ = true;
  SetState(ConnectionState::kClosed);
}

// --- notifications --------------------------------------------------------------------------

intptr_t TcpClient::OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (msg != platform::kMsgSocket || !socketOpen() || wParam != static_cast<uintptr_t>(socket_)) {
    if (DiscardsExternalEvents()) return 0;
    return SocketBase::OnWindowMessage(msg, wParam, lParam);
  }
  switch (platform::SelectEvent(lParam)) {
    case platform::kFdRead:
      if (!acceptData_ && !firewall_.negotiating()) return 0;
      if (!inReceive_) ReceiveData(ReceiveMode::kReadNotification);
      return 0;
    case platform::kFdWrite:
      readyToSend_ = true;
      OnWritable();
      return 0;
    case platform::kFdConnect:
      HandleConnect(platform::SelectError(lParam));
      return 0;
    case platform::kFdClose:
      // Inside a handler of the running receive routine the close waits for
      // it; what the peer sent last is read then.
      if (inReceive_) RequestClose(static_cast<int32_t>(lParam), true);
      ReceiveData(ReceiveMode::kCloseNotification);
      Close(static_cast<int32_t>(lParam));
      return 0;
    default:
      return 0;
  }
}

// --- receiving ---------------------------------------------------------------------------------

Rc TcpClient::ReceiveData(ReceiveMode mode) {
  // Entered again from a handler's wait step: the running routine goes on reading.
  if (inReceive_) return kOk;
  inReceive_ = true;
  receiveSerial_ = connectionSerial_;
  Rc rc = ReceiveLoop(mode);
  inReceive_ = false;
  sock::PushHeldSends();
  // Stopped by an interrupt, the routine used up the read notification:
  // without another one, what is buffered or still in the socket would wait
  // for the peer's next bytes. The message loop resumes reading once the wait
  // step has taken the interrupt.
  if (interruptRequested_ && mode == ReceiveMode::kReadNotification && receiveSerial_ == connectionSerial_)
    PostReadNotification();
  // A close asked for while the routine ran (a close that drains goes on by itself).
  if ((state_ == ConnectionState::kCloseRequested || state_ == ConnectionState::kPeerCloseRequested) &&
      receiveSerial_ == connectionSerial_)
    Close(closeCode_);
  return rc;
}

bool TcpClient::ReadsWhatIsLeft(ReceiveMode mode) {
  return mode == ReceiveMode::kCloseNotification || mode == ReceiveMode::kWhileConnecting;
}

bool TcpClient::ShouldStop(ReceiveMode mode) const {
  if (connectionSerial_ != receiveSerial_) return true;
  if (mode != ReceiveMode::kBufferedOnly && !socketOpen()) return true;
  if (!acceptData_ && !firewall_.negotiating()) return true;
  return interruptRequested_;
}

void TcpClient::Deliver(std::string_view bytes, bool lineComplete) {
  RestartDeadline();
  firewall_.OnBytesArrived(bytes, lineComplete);
}

bool TcpClient::DeliverLines(ReceiveMode mode) {
  std::string_view line;
  while (lineBuffer_.NextLine(line)) {
    Deliver(line, true);
    if (ShouldStop(mode)) return false;
  }
  return true;
}

bool TcpClient::DeliverEverything(ReceiveMode mode) {
  if (!DeliverLines(mode)) return false;
  if (lineBuffer_.empty()) return true;
  Deliver(lineBuffer_.TakeAll(), false);
  return !ShouldStop(mode);
}

Rc TcpClient::ReceiveLoop(ReceiveMode mode) {
  size_t taken = 0;  // bytes read in this call
  for (;;) {
    if (ShouldStop(mode)) return kOk;
    if (!DeliverLines(mode)) return kOk;
    if (mode == ReceiveMode::kBufferedOnly) return kOk;

    std::span<char> room = lineBuffer_.FreeSpace();
    if (room.empty()) {
      // A line as long as the whole buffer: hand it up in pieces.
      Deliver(lineBuffer_.TakeAll(), false);
      continue;
    }
    // A close asked for by a handler: ReceiveData performs it now.
    if (CloseRequested()) return kOk;

    size_t received = 0;
    Rc rc = sock::Recv(socket_, room.data(), room.size(), received);
    if (rc != kOk) {
      if (!IsQuietReceiveError(rc)) OnSocketError(rc, "socket error in recv: " + std::to_string(rc));
      // Reading what is left ends here: the rest of the last line read goes up as it is.
      if (ReadsWhatIsLeft(mode) && taken > 0 && !ShouldStop(mode)) DeliverEverything(mode);
      return rc;
    }
    if (received == 0) {
      // The peer closed: hand up what is left, then close (read notifications only;
      // the other callers close themselves).
      DeliverEverything(mode);
      if (mode == ReceiveMode::kReadNotification && receiveSerial_ == connectionSerial_) RequestClose(closeCode_, false);
      return kOk;
    }
    taken += received;
    std::string_view bytes(room.data(), received);
    if (recording() && IsPlainConnection()) RecordTraffic(TrafficRecorder::kReceived, bytes);
    if (firewall_.negotiating()) {
      // The proxy's reply belongs to the tunnel; what followed it comes back
      // through TunnelPushBack into the buffer and is delivered below.
      firewall_.OnBytesArrived(bytes, false);
      if (ShouldStop(mode) || firewall_.negotiating()) return kOk;
    } else {
      lineBuffer_.Commit(received);
      if (received == room.size()) WidenRawIntake();
    }
    if (mode == ReceiveMode::kReadNotification) {
      // A full read may have left more behind: read again, within the turn's
      // budget. A short one emptied the socket, and the socket stays watched,
      // so whatever arrives next brings a new notification: the read that
      // would only say "would block" is saved. So does what a spent budget
      // leaves in the socket: the thread's other work goes first.
      if (received == room.size() && taken < kReadBudget) continue;
      if (DeliverLines(mode) && lineBuffer_.empty() && received < lineBuffer_.capacity()) lineBuffer_.ShrinkBlock();
      return kOk;
    }
    if (mode == ReceiveMode::kOneRead) {
      DeliverEverything(mode);
      return kOk;
    }
    // Reading what is left after the peer's close: lines are framed across
    // reads, and the end of the stream hands up what remains of the last one.
    if (!DeliverLines(mode)) return kOk;
  }
}

void TcpClient::WidenRawIntake() {
  // Lines frame within MaxLineLength, so only raw delivery reads more at once.
  if (lineBuffer_.eol().empty() && lineBuffer_.blockSize() < kRawIntake) lineBuffer_.GrowBlock(kRawIntake);
}

// --- sending -------------------------------------------------------------------------------------

Rc TcpClient::SendBytes(const char* bytes, size_t count, int flags, bool throughOwner) {
  ClearError();
  // The protocol layer may not send while the tunnel is still being negotiated.
  bool established = connected() && !(throughOwner && firewall_.negotiating());
  if (!established) {
    sock::SetLastError(sock::kWsaENotConn);
    return sock::kWsaENotConn;
  }
  if (count == 0) return kOk;
  size_t sent = 0;
  Rc rc = HoldsBackSend(flags, throughOwner) ? sock::SendMore(socket_, bytes, count, sent)
                                             : sock::SendFlags(socket_, bytes, count, flags, sent);
  if (rc != kOk) {
    bytesSent_ = 0;
    return rc;
  }
  RestartDeadline();
  bytesSent_ = static_cast<uint32_t>(sent);
  if (recording() && IsPlainConnection()) RecordTraffic(TrafficRecorder::kSent, std::string_view(bytes, sent));
  if (sent < count) {
    sock::SetLastError(sock::kWsaEWouldBlock);
    return sock::kWsaEWouldBlock;
  }
  return kOk;
}

bool TcpClient::HoldsBackSend(int flags, bool throughOwner) const {
  // The host answers a piece (a raw chunk or a line) from inside its handler
  // while more of the same read waits to be delivered: its next answer
  // follows at once, so the system may join them into one segment. Apart
  // from saving segments this keeps Nagle's algorithm (on unless TcpNoDelay)
  // from holding the second answer until the peer acknowledges the first.
  // The receive routine (or any wait a handler starts) sends what is held.
  return inReceive_ && throughOwner && flags == 0 && IsPlainConnection() && !firewall_.negotiating() &&
         !lineBuffer_.empty();
}

Rc TcpClient::SendData(const char* bytes, size_t count, size_t& accepted) {
  Rc rc = SendBytes(bytes, count, 0, true);
  accepted = bytesSent_;
  return rc;
}

Rc TcpClient::OnSendProgress(uint64_t) { return kOk; }

Rc TcpClient::SendAll(const char* bytes, size_t count, bool progress) {
  interruptRequested_ = false;
  return SendWithWait(bytes, count, progress, false);
}

Rc TcpClient::SendWithWait(const char* bytes, size_t count, bool progress, bool plain) {
  size_t done = 0;
  for (;;) {
    size_t accepted = 0;
    Rc rc;
    if (plain) {
      rc = SendBytes(bytes + done, count - done, 0, false);
      accepted = bytesSent_;
    } else {
      rc = SendData(bytes + done, count - done, accepted);
    }
    if (rc != sock::kWsaEWouldBlock) return rc;
    done += accepted;
    if (done >= count) return kOk;
    if (!WaitStep(selectWaitMillis())) return kErrWaitEnded;
    if (progress) {
      if (Rc stop = OnSendProgress(done); stop != kOk) return stop;
    }
  }
}

// --- the tunnel's view ---------------------------------------------------------------------------------

Rc TcpClient::TunnelSend(std::string_view bytes) { return SendWithWait(bytes.data(), bytes.size(), false, true); }

void TcpClient::TunnelConnectComplete(Rc code) { OnConnectComplete(code); }

void TcpClient::TunnelDataReceived(std::string_view bytes, bool lineComplete) {
  if (lineBuffer_.Holds(bytes.data(), bytes.size())) {
    // Our own buffer, handed out as a view: writable, with a spare byte after it.
    OnDataReceived(const_cast<char*>(bytes.data()), bytes.size(), lineComplete);
    return;
  }
  scratch_.assign(bytes.begin(), bytes.end());
  scratch_.push_back('\0');
  OnDataReceived(scratch_.data(), bytes.size(), lineComplete);
}

void TcpClient::TunnelRemoteClosed(Rc code) { OnRemoteClosed(code); }

void TcpClient::TunnelPushBack(std::string_view bytes) {
  if (!lineBuffer_.PushBack(bytes)) {
    OnSocketError(sock::kWsaENoBufs, kTextPushBackLost);
    return;
  }
  // The running receive routine delivers them; otherwise the message loop does.
  if (!inReceive_) PostReadNotification();
}

std::string TcpClient::TunnelEol() const { return std::string(lineBuffer_.eol()); }

void TcpClient::TunnelSetEol(std::string_view eol) {
  if (lineBuffer_.SetEol(eol) == kOk && connected()) PostReadNotification();
}

void TcpClient::TunnelConnectionStatus(std::string_view text, Rc code) { OnConnectionStatus(text, code); }

void TcpClient::TunnelError(Rc code, std::string_view text) { OnSocketError(code, text); }

ErrorState& TcpClient::TunnelErrorState() { return error(); }

void TcpClient::TunnelDisconnect() {
  // A failed tunnel: the connection never completed, so no close is reported.
  if (socketOpen()) MessageLoop::Current().AsyncSelect(socket_, window(), platform::kMsgSocket, 0);
  ResetConnection();
}

std::string_view TcpClient::TunnelRemoteHost() const { return remoteHostText_; }

int TcpClient::TunnelRemotePort() const { return remotePort_; }

std::string_view TcpClient::TunnelKerberosSpn() const { return kerberosSPN(); }

}  // namespace crv::net
