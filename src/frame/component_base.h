// What every component object shares in front of its protocol object: the
// host's callback, event delivery, storage for values handed to the host, and
// the deferred destruction that makes re-entrant X_Destroy safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/lifetime.h"
#include "net/socket_base.h"

namespace crv::frame {

// The host's event function (crv_event_callback in the public header).
using EventCallback = int (*)(void* callbackParam, int eventId, int paramCount, void** params, int* lengths);

// One event parameter as it is put into the host's slots.
class EventArg {
 public:
  static EventArg Number(int64_t value) { return EventArg(Kind::Number, value, nullptr, 0); }
  // A value the host may change; read back after the call, truncated to 32 bits.
  static EventArg InOut(int64_t value) {
    EventArg a(Kind::Number, value, nullptr, 0);
    a.inOut_ = true;
    return a;
  }
  static EventArg Text(const char* text) { return EventArg(Kind::Text, 0, text != nullptr ? text : "", 0); }
  static EventArg Text(const std::string& text) { return Text(text.c_str()); }
  static EventArg Bytes(std::string_view bytes) { return EventArg(Kind::Bytes, 0, bytes.data(), bytes.size()); }
  // Received data: the byte after it is set to 0 for the call and restored after,
  // so `buffer[length]` must be writable and stay put during the call.
  static EventArg Data(char* buffer, size_t length) { return EventArg(Kind::Data, 0, buffer, length); }

  int64_t number() const { return number_; }

 private:
  friend class ComponentBase;
  enum class Kind { Number, Text, Bytes, Data };
  EventArg(Kind kind, int64_t number, const char* data, size_t size)
      : kind_(kind), number_(number), data_(data), size_(size) {}
  EventArg() : EventArg(Kind::Number, 0, nullptr, 0) {}
  Kind kind_;
  bool inOut_ = false;
  char savedByte_ = 0;  // the byte after received data, during the call
  int64_t number_;
  const char* data_;
  size_t size_;
};

class ComponentBase : public Lifetime {
 public:
  ComponentBase() = default;
  ~ComponentBase() override = default;
  ComponentBase(const ComponentBase&) = delete;
  ComponentBase& operator=(const ComponentBase&) = delete;

  // The protocol object's root, where the error state lives.
  virtual net::SocketBase& Core() = 0;

  void SetCallback(EventCallback callback, void* callbackParam) {
    callback_ = callback;
    callbackParam_ = callbackParam;
  }

  // Delivers event `number` with `args` to the host (nothing without a
  // callback). In/out arguments hold the host's value afterwards.
  void FireEvent(int number, std::span<EventArg> args);
  void FireEvent(int number, std::initializer_list<EventArg> args);

  // Storage for values handed to the host, kept per property and array index.
  const char* KeepText(int property, int arrayIndex, std::string_view text);
  const char16_t* KeepWide(int property, int arrayIndex, std::u16string&& text);
  std::string& methodResult() { return methodResult_; }

 protected:
  void DeleteSelf() override { delete this; }
  // A destroy from inside an event: make every running wait of the object end.
  void OnDoomed() override { Core().DestroyWindow(); }

 private:
  struct Kept {
    std::string narrow;
    std::u16string wide;
  };
  static uint64_t Key(int property, int arrayIndex) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(property)) << 32) | static_cast<uint32_t>(arrayIndex);
  }

  EventCallback callback_ = nullptr;
  void* callbackParam_ = nullptr;
  std::unordered_map<uint64_t, Kept> kept_;
  std::string methodResult_;
};

}  // namespace crv::frame
