// A TunnelOwner that records what the tunnel does to its connection, in
// order: sends, status and error notifications, connect completion, data,
// pushed-back bytes, closes and disconnects. Free of any test framework so the
// fuzz target can drive the tunnel with it too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/firewall_tunnel.h"

namespace crv::test {

class RecordingOwner : public net::TunnelOwner {
 public:
  enum class Kind { kSend, kComplete, kData, kClosed, kPushBack, kStatus, kError, kDisconnect };
  struct Event {
    Kind kind;
    Rc code = 0;
    std::string text;
  };

  // --- what the connection looks like ---
  std::string remoteHost = "203.0.113.7";
  int remotePort = 443;
  std::string eol;
  std::string kerberosSpn;
  Rc sendResult = 0;
  // Runs after a connect completion is recorded (a host's "Connected" handler).
  std::function<void(Rc)> onComplete;
  // Runs after an "Error" notification is recorded.
  std::function<void()> onError;
  // Runs inside a send, before it returns (a send that waits for room runs
  // the host's handlers meanwhile).
  std::function<void()> onSend;

  ErrorState errorState;
  std::vector<Event> events;

  Rc TunnelSend(std::string_view bytes) override {
    Record(Kind::kSend, 0, bytes);
    if (onSend) onSend();
    return sendResult;
  }
  void TunnelConnectComplete(Rc code) override {
    Record(Kind::kComplete, code, {});
    if (onComplete) onComplete(code);
  }
  void TunnelDataReceived(std::string_view bytes, bool lineComplete) override {
    Record(Kind::kData, lineComplete ? 1 : 0, bytes);
  }
  void TunnelRemoteClosed(Rc code) override { Record(Kind::kClosed, code, {}); }
  void TunnelPushBack(std::string_view bytes) override { Record(Kind::kPushBack, 0, bytes); }
  std::string TunnelEol() const override { return eol; }
  void TunnelSetEol(std::string_view value) override { eol.assign(value); }
  void TunnelConnectionStatus(std::string_view text, Rc code) override { Record(Kind::kStatus, code, text); }
  void TunnelError(Rc code, std::string_view text) override {
    Record(Kind::kError, code, text);
    if (onError) onError();
  }
  ErrorState& TunnelErrorState() override { return errorState; }
  void TunnelDisconnect() override { Record(Kind::kDisconnect, 0, {}); }
  std::string_view TunnelRemoteHost() const override { return remoteHost; }
  int TunnelRemotePort() const override { return remotePort; }
  std::string_view TunnelKerberosSpn() const override { return kerberosSpn; }

  // The events of one kind, in order.
  std::vector<Event> Of(Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Everything sent, concatenated.
  std::string Sent() const {
    std::string out;
    for (const Event& e : events) {
      if (e.kind == Kind::kSend) out += e.text;
    }
    return out;
  }
  void Clear() { events.clear(); }

 private:
  void Record(Kind kind, Rc code, std::string_view text) { events.push_back(Event{kind, code, std::string(text)}); }
};

}  // namespace crv::test
