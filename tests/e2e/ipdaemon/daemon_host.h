// A host of the TCP server component written against the public C header
// only: it records every event with copies of its parameters, wraps the
// numbered calls, and offers plain loopback clients (raw sockets) that the
// test drives while the server's events are pumped on the same thread.
#pragma once

#include <corvanessl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/host_event.h"

namespace crv::test {

using DaemonEvent = HostEvent;

class DaemonHost {
 public:
  DaemonHost();
  ~DaemonHost();
  DaemonHost(const DaemonHost&) = delete;
  DaemonHost& operator=(const DaemonHost&) = delete;

  void* obj() const { return obj_; }
  // Destroys the object now (the destructor then does nothing).
  void Destroy();
  // The object was destroyed by other means (from inside one of its events).
  void Forget() { obj_ = nullptr; }

  int SetInt(int prop, intptr_t value, int index = 0);
  int SetText(int prop, const std::string& value, int index = 0);
  int SetBytes(int prop, const std::string& value, int index = 0);
  intptr_t GetInt(int prop, int index = 0);
  std::string GetText(int prop, int index = 0);
  std::string GetBytes(int prop, int index = 0);

  int Config(const std::string& request, std::string* answer = nullptr);
  int Disconnect(int id);
  int DoEvents();
  int Interrupt(int id);
  int Send(int id, const std::string& bytes);
  int SendFile(int id, const std::string& name);
  int SendLine(int id, const std::string& text);
  int Shutdown();
  int StartSSL(int id);

  std::string LastError() const;
  int LastErrorCode() const;

  // Plain listening on 127.0.0.1 and a free port; returns the port (0 on failure).
  int ListenPlain();
  // TLS listening with the PEM file holding certificate and key.
  int ListenTls(const std::string& bundlePem);

  // Runs DoEvents until `done` holds or `limitMs` passes; false on the limit.
  bool PumpUntil(const std::function<bool()>& done, int limitMs = 5000);
  // Pumps for a while whatever happens.
  void PumpFor(int ms);

  const std::vector<DaemonEvent>& events() const { return events_; }
  std::vector<DaemonEvent> EventsOf(int id) const;
  // Events of one kind for one connection (first number = connection id).
  std::vector<DaemonEvent> EventsOf(int id, int connectionId) const;
  size_t Count(int id) const { return EventsOf(id).size(); }
  void ClearEvents() { events_.clear(); }
  // DataIn of one connection, joined; `lines` appends "\n" after complete lines.
  std::string Received(int connectionId, bool lines = false) const;

  // Which events are recorded (every one while empty): a test that streams
  // a lot leaves its DataIn out.
  std::function<bool(int id)> recordIf;
  // Runs after the event is recorded; it may change in/out parameters or
  // call into the object.
  std::function<void(int id, void** params, int* lengths)> onEvent;
  // Written into ConnectionRequest's Accept (-1: leave it).
  int acceptConnections = -1;
  // Written into SSLClientAuthentication's Accept (-1: leave it).
  int acceptClientCert = -1;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  void* obj_ = nullptr;
  std::vector<DaemonEvent> events_;
};

// A loopback TCP client on a blocking socket, read without blocking.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(int port);
  bool Write(const std::string& bytes);
  // Reads what is there now; false once the server closed (after reading).
  bool Poll();
  // Pumps the host until `text` has arrived (or the server closed, or the limit).
  bool WaitFor(DaemonHost& host, const std::string& text, int limitMs = 5000);
  // Pumps the host until the server closed the connection.
  bool WaitForClose(DaemonHost& host, int limitMs = 5000);
  // An abortive close (RST) or a plain one.
  void Close(bool reset = false);
  int localPort() const;
  const std::string& received() const { return received_; }
  bool closedByServer() const { return eof_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

}  // namespace crv::test
