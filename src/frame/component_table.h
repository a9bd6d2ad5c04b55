// How a component declares itself: tables of its properties, methods and
// events with their numbers, names and kinds. Dispatch, index checks, the
// UTF-16 form and the public header's constants are all driven by these tables;
// no component writes dispatch code of its own.
//
//   constexpr frame::Property<IPPortS> kProperties[] = {
//     {.index = 1, .name = "AcceptData", .kind = PropKind::Bool,
//      .get = [](IPPortS& c, int, PropOut& out) { out.Bool(c.acceptData()); return 0; },
//      .set = [](IPPortS& c, int, const PropIn& in) { return c.SetAcceptData(in.Flag()); }},
//     ...
//   };
//   constexpr frame::Event kEvents[] = {{1, "Connected"}, {2, "ConnectionStatus"}, {3, "DataIn"}, ...};
//   constexpr int kEventDataIn = frame::EventNumber(kEvents, "DataIn");   // 3, or no build
//   const frame::ComponentTable<IPPortS> IPPortS::kTable{"IPPortS", kProperties, kMethods, kEvents};
//
// The table is checked while it is built, at compile time: events numbered
// from 1 in table order with no name twice, no property or method index twice.
// A table that breaks a rule does not compile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/codes.h"

namespace crv::frame {

// Int64: a 64-bit integer passed by pointer both ways. X_Get returns a
// pointer to the value, kept by the object until the property is read again;
// X_Set reads the value through the pointer it is given (null reads as 0).
// Int and Bool pass the value itself.
enum class PropKind { Int, Int64, Bool, Text, Binary };
enum class Access { ReadWrite, ReadOnly, WriteOnly };

// What a property getter produces. Text and bytes are either the object's own
// stable string (returned as is) or a computed value the frame keeps a copy of
// until the same property is read again.
class PropOut {
 public:
  void Int(int64_t value) { number_ = value; }
  void Bool(bool value) { number_ = value ? 1 : 0; }
  void Text(const std::string& stable) { Point(stable.c_str(), stable.size()); }
  void TextCopy(std::string_view value) { Copy(value); }
  void Bytes(const std::string& stable) { Point(stable.data(), stable.size()); }
  void BytesCopy(std::string_view value) { Copy(value); }

  int64_t number() const { return number_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool needsCopy() const { return copy_; }

 private:
  void Point(const char* p, size_t n) {
    data_ = p;
    size_ = n;
    copy_ = false;
  }
  // The value may live on the getter's stack: take it now.
  void Copy(std::string_view v) {
    owned_.assign(v);
    data_ = owned_.data();
    size_ = owned_.size();
    copy_ = true;
  }
  int64_t number_ = 0;
  const char* data_ = "";
  size_t size_ = 0;
  bool copy_ = false;
  std::string owned_;
};

// A value a host sets: integers and booleans by value, text (already in the
// object's code page) and bytes as a view.
class PropIn {
 public:
  PropIn(int64_t number, std::string_view bytes) : number_(number), bytes_(bytes) {}
  int64_t Number() const { return number_; }
  int32_t Int() const { return static_cast<int32_t>(number_); }
  bool Flag() const { return number_ != 0; }
  std::string_view Text() const { return bytes_; }
  std::string_view Bytes() const { return bytes_; }

 private:
  int64_t number_;
  std::string_view bytes_;
};

// The parameters of one method call, in the host's arrays. Results are written
// into the slot after the inputs and point into storage the object owns.
class MethodCall {
 public:
  MethodCall(void** params, int* lengths, std::string& resultStorage)
      : params_(params), lengths_(lengths), storage_(resultStorage) {}

  std::string_view Text(int slot) const;  // a null pointer reads as ""
  int64_t Number(int slot) const { return reinterpret_cast<intptr_t>(params_[slot]); }
  int32_t Int(int slot) const { return static_cast<int32_t>(Number(slot)); }
  bool Flag(int slot) const { return Number(slot) != 0; }
  // Bytes with their count from the length array; a negative count is refused.
  bool Bytes(int slot, std::string_view& out) const;

  void ReturnNumber(int slot, int64_t value) { params_[slot] = reinterpret_cast<void*>(static_cast<intptr_t>(value)); }
  // Copies the text into the object's result storage (valid until the next call).
  void ReturnText(int slot, std::string_view text);
  // Returns a pointer the object already owns (NUL-terminated).
  void ReturnOwned(int slot, const char* text) { params_[slot] = const_cast<char*>(text); }
  void ReturnBytes(int slot, std::string_view bytes);

 private:
  void** params_;
  int* lengths_;
  std::string& storage_;
};

template <class C>
struct Property {
  int index;
  const char* name;
  PropKind kind;
  Access access = Access::ReadWrite;
  Rc (*get)(C&, int arrayIndex, PropOut&) = nullptr;
  Rc (*set)(C&, int arrayIndex, const PropIn&) = nullptr;
  // Array properties: whether `arrayIndex` names an element now. X_CheckIndex
  // answers 280 when it does not; the getter and setter judge the index themselves.
  bool (*hasElement)(const C&, int arrayIndex) = nullptr;
};

template <class C>
struct Method {
  int index;
  const char* name;
  Rc (*call)(C&, MethodCall&);
  // Whether parameter 0 is text, so that the UTF-16 form applies to it.
  bool textFirst = false;
};

struct Event {
  int number;  // from 1, in table order
  const char* name;
};

// The number of event `name` in `events`, 0 when the table has no such event.
consteval int FindEvent(std::span<const Event> events, std::string_view name) {
  for (const Event& e : events)
    if (name == e.name) return e.number;
  return 0;
}

// The number of event `name`, which the table must have: a component names its
// events by constants made with this, so they cannot drift from the table.
consteval int EventNumber(std::span<const Event> events, std::string_view name) {
  const int number = FindEvent(events, name);
  if (number == 0) throw "the event table has no event of this name";
  return number;
}

// The rules every table keeps (see the top of this file).
consteval bool EventsInTableOrder(std::span<const Event> events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].number != static_cast<int>(i) + 1) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (std::string_view(events[i].name) == events[j].name) return false;
  }
  return true;
}

template <class Row>
consteval bool IndicesUnique(std::span<const Row> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (rows[i].index == rows[j].index) return false;
  return true;
}

template <class C>
struct ComponentTable {
  consteval ComponentTable(const char* componentName, std::span<const Property<C>> propertyRows,
                           std::span<const Method<C>> methodRows, std::span<const Event> eventRows)
      : name(componentName), properties(propertyRows), methods(methodRows), events(eventRows) {
    if (!EventsInTableOrder(events)) throw "events must be numbered from 1 in table order, each name once";
    if (!IndicesUnique(properties)) throw "two properties have the same index";
    if (!IndicesUnique(methods)) throw "two methods have the same index";
  }

  const char* name;
  std::span<const Property<C>> properties;
  std::span<const Method<C>> methods;
  std::span<const Event> events;

  const Property<C>* FindProperty(int index) const {
    for (const auto& p : properties)
      if (p.index == index) return &p;
    return nullptr;
  }
  const Method<C>* FindMethod(int index) const {
    for (const auto& m : methods)
      if (m.index == index) return &m;
    return nullptr;
  }
};

}  // namespace crv::frame
