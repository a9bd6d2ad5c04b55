// A host of the TCP client component written against the public C header
// only: it creates an object, records every event with copies of its
// parameters, and wraps the numbered calls so tests read like host code.
#pragma once

#include <corvanessl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/host_event.h"

namespace crv::test {

using SeenEvent = HostEvent;

class IPPortHost {
 public:
  IPPortHost();
  ~IPPortHost();
  IPPortHost(const IPPortHost&) = delete;
  IPPortHost& operator=(const IPPortHost&) = delete;

  void* obj() const { return obj_; }

  int SetInt(int prop, intptr_t value);
  int SetText(int prop, const std::string& value);
  int SetBytes(int prop, const std::string& value);
  intptr_t GetInt(int prop);
  std::string GetText(int prop);
  std::string GetBytes(int prop);

  int Config(const std::string& request, std::string* answer = nullptr);
  int Connect(const std::string& host, int port);
  int Disconnect();
  int DoEvents();
  int GetLine(std::string& line);
  int Send(const std::string& bytes);
  int SendFile(const std::string& name);
  int SendLine(const std::string& text);
  int StartSSL();
  int Call(int method);

  std::string LastError() const;
  int LastErrorCode() const;

  // Runs DoEvents until `done` holds or `limitMs` passes; false on the limit.
  bool PumpUntil(const std::function<bool()>& done, int limitMs = 5000);

  // Every event so far, and those with one id.
  const std::vector<SeenEvent>& events() const { return events_; }
  std::vector<SeenEvent> EventsOf(int id) const;
  void ClearEvents() { events_.clear(); }
  // What DataIn delivered, joined.
  std::string ReceivedData() const;

  // Which events are recorded (every one while empty): a test that streams
  // a lot leaves its DataIn out.
  std::function<bool(int id)> recordIf;
  // Runs inside the callback after the event is recorded; it may change
  // in/out parameters or call back into the object.
  std::function<void(int id, void** params, int* lengths)> onEvent;
  // The value written into SSLServerAuthentication's Accept slot (-1: leave it).
  int acceptServerCert = 1;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  void* obj_ = nullptr;
  std::vector<SeenEvent> events_;
};

// Starts an object that talks plain TCP with the given timeout.
void UsePlain(IPPortHost& host, int timeoutSeconds);

}  // namespace crv::test
