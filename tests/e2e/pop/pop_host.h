// A host of the POPS component written against the public C header only: it
// records every event with copies of its parameters and wraps the numbered
// calls so tests read like host code.
#pragma once

#include <corvanessl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/host_event.h"

namespace crv::test {

class PopHost {
 public:
  PopHost();
  ~PopHost();
  PopHost(const PopHost&) = delete;
  PopHost& operator=(const PopHost&) = delete;

  void* obj() const { return obj_; }

  int SetInt(int prop, intptr_t value);
  int SetText(int prop, const std::string& value);
  intptr_t GetInt(int prop, int index = 0);
  int64_t GetInt64(int prop);
  std::string GetText(int prop, int index = 0);
  int CheckIndex(int prop, int index);

  int Config(const std::string& request, std::string* answer = nullptr);
  // A method without parameters (Connect, Retrieve, ...).
  int Do(int method);
  int ToLocalDate(const std::string& date, std::string& local);

  // Server, port, TLS mode and credentials in one call.
  void Point(int port, int sslStartMode, const std::string& user, const std::string& password, int authMethod = 0);

  std::string LastError() const;
  int LastErrorCode() const;

  const std::vector<HostEvent>& events() const { return events_; }
  std::vector<HostEvent> EventsOf(int id) const;
  // The ProtocolTrace lines of one direction.
  std::vector<std::string> Trace(int direction) const;
  void ClearEvents() { events_.clear(); }

  // Runs inside the callback after the event is recorded.
  std::function<void(int id, void** params, int* lengths)> onEvent;
  // Transfer events are counted, not recorded (a large message has many).
  bool recordTransfers = true;
  int64_t transferEvents = 0;
  int64_t lastTransferBytes = 0;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  void* obj_ = nullptr;
  std::vector<HostEvent> events_;
};

}  // namespace crv::test
