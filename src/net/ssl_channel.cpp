/*
 * Runs the TLS side of one connection for its owner, talking to it only through SslChannelUser
 * callbacks. Socket bytes enter Feed and collect in received_, where RunSteps repeats
 * HandshakeStep or DecryptStep until a step has nothing more to do. Plaintext goes through Deliver
 * and Frame into the line buffer and up by SslDataIn; whatever the host does not take yet waits in
 * holding_. Outgoing data is encrypted one record at a time, in place in record_, by
 * SslChannel::SendSecure, and RawSend keeps a queue so bytes leave in order. Any callback may
 * re-enter or reset the channel, so methods keep a generation_ snapshot and stop once Reset has
 * changed it.
 */
#include "net/ssl_channel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "net/cert/peer_verify.h"
#include "net/traffic_recorder.h"
#include "platform/sock.h"

namespace crv::net {
namespace {

namespace tls = platform::tls;
namespace sock = platform::sock;
using platform::certstore::Certificate;

// Formats into a 256-byte stack buffer. vsnprintf reports the full length needed, so longer
// results are cut: n = 300 gives min(300, 255) = 255 characters. A negative n gives an empty
// string.
__attribute__((format(printf, 1, 2))) std::string Printf(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// The text used when the holding buffer cannot grow.
constexpr const char* kTextHoldingNoMemory = "Out of memory [ssllb]. Aborting connection.";

// Labels of the algorithms the negotiated-parameters text names.
struct AlgorithmLabel {
  uint32_t id;
  const char* label;
};

// FindLabel compares these ids literally against the context's cipher value; an id that is not
// listed is printed in hexadecimal.
constexpr AlgorithmLabel kCipherLabels[] = {
    {0x6601, "DES"}, {0x6602, "RC2"}, {0x6603, "Triple DES"}, {0x660A, "Skipjack"}, {0x660C, "DES"}, {0x6801, "RC4"},
};

// MD5 and SHA are the historical names; today's hashes get their usual ones.
constexpr AlgorithmLabel kHashLabels[] = {
    {tls::kAlgMd5, "MD5"},       {tls::kAlgSha1, "SHA"},       {tls::kAlgSha256, "SHA-256"},
    {tls::kAlgSha384, "SHA-384"}, {tls::kAlgSha512, "SHA-512"},
};

// Two ids carry the same label, so either one prints "RSA".
constexpr AlgorithmLabel kExchangeLabels[] = {
    {0x2400, "RSA"},
    {tls::kAlgRsaKeyExchange, "RSA"},
    {tls::kAlgDhEphemeral, "DH Ephemeral"},
    {0xAA04, "KEA"},
    {tls::kAlgEcdhEphemeral, "ECDH Ephemeral"},
};

// Linear scan where the first match wins. Null tells the caller to fall back.
const char* FindLabel(std::span<const AlgorithmLabel> table, uint32_t id) {
  for (const AlgorithmLabel& entry : table)
    if (entry.id == id) return entry.label;
  return nullptr;
}

// "Name: label " from the table, else the name the TLS layer gave an
// algorithm without a platform id, else the id in hexadecimal.
void AppendAlgorithm(std::string& out, const char* item, std::span<const AlgorithmLabel> table, uint32_t id,
                     const std::string& name) {
  out += item;
  // Fallback order: for an id missing from the table, id 0 with name "X" prints "X", while id 0
  // with an empty name prints "0x0".
  if (const char* label = FindLabel(table, id)) {
    out += label;
  } else if (id == 0 && !name.empty()) {
    out += name;
  } else {
    out += Printf("0x%x", id);
  }
  out += ' ';
}

// Each label covers two single-bit values. Any other value, such as 0x3 with two bits set, yields
// null and is printed in hex by DescribeConnection.
const char* ProtocolLabel(uint32_t protocol) {
  if (protocol == 0x1 || protocol == 0x2) return "PCT1";
  if (protocol == 0x4 || protocol == 0x8) return "SSL2";
  if (protocol == 0x10 || protocol == 0x20) return "SSL3";
  if (protocol == 0x40 || protocol == 0x80) return "TLS1";
  return nullptr;
}

}  // namespace

std::string HexCode(uint32_t value) { return Printf("0x%x", value); }

// Only references are kept, so the user and the error state must outlive the channel.
SslChannel::SslChannel(SslChannelUser& user, SslRole role, ErrorState& err) : user_(user), role_(role), err_(err) {}

SslChannel::~SslChannel() = default;

void SslChannel::Activate() {
  sendingActive_ = true;
  receivingActive_ = true;
}

// --- handshake ----------------------------------------------------------------------

Rc SslChannel::StartClientHandshake(const std::shared_ptr<tls::Credentials>& credentials, std::string_view target) {
  // Reset changes generation_, so a step still running for an earlier session stops at its next
  // check.
  Reset();
  // A new session: whatever the last one ended with, records flow both ways.
  Activate();
  state_ = SslState::kConnecting;
  lastError_ = -1;
  // SslError and SslStatus may reset the channel, so SslAbort is only called while this snapshot
  // still matches.
  const uint64_t generation = generation_;
  // Without a line buffer no plaintext could be framed. Unlike the server start, this failure is
  // reported through SslError and SslAbort.
  if (MakeLineBuffer() != kOk) {
    err_.text = kTextNoMemory;
    user_.SslError(kErrNoMemory, kTextNoMemory);
    if (generation == generation_) user_.SslAbort(kErrNoMemory);
    return kErrNoMemory;
  }
  user_.SslStatus("Starting secure channel handshake.");
  // The status handler reset or restarted the channel, so this start gives up before any context
  // is made.
  if (generation != generation_) return kErrSslHandshake;
  handshaking_ = true;

  // These defaults send null credentials, or a failed NewContext, to the failure path below.
  tls::SecStatus status = tls::kSecNoCredentials;
  std::string token;
  if (credentials != nullptr) {
    context_ = tls::NewContext(credentials, target);
    status = tls::kSecInsufficientMemory;
    if (context_ != nullptr) {
      size_t extra = 0;
      // The first client step has no input. The extra count means nothing here.
      status = context_->Handshake({}, token, extra);
    }
  }
  if (status == tls::kSecContinueNeeded && !token.empty()) {
    RawSend(token.data(), token.size());
    if (generation == generation_) user_.SslStatus(Printf("Sending %zu bytes of handshake data.", token.size()));
    return kOk;
  }
  // Nothing goes out, so no answer will ever come: fail now instead of
  // leaving the connection to its timeout.
  if (!tls::IsFailure(status)) status = tls::kSecInternalError;
  // "1" shows up in the client text as "error during handshake[1]".
  HandshakeFailed(status, "1");
  return kErrSslHandshake;
}

// Server failures return a code with no user notification. state_ stays kNone because it is set
// only after the context exists.
Rc SslChannel::StartServerHandshake(const std::shared_ptr<tls::Credentials>& credentials) {
  Reset();
  Activate();
  if (credentials == nullptr) return kErrSslCredentials;
  if (MakeLineBuffer() != kOk) return kErrNoMemory;
  context_ = tls::NewContext(credentials, {});
  if (context_ == nullptr) return kErrNoMemory;
  state_ = SslState::kConnecting;
  lastError_ = -1;
  handshaking_ = true;
  return kOk;
}

void SslChannel::Feed(std::string_view bytes) {
  if (handshaking_) {
    const uint64_t generation = generation_;
    // The server text includes the connection id, so the host can tell its connections apart.
    if (role_ == SslRole::kClient)
      user_.SslStatus(Printf("Receiving %zu bytes of handshake data.", bytes.size()));
    else
      user_.SslStatus(Printf("Receiving %zu handshake bytes through connection #%d.", bytes.size(), connectionId_));
    // The status handler reset the channel, so these bytes belong to no session and are dropped.
    if (generation != generation_) return;
  }
  try {
    // Bytes that arrive while the steps run (from a handler's wait step) wait
    // their turn, so the receive buffer never moves under a running step.
    if (running_) {
      arrived_.insert(arrived_.end(), bytes.begin(), bytes.end());
    } else {
      // The partial record left from the last feed moves to the front.
      if (receivedStart_ > 0) {
        // Compaction happens only here, outside RunSteps, so no step holds a pointer into
        // received_ while it moves.
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(receivedStart_));
        receivedStart_ = 0;
      }
      received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
  } catch (const std::bad_alloc&) {
    // A bad_alloc from growing either buffer is reported as no memory and ends the connection.
    user_.SslError(kErrNoMemory, kTextNoMemory);
    user_.SslAbort(kErrNoMemory);
    return;
  }
  // A re-entrant Feed only queues its bytes; the outer RunSteps merges them after its current
  // round.
  if (!running_) RunSteps();
}

void SslChannel::RunSteps() {
  running_ = true;
  for (;;) {
    const uint64_t generation = generation_;
    bool more = true;
    while (more && generation == generation_) {
      // Handshake steps pause while the user decides on the peer. Decryption runs only when
      // established and receiving; otherwise bytes stay in received_ until a later call.
      if (handshaking_ && !decisionPending_)
        more = HandshakeStep();
      else if (!handshaking_ && state_ == SslState::kEstablished && receivingActive_)
        more = DecryptStep();
      else
        more = false;
    }
    if (arrived_.empty()) break;
    // received_ may move here, but only between rounds, when no step holds a pointer into it.
    received_.insert(received_.end(), arrived_.begin(), arrived_.end());
    arrived_.clear();
  }
  running_ = false;
}

bool SslChannel::HandshakeStep() {
  // With no context the handshake ends quietly and the loop stops.
  if (context_ == nullptr) {
    handshaking_ = false;
    return false;
  }
  const uint64_t generation = generation_;
  const size_t inputSize = ReceivedSize();
  std::string token;
  size_t extra = 0;
  // The whole unconsumed input is offered. `extra` reports how many trailing bytes the context did
  // not use.
  tls::SecStatus status = context_->Handshake(std::string_view(ReceivedData(), inputSize), token, extra);

  // On failure too: the alert tells the peer why.
  if (!token.empty() && status != tls::kSecIncompleteMessage) {
    // The token goes out before the status is judged, so a failure alert still reaches the peer.
    RawSend(token.data(), token.size());
    if (generation != generation_) return false;
    if (role_ == SslRole::kClient)
      user_.SslStatus(Printf("Sending %zu handshake bytes.", token.size()));
    else
      user_.SslStatus(Printf("Sending %zu handshake bytes in connection #%d.", token.size(), connectionId_));
    if (generation != generation_) return false;
  }
  // An incomplete record waits for more bytes; nothing is consumed.
  if (status == tls::kSecIncompleteMessage) return false;
  if (tls::IsFailure(status)) {
    HandshakeFailed(status, "2");
    return false;
  }
  // What follows the consumed records belongs to the next step.
  extra = std::min(extra, inputSize);
  // The clamp keeps the subtraction from wrapping. With 120 bytes of input and extra 20, 100 are
  // consumed and 20 stay at the front for the next step.
  Consume(inputSize - extra);

  if (status == tls::kSecOk) {
    // Set before the callback, so a re-entrant Feed does not step again. Establish, Abandon and
    // Reset clear it.
    decisionPending_ = true;
    user_.SslHandshakeComplete(renegotiating_);
    if (generation != generation_) return false;
    // Application data that came with the last handshake message is decrypted
    // at once, once the session is established.
    return ReceivedSize() > 0 && context_ != nullptr && !decisionPending_ && state_ == SslState::kEstablished;
  }
  if (status == tls::kSecIncompleteCredentials) {
    // The server stops stepping here. The client continues at once, below.
    if (role_ == SslRole::kServer) return false;
    user_.SslStatus("Client certificate requested from server.");
    // The handshake goes on without a certificate: step again at once.
    return generation == generation_;
  }
  // Other continue statuses step again only while unconsumed bytes remain.
  return ReceivedSize() > 0;
}

void SslChannel::HandshakeFailed(tls::SecStatus status, const char* which) {
  // The context goes first, so any re-entrant call made during the notifications finds none.
  DropContext();
  handshaking_ = false;
  renegotiating_ = false;
  decisionPending_ = false;
  // lastError() now reports this status instead of -1.
  lastError_ = static_cast<int32_t>(status);
  std::string text = role_ == SslRole::kClient
                         ? Printf("error during handshake[%s]: 0x%x", which, status)
                         : Printf("Error handshaking with connection #%d (code 0x%x).", connectionId_, status);
  err_.text = text;
  const uint64_t generation = generation_;
  user_.SslError(kErrSslHandshake, text);
  // The abort only follows when the error handler did not reset the channel.
  if (generation == generation_) user_.SslAbort(kErrSslHandshake);
}

Rc SslChannel::Establish() {
  if (context_ == nullptr) return kErrSslHandshake;
  tls::StreamSizes sizes;
  if (tls::SecStatus status = context_->Sizes(sizes); tls::IsFailure(status))
    return err_.Fail(kErrSslHandshake, Printf("error during handshake[2]: 0x%x", status));
  // The size_t start makes the sum size_t-wide. Header 5, message 100 and trailer 20 give 125.
  const size_t need = size_t{sizes.header} + sizes.maximumMessage + sizes.trailer;
  // A renegotiation on the same context reuses a buffer that is large enough; DropContext frees
  // it, so a new context allocates again.
  if (record_ == nullptr || recordCapacity_ < need) {
    record_.reset(new (std::nothrow) char[need]);
    recordCapacity_ = record_ != nullptr ? need : 0;
    // Gives the session up as Abandon does, except that state_ is untouched. lastError_ becomes 0.
    if (record_ == nullptr) {
      DropContext();
      handshaking_ = false;
      renegotiating_ = false;
      decisionPending_ = false;
      lastError_ = 0;
      return kErrNoMemory;
    }
  }
  // sizes_ is stored only once the buffer fits it, so SendSecure's header offset and maximum
  // message always match recordCapacity_.
  sizes_ = sizes;
  handshaking_ = false;
  renegotiating_ = false;
  decisionPending_ = false;
  state_ = SslState::kEstablished;
  return kOk;
}

tls::SecStatus SslChannel::PeerCertificateDer(std::string& der) const {
  // Cleared first, so a caller sees empty DER whenever no context exists.
  der.clear();
  if (context_ == nullptr) return tls::kSecInvalidHandle;
  return context_->PeerCertificate(der);
}

tls::SecStatus SslChannel::PeerCertificate(Certificate& cert) {
  // Reset first, so a caller sees an empty certificate on any failure.
  cert = Certificate();
  if (context_ == nullptr) return tls::kSecInvalidHandle;
  std::string der;
  if (tls::SecStatus status = context_->PeerCertificate(der); status != tls::kSecOk) return status;
  std::vector<std::string> chain;
  // The chain call's status is not checked; an empty chain is compared and decoded like any other.
  context_->PeerChain(chain);
  // Equal bytes are the same certificates; only the decoding is saved, the
  // check itself runs again for every connection.
  if (lastPeer_ && lastPeer_.Der() == der && lastPeer_.CompanionsDer() == chain) {
    cert = lastPeer_;
    return tls::kSecOk;
  }
  // On a decode failure lastPeer_ keeps the earlier certificate.
  if (Certificate::FromDerWithCompanions(der, chain, cert) != 0) return tls::kSecCertUnknown;
  lastPeer_ = cert;
  return tls::kSecOk;
}

void SslChannel::CheckClientCertificate(bool authenticateClients, uint32_t securityFlags, ClientVerdict& out) {
  // The defaults mean that without authentication a client is accepted unchecked and no
  // notification is raised.
  out = ClientVerdict();
  if (!authenticateClients) return;
  out.checked = true;
  out.accept = false;
  Certificate cert;
  if (tls::SecStatus status = PeerCertificate(cert); status != tls::kSecOk) {
    // The same text goes both into the verdict and to the Error notification.
    out.status = Printf("Can't find client certificate (connection %d error 0x%x).", connectionId_, status);
    user_.SslError(kErrSslNoClientCert, out.status);
    return;
  }
  out.certEncoded = cert.Der();
  PeerCertInfo info;
  Rc result = VerifyPeerCertificate(cert, {}, kAuthClient, securityFlags, info, err_);
  out.subject = std::move(info.subject);
  out.issuer = std::move(info.issuer);
  out.status = std::move(info.status);
  // A certificate that failed its check is refused unless the host decides otherwise.
  out.accept = result == kOk;
  // Raised as Error only, never as an abort: the host settles the outcome through `accept`.
  if (result != kOk) user_.SslError(kErrSslPeerVerify, Printf("error verifying client certificate: 0x%x", result));
}

std::string SslChannel::DescribeConnection() const {
  // Every part ends with a space, so the text ends with one, as in "Protocol: TLS1 Cipher: RC4 ".
  std::string out = "Negotiated SSL parameters: ";
  tls::ConnectionInfo info;
  if (context_ == nullptr || tls::IsFailure(context_->Info(info))) {
    out += "Connection info not available.";
    return out;
  }
  if (const char* protocol = ProtocolLabel(info.protocol))
    out += Printf("Protocol: %s ", protocol);
  else
    out += Printf("Protocol: 0x%x ", info.protocol);
  AppendAlgorithm(out, "Cipher: ", kCipherLabels, info.cipher, info.cipherName);
  out += Printf("Cipher strength: %u ", info.cipherStrength);
  AppendAlgorithm(out, "Hash: ", kHashLabels, info.hash, info.hashName);
  out += Printf("Hash strength: %u ", info.hashStrength);
  AppendAlgorithm(out, "Key exchange: ", kExchangeLabels, info.exchange, info.exchangeName);
  out += Printf("Key exchange strength: %u ", info.exchangeStrength);
  return out;
}

bool SslChannel::sessionResumed() const {
  tls::ConnectionInfo info;
  // False both when no context exists and when the context cannot report its info.
  return context_ != nullptr && !tls::IsFailure(context_->Info(info)) && info.resumed;
}

// --- decryption and delivery -----------------------------------------------------------

bool SslChannel::DecryptStep() {
  // The span is writable because the context decrypts in place inside the receive buffer.
  if (context_ == nullptr) return false;
  const uint64_t generation = generation_;
  const size_t inputSize = ReceivedSize();
  tls::DecryptResult result;
  std::string answer;
  tls::SecStatus status = context_->Decrypt(std::span<char>(ReceivedData(), inputSize), result, answer);
  // A key update or a renegotiation may need an answer from us.
  if (!answer.empty()) {
    // An answer goes out even when the status below is a failure or an incomplete record.
    RawSend(answer.data(), answer.size());
    if (generation != generation_) return false;
  }
  if (status == tls::kSecIncompleteMessage) return false;
  const size_t extra = std::min(result.extra, inputSize);

  if (status == tls::kSecContextExpired) {
    // The bytes after the close-notify are copied out before Consume(inputSize) discards the whole
    // input.
    std::string rest(ReceivedData() + (inputSize - extra), extra);
    Consume(inputSize);
    user_.SslStatus(role_ == SslRole::kClient ? "Server signaled end of session." : "Client signaled end of session.");
    if (generation == generation_) user_.SslPeerEndedSession(rest);
    return false;
  }
  if (status == tls::kSecRenegotiate) {
    // Records up to `extra` are consumed. Returning true makes RunSteps run HandshakeStep next on
    // the remaining bytes.
    Consume(inputSize - extra);
    handshaking_ = true;
    renegotiating_ = true;
    decisionPending_ = false;
    return true;
  }
  if (status != tls::kSecOk) {
    // Nothing after a record that failed its check is trusted or looked at.
    DropContext();
    std::string text = role_ == SslRole::kClient
                           ? Printf("error decrypting data (error 0x%x)", status)
                           : Printf("Error decrypting data from connection #%d (code 0x%x).", connectionId_, status);
    err_.text = text;
    user_.SslError(kErrSslDecrypt, text);
    if (generation == generation_) user_.SslAbort(kErrSslDecrypt);
    return false;
  }

  // The offset is taken from the view's position, and the bytes are read again through
  // ReceivedData() after the recording callback; received_ cannot move while the steps run.
  if (!result.plaintext.empty()) {
    const char* base = ReceivedData();
    size_t offset = 0;
    if (result.plaintext.data() >= base && result.plaintext.data() + result.plaintext.size() <= base + inputSize)
      offset = static_cast<size_t>(result.plaintext.data() - base);
    const size_t length = result.plaintext.size();
    user_.SslRecordPlaintext(TrafficRecorder::kReceived, std::string_view(base + offset, length));
    if (generation != generation_) return false;
    Deliver(ReceivedData() + offset, length);
    if (generation != generation_) return false;
  }
  // Consumption comes after delivery, so the plaintext stays in place while handlers read it.
  Consume(inputSize - extra);
  return ReceivedSize() > 0;
}

void SslChannel::Consume(size_t n) {
  receivedStart_ += std::min(n, ReceivedSize());
  if (receivedStart_ == received_.size()) {
    received_.clear();
    receivedStart_ = 0;
  }
}

void SslChannel::Deliver(const char* bytes, size_t count) {
  // Held plaintext goes first; so does anything while an outer delivery runs.
  if (delivering_ || holdingPos_ < holding_.size()) {
    // The new bytes are appended behind the held ones, keeping their order, and then draining is
    // tried.
    if (HoldOrAbort(bytes, count)) DeliverHeld();
    return;
  }
  // `bytes` lies in the receive buffer, which does not move while the steps run.
  const size_t offset = static_cast<size_t>(bytes - received_.data());
  size_t pos = offset;
  delivering_ = true;
  const uint64_t generation = generation_;
  bool alive = Frame(received_, pos, offset + count, true);
  // After a reset, Reset has already cleared delivering_ and the buffers.
  if (generation != generation_) return;
  delivering_ = false;
  // Whatever the host did not take is copied into holding_. Nothing is held after a reset.
  if (alive && pos < offset + count) HoldOrAbort(received_.data() + pos, offset + count - pos);
}

void SslChannel::DeliverHeld() {
  // Blocks nesting. The outer delivery, or a later call, drains what is held.
  if (delivering_) return;
  delivering_ = true;
  const uint64_t generation = generation_;
  size_t pos = holdingPos_;
  // Not in place, because HoldOrAbort may grow holding_ and move it while a handler runs.
  Frame(holding_, pos, SIZE_MAX, false);
  if (generation != generation_) return;
  delivering_ = false;
  holdingPos_ = pos;
  // Once everything held has gone up, the buffer is emptied and its position returns to 0.
  if (holdingPos_ >= holding_.size()) {
    holding_.clear();
    holdingPos_ = 0;
  }
}

bool SslChannel::Frame(std::vector<char>& source, size_t& pos, size_t end, bool inPlace) {
  // No handshake has run, so nothing was decrypted that could be framed.
  if (lineBuffer_ == nullptr) return true;
  for (;;) {
    // Checked before each line, so a pause takes effect at a line boundary.
    if (!user_.SslAcceptsData()) return true;
    std::string_view line;
    // Complete lines already in the buffer go up before any new bytes are copied in.
    if (lineBuffer_->NextLine(line)) {
      if (!HandUp(line, true)) return false;
      continue;
    }
    // Read again on every pass because holding_ may grow. An end of SIZE_MAX means up to the
    // current size.
    const size_t limit = std::min(end, source.size());
    if (pos >= limit) return true;
    // Raw mode means no end-of-line is set. An empty buffer guarantees no earlier bytes are
    // waiting inside it.
    if (inPlace && lineBuffer_->eol().empty() && lineBuffer_->empty()) {
      // Raw mode: every piece goes up as it is, so it need not be copied
      // first. The byte after a piece is storage of the source too (the next
      // piece, or the record's trailer), as the delivery contract asks.
      const size_t n = std::min<size_t>(limit - pos, lineBuffer_->capacity());
      // When the piece reaches the end of the source there is no byte after it, so the piece is
      // copied through the buffer instead.
      if (pos + n < source.size()) {
        const bool alive = HandUp(std::string_view(source.data() + pos, n), true);
        pos += n;
        if (!alive) return false;
        continue;
      }
    }
    std::span<char> room = lineBuffer_->FreeSpace();
    if (room.empty()) {
      // A line as long as the whole buffer: hand it up in pieces.
      if (!HandUp(lineBuffer_->TakeAll(), false)) return false;
      continue;
    }
    // With 50 bytes of room and 80 left, 50 are copied; the next pass finds a line or a full
    // buffer.
    const size_t n = std::min(room.size(), limit - pos);
    std::memcpy(room.data(), source.data() + pos, n);
    lineBuffer_->Commit(n);
    pos += n;
  }
}

// False when the handler reset the channel; callers stop at once.
bool SslChannel::HandUp(std::string_view line, bool lineComplete) {
  const uint64_t generation = generation_;
  // The line is a view into our own line buffer, writable with a spare byte after it.
  user_.SslDataIn(const_cast<char*>(line.data()), line.size(), lineComplete);
  return generation == generation_;
}

bool SslChannel::HoldOrAbort(const char* bytes, size_t count) {
  try {
    // When everything held was already handed up, the space is reclaimed before appending.
    if (holdingPos_ > 0 && holdingPos_ == holding_.size()) {
      holding_.clear();
      holdingPos_ = 0;
    }
    holding_.insert(holding_.end(), bytes, bytes + count);
    return true;
  } catch (const std::bad_alloc&) {
    err_.text = kTextHoldingNoMemory;
    const uint64_t generation = generation_;
    user_.SslError(kErrNoMemory, kTextHoldingNoMemory);
    if (generation == generation_) user_.SslAbort(kErrNoMemory);
    return false;
  }
}

// The partial line goes up only when no delivery is running and the host accepts data. Held bytes
// it still refuses stay held.
void SslChannel::DeliverRemainder() {
  const uint64_t generation = generation_;
  DeliverHeld();
  if (generation != generation_ || delivering_ || !user_.SslAcceptsData()) return;
  if (lineBuffer_ != nullptr && !lineBuffer_->empty()) HandUp(lineBuffer_->TakeAll(), false);
}

std::string SslChannel::TakeUndelivered() {
  std::string out;
  if (lineBuffer_ != nullptr) {
    // The line buffer comes first: its bytes preceded any that were held, so the stream order is
    // kept.
    out.assign(lineBuffer_->Unread());
    lineBuffer_->Clear();
  }
  if (holdingPos_ < holding_.size()) out.append(holding_.data() + holdingPos_, holding_.size() - holdingPos_);
  holding_.clear();
  holdingPos_ = 0;
  return out;
}

// --- framing of decrypted data ----------------------------------------------------------

Rc SslChannel::MakeLineBuffer() {
  // Makes the buffer only once. After a failure lineBuffer_ stays null, so the next call tries
  // again.
  if (lineBuffer_ != nullptr) return kOk;
  std::unique_ptr<LineBuffer> buffer;
  try {
    buffer = std::make_unique<LineBuffer>();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  if (buffer->SetCapacity(capacity_) != kOk || buffer->SetEol(eol_) != kOk) return kErrNoMemory;
  buffer->SetSplitAnyLineBreak(splitAnyLineBreak_);
  lineBuffer_ = std::move(buffer);
  return kOk;
}

LineBuffer& SslChannel::lineBuffer() {
  // Callers that cannot take a code get a bad_alloc instead.
  if (MakeLineBuffer() != kOk) throw std::bad_alloc();
  return *lineBuffer_;
}

Rc SslChannel::SetEol(std::string_view eol) {
  std::string copy;
  try {
    // The end-of-line is cut to kMaxEolLength. It is stored only after an existing buffer accepted
    // it, so the setting and the buffer stay in agreement.
    copy.assign(eol.substr(0, LineBuffer::kMaxEolLength));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  if (lineBuffer_ != nullptr && lineBuffer_->SetEol(copy) != kOk) return kErrNoMemory;
  eol_ = std::move(copy);
  return kOk;
}

void SslChannel::SetSplitAnyLineBreak(bool on) {
  splitAnyLineBreak_ = on;
  // The setting is kept for a buffer made later and also passed to one that exists now.
  if (lineBuffer_ != nullptr) lineBuffer_->SetSplitAnyLineBreak(on);
}

void SslChannel::ClearPendingPartner() {
  if (lineBuffer_ != nullptr) lineBuffer_->ClearPendingPartner();
}

Rc SslChannel::SetCapacity(uint32_t capacity) {
  // 0 becomes 1, and anything above kMaxCapacity becomes kMaxCapacity.
  capacity = std::clamp<uint32_t>(capacity, 1, LineBuffer::kMaxCapacity);
  if (lineBuffer_ != nullptr && lineBuffer_->SetCapacity(capacity) != kOk) return kErrNoMemory;
  capacity_ = capacity;
  return kOk;
}

// --- sending ------------------------------------------------------------------------------

Rc SslChannel::RawSend(const char* bytes, size_t count) {
  // Queued bytes must leave before new ones, or the stream would be reordered.
  if (!sendQueue_.empty()) {
    size_t sent = 0;
    Rc rc = user_.SslRawSend(sendQueue_.data(), sendQueue_.size(), sent);
    if (rc == kOk) {
      sendQueue_.clear();
    } else if (rc == sock::kWsaEWouldBlock) {
      // Partly sent: if anything is still queued, the new bytes join its tail. A queue drained
      // completely falls through to send the new bytes at once.
      sendQueue_.erase(0, std::min(sent, sendQueue_.size()));
      if (!sendQueue_.empty()) {
        sendQueue_.append(bytes, count);
        return sock::kWsaEWouldBlock;
      }
    } else {
      // On another error the new bytes are kept behind the queue and the error is returned.
      sendQueue_.append(bytes, count);
      return rc;
    }
  }
  // Flush reaches here with an empty queue and returns 0.
  if (count == 0) return kOk;
  size_t sent = 0;
  Rc rc = user_.SslRawSend(bytes, count, sent);
  // Of 100 bytes with 30 sent, 70 are queued and 0 is returned, since the queue now owns them.
  if (rc == sock::kWsaEWouldBlock) {
    // The rest goes out before anything else, when the socket has room.
    sent = std::min(sent, count);
    sendQueue_.append(bytes + sent, count - sent);
    return kOk;
  }
  return rc;
}

Rc SslChannel::Flush() { return RawSend(nullptr, 0); }

Rc SslChannel::SendSecure(const char* bytes, size_t length) {
  bytesConsumed_ = 0;
  // A zero length with bytes queued works as a flush, and always answers 10035 so the caller tries
  // again.
  if (length == 0 && sendQueue_.empty()) return kOk;
  if (length != 0) {
    if (state_ != SslState::kEstablished || context_ == nullptr || record_ == nullptr) {
      sock::SetLastError(sock::kWsaENotConn);
      return sock::kWsaENotConn;
    }
    if (handshaking_) {
      sock::SetLastError(sock::kWsaEWouldBlock);
      return sock::kWsaEWouldBlock;
    }
  }
  if (!sendQueue_.empty()) {
    // Records go out in order: nothing new until the queue is gone.
    Rc rc = Flush();
    if (rc != kOk && rc != sock::kWsaEWouldBlock) return rc;
    sock::SetLastError(sock::kWsaEWouldBlock);
    return sock::kWsaEWouldBlock;
  }

  // With a maximumMessage of 100, a length of 250 takes 100 now and returns 10035 with
  // bytesConsumed() at 100.
  const size_t n = std::min<size_t>(length, sizes_.maximumMessage);
  bytesConsumed_ = n;
  // The plaintext goes after the header space; encrypting in place fills the header and the
  // trailer around it.
  std::memcpy(record_.get() + sizes_.header, bytes, n);
  user_.SslRecordPlaintext(TrafficRecorder::kSent, std::string_view(bytes, n));
  size_t recordLength = 0;
  tls::SecStatus status = context_->EncryptInPlace(std::span<char>(record_.get(), recordCapacity_), n, recordLength);
  if (tls::IsFailure(status)) return err_.Fail(kErrSslEncrypt, Printf("error encrypting data 0x%x.", status));
  // Bytes queued on a would-block count as sent here.
  if (Rc rc = RawSend(record_.get(), recordLength); rc != kOk) return rc;
  if (length > n) {
    sock::SetLastError(sock::kWsaEWouldBlock);
    return sock::kWsaEWouldBlock;
  }
  return kOk;
}

Rc SslChannel::Shutdown() {
  // sendingActive_ is cleared before the context is checked, so a second call does nothing.
  if (!sendingActive_) return kOk;
  sendingActive_ = false;
  if (context_ == nullptr) return kOk;
  std::string token;
  tls::SecStatus status = context_->Shutdown(token);
  // The failure goes back as a code, with no notification.
  if (tls::IsFailure(status)) return static_cast<Rc>(status);
  if (!token.empty()) RawSend(token.data(), token.size());
  return kOk;
}

// --- ending ----------------------------------------------------------------------------------

void SslChannel::DropContext() {
  // Handshake flags and state_ are untouched; callers clear them themselves.
  context_.reset();
  record_.reset();
  recordCapacity_ = 0;
  sizes_ = tls::StreamSizes();
}

void SslChannel::Abandon() {
  // Received, held and queued bytes stay until Reset.
  DropContext();
  handshaking_ = false;
  renegotiating_ = false;
  decisionPending_ = false;
  state_ = SslState::kNone;
}

void SslChannel::Reset() {
  // Changed first, so every snapshot a running method holds compares unequal from here on.
  ++generation_;
  DropContext();
  received_.clear();
  receivedStart_ = 0;
  arrived_.clear();
  sendQueue_.clear();
  holding_.clear();
  holdingPos_ = 0;
  // The buffer and its framing settings are kept; only its contents are cleared.
  if (lineBuffer_ != nullptr) lineBuffer_->Clear();
  handshaking_ = false;
  renegotiating_ = false;
  decisionPending_ = false;
  delivering_ = false;
  state_ = SslState::kNone;
  bytesConsumed_ = 0;
}

}  // namespace crv::net
