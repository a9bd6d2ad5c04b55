// Loads the test component's library with dlopen and calls it through its
// exported C functions only, as a host program would.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_component_constants.h"

namespace crv::test {

using Callback = int (*)(void*, int, int, void**, int*);

struct TestApi {
  void* lib = nullptr;
  int (*StaticInit)(void*) = nullptr;
  int (*StaticDestroy)() = nullptr;
  void* (*Create)(Callback, void*, void*) = nullptr;
  int (*Destroy)(void*) = nullptr;
  int (*CheckIndex)(void*, int, int) = nullptr;
  void* (*Get)(void*, int, int, int*) = nullptr;
  int (*Set)(void*, int, int, const void*, int) = nullptr;
  int (*Do)(void*, int, int, void**, int*) = nullptr;
  const char* (*GetLastError)(void*) = nullptr;
  int (*GetLastErrorCode)(void*) = nullptr;

  static TestApi& Instance() {
    static TestApi api = Load();
    return api;
  }

 private:
  template <class F>
  static void Bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
  }
  static TestApi Load() {
    TestApi a;
    a.lib = dlopen(CRV_TEST_COMPONENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (a.lib == nullptr) throw std::runtime_error(dlerror());
    Bind(a.lib, "TestS_StaticInit", a.StaticInit);
    Bind(a.lib, "TestS_StaticDestroy", a.StaticDestroy);
    Bind(a.lib, "TestS_Create", a.Create);
    Bind(a.lib, "TestS_Destroy", a.Destroy);
    Bind(a.lib, "TestS_CheckIndex", a.CheckIndex);
    Bind(a.lib, "TestS_Get", a.Get);
    Bind(a.lib, "TestS_Set", a.Set);
    Bind(a.lib, "TestS_Do", a.Do);
    Bind(a.lib, "TestS_GetLastError", a.GetLastError);
    Bind(a.lib, "TestS_GetLastErrorCode", a.GetLastErrorCode);
    return a;
  }
};

// One recorded event, with copies of its parameters.
struct SeenEvent {
  int id = 0;
  int count = 0;
  std::vector<std::string> texts;  // text/bytes per slot (empty for numbers)
  bool terminatorZero = false;     // the slot after the last parameter was 0
  bool nulAfterData = false;       // received data was followed by a 0 byte
};

// A host object: the test component plus what its callback saw. Set `onEvent`
// to act inside an event.
class Host {
 public:
  Host() : api(TestApi::Instance()) { obj = api.Create(&Host::Callback, this, nullptr); }
  ~Host() {
    if (obj != nullptr) api.Destroy(obj);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Calls a method; params must hold every slot the method reads or writes.
  int Do(int method, std::vector<void*>& params, std::vector<int>* lengths = nullptr) {
    std::vector<int> fallback(params.size(), 0);
    std::vector<int>& lens = lengths != nullptr ? *lengths : fallback;
    return api.Do(obj, method, static_cast<int>(params.size()), params.data(), lens.data());
  }
  int Do(int method) {
    std::vector<void*> none(2, nullptr);
    return Do(method, none);
  }
  // Config: returns the answer text, leaves the code in `rc`.
  std::string Config(const std::string& request, int* rc = nullptr) {
    std::vector<void*> p{const_cast<char*>(request.c_str()), nullptr};
    int r = Do(TESTS_METHOD_CONFIG, p);
    if (rc != nullptr) *rc = r;
    return p[1] != nullptr ? static_cast<const char*>(p[1]) : "<null>";
  }
  std::string Text(int prop, int index = 0) { return static_cast<const char*>(api.Get(obj, prop, index, nullptr)); }
  intptr_t Number(int prop) { return reinterpret_cast<intptr_t>(api.Get(obj, prop, 0, nullptr)); }
  int SetNumber(int prop, intptr_t v) { return api.Set(obj, prop, 0, reinterpret_cast<void*>(v), 0); }
  int SetText(int prop, const char* v) { return api.Set(obj, prop, 0, v, 0); }
  std::string LastError() { return api.GetLastError(obj); }
  int LastCode() { return api.GetLastErrorCode(obj); }

  TestApi& api;
  void* obj = nullptr;
  std::vector<SeenEvent> events;
  std::function<void(Host&, int id, void** params, int* lengths)> onEvent;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths) {
    auto* self = static_cast<Host*>(param);
    SeenEvent e;
    e.id = id;
    e.count = count;
    e.terminatorZero = params[count] == nullptr && lengths[count] == 0;
    for (int i = 0; i < count; ++i) {
      if (lengths[i] > 0) {
        const char* p = static_cast<const char*>(params[i]);
        e.texts.emplace_back(p, static_cast<size_t>(lengths[i]));
        e.nulAfterData = p[lengths[i]] == '\0';
      } else if (id == TESTS_EVENT_ASK && i == 0) {
        e.texts.emplace_back(static_cast<const char*>(params[i]));
      } else {
        e.texts.emplace_back();
      }
    }
    self->events.push_back(e);
    if (self->onEvent) self->onEvent(*self, id, params, lengths);
    return 12345;  // ignored by the library
  }
};

}  // namespace crv::test
