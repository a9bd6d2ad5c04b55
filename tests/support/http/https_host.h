// A host of the HTTPS component written against the public C header only: it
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

using HttpsEvent = HostEvent;

class HttpsHost {
 public:
  HttpsHost();
  ~HttpsHost();
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;

  void* obj() const { return obj_; }

  int SetInt(int prop, intptr_t value, int index = 0);
  int SetText(int prop, const std::string& value, int index = 0);
  int SetBytes(int prop, const std::string& value);
  intptr_t GetInt(int prop, int index = 0);
  // 64-bit properties pass by pointer both ways.
  int SetInt64(int prop, int64_t value);
  int64_t GetInt64(int prop);
  std::string GetText(int prop, int index = 0);
  std::string GetBytes(int prop);

  int Config(const std::string& request, std::string* answer = nullptr);
  // Get, Head, Post, Put, Delete: one URL parameter.
  int Call(int method, const std::string& url);
  int AddCookie(const std::string& name, const std::string& value);

  std::string LastError() const;
  int LastErrorCode() const;

  const std::vector<HttpsEvent>& events() const { return events_; }
  std::vector<HttpsEvent> EventsOf(int id) const;
  void ClearEvents() { events_.clear(); }

  // Runs inside the callback after the event is recorded; it may change
  // in/out parameters or call back into the object.
  std::function<void(int id, void** params, int* lengths)> onEvent;

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths);

  void* obj_ = nullptr;
  std::vector<HttpsEvent> events_;
};

}  // namespace crv::test
