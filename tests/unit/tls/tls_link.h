// Two of our TLS contexts joined in memory and driven the way the SSL layer
// drives one: received bytes pile up in an inbox, each step consumes what it
// reports and leaves exactly the "extra" bytes, output goes on the wire to the
// other side. Bytes on the wire can be delivered in chunks of any size.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tls/tls_context.h"

namespace crv::test {

using platform::tls::Context;
using platform::tls::Credentials;
using platform::tls::SecStatus;

struct Endpoint {
  std::unique_ptr<Context> ctx;
  std::string inbox;      // received and not consumed
  std::string wire;       // sent and not yet delivered to the other side
  bool handshaking = true;
  int incompleteCredentials = 0;  // how often the step reported them
  int renegotiations = 0;         // how often decryption asked for a new handshake
  std::string plaintext;  // everything decrypted so far
  SecStatus last = 0;     // the last status of a step or a decryption

  // Handshake steps on the inbox until one says to wait; the last status.
  SecStatus StepHandshake();
  // Decrypts every whole record in the inbox (switching to handshake steps
  // after a renegotiation request); the last status.
  SecStatus DecryptAll();
  // Runs handshake steps or decryption, as the state asks.
  SecStatus Process() { return handshaking ? StepHandshake() : DecryptAll(); }
  // Encrypts `data` into records on the wire; false when a record failed.
  bool Send(std::string_view data);
};

struct Link {
  Endpoint client;
  Endpoint server;
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  bool started = false;  // the client's first step has run

  // Client and server contexts on the credentials (target for the client).
  Link(const std::shared_ptr<Credentials>& clientCreds, const std::shared_ptr<Credentials>& serverCreds,
       std::string_view target = "localhost");

  // Moves `from`'s wire to `to`, `chunk` bytes at a time, processing after each.
  void Deliver(Endpoint& from, Endpoint& to);
  // Runs the handshake (from the client's first step unless `started`) until
  // both sides complete, one fails, or nothing moves. True when both completed.
  bool Handshake();
  // Delivers both wires until they stay empty.
  void Flush();
};

// Credentials from options, failing the test when they cannot be had.
std::shared_ptr<Credentials> MakeCredentials(const platform::tls::CredentialOptions& options);
// A client's options, and a server's with the test server certificate.
platform::tls::CredentialOptions ClientOptions(std::uint32_t protocols = 255);
platform::tls::CredentialOptions ServerOptions(std::uint32_t protocols = 255);

// The records of a byte string: (type, body) pairs, the last possibly cut short.
struct RawRecord {
  int type;
  std::string body;
};
std::vector<RawRecord> SplitRecords(std::string_view bytes);
std::string JoinRecord(int type, std::string_view body);

}  // namespace crv::test
