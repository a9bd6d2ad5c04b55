// DaemonCore: the TCP server. It listens on a local port, accepts
// connections into numbered slots (the id of slot k is k + 1), asks the host
// whether to keep each one, routes every socket notification to its
// connection through the socket map, and offers the per-connection
// operations by id. The listening socket is this object's own socket.
//
// All connections share this object's notification handle; a notification
// costs one socket-map lookup whatever the number of connections. Slots are
// scanned only to find a free one and to list the connections.
//
// Events go to the DaemonSink; the TLS side (IPDaemonServer) refines the
// hooks marked below.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes.h"
#include "core/config.h"
#include "net/daemon_connection.h"
#include "net/daemon_socket_map.h"
#include "net/socket_base.h"

namespace crv::net {

// Codes of the server.
inline constexpr Rc kErrDaemonListening = 104;        // "IPDaemon is already listening."
inline constexpr Rc kErrDaemonLocalPort = 106;        // "Cannot change LocalPort when IPDaemon is Listening."
inline constexpr Rc kErrDaemonLocalHost = 107;        // "Cannot change LocalHost when IPDaemon is Listening."
inline constexpr Rc kErrDaemonMaxConnections = 108;   // "Can't change MaxConnections after setting Listening to True."
inline constexpr Rc kErrInvalidConnectionId = 126;    // "Invalid ConnectionId" (methods)
inline constexpr Rc kErrInvalidConnectionProp = 432;  // "Invalid ConnectionId." (array properties)

inline constexpr const char* kTextInvalidConnectionId = "Invalid ConnectionId";
inline constexpr const char* kTextInvalidConnectionProp = "Invalid ConnectionId.";

// The events of the server, as the component raises them to the host.
class DaemonSink {
 public:
  virtual ~DaemonSink() = default;
  virtual void FireConnected(int32_t id, int statusCode, std::string_view description) = 0;
  // `accept` starts true; the host may refuse the connection.
  virtual void FireConnectionRequest(std::string_view address, int port, bool& accept) = 0;
  // `text[length]` is writable storage for the call.
  virtual void FireDataIn(int32_t id, char* text, size_t length, bool eol) = 0;
  virtual void FireDisconnected(int32_t id, int statusCode, std::string_view description) = 0;
  virtual void FireError(int errorCode, std::string_view description) = 0;
  virtual void FireReadyToSend(int32_t id) = 0;
  virtual void FireSSLClientAuthentication(int32_t id, std::string_view certEncoded, std::string_view certSubject,
                                           std::string_view certIssuer, std::string_view status, bool& accept) = 0;
  virtual void FireSSLStatus(int32_t id, std::string_view message) = 0;
};

class DaemonCore : public SocketBase {
 public:
  explicit DaemonCore(DaemonSink& sink);
  ~DaemonCore() override;

  DaemonSink& sink() { return sink_; }
  // The component object: connections keep it alive while they are handled.
  void AttachLifetime(Lifetime* lifetime) {
    SetLifetime(lifetime);
    componentLifetime_ = lifetime;
  }

  // "MaxConnections", buffer sizes, "ClientSocketHandle[i]", "ConnectionUID[i]",
  // "BindExclusively", "ConnectionList", "TcpNoDelay"; then SocketBase's.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- listening -------------------------------------------------------------
  Rc SetListening(bool on);
  bool listening() const { return socket_ != platform::sock::kInvalidSocket; }
  Rc SetLocalHost(std::string_view text) override;
  Rc SetLocalPort(int32_t port);
  // The bound port while listening, else the port set.
  int32_t GetLocalPort() const;
  int32_t backlog() const { return backlog_; }
  void SetBacklog(int32_t value) { backlog_ = value; }
  uint32_t maxConnections() const { return map_.size(); }
  Rc SetMaxConnections(int32_t value);

  // --- defaults for new connections ---------------------------------------------
  const std::string& defaultEol() const { return defaultEol_; }
  void SetDefaultEol(std::string_view eol) { defaultEol_.assign(eol); }
  int32_t defaultMaxLineLength() const { return defaultMaxLineLength_; }
  void SetDefaultMaxLineLength(int32_t value) { defaultMaxLineLength_ = value; }
  bool defaultSingleLineMode() const { return defaultSingleLineMode_; }
  void SetDefaultSingleLineMode(bool on) { defaultSingleLineMode_ = on; }
  int32_t defaultTimeout() const { return defaultTimeout_; }
  void SetDefaultTimeout(int32_t seconds) { defaultTimeout_ = seconds; }
  bool keepAlive() const { return keepAlive_; }
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  bool linger() const { return linger_; }
  void SetLinger(bool on) { linger_ = on; }

  // --- connections -----------------------------------------------------------------
  int32_t connectionCount() const { return connectionCount_; }
  int32_t highestId() const { return highestId_; }
  // The connection with this id while it is up (not yet ended), else null.
  DaemonConnection* Find(int32_t id) const;
  // Also a connection that ended while one of its handlers still runs.
  DaemonConnection* FindAny(int32_t id) const;
  // "1 3 4": the ids of the connections up or busy, ascending.
  std::string ConnectionList() const;

  // --- operations by id (126 "Invalid ConnectionId" for a bad id) ------------------
  Rc Disconnect(int32_t id);
  Rc Interrupt(int32_t id);
  Rc Send(int32_t id, std::string_view bytes);
  Rc SendLine(int32_t id, std::string_view text);
  Rc SendFile(int32_t id, std::string_view fileName);
  // Stops listening and disconnects every connection.
  Rc Shutdown();

  // --- what connections report ------------------------------------------------------
  void ConnectionClosed(DaemonConnection& connection, Rc code, bool duringHandshake);
  // Fired by a connection on its own behalf.
  void ConnectionError(Rc code, std::string_view text) { sink_.FireError(code, text); }

  // --- hooks of the TLS side ----------------------------------------------------------
  // Before the listening socket opens: credentials, certificate checks.
  virtual Rc PrepareListening() { return kOk; }
  // The connection was accepted and set up: start it (plain: Connected).
  virtual void ConnectionEstablished(DaemonConnection& connection);
  // A TLS handshake on the connection ended well (`renegotiation`: a later one).
  virtual void HandshakeComplete(DaemonConnection& connection, bool renegotiation);

 protected:
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  // Keeps a connection object alive while it is used; frees a released
  // one when the last use ends.
  class Use {
   public:
    Use(DaemonCore& daemon, DaemonConnection* connection);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    DaemonCore& daemon_;
    DaemonConnection* connection_;
  };

  // Where a connection ended: unmaps it and destroys it once nobody uses it.
 public:
  void FreeSlot(DaemonConnection& connection);

 protected:
  // Counts an established connection (ConnectionCount).
  void NoteEstablished();
  // The default end-of-line and single-line mode on the line buffer in use.
  void ApplyFraming(DaemonConnection& connection);

 private:
  void Accept();
  // Accepts the waiting socket and closes it at once (no slot for it).
  void RefusePending();
  void ApplyDefaults(DaemonConnection& connection);
  Rc CloseListener();
  void Destroy(DaemonConnection& connection);
  void LowerHighestId();

  static const Setting<DaemonCore> kSettings[];

  DaemonSink& sink_;
  Lifetime* componentLifetime_ = nullptr;
  SocketMap map_;
  std::vector<std::unique_ptr<DaemonConnection>> slots_;
  int32_t highestId_ = 0;
  int32_t connectionCount_ = 0;
  uint32_t uidCounter_ = 0;
  int32_t backlog_ = 0x7FFFFFFF;
  int32_t localPort_ = 0;
  bool listeningEverSet_ = false;
  bool bindExclusively_ = true;
  bool linger_ = true;
  bool keepAlive_ = false;
  bool tcpNoDelay_ = false;
  std::string defaultEol_;
  int32_t defaultMaxLineLength_ = 2048;
  bool defaultSingleLineMode_ = false;
  int32_t defaultTimeout_ = 0;
  Rc settingResult_ = kOk;
  std::string listText_;
};

}  // namespace crv::net
