// The TLS security context: credentials for one direction and, per
// connection, a token-in/token-out context that runs the handshake, turns
// plaintext into records and records into plaintext, and produces the
// close-notify. The caller owns the socket and every buffer: it passes in the
// bytes it received and sends the bytes it is handed back, exactly as it would
// with the platform's security package, and it branches on the same statuses
// (status.h).
//
// Records are framed here, not by OpenSSL: every input is cut at record
// boundaries, so "incomplete message" means no whole record was there and the
// "extra" count is exactly the bytes of the records that were not looked at.
//
// The context never judges the peer's certificate: the caller reads it
// (PeerCertificate, PeerChain) and decides with its own chain check.
//
// Outputs named `output` are appended to, never cleared: the caller empties
// them after sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls/status.h"

namespace crv::platform::tls {

// Credential use, numbered as the SSL layer passes it.
enum class CredentialUse : int {
  kInbound = 1,     // server
  kOutbound = 2,    // client
  kInboundAskClientCertificate = 3,  // server that asks clients for a certificate
};

// Protocol bits of the "SSLEnabledProtocols" mask (server bit / client bit).
inline constexpr std::uint32_t kProtocolsDefault = 255;
inline constexpr std::uint32_t kProtocolTls10 = 0x40 | 0x80;
inline constexpr std::uint32_t kProtocolTls11 = 0x100 | 0x200;
inline constexpr std::uint32_t kProtocolTls12 = 0x400 | 0x800;
inline constexpr std::uint32_t kProtocolTls13 = 0x1000 | 0x2000;

struct CredentialOptions {
  CredentialUse use = CredentialUse::kOutbound;
  // Our certificate (DER) and the certificates that go with it (DER, leaf's
  // issuer first). Optional for a client, required for a server.
  std::string_view certificate;
  std::vector<std::string_view> chain;
  // The certificate's private key as PKCS#8 DER. It is a secret: the
  // credentials keep only OpenSSL's key object, and every copy made on the
  // way there is wiped. The caller wipes its own.
  std::string_view privateKey;
  // 255 enables the versions OpenSSL allows by default (TLS 1.2 and 1.3
  // today); any other value enables the versions whose bits it sets
  // (kProtocolTls10 ... kProtocolTls13; PCT, SSL 2 and SSL 3 bits enable
  // nothing). OpenSSL enables one contiguous range, so a mask with a gap
  // enables its newest run only (1.1 + 1.3 enables 1.3). OpenSSL's own
  // security level still applies on top (it refuses TLS 1.0 and 1.1 today).
  std::uint32_t enabledProtocols = kProtocolsDefault;
  // Minimum cipher strength in bits: suites weaker than this are left out.
  // It never admits anything OpenSSL's security level refuses.
  std::uint32_t minimumCipherStrength = 40;
  // With kInboundAskClientCertificate: fail the handshake when the client
  // sends no certificate (otherwise the request is optional).
  bool requireClientCertificate = false;
};

// Sizes of the records of an established context: header bytes, the largest
// plaintext of one record, and the largest number of bytes a record adds
// after its plaintext for the negotiated cipher.
struct StreamSizes {
  std::uint32_t header = 0;
  std::uint32_t maximumMessage = 0;
  std::uint32_t trailer = 0;
};

// What was negotiated. Ids and protocol bits are the platform's numbers
// (protocol: the "SSLEnabledProtocols" bit of our side, 0x800 for a TLS 1.2
// client, 0x400 for a TLS 1.2 server); an algorithm the platform has no id
// for has id 0 and still has a name. Names are short labels ("TLS 1.3",
// "AES-256-GCM", "ChaCha20-Poly1305", "SHA-384", "ECDHE", "RSA").
struct ConnectionInfo {
  std::uint32_t protocol = 0;
  std::uint32_t cipher = 0;
  std::uint32_t cipherStrength = 0;
  std::uint32_t hash = 0;
  std::uint32_t hashStrength = 0;
  std::uint32_t exchange = 0;
  std::uint32_t exchangeStrength = 0;
  std::string protocolName;
  std::string cipherName;
  std::string hashName;
  std::string exchangeName;
  bool resumed = false;  // the session was resumed from an earlier one
};

// Platform algorithm ids used in ConnectionInfo.
inline constexpr std::uint32_t kAlgAes128 = 0x660E;
inline constexpr std::uint32_t kAlgAes192 = 0x660F;
inline constexpr std::uint32_t kAlgAes256 = 0x6610;
inline constexpr std::uint32_t kAlgTripleDes = 0x6603;
inline constexpr std::uint32_t kAlgMd5 = 0x8003;
inline constexpr std::uint32_t kAlgSha1 = 0x8004;
inline constexpr std::uint32_t kAlgSha256 = 0x800C;
inline constexpr std::uint32_t kAlgSha384 = 0x800D;
inline constexpr std::uint32_t kAlgSha512 = 0x800E;
inline constexpr std::uint32_t kAlgRsaKeyExchange = 0xA400;
inline constexpr std::uint32_t kAlgDhEphemeral = 0xAA02;
inline constexpr std::uint32_t kAlgEcdhEphemeral = 0xAE06;

// Result of one decryption.
struct DecryptResult {
  // The record's plaintext, written over the front of the caller's input
  // (empty for records that carry none: tickets, key updates, warnings).
  std::span<char> plaintext;
  // Bytes at the end of the input after the record that was decrypted: they
  // belong to the next record and were not looked at.
  std::size_t extra = 0;
};

class Context {
 public:
  virtual ~Context() = default;

  // One handshake step. `input` is the caller's whole receive buffer (empty
  // for a client's first step). Bytes to send are appended to `output`;
  // `extra` is set to the number of bytes at the end of `input` that were not
  // consumed (the caller keeps exactly those as its new receive buffer).
  //   kSecOk                     handshake complete; `output` may still hold
  //                              bytes to send (our Finished, tickets).
  //   kSecContinueNeeded         send `output`, keep the extra bytes, wait for
  //                              more (or step again when extra > 0).
  //   kSecIncompleteMessage      no whole record in `input`: nothing consumed,
  //                              nothing output; keep `input` whole.
  //   kSecIncompleteCredentials  the server asked for a client certificate and
  //                              none is configured. Reported once; nothing is
  //                              output; keep the extra bytes and step again:
  //                              the handshake goes on without a certificate.
  //   failure                    the handshake failed; `output` may hold the
  //                              alert for the peer (send it, then close).
  //                              kSecInvalidToken for bytes that are not TLS
  //                              records, kSecIllegalMessage for malformed or
  //                              unexpected messages and most alerts,
  //                              kSecAlgorithmMismatch when nothing in common
  //                              (and for a handshake_failure alert),
  //                              kSecUnsupportedFunction for no common protocol
  //                              version, kSecCertUnknown for certificate
  //                              alerts or a missing required client
  //                              certificate. Later calls: kSecInvalidHandle.
  virtual SecStatus Handshake(std::string_view input, std::string& output, std::size_t& extra) = 0;

  // Record sizes of the established context; kSecInvalidHandle before the
  // first handshake completes.
  virtual SecStatus Sizes(StreamSizes& sizes) const = 0;

  // Encrypts one record in place: the plaintext lies at
  // record[header, header + length) and record has room for header + length +
  // trailer bytes. On kSecOk record[0, recordLength) is the record to send.
  //   kSecInvalidParameter  length > maximumMessage
  //   kSecBufferTooSmall    record cannot hold header + length + trailer
  //   kSecInvalidHandle     not established, or a handshake is under way
  //   kSecContextClosed     our close-notify was sent
  virtual SecStatus EncryptInPlace(std::span<char> record, std::size_t length, std::size_t& recordLength) = 0;

  // Encrypts `plaintext` (at most maximumMessage bytes) into `out`, which has
  // room for header + plaintext + trailer bytes. Statuses as EncryptInPlace.
  virtual SecStatus Encrypt(std::string_view plaintext, std::span<char> out, std::size_t& recordLength) = 0;

  // Decrypts the first record of `input` (the caller's receive buffer; its
  // first record is overwritten). Bytes to send that the record made
  // necessary (a key update answer, renegotiation messages) are appended to
  // `output`.
  //   kSecOk                 result.plaintext and result.extra are set.
  //   kSecIncompleteMessage  no whole record yet: keep `input`, wait.
  //   kSecContextExpired     the peer's close-notify; result.extra is set.
  //   kSecRenegotiate        the peer started a new handshake (TLS 1.2
  //                          HelloRequest or ClientHello): send `output`,
  //                          keep the extra bytes and pass them to Handshake
  //                          until it returns kSecOk.
  //   failure                kSecMessageAltered (a record failed its check),
  //                          kSecInvalidToken (not a TLS record),
  //                          kSecIllegalMessage, or the status of the alert
  //                          the peer sent (as for Handshake); `output` may
  //                          hold our alert. Later calls: kSecInvalidHandle.
  virtual SecStatus Decrypt(std::span<char> input, DecryptResult& result, std::string& output) = 0;

  // Appends our close-notify to `output`. Later records of the peer can still
  // be decrypted; encrypting is over (kSecContextClosed).
  virtual SecStatus Shutdown(std::string& output) = 0;

  // The peer's certificate (DER); kSecNoCredentials when it sent none.
  virtual SecStatus PeerCertificate(std::string& der) const = 0;
  // The certificates the peer sent after its own (DER, in the order sent);
  // kSecNoCredentials when it sent no certificate.
  virtual SecStatus PeerChain(std::vector<std::string>& ders) const = 0;

  // What was negotiated; kSecInvalidHandle before the handshake completes.
  virtual SecStatus Info(ConnectionInfo& info) const = 0;

  // Server, TLS 1.2: asks the client for a new handshake; the request is
  // appended to `output`. The client's answer comes back through Decrypt as
  // kSecRenegotiate. kSecUnsupportedFunction on a client or under TLS 1.3.
  virtual SecStatus RequestRenegotiation(std::string& output) = 0;

  // TLS 1.3: sends a key update (asking the peer to update its keys too when
  // `askPeer`); the message is appended to `output`. kSecUnsupportedFunction
  // under earlier versions.
  virtual SecStatus RequestKeyUpdate(bool askPeer, std::string& output) = 0;

  // OpenSSL's explanation of the last failure (may be empty).
  const std::string& LastDetail() const { return detail_; }

 protected:
  SecStatus Fail(SecStatus status, std::string detail = {}) {
    detail_ = std::move(detail);
    return status;
  }
  void ClearDetail() { detail_.clear(); }

 private:
  std::string detail_;
};

// Credentials for one direction; shared by every context made from them. A
// client's credentials remember sessions by target name, so a later context
// for the same target resumes the session. Client credentials made from
// equal options share OpenSSL's setup, which is made once per configuration;
// their sessions stay their own.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual CredentialUse use() const = 0;
};

// Acquires credentials. Failures: kSecUnknownCredentials (certificate or key
// unreadable, or not a pair), kSecNoCredentials (a server without a
// certificate), kSecUnsupportedFunction (no protocol version enabled),
// kSecAlgorithmMismatch (no suite meets the minimum strength). `detail`
// receives OpenSSL's explanation of a failure.
SecStatus AcquireCredentials(const CredentialOptions& options, std::shared_ptr<Credentials>& out,
                             std::string& detail);

// A new context on the credentials, or nullptr when OpenSSL cannot make one
// (out of memory, or a server name it refuses). `target` is the server's name
// for a client (sent as the server name unless it is an IP address literal;
// also the key its sessions are remembered by); ignored for a server.
std::unique_ptr<Context> NewContext(const std::shared_ptr<Credentials>& credentials, std::string_view target);

}  // namespace crv::platform::tls
