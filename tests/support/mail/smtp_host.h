// A host of the SMTPS component written against the public C header only: it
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

class SmtpHost {
 public:
  SmtpHost();
  ~SmtpHost();
  SmtpHost(const SmtpHost&) = delete;
  SmtpHost& operator=(const SmtpHost&) = delete;

  void* obj() const { return obj_; }

  int SetInt(int prop, intptr_t value, int index = 0);
  int SetText(int prop, const std::string& value, int index = 0);
  intptr_t GetInt(int prop, int index = 0);
  std::string GetText(int prop, int index = 0);

  int Config(const std::string& request, std::string* answer = nullptr);
  // A method without parameters.
  int Do(int method);
  // A method with one text parameter; `result` receives its returned text.
  int Do(int method, const std::string& text, std::string* result = nullptr);

  std::string LastError() const;
  int LastErrorCode() const;

  const std::vector<HostEvent>& events() const { return events_; }
  std::vector<HostEvent> EventsOf(int id) const;
  // The ProtocolTrace lines of one direction (0 sent, 1 received, 2 messages).
  std::vector<std::string> Trace(int direction) const;
  void ClearEvents() { events_.clear(); }

  // Runs inside the callback after the event is recorded.
  std::function<void(int id, void** params, int* lengths)> onEvent;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  void* obj_ = nullptr;
  std::vector<HostEvent> events_;
};

}  // namespace crv::test
