/*
 * Runs a listening TCP server. Accepted sockets go into a table of slots, where connection id N
 * sits at index N-1. Each socket is mapped to its id so that per-socket notifications reach the
 * right DaemonConnection, and events go out through the DaemonSink. Lifetime rests on Use guards
 * (Enter/Leave) together with FreeSlot and Destroy. A connection that ends while a guard or
 * handler holds it is only marked released, unmapped and left in its slot; the last guard to leave
 * destroys it. Host operations address connections by id through Find, which skips released and
 * closing ones. Settings are read and written through the kSettings table in Config.
 */
#include "net/daemon_core.h"


#include <cstdio>
#include <new>
#include <string>

#include "core/winsock_text.h"
#include "net/file_send.h"
#include "platform/file.h"
#include "platform/msgloop.h"

namespace crv::net {
namespace {

using platform::MessageLoop;
namespace sock = platform::sock;

// The initial size of the socket map and of the slot table.
constexpr uint32_t kDefaultMaxConnections = 1000;
// Each accepted connection is watched for read, write and close notifications.
constexpr uint32_t kConnectionEvents = platform::kFdRead | platform::kFdWrite | platform::kFdClose;

// The text order is "OK" for 0, then the connection's own error text, then the Winsock text for
// the code.
std::string ReasonText(Rc code, const ErrorState& err) {
  if (code == kOk) return "OK";
  if (!err.text.empty()) return err.text;
  return WinsockErrorText(code);
}

}  // namespace

// --- settings ---------------------------------------------------------------------

const Setting<DaemonCore> DaemonCore::kSettings[] = {
    {.name = "MaxConnections",
     .kind = SettingKind::Int,
     .read = [](const DaemonCore& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.map_.size()); },
     .write = [](DaemonCore& self, const ConfigRequest& r) {
       // A write lambda returns nothing, so its code is parked in settingResult_ for Config to
       // return.
       self.settingResult_ = self.SetMaxConnections(ParseConfigInt(r.value));
     }},
    {.name = "InBufferSize", .kind = SettingKind::Int, .intField = &DaemonCore::inBufferSize_},
    {.name = "OutBufferSize", .kind = SettingKind::Int, .intField = &DaemonCore::outBufferSize_},
    {.name = "ClientSocketHandle",
     .kind = SettingKind::Int,
     .access = SettingAccess::ReadOnly,
     .read = [](const DaemonCore& self, const ConfigRequest& r, ConfigAnswer& a) {
       // This read uses FindAny, so a released or closing connection still in its slot answers
       // too; an empty slot gives -1.
       const DaemonConnection* c = self.FindAny(r.index);
       a.SetInt(c != nullptr ? c->socketHandle() : -1);
     }},
    {.name = "ConnectionUID",
     .kind = SettingKind::Int,
     .access = SettingAccess::ReadOnly,
     .read = [](const DaemonCore& self, const ConfigRequest& r, ConfigAnswer& a) {
       const DaemonConnection* c = self.FindAny(r.index);
       a.SetInt(c != nullptr ? static_cast<int64_t>(c->uid()) : 0);
     }},
    {.name = "BindExclusively", .kind = SettingKind::Bool, .boolField = &DaemonCore::bindExclusively_},
    {.name = "ConnectionList",
     .kind = SettingKind::Text,
     .read = [](const DaemonCore& self, const ConfigRequest&, ConfigAnswer& a) { a.SetText(self.ConnectionList()); },
     .write = [](DaemonCore& self, const ConfigRequest&) { self.listText_.clear(); }},
    {.name = "TcpNoDelay", .kind = SettingKind::Bool, .boolField = &DaemonCore::tcpNoDelay_},
};

// The slot table follows the map's size, so every id the map can hold has a slot.
DaemonCore::DaemonCore(DaemonSink& sink) : sink_(sink) {
  // Cannot fail for the default size.
  map_.Reset(kDefaultMaxConnections);
  slots_.resize(map_.size());
}

DaemonCore::~DaemonCore() {
  // The listener is closed first so that no accept can arrive while the slots are cleared.
  CloseListener();
  // Connections go without events; each closes its socket.
  slots_.clear();
}

Rc DaemonCore::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // The per-connection values can be read, never written.
  if (request.isWrite &&
      (EqualsNoCase(request.name, "ClientSocketHandle") || EqualsNoCase(request.name, "ConnectionUID")))
    return error().Fail(kErrUnknownSetting, kTextUnknownSetting);
  settingResult_ = kOk;
  // An engaged result means the table handled the name. A nonzero code from ApplySetting wins,
  // else the code a write lambda left; names not in the table go to the base class.
  if (auto rc = ApplySetting<DaemonCore>(kSettings, *this, request, answer)) return *rc != kOk ? *rc : settingResult_;
  return SocketBase::Config(request, answer);
}

Rc DaemonCore::SetMaxConnections(int32_t value) {
  ClearError();
  // Resizing is refused once listening was ever turned on, because slots_.clear() below destroys
  // every connection in the table.
  if (listeningEverSet_)
    return error().Fail(kErrDaemonMaxConnections, "Can't change MaxConnections after setting Listening to True.");
  // Negative values count as 0. slots_ then follows whatever size the map reports after Reset.
  if (value < 0) value = 0;
  if (map_.Reset(static_cast<uint32_t>(value)) != kOk) return error().Fail(kErrNoMemory, kTextNoMemory);
  slots_.clear();
  slots_.resize(map_.size());
  // Every slot is empty after the clear, so no id is in use.
  highestId_ = 0;
  return kOk;
}

// --- listening -----------------------------------------------------------------------

Rc DaemonCore::SetLocalHost(std::string_view text) {
  ClearError();
  if (listening()) return error().Fail(kErrDaemonLocalHost, "Cannot change LocalHost when IPDaemon is Listening.");
  return SocketBase::SetLocalHost(text);
}

Rc DaemonCore::SetLocalPort(int32_t port) {
  ClearError();
  if (listening()) return error().Fail(kErrDaemonLocalPort, "Cannot change LocalPort when IPDaemon is Listening.");
  localPort_ = port;
  return kOk;
}

int32_t DaemonCore::GetLocalPort() const {
  // While listening, the socket's bound port is reported, so binding port 0 reports the port the
  // system chose. If that query fails, the stored value is used.
  if (!listening()) return localPort_;
  sock::Address local;
  if (sock::LocalAddress(socket_, local) != 0) return localPort_;
  return local.port();
}

Rc DaemonCore::SetListening(bool on) {
  ClearError();
  if (on == listening()) return kOk;
  if (!on) return CloseListener();
  if (Rc rc = PrepareListening(); rc != kOk) return rc;
  // The flag is set before the socket is opened, so even a failed bind locks MaxConnections.
  listeningEverSet_ = true;

  // Without a notification handle no connection could be accepted.
  if (Rc rc = EnsureWindow(); rc != kOk) return rc;
  const int family = useIPv6() ? sock::kFamilyIPv6 : sock::kFamilyIPv4;
  if (Rc rc = sock::Open(family, sock::kStream, socket_); rc != kOk) return rc;
  // fail closes the half-set-up listener and passes the code through.
  auto fail = [this](Rc rc) {
    sock::Close(socket_);
    return rc;
  };
  // Linux never lets a second listener share a port through SO_REUSEADDR, so
  // it serves both modes: the exclusive one stays exclusive, and a restarted
  // server is not kept off its port by connections in TIME_WAIT.
  if (Rc rc = sock::SetOption(socket_, sock::Option::kReuseAddress, 1); rc != kOk) return fail(rc);
  // The result of restricting IPv6 sockets to IPv6 traffic is not checked.
  if (family == sock::kFamilyIPv6) sock::SetOption(socket_, sock::Option::kIPv6Only, 1);
  sock::Address local = localAddress();
  local.set_port(localPort_);
  if (Rc rc = sock::Bind(socket_, local); rc != kOk) return fail(rc);
  // A backlog of 0 or less uses the system maximum.
  if (Rc rc = sock::Listen(socket_, backlog_ > 0 ? backlog_ : sock::kMaxBacklog); rc != kOk) return fail(rc);
  // Accept notifications arrive as kMsgListenSocket in OnWindowMessage.
  if (Rc rc = MessageLoop::Current().AsyncSelect(socket_, window(), platform::kMsgListenSocket, platform::kFdAccept);
      rc != kOk)
    return fail(rc);
  return kOk;
}

Rc DaemonCore::CloseListener() {
  if (!listening()) return kOk;
  return sock::Close(socket_);
}

// --- connections -----------------------------------------------------------------------

DaemonConnection* DaemonCore::FindAny(int32_t id) const {
  // Ids are 1-based; 0, negative ids and ids past the table give null.
  if (id < 1 || static_cast<size_t>(id) > slots_.size()) return nullptr;
  return slots_[static_cast<size_t>(id) - 1].get();
}

DaemonConnection* DaemonCore::Find(int32_t id) const {
  DaemonConnection* c = FindAny(id);
  // Host operations use Find, so a connection that ended or is closing no longer takes methods.
  return c != nullptr && !c->released() && !c->closing() ? c : nullptr;
}

std::string DaemonCore::ConnectionList() const {
  std::string out;
  // highestId_ bounds the occupied slots. With slots 1 and 3 filled, the list is "1 3".
  for (int32_t id = 1; id <= highestId_; ++id) {
    if (FindAny(id) == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(id);
  }
  return out;
}

DaemonCore::Use::Use(DaemonCore& daemon, DaemonConnection* connection) : daemon_(daemon), connection_(connection) {
  connection_->Enter();
}

DaemonCore::Use::~Use() {
  connection_->Leave();
  // Destruction happens in the last guard to leave, so a handler that ended the connection never
  // sees it freed under it.
  if (connection_->busy() == 0 && connection_->released()) daemon_.Destroy(*connection_);
}

void DaemonCore::FreeSlot(DaemonConnection& connection) {
  // Only the first call marks the connection and unmaps its socket; later calls just retry
  // destruction. A missing map entry is not reported.
  if (!connection.released()) {
    connection.MarkReleased();
    Rc rc = map_.Remove(connection.mappedSocket());
    if (rc != kOk && rc != SocketMap::kNotFound) sink_.FireError(rc, "warning: error unmapping the socket.");
  }
  // While any Use or handler holds the connection, it stays in its slot, released.
  if (connection.busy() > 0) return;
  Destroy(connection);
}

void DaemonCore::Destroy(DaemonConnection& connection) {
  const int32_t id = connection.id();
  slots_[static_cast<size_t>(id) - 1].reset();
  // Lowering past trailing empty slots keeps ConnectionList's scan short.
  if (id == highestId_) LowerHighestId();
}

void DaemonCore::LowerHighestId() {
  while (highestId_ > 0 && slots_[static_cast<size_t>(highestId_) - 1] == nullptr) --highestId_;
}

// --- accepting -----------------------------------------------------------------------------

void DaemonCore::RefusePending() {
  sock::Socket s = sock::kInvalidSocket;
  if (sock::Accept(socket_, s, nullptr) == kOk) sock::Close(s);
}

// The lowest free slot is taken, so ids are reused. With ids 1 and 2 in use and 1 freed, the next
// connection gets id 1.
void DaemonCore::Accept() {
  size_t slot = 0;
  while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
  if (slot == slots_.size()) {
    sink_.FireError(kErrNoMemory, "Out of connection slots.");
    // The pending connection is accepted and closed at once rather than left in the queue.
    RefusePending();
    return;
  }
  const int32_t id = static_cast<int32_t>(slot) + 1;
  // The uid skips 0 when the counter wraps. The counter itself is advanced only once the
  // connection is in its slot.
  uint32_t uid = uidCounter_ + 1;
  if (uid == 0) uid = 1;

  // The object is created before the socket is accepted, so an allocation failure can still refuse
  // the peer.
  std::unique_ptr<DaemonConnection> created(new (std::nothrow) DaemonConnection(*this, id, uid));
  if (created == nullptr) {
    sink_.FireError(kErrNoMemory, "Can't allocate new connection.");
    RefusePending();
    return;
  }
  DaemonConnection& c = *created;
  c.SetLifetime(componentLifetime_);
  // A line length of 0 or less is raised to 1; a failure is reported but the accept goes on.
  if (Rc rc = c.SetMaxLineLength(defaultMaxLineLength_ > 0 ? defaultMaxLineLength_ : 1); rc != kOk)
    sink_.FireError(rc, "Can't allocate LineBuffer.");

  sock::Socket s = sock::kInvalidSocket;
  sock::Address peer;
  if (Rc rc = sock::Accept(socket_, s, &peer); rc != kOk) {
    // Nothing was waiting after all (another notification took it).
    if (rc != sock::kWsaEWouldBlock)
      sink_.FireError(rc, "ACCEPT: [" + std::to_string(rc) + "] " + WinsockErrorText(rc));
    // Returning here lets the unique_ptr destroy the unused object.
    return;
  }
  // If the mapping fails, the socket is closed and the object is dropped before it ever holds a
  // slot.
  if (Rc rc = map_.Insert(static_cast<uint64_t>(s), id); rc != kOk) {
    sock::Close(s);
    sink_.FireError(rc, "Can't map new socket. Connection killed.");
    return;
  }
  c.SetMappedSocket(static_cast<uint64_t>(s));
  c.AdoptSocket(s);
  slots_[slot] = std::move(created);
  if (id > highestId_) highestId_ = id;
  uidCounter_ = uid;

  // The host decides before the connection hears anything.
  bool accept = true;
  {
    Use use(*this, &c);
    // The guard keeps the connection alive if the host ends it inside the request handler.
    sink_.FireConnectionRequest(sock::NumericHost(peer), peer.port(), accept);
    if (!accept) FreeSlot(c);  // its socket closes with it
    // The connection ended during the event, so nothing more is set up; the guard's destructor
    // frees it.
    if (c.released()) return;
  }
  // Only an accepted connection gets read, write and close notifications.
  if (Rc rc = MessageLoop::Current().AsyncSelect(s, window(), platform::kMsgSocket, kConnectionEvents); rc != kOk)
    sink_.FireError(rc, "Error attaching new connection (WSAAsyncSelect).");

  Use use(*this, &c);
  ApplyDefaults(c);
  ConnectionEstablished(c);
}

void DaemonCore::ApplyDefaults(DaemonConnection& c) {
  c.SetInBufferSize(inBufferSize_);
  c.SetOutBufferSize(outBufferSize_);
  if (Rc rc = c.SetLinger(linger_); rc != kOk) sink_.FireError(rc, "Error setting Linger option for new connection.");
  if (Rc rc = c.SetKeepAlive(keepAlive_); rc != kOk)
    sink_.FireError(rc, "Error setting KeepAlive option for new connection.");
  // Out-of-band data is read inline with normal data; the result is not checked.
  sock::SetOption(c.socketHandle(), sock::Option::kOobInline, 1);
  c.SetTimeout(defaultTimeout_);
  if (tcpNoDelay_) {
    if (Rc rc = c.SetTcpNoDelay(true); rc != kOk)
      sink_.FireError(rc, "Error setting TCP_NODELAY option for new connection.");
  }
}

void DaemonCore::NoteEstablished() { ++connectionCount_; }

void DaemonCore::ApplyFraming(DaemonConnection& c) {
  // The framing of the line buffer in use: the TLS one or the plain one.
  if (!defaultEol_.empty()) {
    if (Rc rc = c.SetEOL(defaultEol_); rc != kOk) sink_.FireError(rc, "Error setting default EOL for new connection.");
  }
  if (defaultSingleLineMode_) c.SetSplitCRLF(true);
}

void DaemonCore::ConnectionEstablished(DaemonConnection& c) {
  NoteEstablished();
  // Plain connections start with TLS off, before framing, so the EOL settings go to the plain line
  // buffer.
  c.SetSSLEnabled(false);
  ApplyFraming(c);
  sink_.FireConnected(c.id(), kOk, "OK");
}

// Nothing happens on a completed handshake here.
void DaemonCore::HandshakeComplete(DaemonConnection&, bool) {}

void DaemonCore::ConnectionClosed(DaemonConnection& c, Rc code, bool duringHandshake) {
  // The count never goes below 0.
  if (connectionCount_ > 0) --connectionCount_;
  const int32_t id = c.id();
  // A failure during the handshake is reported three times: as Error 'kErrSslHandshake', as
  // Connected with -1, and as Disconnected. For id 3 the text begins "[cid 3] error during
  // handshake[1]: ".
  if (duringHandshake) {
    char text[96];
    std::snprintf(text, sizeof text, "[cid %d] error during handshake[1]: 0x%x", id,
                  static_cast<uint32_t>(c.lastSslError()));
    sink_.FireError(kErrSslHandshake, text);
    sink_.FireConnected(id, -1, text);
    sink_.FireDisconnected(id, code, code == kOk ? std::string("OK") : std::string(text));
  } else {
    sink_.FireDisconnected(id, code, ReasonText(code, c.error()));
  }
  // The events come first; freeing is deferred while the connection is busy.
  FreeSlot(c);
}

// --- notifications -------------------------------------------------------------------------

intptr_t DaemonCore::OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (msg == platform::kMsgListenSocket) {
    // Notifications are dropped when they are for a closed or replaced listener, or are not accept
    // events.
    if (!listening() || wParam != static_cast<uintptr_t>(socket_) || platform::SelectEvent(lParam) != platform::kFdAccept)
      return 0;
    if (int err = platform::SelectError(lParam); err != 0) {
      // The listening socket can no longer be watched: no further connection is announced.
      sink_.FireError(err, "ACCEPT: [" + std::to_string(err) + "] " + WinsockErrorText(err));
      return 0;
    }
    Accept();
    return 0;
  }
  if (msg == platform::kMsgSocket) {
    int32_t id = 0;
    // Sockets no longer in the map (already unmapped) are ignored.
    if (map_.Find(static_cast<uint64_t>(wParam), id) != kOk) return 0;
    // A released connection that is still in its slot gets no more socket notifications.
    if (DaemonConnection* c = FindAny(id); c != nullptr && !c->released()) c->HandleSocketMessage(msg, wParam, lParam);
    return 0;
  }
  return SocketBase::OnWindowMessage(msg, wParam, lParam);
}

// --- operations by id -------------------------------------------------------------------------

Rc DaemonCore::Disconnect(int32_t id) {
  ClearError();
  DaemonConnection* c = Find(id);
  if (c == nullptr) return error().Fail(kErrInvalidConnectionId, kTextInvalidConnectionId);
  // The guard defers destruction in case Disconnect ends the connection at once.
  Use use(*this, c);
  Rc rc = c->Disconnect();
  if (rc != kOk) {
    // The connection's failure text is copied into the server's own error state.
    error().Fail(rc, c->error().text);
    return rc;
  }
  // Inside the connection's own DataIn the close completes when the handler
  // returns; until then the id no longer takes methods.
  c->MarkClosing();
  return kOk;
}

Rc DaemonCore::Interrupt(int32_t id) {
  ClearError();
  DaemonConnection* c = Find(id);
  if (c == nullptr) return error().Fail(kErrInvalidConnectionId, kTextInvalidConnectionId);
  return c->Interrupt();
}

Rc DaemonCore::Send(int32_t id, std::string_view bytes) {
  ClearError();
  DaemonConnection* c = Find(id);
  if (c == nullptr) return error().Fail(kErrInvalidConnectionId, kTextInvalidConnectionId);
  Use use(*this, c);
  Rc rc;
  // Timeout 0 makes one non-blocking attempt, through TLS when its sending is active. Otherwise
  // SendAll runs against a fresh deadline.
  if (c->GetTimeout() == 0) {
    bool secure = c->sslEnabled() && c->sslSendingActive();
    rc = secure ? c->SendSecure(bytes.data(), bytes.size()) : c->SendBytes(bytes.data(), bytes.size(), 0, true);
  } else {
    c->StartDeadline();
    rc = c->SendAll(bytes.data(), bytes.size(), false);
  }
  if (rc != kOk) error().Fail(rc, c->error().text);
  return rc;
}

Rc DaemonCore::SendLine(int32_t id, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  // SendLine appends CRLF and otherwise behaves as Send.
  line.append(text).append("\r\n");
  return Send(id, line);
}

Rc DaemonCore::SendFile(int32_t id, std::string_view fileName) {
  ClearError();
  DaemonConnection* c = Find(id);
  if (c == nullptr) return error().Fail(kErrInvalidConnectionId, kTextInvalidConnectionId);
  platform::InputFile file;
  // The file is opened before the guard is taken, so an open failure leaves the connection
  // untouched.
  if (Rc rc = OpenFileToSend(fileName, c->GetTimeout() != 0, file, error()); rc != kOk) return rc;

  Use use(*this, c);
  c->StartDeadline();
  return SendFileInChunks(file, error(), [this, c](const char* bytes, std::size_t count) {
    // Before each chunk the callback checks whether the connection has ended, failing with the
    // Winsock not-connected code and text.
    if (c->released()) return error().Fail(sock::kWsaENotConn, WinsockErrorText(sock::kWsaENotConn));
    if (Rc rc = c->SendAll(bytes, count, false); rc != kOk) return error().Fail(rc, c->error().text);
    return kOk;
  });
}

Rc DaemonCore::Shutdown() {
  ClearError();
  CloseListener();
  // The whole table is scanned, not just up to highestId_. Connections that are closing or
  // released are skipped.
  for (int32_t id = 1; id <= static_cast<int32_t>(slots_.size()); ++id) {
    DaemonConnection* c = Find(id);
    if (c == nullptr) continue;
    // Each disconnect runs under a guard, so a connection that closes at once is freed when the
    // guard leaves.
    Use use(*this, c);
    // A connection whose records cannot be flushed goes without its close-notify.
    if (c->Disconnect() != kOk && !c->released()) c->Close(0);
  }
  return kOk;
}

}  // namespace crv::net
