/*
 * Implements the recording client by overriding each net::SslClient notification. Each override
 * appends to its own list and to the ordered events list, then calls the matching hook if one is
 * set. The blocking helpers arm the client's timeout and deadline, then run its wait step until a
 * predicate over those recorded lists holds. Connect and StartSslAndWait note how many Connected
 * notifications exist before acting, wait for one more, and return its code.
 */
#include "support/ssl/recording_ssl_client.h"

#include "core/config.h"
#include "platform/clock.h"
#include "support/net/recording_tcp_client.h"

namespace crv::test {

// TimeoutInMilliseconds=1 is applied through Config at construction; helpers that wait set their
// own timeout through UseTimeout.
RecordingSslClient::RecordingSslClient() { Set("TimeoutInMilliseconds=1"); }

Rc RecordingSslClient::Set(std::string_view request) {
  ConfigAnswer answer(answer_);
  return Config(ParseConfigRequest(request), answer);
}

std::string RecordingSslClient::Get(std::string_view name) {
  ConfigAnswer answer(answer_);
  Config(ParseConfigRequest(name), answer);
  // The Config result code is dropped, and the answer text is returned whether or not the request
  // succeeded.
  return answer.c_str();
}

void RecordingSslClient::UseTimeout(int timeoutMs) {
  SetTimeout(timeoutMs);
  StartDeadline();
}

Rc RecordingSslClient::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  // A condition that already holds returns at once, without touching the timeout or the deadline.
  if (done()) return kOk;
  UseTimeout(timeoutMs);
  return WaitFor(done);
}

Rc RecordingSslClient::Connect(std::string_view host, int port, int timeoutMs) {
  if (Rc rc = SetRemoteHost(host); rc != kOk) return rc;
  if (Rc rc = SetRemotePort(port); rc != kOk) return rc;
  // The count is taken before SetConnected, so a Connected raised inside that call still counts as
  // new while earlier ones do not.
  size_t before = connectedCodes.size();
  if (Rc rc = SetConnected(true); rc != kOk) return rc;
  if (Rc rc = WaitUntil([&] { return connectedCodes.size() > before; }, timeoutMs); rc != kOk) return rc;
  // This is the code of the newest Connected, which may be a failure code reported by the
  // connection.
  return connectedCodes.back();
}

Rc RecordingSslClient::ConnectPlain(std::string_view host, int port, int timeoutMs) {
  SetSSLEnabled(false);
  return Connect(host, port, timeoutMs);
}

Rc RecordingSslClient::StartSslAndWait(int timeoutMs) {
  size_t before = connectedCodes.size();
  if (Rc rc = StartSSL(); rc != kOk) return rc;
  if (Rc rc = WaitUntil([&] { return connectedCodes.size() > before; }, timeoutMs); rc != kOk) return rc;
  return connectedCodes.back();
}

Rc RecordingSslClient::Send(std::string_view bytes, int timeoutMs) {
  UseTimeout(timeoutMs);
  return SendAll(bytes.data(), bytes.size(), false);
}

Rc RecordingSslClient::WaitForBytes(size_t total, int timeoutMs) {
  return WaitUntil([&] { return receivedBytes.size() >= total; }, timeoutMs);
}

Rc RecordingSslClient::WaitForText(std::string_view text, int timeoutMs) {
  return WaitUntil([&] { return receivedBytes.find(text) != std::string::npos; }, timeoutMs);
}

Rc RecordingSslClient::WaitForPieces(size_t count, int timeoutMs) {
  return WaitUntil([&] { return received.size() >= count; }, timeoutMs);
}

Rc RecordingSslClient::WaitForDisconnected(int timeoutMs) {
  return WaitUntil([&] { return !disconnectedCodes.empty(); }, timeoutMs);
}

Rc RecordingSslClient::WaitForSslStatus(std::string_view text, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const std::string& s : sslStatuses)
          if (s == text) return true;
        return false;
      },
      timeoutMs);
}

void RecordingSslClient::PumpFor(int millis) {
  SetTimeout(0);
  StartDeadline();
  // The loop is bounded by the platform clock rather than by a condition, so every step runs even
  // when nothing arrives.
  uint64_t end = platform::NowMs() + static_cast<uint64_t>(millis);
  while (platform::NowMs() < end) WaitStep(selectWaitMillis());
}

size_t RecordingSslClient::Find(std::string_view prefix) const {
  // Matches events whose text begins with prefix, so an empty prefix matches the first event.
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].compare(0, prefix.size(), prefix) == 0) return i;
  return std::string::npos;
}

void RecordingSslClient::FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view) {
  // The description is not recorded for connection status.
  events.push_back("status " + std::string(connectionEvent) + " " + std::to_string(statusCode));
}

void RecordingSslClient::FireConnected(Rc statusCode, std::string_view description) {
  connectedCodes.push_back(statusCode);
  connectedDescriptions.emplace_back(description);
  events.push_back("connected " + std::to_string(statusCode) + " " + std::string(description));
  // The hook runs after the code and description are stored, so it already sees this Connected in
  // connectedCodes.
  if (onConnected) onConnected(*this, statusCode);
}

void RecordingSslClient::FireDisconnected(Rc statusCode, std::string_view description) {
  disconnectedCodes.push_back(statusCode);
  events.push_back("disconnected " + std::to_string(statusCode) + " " + std::string(description));
  if (onDisconnected) onDisconnected(*this, statusCode);
}

void RecordingSslClient::FireError(Rc errorCode, std::string_view description) {
  errors.emplace_back(errorCode, std::string(description));
  events.push_back("error " + std::to_string(errorCode) + " " + std::string(description));
}

void RecordingSslClient::FireReadyToSend() {
  ++readyCount;
  events.push_back("ready");
}

void RecordingSslClient::FireDataIn(char* text, size_t length, bool eol) {
  // The piece is copied out of text first, and its event text goes through Printable.
  Received piece{std::string(text, length), eol};
  received.push_back(piece);
  receivedBytes.append(text, length);
  events.push_back((eol ? "data " : "partial ") + Printable(piece.bytes));
  if (onData) onData(*this, piece);
}

void RecordingSslClient::FireSSLStatus(std::string_view message) {
  sslStatuses.emplace_back(message);
  events.push_back("ssl " + std::string(message));
}

void RecordingSslClient::FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                                     std::string_view certIssuer, std::string_view status,
                                                     bool& accept) {
  // acceptOffered records accept as it arrived. The hook may then change accept, and that later
  // value is what reaches the connection through the reference.
  ServerAuthentication auth{std::string(certEncoded), std::string(certSubject), std::string(certIssuer),
                            std::string(status), accept};
  authentications.push_back(auth);
  events.push_back(std::string("auth ") + (accept ? "true " : "false ") + auth.status);
  if (onServerAuthentication) onServerAuthentication(*this, auth, accept);
}

}  // namespace crv::test
