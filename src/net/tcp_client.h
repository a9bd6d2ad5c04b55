// TcpClient: the client side of one TCP connection.
//
// It keeps the remote and local end points, opens the socket without
// blocking, turns the socket notifications of its handle into connect, read,
// write and close handling, frames the received bytes into lines in its
// LineBuffer, sends with partial-send reporting and closes gracefully or
// abortively. It raises no events itself: it calls six abstract operations
// that the layer above (TLS, then the protocol classes) implements.
//
// Connect completion, received data and the close pass through the
// FirewallTunnel first. With no firewall type the tunnel forwards them at
// once; with one, the socket goes to the firewall and the tunnel negotiates
// before the connection counts as complete.
//
// Life of a connection, held in one ConnectionState (see there):
//
//   closed -> connecting -> connected -------------------> draining -> ending -> closed
//                 |             |                              ^
//                 |             +-> (peer) close requested ----+
//                 +-> failed connect: closed; Close: ending -> closed
//
// A close asked for while the receive routine hands data up (by a handler,
// by the peer's close notification, or by the end of the stream) waits for
// the routine to return; Close then hands up what is left (draining), reports
// the end through the tunnel (ending) and closes the socket. A failed connect
// goes back through ResetConnection.
//
// Reading is bounded: one read notification takes at most kReadBudget bytes
// from the socket. What is left brings a new notification (the socket stays
// watched), so a peer that keeps the socket full cannot hold the thread: the
// wait step checks deadlines and interrupts, and the other connections of
// the thread are served, between the turns.
//
// Received data is handed to OnDataReceived as bytes inside the line buffer:
// they stay in place for the whole call, even when the handler runs a wait
// step, and bytes[count] is writable spare storage (a consumer may put a 0
// there for the call and restore it). A close requested while data is being
// delivered takes effect when the delivering call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes.h"
#include "core/config.h"
#include "net/firewall_tunnel.h"
#include "net/line_buffer.h"
#include "net/socket_base.h"
#include "platform/sock.h"

namespace crv::net {

// Codes of the connection.
inline constexpr Rc kErrRemotePortBusy = 100;
inline constexpr Rc kErrRemoteHostBusy = 101;
inline constexpr Rc kErrAddressInvalid = 102;
inline constexpr Rc kErrAlreadyConnected = 104;
inline constexpr Rc kErrLocalPortBusy = 106;
inline constexpr Rc kErrMaxLineLengthBusy = 112;
inline constexpr Rc kErrPortZero = 116;

// Where a connection is in its life. Only TcpClient::SetState changes it.
enum class ConnectionState : uint8_t {
  kClosed,      // no socket
  kConnecting,  // socket open, the connect under way
  kConnected,   // established (a tunnel may still be negotiating: see IsConnected)
  // Established; a handler or the end of the stream asked to close while the
  // receive routine runs: the routine closes when it returns.
  kCloseRequested,
  // As kCloseRequested, asked by the peer's close notification: the close
  // first reads what the peer sent last.
  kPeerCloseRequested,
  kDraining,  // established; Close hands up what is left
  // Draining, and a handler asked to close meanwhile: nothing more is read.
  kDrainingCloseRequested,
  kEnding,  // no longer established; Close reports the end and closes the socket
};

// The states in which the connection counts as established.
constexpr bool IsEstablished(ConnectionState s) {
  return s == ConnectionState::kConnected || s == ConnectionState::kCloseRequested ||
         s == ConnectionState::kPeerCloseRequested || s == ConnectionState::kDraining ||
         s == ConnectionState::kDrainingCloseRequested;
}

// How ReceiveData was called.
enum class ReceiveMode : int {
  // Read until a read comes back short (the socket is empty) or the turn's
  // budget (kReadBudget) is spent.
  kReadNotification = 0,
  kOneRead = 1,           // one read, then deliver everything (while closing)
  // Read what is left until the end of the stream, framing lines across
  // reads; what remains at the end goes up as a partial line.
  kCloseNotification = 2,
  kWhileConnecting = 3,    // AcceptData changed while the connect is under way
  kBufferedOnly = 4,       // deliver what is buffered, no read
};

class TcpClient : public SocketBase, private TunnelOwner {
 public:
  // The most bytes one read notification takes from the socket.
  static constexpr size_t kReadBudget = 256 * 1024;

  TcpClient();
  ~TcpClient() override;

  // The connection's settings ("MaxLineLength", "Firewall...", "SplitCRLF",
  // buffer sizes, ...), then SocketBase's.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- end points --------------------------------------------------------
  // Stores the text and resolves it (IPv4 dotted or looked up; with
  // "UseIPv6" an IPv6 lookup, a "%scope" suffix giving the scope id). With a
  // firewall the text is kept for the proxy to resolve. 101 with an open
  // socket; a failed lookup returns its Winsock code.
  Rc SetRemoteHost(std::string_view text);
  // The resolved address in numeric form, or the text as set with a firewall.
  std::string GetRemoteHost() const;
  const std::string& remoteHostText() const { return remoteHostText_; }
  // The address the connection goes to without a firewall.
  const platform::sock::Address& remoteAddress() const { return useIPv6() ? remoteAddress6_ : remoteAddress4_; }
  Rc SetRemotePort(int32_t port);  // 100 with an open socket
  int32_t GetRemotePort() const { return remotePort_; }
  Rc SetLocalPort(int32_t port);  // 106 with an open socket
  // The bound port of an open socket, else the port that will be bound.
  int32_t GetLocalPort() const;

  // --- framing -----------------------------------------------------------
  // 1 to 65536 (larger values are held at 65536); 112 with an open socket,
  // 10022 below 1, 200 when the buffer cannot be allocated.
  Rc SetMaxLineLength(int32_t length);
  int32_t GetMaxLineLength() const { return static_cast<int32_t>(lineBuffer_.capacity()); }
  // Empty selects raw delivery. While connected, buffered data is framed
  // again by the new sequence (from the message loop).
  Rc SetEOL(std::string_view eol);
  std::string_view GetEOL() const { return lineBuffer_.eol(); }
  // True: a line ends at any CR or LF (and eol becomes CR LF); false: raw.
  Rc SetSplitCRLF(bool on);
  // The next `count` received bytes are delivered as they come, whatever
  // line ends they hold, before framing by end-of-line resumes (see
  // LineBuffer::SetRawCount). Call it from inside a delivery to take the
  // bytes that follow the line just delivered.
  void SetRawCount(uint64_t count) { lineBuffer_.SetRawCount(count); }

  // --- socket options (any time) -----------------------------------------
  Rc SetKeepAlive(bool on);
  bool keepAlive() const { return keepAlive_; }
  // False closes abortively (a reset, unsent data dropped); true closes gracefully.
  Rc SetLinger(bool on);
  bool linger() const { return linger_; }
  Rc SetTcpNoDelay(bool on);
  bool tcpNoDelay() const { return tcpNoDelay_; }
  // 0 and 65536 leave the system's automatic buffer tuning alone.
  Rc SetInBufferSize(int32_t size);
  Rc SetOutBufferSize(int32_t size);

  // False pauses the delivery of received data, true resumes it.
  Rc SetAcceptData(bool on);
  bool acceptData() const { return acceptData_; }

  // Connected and not negotiating a tunnel (the TLS layer adds its handshake).
  virtual bool IsConnected() const;
  // The TCP connection is established (and its end not reported yet).
  bool connected() const { return IsEstablished(state_); }
  ConnectionState state() const { return state_; }
  bool socketOpen() const { return socket_ != platform::sock::kInvalidSocket; }
  platform::sock::Socket socketHandle() const { return socket_; }

  // --- connection --------------------------------------------------------
  // true: opens the socket and starts connecting; completion arrives as
  // OnConnectComplete. false: Close(0). 104 with an open socket, 102 without
  // an address, 116 with port 0, or the Winsock code of a failed step.
  Rc StartConnect(bool open);
  // Closes the connection; the error a peer's close carried is in the upper
  // 16 bits of `code` and reaches OnRemoteClosed. Asked for from inside a
  // handler of the receive routine, the close waits until the routine
  // returns; asked for while a close runs, it is part of that one.
  Rc Close(int32_t code);
  // Closes the socket (unless kept) and forgets the connection state.
  virtual void ResetConnection();

  // One send call. With `throughOwner` the protocol layer is sending: a
  // tunnel negotiation counts as not connected. 10057 when not connected,
  // 10035 when only `bytesSent()` bytes were accepted, or the send error.
  // `flags`: 1 out-of-band data, 4 no routing.
  Rc SendBytes(const char* bytes, size_t count, int flags, bool throughOwner);
  // Sends everything, waiting for room; 301 when the wait ends, or a send
  // error. With `progress`, OnSendProgress hears the total after each wait.
  Rc SendAll(const char* bytes, size_t count, bool progress);
  uint32_t bytesSent() const { return bytesSent_; }
  bool readyToSend() const { return readyToSend_; }

  // The receive routine; see ReceiveMode.
  virtual Rc ReceiveData(ReceiveMode mode);

  // A server's accepted socket becomes this object's connection: connected at
  // once, with empty buffers, and closed by this object like its own (unless
  // kept). The caller registers its notifications.
  void AdoptSocket(platform::sock::Socket socket);
  // A socket given by someone else (a server's accepted connection) that
  // this object must not close.
  void SetKeepSocket(bool keep) { keepSocket_ = keep; }
  bool keepSocket() const { return keepSocket_; }
  bool gracefullyShutDownSSL() const { return gracefullyShutDownSSL_; }

  FirewallTunnel& firewall() { return firewall_; }
  const FirewallTunnel& firewall() const { return firewall_; }
  LineBuffer& lineBuffer() { return lineBuffer_; }
  const LineBuffer& lineBuffer() const { return lineBuffer_; }

 protected:
  // --- what the layers above implement -------------------------------------
  // The connection completed (0) or failed (a Winsock code, or the tunnel's 118).
  virtual void OnConnectComplete(Rc code) = 0;
  // The connection closed; `code` is the error the close carried, 0 for a clean close.
  virtual void OnRemoteClosed(Rc code) = 0;
  // Received bytes: a complete line (without its end-of-line; every chunk in
  // raw mode) or, with `lineComplete` false, a partial one. See the top.
  virtual void OnDataReceived(char* bytes, size_t count, bool lineComplete) = 0;
  // A receive failed ("socket error in recv: N"), or the tunnel reports an error.
  virtual void OnSocketError(Rc code, std::string_view text) = 0;
  // The socket can take more bytes.
  virtual void OnWritable() = 0;
  // Progress texts of the tunnel ("Firewall connection complete.", ...).
  virtual void OnConnectionStatus(std::string_view text, Rc code) = 0;

  // --- hooks the layers above may refine ------------------------------------
  // The send SendAll uses; the TLS layer encrypts here. Sets `accepted` to
  // the plaintext bytes taken, returns 0, 10035 (some or none taken) or an error.
  virtual Rc SendData(const char* bytes, size_t count, size_t& accepted);
  // Called by SendAll with the total sent so far; non-zero stops it with that code.
  virtual Rc OnSendProgress(uint64_t totalSent);
  // Whether traffic goes over the wire as it is (recorded when "RecordToFile" is set).
  virtual bool IsPlainConnection() const { return true; }
  // Whether a send may let the system hold back its tail for the next one.
  bool HoldsBackSend(int flags, bool throughOwner) const;

  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  void set_readyToSend(bool ready) { readyToSend_ = ready; }
  // Asks for a read notification of the current socket from the message loop.
  void PostReadNotification();

 private:
  // --- the tunnel's view of this connection ------------------------------
  Rc TunnelSend(std::string_view bytes) override;
  void TunnelConnectComplete(Rc code) override;
  void TunnelDataReceived(std::string_view bytes, bool lineComplete) override;
  void TunnelRemoteClosed(Rc code) override;
  void TunnelPushBack(std::string_view bytes) override;
  std::string TunnelEol() const override;
  void TunnelSetEol(std::string_view eol) override;
  void TunnelConnectionStatus(std::string_view text, Rc code) override;
  void TunnelError(Rc code, std::string_view text) override;
  ErrorState& TunnelErrorState() override;
  void TunnelDisconnect() override;
  std::string_view TunnelRemoteHost() const override;
  int TunnelRemotePort() const override;
  std::string_view TunnelKerberosSpn() const override;

  Rc ReceiveLoop(ReceiveMode mode);
  // Hands one piece of buffered data up through the tunnel.
  void Deliver(std::string_view bytes, bool lineComplete);
  // Delivers the complete buffered lines; false when a stop condition arose.
  bool DeliverLines(ReceiveMode mode);
  // Delivers the complete lines, then what is left as a partial line.
  bool DeliverEverything(ReceiveMode mode);
  bool ShouldStop(ReceiveMode mode) const;
  // Modes that read until the end of the stream (the peer closed).
  static bool ReadsWhatIsLeft(ReceiveMode mode);
  // The one place the life-cycle state changes.
  void SetState(ConnectionState next);
  // A close asked for while the receive routine runs (by the peer: `byPeer`).
  void RequestClose(int32_t code, bool byPeer);
  // A close waits for the receive routine to return.
  bool CloseRequested() const {
    return state_ == ConnectionState::kCloseRequested || state_ == ConnectionState::kPeerCloseRequested ||
           state_ == ConnectionState::kDrainingCloseRequested;
  }
  // A raw read filled the buffer: let the next one bring in more.
  void WidenRawIntake();
  void HandleConnect(int error);
  void ApplySocketOptions();
  Rc ApplyBufferSize(bool receive, int32_t size);
  Rc SendWithWait(const char* bytes, size_t count, bool progress, bool plain);

  static const Setting<TcpClient> kSettings[];

  std::string remoteHostText_;
  platform::sock::Address remoteAddress4_;
  platform::sock::Address remoteAddress6_;
  int32_t remotePort_ = 0;
  int32_t localPort_ = 0;
  ConnectionState state_ = ConnectionState::kClosed;
  bool acceptData_ = true;
  // The receive routine runs (it is not entered again from a handler's wait step).
  bool inReceive_ = false;
  bool linger_ = true;
  bool keepAlive_ = false;
  bool tcpNoDelay_ = false;
  bool gracefullyShutDownSSL_ = false;
  bool readyToSend_ = true;
  bool keepSocket_ = false;
  uint32_t bytesSent_ = 0;
  int32_t closeCode_ = 0;  // the code of a requested close
  // Counts connections, so a receive routine notices that a handler closed
  // this one and opened the next.
  uint64_t connectionSerial_ = 0;
  uint64_t receiveSerial_ = 0;  // the connection the running receive routine serves
  // Received bytes that must be handed up from storage other than the line buffer.
  std::vector<char> scratch_;
  Rc settingResult_ = kOk;  // result of a setter run from the settings table
  LineBuffer lineBuffer_;
  FirewallTunnel firewall_;
};

}  // namespace crv::net
