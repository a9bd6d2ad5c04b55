// The text settings every object offers through its Config method.
//
// A request is "Name" (a read), "Name=value" (a write) or either with an index
// in brackets after the name ("Name[2]=x"). Names compare without regard to
// ASCII case. Each class declares its settings in a table and hands names it
// does not know to its base class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/codes.h"

namespace crv {

struct ConfigRequest {
  std::string_view name;
  int index = 0;
  bool hasIndex = false;
  bool isWrite = false;
  std::string_view value;  // byte for byte what followed "="
};

ConfigRequest ParseConfigRequest(std::string_view request);

// Value grammar. Booleans: "TRUE", "yes" or "1" in any case are true, anything
// else false. Integers: optional sign, decimal digits up to the first other
// character, no digits = 0. The hexadecimal form is "0x"/"0X" and the digits
// 0-9 and upper-case A-F. Accumulated in 64 bits, truncated to 32.
bool ParseConfigBool(std::string_view text);
int32_t ParseConfigInt(std::string_view text);
int32_t ParseConfigIntOrHex(std::string_view text);

// Where a Config read puts its answer: numbers and texts are copied into the
// object's text buffer (the one its error text lives in), booleans point to
// constant texts.
class ConfigAnswer {
 public:
  explicit ConfigAnswer(std::string& buffer) : buffer_(buffer) {}
  void SetBool(bool value) { constant_ = value ? "True" : "False"; }
  void SetInt(int64_t value);
  void SetText(std::string_view text);
  // The empty text, without touching the buffer (which may carry an error text).
  void SetEmpty() { constant_ = ""; }
  const char* c_str() const { return constant_ != nullptr ? constant_ : buffer_.c_str(); }

 private:
  std::string& buffer_;
  const char* constant_ = nullptr;
};

// One row of a class's settings table. Exactly one way of storing the value is
// given: a field of the class, or read/write functions for computed settings.
enum class SettingKind {
  Bool,        // reads back "True"/"False"
  Bool01,      // reads back "0"/"1"
  Int,         // decimal
  IntOrHex,    // decimal or 0x-hexadecimal
  Text,
};

enum class SettingAccess {
  ReadWrite,
  ReadOnly,  // a write is ignored
};

template <class T>
struct Setting {
  const char* name;
  SettingKind kind;
  SettingAccess access = SettingAccess::ReadWrite;
  bool T::*boolField = nullptr;
  int32_t T::*intField = nullptr;
  std::string T::*textField = nullptr;
  void (*read)(const T&, const ConfigRequest&, ConfigAnswer&) = nullptr;
  void (*write)(T&, const ConfigRequest&) = nullptr;
};

// Applies a request to the table's settings of `obj`. Returns the result code
// when the name is in the table, nothing when the caller should try its base.
template <class T>
std::optional<Rc> ApplySetting(std::span<const Setting<T>> table, T& obj, const ConfigRequest& req,
                               ConfigAnswer& answer) {
  for (const Setting<T>& s : table) {
    if (!EqualsNoCase(s.name, req.name)) continue;
    if (req.isWrite) {
      if (s.access == SettingAccess::ReadOnly) return kOk;
      if (s.write != nullptr) {
        s.write(obj, req);
      } else if (s.boolField != nullptr) {
        obj.*s.boolField = ParseConfigBool(req.value);
      } else if (s.intField != nullptr) {
        obj.*s.intField = s.kind == SettingKind::IntOrHex ? ParseConfigIntOrHex(req.value) : ParseConfigInt(req.value);
      } else if (s.textField != nullptr) {
        (obj.*s.textField).assign(req.value);
      }
      return kOk;
    }
    if (s.read != nullptr) {
      s.read(obj, req, answer);
    } else if (s.boolField != nullptr) {
      if (s.kind == SettingKind::Bool01)
        answer.SetInt(obj.*s.boolField ? 1 : 0);
      else
        answer.SetBool(obj.*s.boolField);
    } else if (s.intField != nullptr) {
      answer.SetInt(obj.*s.intField);
    } else if (s.textField != nullptr) {
      answer.SetText(obj.*s.textField);
    }
    return kOk;
  }
  return std::nullopt;
}

}  // namespace crv
