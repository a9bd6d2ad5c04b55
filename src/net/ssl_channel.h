// SslChannel: the TLS mechanics of one connection, shared by the client
// connection (SslClient) and by each accepted connection of the server
// component, so that they exist once.
//
// It owns the security context and every buffer around it: the receive
// buffer (raw bytes not yet consumed by the handshake or by decryption), the
// send queue (raw bytes the socket did not take yet), the record buffer
// (allocated once per context, records are encrypted in place in it), the
// plaintext holding buffer (decrypted bytes the host did not accept yet) and
// the SSL line buffer that frames decrypted bytes into lines exactly as the
// plain connection frames its bytes.
//
// The SSL line buffer is made when a handshake starts, not before: most
// connections of a server never run TLS, and the buffer is as large as the
// longest line. Until then the channel keeps only its framing settings
// (end-of-line, split-any-line-break, capacity), which the buffer takes when
// it is made.
//
// It knows nothing of sockets, handles or events: it talks to its user
// through SslChannelUser (raw send, status texts, data delivery, errors, the
// end of a handshake). A typical client life:
//
//     channel.StartClientHandshake(credentials, "host.example");  // first token out
//     channel.Feed(bytesFromSocket);   // handshake steps, then decryption steps;
//                                      // the user's SslHandshakeComplete checks the
//                                      // server and calls channel.Establish()
//     channel.SendSecure(p, n);        // one record per call
//     channel.Shutdown();              // close-notify
//
// Re-entrancy: every user notification may call back into the channel (a
// host handler that disconnects, sends, or pauses delivery). The channel
// re-checks its state after each notification, never keeps a pointer into a
// buffer across one, and stops working on a connection that was reset
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes.h"
#include "core/error_state.h"
#include "net/line_buffer.h"
#include "platform/certstore/certificate.h"
#include "platform/tls/tls_context.h"

namespace crv::net {

// Codes of the TLS layer (texts with each failure).
inline constexpr Rc kErrSslLibrary = 270;        // "The security library could not be loaded"
inline constexpr Rc kErrSslCredentials = 273;    // "Could not acquire security credentials: error 0x%x."
inline constexpr Rc kErrSslHandshake = 276;      // handshake failed, certificate refused, peer left
inline constexpr Rc kErrSslPeerVerify = 280;     // the peer's chain check failed (raised as Error only)
inline constexpr Rc kErrSslNoServerCert = 281;   // "can't find server certificate (error 0x%x)"
inline constexpr Rc kErrSslNoClientCert = 282;   // "Can't find client certificate (connection %d error 0x%x)."
inline constexpr Rc kErrSslEncrypt = 283;        // "error encrypting data 0x%x."
inline constexpr Rc kErrSslDecrypt = 284;        // a record could not be decrypted

// SSL state of a connection.
enum class SslState : int32_t {
  kNone = 0,         // no TLS session
  kConnecting = 1,   // credentials acquired, handshake under way or about to start
  kEstablished = 2,  // records flow
};

enum class SslRole { kClient, kServer };

// A status or code as the texts show it: "0x%x".
std::string HexCode(uint32_t value);

// What the channel needs from the connection it serves.
class SslChannelUser {
 public:
  virtual ~SslChannelUser() = default;

  // Sends bytes on the socket as they are. Returns 0 when all of them went,
  // 10035 with `sent` < `count` when the socket took only part (or none), or
  // another Winsock error.
  virtual Rc SslRawSend(const char* bytes, size_t count, size_t& sent) = 0;
  // An "SSLStatus" text.
  virtual void SslStatus(std::string_view text) = 0;
  // Decrypted data, framed: a complete line (without its end-of-line; every
  // chunk in raw mode) or, with `lineComplete` false, a partial one. The
  // bytes lie in the SSL line buffer and bytes[count] is spare storage.
  virtual void SslDataIn(char* bytes, size_t count, bool lineComplete) = 0;
  // Whether the host accepts data now (AcceptData).
  virtual bool SslAcceptsData() const = 0;
  // Plaintext for the traffic recording (TrafficRecorder::kSent / kReceived).
  virtual void SslRecordPlaintext(int direction, std::string_view bytes) = 0;
  // An "Error" notification; the connection goes on unless SslAbort follows.
  virtual void SslError(Rc code, std::string_view text) = 0;
  // A failure ends the connection: close it, reporting `code`.
  virtual void SslAbort(Rc code) = 0;
  // The handshake finished (`renegotiation`: a later one on an established
  // session). The user judges the peer and then calls Establish, or aborts
  // (Abandon, DropContext, Reset). Until then no further step runs.
  virtual void SslHandshakeComplete(bool renegotiation) = 0;
  // The peer sent its close-notify. `rest` holds the bytes that followed it
  // on the stream (plain bytes, if any).
  virtual void SslPeerEndedSession(std::string_view rest) = 0;
};

class SslChannel {
 public:
  SslChannel(SslChannelUser& user, SslRole role, ErrorState& err);
  ~SslChannel();
  SslChannel(const SslChannel&) = delete;
  SslChannel& operator=(const SslChannel&) = delete;

  // The server component's connection id, used in the server's texts.
  void SetConnectionId(int id) { connectionId_ = id; }
  int connectionId() const { return connectionId_; }
  SslRole role() const { return role_; }

  // --- state ---------------------------------------------------------------
  SslState state() const { return state_; }
  void SetState(SslState state) { state_ = state; }
  // A handshake step is expected: received bytes go to the handshake.
  bool handshaking() const { return handshaking_; }
  // The failing status of the last handshake step; -1 while a connection
  // attempt has not failed yet.
  int32_t lastError() const { return lastError_; }
  void SetLastError(int32_t status) { lastError_ = status; }
  // Outgoing data is encrypted (cleared once our close-notify went out).
  bool sendingActive() const { return sendingActive_; }
  // Incoming bytes are decrypted (the user clears it at the peer's close-notify).
  bool receivingActive() const { return receivingActive_; }
  void SetReceivingActive(bool on) { receivingActive_ = on; }
  // Raises both flags (SSL switched on for the connection).
  void Activate();
  bool hasContext() const { return context_ != nullptr; }

  // --- handshake -----------------------------------------------------------
  // Client: empties the buffers, raises the sending and receiving flags,
  // makes a new context for `target` (the server's name, also the key of the
  // session cache) and sends the first token. A first step that produces nothing to send fails at once: 276
  // with "error during handshake[1]: 0x%x", raised through SslError and
  // SslAbort, like a later step.
  Rc StartClientHandshake(const std::shared_ptr<platform::tls::Credentials>& credentials, std::string_view target);
  // Server: empties the buffers, raises the sending and receiving flags and
  // waits for the client's first bytes.
  Rc StartServerHandshake(const std::shared_ptr<platform::tls::Credentials>& credentials);

  // Bytes received from the socket: appended to the receive buffer, then
  // handshake steps (while handshaking) or decryption steps (while
  // established) run for as long as one leaves more to do.
  void Feed(std::string_view bytes);

  // After SslHandshakeComplete accepted the peer: reads the record sizes,
  // allocates the record buffer (once per context), ends the handshake and
  // makes the state established. 200 when the buffer cannot be had; another
  // code for a context that cannot report its sizes.
  Rc Establish();

  // The peer's certificate together with the certificates it sent after it.
  // Returns the context's status (kSecNoCredentials when none was sent).
  // Decoding a certificate costs more than the rest of the check: when the
  // peer shows the same certificates as on the last connection of this
  // channel, the certificate decoded then is handed out again.
  platform::tls::SecStatus PeerCertificate(platform::certstore::Certificate& cert);
  // The peer's certificate as DER only (no decoding).
  platform::tls::SecStatus PeerCertificateDer(std::string& der) const;

  // Server, after the handshake: the client's certificate and the starting
  // value of the host's accept flag. With `authenticateClients`, a missing
  // certificate raises Error 282 and a failed chain check Error 280; accept
  // starts true only when the check passed. Without it nothing is checked.
  struct ClientVerdict {
    bool checked = false;  // a certificate was asked for
    bool accept = true;
    std::string certEncoded;
    std::string subject;
    std::string issuer;
    std::string status;
  };
  void CheckClientCertificate(bool authenticateClients, uint32_t securityFlags, ClientVerdict& out);

  // "Negotiated SSL parameters: ..." for the established context.
  std::string DescribeConnection() const;
  // The session was resumed from an earlier connection's.
  bool sessionResumed() const;

  // --- sending -------------------------------------------------------------
  // Encrypts at most one record of plaintext and sends it. Returns 0 when all
  // of `length` was taken, 10035 when only bytesConsumed() bytes were (the
  // caller sends the rest later), or while handshaking or bytes are queued,
  // 10057 when not established, 283 when encryption fails, or a send error.
  Rc SendSecure(const char* bytes, size_t length);
  size_t bytesConsumed() const { return bytesConsumed_; }
  // Sends queued bytes. 0 when the queue is empty afterwards, 10035 while
  // bytes remain, or the send error.
  Rc Flush();
  bool sendQueueEmpty() const { return sendQueue_.empty(); }
  // Our close-notify, while sending is active; sending ends either way.
  // Returns 0 or the context's failure (quietly: no notification).
  Rc Shutdown();

  // --- delivery ------------------------------------------------------------
  // Hands held plaintext up while the host accepts data.
  void DeliverHeld();
  // Hands everything up at the end of the connection: held plaintext, then
  // what is left in the line buffer as a partial line.
  void DeliverRemainder();
  // Takes the plaintext not handed up yet (line buffer, then holding
  // buffer), for a connection that goes on in plain text.
  std::string TakeUndelivered();

  // --- framing of decrypted data -------------------------------------------
  // Kept while no buffer exists and handed to the buffer when it is made.
  // SetEol and SetCapacity return 0 or 200 (nothing changed then).
  Rc SetEol(std::string_view eol);
  std::string_view eol() const { return eol_; }
  void SetSplitAnyLineBreak(bool on);
  bool splitAnyLineBreak() const { return splitAnyLineBreak_; }
  void ClearPendingPartner();
  // Resizes the buffer (emptying it) when one exists.
  Rc SetCapacity(uint32_t capacity);
  uint32_t capacity() const { return capacity_; }
  // Whether a handshake has made the buffer.
  bool hasLineBuffer() const { return lineBuffer_ != nullptr; }
  // The buffer, made now if no handshake made it yet (an empty one then).
  // For callers that look for a buffered line; bad_alloc when it cannot be made.
  LineBuffer& lineBuffer();

  // --- ending --------------------------------------------------------------
  // Deletes the context and frees the record buffer.
  void DropContext();
  // Gives the session up (a failure, or a disconnect during the handshake):
  // no context, no handshake, state 0. Buffered bytes stay until Reset.
  void Abandon();
  // Forgets the connection: context, buffers, handshake, state 0. Work in
  // progress on the old connection stops.
  void Reset();

 private:
  bool HandshakeStep();
  bool DecryptStep();
  void RunSteps();
  void HandshakeFailed(platform::tls::SecStatus status, const char* which);
  // Raw send of handshake, alert and close-notify tokens, and of records.
  Rc RawSend(const char* bytes, size_t count);
  // Frames plaintext and hands it up; what the host does not take now is held.
  void Deliver(const char* bytes, size_t count);
  // Moves source[pos, end) through the line buffer while the host accepts
  // data. `source` is re-read after every notification. With `inPlace` (the
  // source does not move while notifications run) raw-mode pieces are handed
  // up where they lie instead of through the line buffer. False when the
  // connection was reset meanwhile.
  bool Frame(std::vector<char>& source, size_t& pos, size_t end, bool inPlace);
  bool HandUp(std::string_view line, bool lineComplete);
  bool HoldOrAbort(const char* bytes, size_t count);
  // Makes the line buffer with the framing settings (once). 0 or 200.
  Rc MakeLineBuffer();
  size_t ReceivedSize() const { return received_.size() - receivedStart_; }
  char* ReceivedData() { return received_.data() + receivedStart_; }
  void Consume(size_t n);

  SslChannelUser& user_;
  const SslRole role_;
  ErrorState& err_;
  int connectionId_ = 0;

  SslState state_ = SslState::kNone;
  bool handshaking_ = false;
  bool renegotiating_ = false;
  // SslHandshakeComplete was called and the user has neither established
  // nor given up the session yet: no further handshake step runs.
  bool decisionPending_ = false;
  int32_t lastError_ = 0;
  bool sendingActive_ = true;
  bool receivingActive_ = true;

  std::unique_ptr<platform::tls::Context> context_;
  platform::certstore::Certificate lastPeer_;  // the peer certificate decoded last
  platform::tls::StreamSizes sizes_;
  std::unique_ptr<char[]> record_;
  size_t recordCapacity_ = 0;

  // Raw bytes not consumed yet: [receivedStart_, size). Consumed records are
  // skipped, not moved; what is left moves to the front once per feed.
  std::vector<char> received_;
  size_t receivedStart_ = 0;
  std::vector<char> arrived_;   // bytes fed while the steps run
  std::string sendQueue_;
  size_t bytesConsumed_ = 0;
  std::vector<char> holding_;   // plaintext the host has not accepted yet
  size_t holdingPos_ = 0;
  // Null until a handshake starts; the settings below are what it frames by.
  std::unique_ptr<LineBuffer> lineBuffer_;
  std::string eol_;
  uint32_t capacity_ = LineBuffer::kDefaultCapacity;
  bool splitAnyLineBreak_ = false;

  bool running_ = false;       // the steps are running
  bool delivering_ = false;    // plaintext is being handed up
  uint64_t generation_ = 0;    // changes when the connection is reset
};

}  // namespace crv::net
