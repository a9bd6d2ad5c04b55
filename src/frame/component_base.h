// What every component object shares in front of its protocol object: the
// host's callback, event delivery, storage for values handed to the host, and
// the deferred destruction that makes re-entrant X_Destroy safe.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// How Raise passes a value that is not a plain number or text.
// Bytes with their count (a certificate, a piece of a body); not copied.
struct Binary {
  std::string_view bytes;
};
// Received data: the byte after it is set to 0 for the call (see EventArg::Data).
struct Received {
  char* data;
  size_t size;
};
// An int or bool the host may change: the host's value is written back.
template <class T>
struct InOut {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool>, "in/out values are int or bool");
  T& value;
};
template <class T>
InOut(T&) -> InOut<T>;

namespace detail {

// One argument of Raise as it goes into the host's slot, holding what must
// live for the call (a text's copy).
template <class T, class = void>
struct RaiseArg {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "Raise takes numbers, text, Binary, Received or InOut");
  explicit RaiseArg(T v) : value(static_cast<int64_t>(v)) {}
  EventArg Arg() const { return EventArg::Number(value); }
  void Return(const EventArg&) {}
  int64_t value;
};
// Text of any kind is copied, so it ends in a NUL and the host's changes stay in the copy.
template <class T>
struct RaiseArg<T, std::enable_if_t<std::is_convertible_v<const T&, std::string_view>>> {
  explicit RaiseArg(const T& v) : copy(std::string_view(v)) {}
  EventArg Arg() const { return EventArg::Text(copy); }
  void Return(const EventArg&) {}
  std::string copy;
};
template <>
struct RaiseArg<Binary> {
  explicit RaiseArg(Binary v) : value(v) {}
  EventArg Arg() const { return EventArg::Bytes(value.bytes); }
  void Return(const EventArg&) {}
  Binary value;
};
template <>
struct RaiseArg<Received> {
  explicit RaiseArg(Received v) : value(v) {}
  EventArg Arg() const { return EventArg::Data(value.data, value.size); }
  void Return(const EventArg&) {}
  Received value;
};
template <class T>
struct RaiseArg<InOut<T>> {
  explicit RaiseArg(InOut<T> v) : target(v.value) {}
  EventArg Arg() const { return EventArg::InOut(static_cast<int64_t>(target)); }
  void Return(const EventArg& a) {
    if constexpr (std::is_same_v<T, bool>) {
      target = a.number() != 0;
    } else {
      target = static_cast<T>(a.number());
    }
  }
  T& target;
};

}  // namespace detail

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

  // FireEvent with the arguments packed by their types, in order: integers,
  // enums and bools by value; text (std::string_view, std::string, const
  // char*) copied and NUL-terminated; Binary{bytes} and Received{data, size}
  // as pointer and length; InOut{int or bool variable} by value, with the
  // host's value written back into the variable. Event number 0 (an event the
  // component does not have) and a missing callback raise nothing and copy
  // nothing. Only the text copies may allocate (beyond the inline room of a
  // std::string); the rest stays on the stack.
  //     Raise(kEventDataIn, id, Received{data, length}, eol);
  //     Raise(kEventRedirect, location, InOut{accept});
  template <class... Args>
  void Raise(int number, const Args&... args) {
    if (number == 0 || callback_ == nullptr) return;
    std::tuple<detail::RaiseArg<std::decay_t<Args>>...> held{detail::RaiseArg<std::decay_t<Args>>(args)...};
    std::apply(
        [&](auto&... h) {
          std::array<EventArg, sizeof...(Args)> list{h.Arg()...};
          FireEvent(number, std::span<EventArg>(list));
          [[maybe_unused]] size_t i = 0;
          (h.Return(list[i++]), ...);
        },
        held);
  }

  // Storage for values handed to the host, kept per property and array index.
  const char* KeepText(int property, int arrayIndex, std::string_view text);
  const char16_t* KeepWide(int property, int arrayIndex, std::u16string&& text);
  int64_t* KeepInt64(int property, int arrayIndex, int64_t value);
  std::string& methodResult() { return methodResult_; }

 protected:
  void DeleteSelf() override { delete this; }
  // A destroy from inside an event: make every running wait of the object end.
  void OnDoomed() override { Core().DestroyWindow(); }

 private:
  struct Kept {
    std::string narrow;
    std::u16string wide;
    int64_t number = 0;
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
