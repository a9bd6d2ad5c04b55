/*
 * Implements the in-memory link between two endpoints. Each endpoint consumes its inbox through
 * handshake steps or decryption and appends its output to its own wire. Link moves one side's wire
 * into the other side's inbox in chunks and has the receiver process after each chunk. An endpoint
 * starts in handshake steps, switches to decryption when a step completes, and switches back when
 * decryption asks to renegotiate. The free helpers build test credentials and split or join raw
 * record bytes.
 */
#include "tls_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_pki.h"

namespace crv::test {

using namespace platform::tls;

// Repeats steps while the inbox still holds bytes. An incomplete-credentials status is counted and
// retried at once, without new input.
SecStatus Endpoint::StepHandshake() {
  for (;;) {
    std::size_t extra = 0;
    last = ctx->Handshake(inbox, wire, extra);
    // The context reports how many trailing bytes it left unused, and everything before them is
    // dropped. With 100 bytes in the inbox and extra 30, the first 70 go.
    inbox.erase(0, inbox.size() - extra);
    if (last == kSecIncompleteCredentials) {
      ++incompleteCredentials;
      continue;
    }
    if (last == kSecOk) {
      handshaking = false;
      // Bytes left after the final step already belong to records after the handshake, so they are
      // decrypted right away.
      return inbox.empty() ? last : DecryptAll();
    }
    // Continue-needed with an empty inbox means waiting for the peer. Any other status ends the
    // loop as it is.
    if (last != kSecContinueNeeded || inbox.empty()) return last;
  }
}

SecStatus Endpoint::DecryptAll() {
  while (!inbox.empty()) {
    DecryptResult result;
    last = ctx->Decrypt(std::span<char>(inbox.data(), inbox.size()), result, wire);
    // An incomplete message or a failure returns before anything is consumed, so the inbox waits
    // for more bytes.
    if (last == kSecIncompleteMessage || IsFailure(last)) return last;
    plaintext.append(result.plaintext.data(), result.plaintext.size());
    inbox.erase(0, inbox.size() - result.extra);
    // After expiry, any bytes still in the inbox stay there.
    if (last == kSecContextExpired) return last;
    if (last == kSecRenegotiate) {
      ++renegotiations;
      handshaking = true;
      // The rest of the inbox goes straight to the new handshake.
      return StepHandshake();
    }
  }
  // On an empty inbox this returns the previous status unchanged.
  return last;
}

bool Endpoint::Send(std::string_view data) {
  StreamSizes sizes;
  if (ctx->Sizes(sizes) != kSecOk) return false;
  // One buffer, sized for the largest record, is reused for every record.
  std::string record(sizes.header + sizes.maximumMessage + sizes.trailer, '\0');
  while (!data.empty()) {
    // Longer data is split: 40000 bytes with a 16384 maximum give records of 16384, 16384 and
    // 7232.
    const std::size_t n = std::min<std::size_t>(data.size(), sizes.maximumMessage);
    std::size_t length = 0;
    if (ctx->Encrypt(data.substr(0, n), record, length) != kSecOk) return false;
    // Only the reported length is the record; the rest of the buffer is left out.
    wire.append(record.data(), length);
    data.remove_prefix(n);
  }
  return true;
}

Link::Link(const std::shared_ptr<Credentials>& clientCreds, const std::shared_ptr<Credentials>& serverCreds,
           std::string_view target) {
  client.ctx = NewContext(clientCreds, target);
  // The server context gets no target.
  server.ctx = NewContext(serverCreds, "");
  EXPECT_NE(client.ctx, nullptr);
  EXPECT_NE(server.ctx, nullptr);
}

void Link::Deliver(Endpoint& from, Endpoint& to) {
  while (!from.wire.empty()) {
    // With the default chunk, the whole wire moves in one piece.
    const std::size_t n = std::min(chunk, from.wire.size());
    to.inbox.append(from.wire, 0, n);
    from.wire.erase(0, n);
    // After a real failure the remaining bytes stay on the wire; an incomplete message only waits
    // for the next chunk.
    if (IsFailure(to.Process()) && to.last != kSecIncompleteMessage) return;
  }
}

bool Link::Handshake() {
  if (!started) {
    started = true;
    // The client's first step must put its opening message on the wire and ask to continue.
    if (client.StepHandshake() != kSecContinueNeeded) return false;
  }
  for (int round = 0; round < 50; ++round) {
    if (client.wire.empty() && server.wire.empty()) break;
    Deliver(client, server);
    Deliver(server, client);
    const bool failed = (IsFailure(client.last) && client.last != kSecIncompleteMessage) ||
                        (IsFailure(server.last) && server.last != kSecIncompleteMessage);
    if (failed) {
      // Let the failing side's alert reach the other side once.
      Deliver(client, server);
      Deliver(server, client);
      return false;
    }
  }
  // This is also false when 50 rounds pass without both sides completing.
  return !client.handshaking && !server.handshaking;
}

void Link::Flush() {
  for (int round = 0; round < 50 && (!client.wire.empty() || !server.wire.empty()); ++round) {
    Deliver(client, server);
    Deliver(server, client);
  }
}

std::shared_ptr<Credentials> MakeCredentials(const CredentialOptions& options) {
  std::shared_ptr<Credentials> creds;
  std::string detail;
  const SecStatus status = AcquireCredentials(options, creds, detail);
  EXPECT_EQ(status, kSecOk) << detail;
  return creds;
}

CredentialOptions ClientOptions(std::uint32_t protocols) {
  CredentialOptions options;
  options.use = CredentialUse::kOutbound;
  options.enabledProtocols = protocols;
  return options;
}

CredentialOptions ServerOptions(std::uint32_t protocols) {
  const TestPki& pki = TestPki::Get();
  CredentialOptions options;
  options.use = CredentialUse::kInbound;
  options.certificate = pki.server.certDer;
  options.privateKey = pki.server.keyDer;
  options.chain.assign(pki.server.chainDer.begin(), pki.server.chainDer.end());
  options.enabledProtocols = protocols;
  return options;
}

std::vector<RawRecord> SplitRecords(std::string_view bytes) {
  std::vector<RawRecord> records;
  while (bytes.size() >= 5) {
    // Bytes 3 and 4 hold the body length, high byte first: 0x01 0x02 gives 258.
    const std::size_t length = (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
    // A length past the end takes what remains, so the last record may be short. Fewer than five
    // leftover bytes end the loop without a record.
    const std::size_t take = std::min(bytes.size(), 5 + length);
    records.push_back({static_cast<unsigned char>(bytes[0]), std::string(bytes.substr(5, take - 5))});
    bytes.remove_prefix(take);
  }
  return records;
}

std::string JoinRecord(int type, std::string_view body) {
  std::string r;
  r += static_cast<char>(type);
  // Two fixed version bytes follow the type, then the body length with its high byte first.
  r += '\x03';
  r += '\x03';
  r += static_cast<char>(body.size() >> 8);
  r += static_cast<char>(body.size() & 0xff);
  r += body;
  return r;
}

}  // namespace crv::test
