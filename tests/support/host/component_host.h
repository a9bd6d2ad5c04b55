// A host of any component, written against the public C header only: it
// creates an object through the component's exported functions, records
// every event with copies of its parameters and wraps the numbered calls so
// that tests read like host code. A component's host names its functions and
// the parameter kinds of its events:
//
//     ComponentHost host(CRV_HOST_FUNCTIONS(SMTPS), SMTPS_METHOD_CONFIG,
//                        [](int id) { return id == SMTPS_EVENT_ERROR ? "nt" : ""; });
//     host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
//     ASSERT_EQ(host.Do(SMTPS_METHOD_SEND), 0) << host.LastError();
#pragma once

#include <corvanessl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/host_event.h"

namespace crv::test {

// The exported functions of one component.
struct ComponentFunctions {
  void* (*create)(crv_event_callback, void*, void*);
  int (*destroy)(void*);
  int (*checkIndex)(void*, int, int);
  void* (*get)(void*, int, int, int*);
  int (*set)(void*, int, int, const void*, int);
  int (*call)(void*, int, int, void**, int*);
  const char* (*lastError)(void*);
  int (*lastErrorCode)(void*);
};

#define CRV_HOST_FUNCTIONS(N)                                                                                       \
  ::crv::test::ComponentFunctions {                                                                                 \
    N##_Create, N##_Destroy, N##_CheckIndex, N##_Get, N##_Set, N##_Do, N##_GetLastError, N##_GetLastErrorCode   \
  }

class ComponentHost {
 public:
  // `kindsOf(id)`: the parameter kinds of event `id`, one letter each (n
  // number, t text, b bytes), as ReadHostEvent reads them.
  using EventKinds = std::function<const char*(int id)>;

  // `configMethod` is the component's number of its Config method.
  ComponentHost(const ComponentFunctions& functions, int configMethod, EventKinds kindsOf);
  virtual ~ComponentHost();
  ComponentHost(const ComponentHost&) = delete;
  ComponentHost& operator=(const ComponentHost&) = delete;

  void* obj() const { return obj_; }

  int SetInt(int prop, intptr_t value, int index = 0);
  int SetText(int prop, const std::string& value, int index = 0);
  int SetBytes(int prop, const std::string& value, int index = 0);
  // 64-bit properties pass by pointer both ways (GetInt64 gives -1 for a null pointer).
  int SetInt64(int prop, int64_t value, int index = 0);
  intptr_t GetInt(int prop, int index = 0);
  int64_t GetInt64(int prop, int index = 0);
  std::string GetText(int prop, int index = 0);
  std::string GetBytes(int prop, int index = 0);
  int CheckIndex(int prop, int index);

  // Config("Name") reads, Config("Name=value") writes; `answer` gets the value.
  int Config(const std::string& request, std::string* answer = nullptr);
  // A method without parameters.
  int Do(int method);
  // A method with text parameters; `result` receives the text it returns
  // after them.
  int Do(int method, const std::vector<std::string>& texts, std::string* result = nullptr);
  int Do(int method, const std::string& text, std::string* result = nullptr) {
    return Do(method, std::vector<std::string>{text}, result);
  }

  std::string LastError() const;
  int LastErrorCode() const;

  const std::vector<HostEvent>& events() const { return events_; }
  std::vector<HostEvent> EventsOf(int id) const;
  // The texts of event `id` whose first number is `number` (a trace event's
  // lines of one direction, say).
  std::vector<std::string> TextsOf(int id, intptr_t number) const;
  void ClearEvents() { events_.clear(); }

  // Runs inside the callback after the event is recorded; it may change
  // in/out parameters or call back into the object.
  std::function<void(int id, void** params, int* lengths)> onEvent;
  // Which events are recorded (every one when unset): a test that streams a
  // lot leaves its progress events out.
  std::function<bool(int id)> recordIf;

 protected:
  // A component's host looks at every event here first (counting, say).
  virtual void Observe(int /*id*/, void** /*params*/, int* /*lengths*/) {}

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  ComponentFunctions functions_;
  int configMethod_;
  EventKinds kindsOf_;
  void* obj_ = nullptr;
  std::vector<HostEvent> events_;
};

}  // namespace crv::test
