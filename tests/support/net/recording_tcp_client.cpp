/*
 * Subclasses the TCP connection so that each notification is appended to public vectors and to the
 * events text list, and then passed to the test's hook. The blocking helpers set a timeout and
 * restart the base's deadline, then run its wait steps until a condition over those vectors holds.
 * Set and Get send "Name=value" or "Name" through the Config mechanism, with answer_ receiving the
 * reply.
 */
#include "support/net/recording_tcp_client.h"

#include "core/config.h"
#include "platform/clock.h"

namespace crv::test {

// Only CR and LF are escaped, so "ab\r\n" becomes the six characters ab\r\n. All other bytes pass
// unchanged.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

RecordingTcpClient::RecordingTcpClient() { Set("TimeoutInMilliseconds=1"); }

Rc RecordingTcpClient::Set(std::string_view request) {
  ConfigAnswer answer(answer_);
  return Config(ParseConfigRequest(request), answer);
}

std::string RecordingTcpClient::Get(std::string_view name) {
  ConfigAnswer answer(answer_);
  Config(ParseConfigRequest(name), answer);
  return answer.c_str();
}

// The deadline is started after the timeout is set, so the wait counts from this call.
void RecordingTcpClient::UseTimeout(int timeoutMs) {
  SetTimeout(timeoutMs);
  StartDeadline();
}

Rc RecordingTcpClient::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  // A condition that already holds returns 0 at once, without changing the timeout.
  if (done()) return kOk;
  UseTimeout(timeoutMs);
  return WaitFor(done);
}

Rc RecordingTcpClient::Connect(std::string_view host, int port, int timeoutMs) {
  if (Rc rc = SetRemoteHost(host); rc != kOk) return rc;
  if (Rc rc = SetRemotePort(port); rc != kOk) return rc;
  // Completions are counted before starting, so only a new one ends the wait even if earlier
  // Connect calls left codes behind. The latest code is returned.
  size_t before = connectCodes.size();
  if (Rc rc = StartConnect(true); rc != kOk) return rc;
  if (Rc rc = WaitUntil([&] { return connectCodes.size() > before; }, timeoutMs); rc != kOk) return rc;
  return connectCodes.back();
}

Rc RecordingTcpClient::Send(std::string_view bytes, bool withProgress, int timeoutMs) {
  UseTimeout(timeoutMs);
  return SendAll(bytes.data(), bytes.size(), withProgress);
}

Rc RecordingTcpClient::WaitForBytes(size_t total, int timeoutMs) {
  return WaitUntil([&] { return receivedBytes.size() >= total; }, timeoutMs);
}

Rc RecordingTcpClient::WaitForPieces(size_t count, int timeoutMs) {
  return WaitUntil([&] { return received.size() >= count; }, timeoutMs);
}

Rc RecordingTcpClient::WaitForClose(int timeoutMs) {
  return WaitUntil([&] { return !closeCodes.empty(); }, timeoutMs);
}

void RecordingTcpClient::PumpFor(int millis) {
  // The loop keeps its own end time on the platform clock and runs wait steps of
  // selectWaitMillis() until that time passes.
  SetTimeout(0);
  StartDeadline();
  uint64_t end = platform::NowMs() + static_cast<uint64_t>(millis);
  while (platform::NowMs() < end) WaitStep(selectWaitMillis());
}

void RecordingTcpClient::OnConnectComplete(Rc code) {
  connectCodes.push_back(code);
  events.push_back("connect " + std::to_string(code));
  if (onConnect) onConnect(*this, code);
}

void RecordingTcpClient::OnRemoteClosed(Rc code) {
  closeCodes.push_back(code);
  events.push_back("close " + std::to_string(code));
  if (onClose) onClose(*this, code);
}

// Each piece is stored three ways: as a Received entry, appended to receivedBytes, and as a "data"
// or "partial" event.
void RecordingTcpClient::OnDataReceived(char* bytes, size_t count, bool lineComplete) {
  Received piece{std::string(bytes, count), lineComplete};
  received.push_back(piece);
  receivedBytes.append(bytes, count);
  events.push_back((lineComplete ? "data " : "partial ") + Printable(piece.bytes));
  if (onData) onData(*this, piece);
}

void RecordingTcpClient::OnSocketError(Rc code, std::string_view text) {
  errors.emplace_back(code, std::string(text));
  events.push_back("error " + std::to_string(code) + " " + std::string(text));
}

void RecordingTcpClient::OnWritable() { ++writableCount; }

void RecordingTcpClient::OnConnectionStatus(std::string_view text, Rc code) {
  statuses.emplace_back(std::string(text), code);
  events.push_back("status " + std::string(text) + " " + std::to_string(code));
}

// The total is recorded before progressResult is returned, so the call that stops SendAll still
// appears in progress.
Rc RecordingTcpClient::OnSendProgress(uint64_t totalSent) {
  progress.push_back(totalSent);
  return progressResult;
}

}  // namespace crv::test
