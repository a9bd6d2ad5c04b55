// The ten exported functions of a component, generated from its table.
//
// A component class C derives from ComponentBase, has a default constructor,
// and declares `static const ComponentTable<C> kTable`. One line in the
// component's source then defines its exports:
//     CRV_DEFINE_EXPORTS(IPPortS, crv::components::IPPortComponent)
#pragma once

#include <mutex>
#include <new>
#include <string>

#include "core/config.h"
#include "core/winsock_text.h"
#include "frame/component_base.h"
#include "frame/component_table.h"
#include "platform/codepage.h"
#include "platform/sock.h"

namespace crv::frame {

// Property and method numbers at or above this select the UTF-16 form, and the table index is the
// number minus this offset: 10017 reaches the row with index 17 and passes text as UTF-16.
inline constexpr int kWideOffset = 10000;
// Get answers index 0 and index 2010 itself, ahead of the table, so a table row with either index
// is never read through Get; Set still looks such rows up in the table.
inline constexpr int kPropVersion = 0;
inline constexpr int kPropCodePage = 2010;
inline constexpr const char* kVersionText = "CORVANESSL_VERSION_8_0_3670";

// The one process-wide lock: only object creation is serialised.
std::mutex& CreationLock();

// Stores an operation's result in the object's error state, deriving a text
// from the code when the operation set none.
void RecordResult(ErrorState& error, Rc rc);

// Length of a NUL-terminated UTF-16 text.
size_t WideLength(const char16_t* text);

// The 64-bit value a host passes by pointer (which need not be aligned).
int64_t ReadInt64(const void* value);

// The generic Config method: request in slot 0, answer pointer into slot 1.
Rc ConfigMethod(net::SocketBase& core, MethodCall& call);

template <class C>
struct Exports {
  static const ComponentTable<C>& Table() { return C::kTable; }

  // The instance argument is ignored; only the socket layer's process-wide startup runs.
  static int StaticInit(void*) {
    net::SocketBase::StaticStartup();
    return 0;
  }

  static int StaticDestroy() {
    net::SocketBase::StaticCleanup();
    return 0;
  }

  // Construction runs under the process-wide lock. An allocation failure yields null instead of
  // throwing. The callback is set only after construction, so events raised inside the constructor
  // find no callback and raise nothing.
  static void* Create(EventCallback callback, void* callbackParam, void*) {
    std::lock_guard lock(CreationLock());
    C* object = new (std::nothrow) C();
    if (object == nullptr) return nullptr;
    object->SetCallback(callback, callbackParam);
    return static_cast<void*>(object);
  }

  // Deletion goes through the object's Destroy rather than delete, so the deferred destruction in
  // ComponentBase applies. A null object is accepted and 0 returned.
  static int Destroy(void* obj) {
    if (obj != nullptr) static_cast<C*>(obj)->Destroy();
    return 0;
  }

  // Property -1, unknown properties and properties without hasElement all answer 0. Only a
  // hasElement that says no gives kErrIndexRange. The wide offset is stripped first, so both forms
  // check the same row.
  static int CheckIndex(void* obj, int property, int arrayIndex) {
    if (obj == nullptr || property == -1) return 0;
    C& c = *static_cast<C*>(obj);
    const Property<C>* p = Table().FindProperty(property >= kWideOffset ? property - kWideOffset : property);
    if (p == nullptr || p->hasElement == nullptr) return 0;
    return p->hasElement(c, arrayIndex) ? 0 : kErrIndexRange;
  }

  static void* Get(void* obj, int property, int arrayIndex, int* length) {
    if (obj == nullptr) return nullptr;
    C& c = *static_cast<C*>(obj);
    // Opened before anything else touches c and closed on every return path, so the getter and any
    // events it raises run inside the object's lifetime handling.
    LifetimeScope scope(&c);
    ErrorState& error = c.Core().error();
    // Only the code is reset here, while Set and Do clear the whole error state, so a text left by
    // an earlier operation survives a read.
    error.code = kOk;
    bool wide = property >= kWideOffset;
    int index = wide ? property - kWideOffset : property;

    PropOut out;
    PropKind kind;
    if (index == kPropVersion) {
      kind = PropKind::Text;
      out.TextCopy(kVersionText);
    } else if (index == kPropCodePage) {
      kind = PropKind::Int;
      out.Int(c.Core().codePage());
    } else {
      const Property<C>* p = Table().FindProperty(index);
      // Unknown, getterless and write-only properties return null, and the error state keeps only
      // the reset code.
      if (p == nullptr || p->get == nullptr || p->access == Access::WriteOnly) return nullptr;
      kind = p->kind;
      if (Rc rc = p->get(c, arrayIndex, out); rc != kOk) {
        // For a binary property the failure code is also written into length, next to the null
        // return.
        if (kind == PropKind::Binary && length != nullptr) *length = rc;
        RecordResult(error, rc);
        return nullptr;
      }
    }
    // Int and Bool travel in the pointer value itself. Int64 returns a pointer to a copy kept per
    // property and index, valid until that same element is read again.
    switch (kind) {
      case PropKind::Int:
      case PropKind::Bool:
        return reinterpret_cast<void*>(static_cast<intptr_t>(out.number()));
      case PropKind::Int64:
        return c.KeepInt64(index, arrayIndex, out.number());
      case PropKind::Binary:
        if (length != nullptr) *length = static_cast<int>(out.size());
        // Binary data is never converted to UTF-16, even when it is asked for through the wide
        // offset. A computed value is kept per property and index; a stable one is returned as it
        // is.
        return const_cast<char*>(out.needsCopy() ? c.KeepText(index, arrayIndex, {out.data(), out.size()}) : out.data());
      case PropKind::Text:
        break;
    }
    const char* text = out.needsCopy() ? c.KeepText(index, arrayIndex, {out.data(), out.size()}) : out.data();
    if (length != nullptr) *length = static_cast<int>(out.size());
    // The narrow form returns the object's own string, or the kept copy, unchanged.
    if (!wide) return const_cast<char*>(text);
    std::u16string converted;
    // A failed conversion gives an empty wide text instead of an error. Length is then counted in
    // UTF-16 units, not in bytes.
    if (platform::ToUtf16(c.Core().codePage(), {text, out.size()}, converted) != 0) converted.clear();
    if (length != nullptr) *length = static_cast<int>(converted.size());
    return const_cast<char16_t*>(c.KeepWide(index, arrayIndex, std::move(converted)));
  }

  static int Set(void* obj, int property, int arrayIndex, const void* value, int length) {
    if (obj == nullptr) return kErrUnknownSetting;
    C& c = *static_cast<C*>(obj);
    // The scope covers the setter and any events it raises.
    LifetimeScope scope(&c);
    bool wide = property >= kWideOffset;
    int index = wide ? property - kWideOffset : property;
    const Property<C>* p = Table().FindProperty(index);
    // Unknown and read-only properties leave the error state as it was.
    if (p == nullptr || p->set == nullptr || p->access == Access::ReadOnly) return kErrUnknownSetting;

    ErrorState& error = c.Core().error();
    // The error state is cleared only once the property is known to be settable.
    error.Clear();
    Rc rc = kOk;
    // Int and Bool arrive in the pointer value itself; for Int64 the value read through the
    // pointer replaces this.
    int64_t number = reinterpret_cast<intptr_t>(value);
    std::string converted;
    std::string_view bytes;
    switch (p->kind) {
      case PropKind::Int64:
        number = value != nullptr ? ReadInt64(value) : 0;
        break;
      case PropKind::Text:
        // A null text leaves bytes empty, so the setter sees an empty view.
        if (value == nullptr) break;
        if (wide) {
          const auto* w = static_cast<const char16_t*>(value);
          // Wide text is measured up to its NUL and converted into a local string that bytes
          // views. That local outlives the setter call, so the view stays valid during it.
          rc = platform::FromUtf16(c.Core().codePage(), {w, WideLength(w)}, converted);
          bytes = converted;
        } else {
          // Narrow text is read up to its first NUL; the length argument is not used for text.
          bytes = static_cast<const char*>(value);
        }
        break;
      case PropKind::Binary:
        // A negative length is refused before the setter runs. A null pointer with a valid length
        // reaches the setter as empty bytes.
        if (length < 0) {
          rc = platform::sock::kWsaEInval;
        } else if (value != nullptr) {
          bytes = std::string_view(static_cast<const char*>(value), static_cast<size_t>(length));
        }
        break;
      default:
        break;
    }
    // A conversion or length failure skips the setter, but it is still recorded and returned.
    if (rc == kOk) rc = p->set(c, arrayIndex, PropIn(number, bytes));
    RecordResult(error, rc);
    return rc;
  }

  static int Do(void* obj, int method, int /*paramCount: the host supplies every slot*/, void** params,
                int* lengths) {
    if (obj == nullptr) return kErrUnknownSetting;
    C& c = *static_cast<C*>(obj);
    LifetimeScope scope(&c);
    bool wide = method >= kWideOffset;
    const Method<C>* m = Table().FindMethod(wide ? method - kWideOffset : method);
    // A method number the component does not know does nothing and succeeds.
    if (m == nullptr) return kOk;

    ErrorState& error = c.Core().error();
    error.Clear();
    Rc rc = kOk;
    std::string converted;
    void* hostParam0 = nullptr;
    int hostLength0 = 0;
    // Only a wide call to a method flagged textFirst is converted; every other slot is passed as
    // the host sent it.
    bool swapped = wide && m->textFirst && params != nullptr;
    if (swapped) {
      // Parameter 0 arrives as UTF-16; the method sees it in the object's code page.
      hostParam0 = params[0];
      // The host's pointer and length are saved so that they can be put back after the call.
      hostLength0 = lengths != nullptr ? lengths[0] : 0;
      const auto* w = static_cast<const char16_t*>(params[0]);
      if (w != nullptr) rc = platform::FromUtf16(c.Core().codePage(), {w, WideLength(w)}, converted);
      // The converted string lives until after the method returns, so slot 0 points into valid
      // storage for the whole call.
      params[0] = converted.data();
      if (lengths != nullptr) lengths[0] = static_cast<int>(converted.size());
    }
    if (rc == kOk) {
      MethodCall call(params, lengths, c.methodResult());
      // Text results go into the object's methodResult storage, which the next method call
      // overwrites.
      rc = m->call(c, call);
    }
    // Restored even when the conversion or the method failed, so the host finds slot 0 of its
    // arrays as it passed them.
    if (swapped) {
      params[0] = hostParam0;
      if (lengths != nullptr) lengths[0] = hostLength0;
    }
    RecordResult(error, rc);
    return rc;
  }

  // The text lives in the object's error state and stays valid until a later operation changes it.
  // A null object gets an empty literal.
  static const char* GetLastError(void* obj) {
    return obj != nullptr ? static_cast<C*>(obj)->Core().error().text.c_str() : "";
  }

  static int GetLastErrorCode(void* obj) { return obj != nullptr ? static_cast<C*>(obj)->Core().error().code : 0; }
};

}  // namespace crv::frame

// C linkage with default visibility makes each N_X function an unmangled exported symbol.
#define CRV_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the ten exported functions of component N, implemented by class C.
#define CRV_DEFINE_EXPORTS(N, C)                                                                                  \
  CRV_EXPORT int N##_StaticInit(void* instance) { return ::crv::frame::Exports<C>::StaticInit(instance); }         \
  CRV_EXPORT int N##_StaticDestroy(void) { return ::crv::frame::Exports<C>::StaticDestroy(); }                    \
  CRV_EXPORT void* N##_Create(::crv::frame::EventCallback callback, void* param, void* reserved) {                \
    return ::crv::frame::Exports<C>::Create(callback, param, reserved);                                           \
  }                                                                                                               \
  CRV_EXPORT int N##_Destroy(void* obj) { return ::crv::frame::Exports<C>::Destroy(obj); }                        \
  CRV_EXPORT int N##_CheckIndex(void* obj, int property, int arrayIndex) {                                        \
    return ::crv::frame::Exports<C>::CheckIndex(obj, property, arrayIndex);                                       \
  }                                                                                                               \
  CRV_EXPORT void* N##_Get(void* obj, int property, int arrayIndex, int* length) {                                \
    return ::crv::frame::Exports<C>::Get(obj, property, arrayIndex, length);                                      \
  }                                                                                                               \
  CRV_EXPORT int N##_Set(void* obj, int property, int arrayIndex, const void* value, int length) {                \
    return ::crv::frame::Exports<C>::Set(obj, property, arrayIndex, value, length);                               \
  }                                                                                                               \
  CRV_EXPORT int N##_Do(void* obj, int method, int paramCount, void** params, int* lengths) {                     \
    return ::crv::frame::Exports<C>::Do(obj, method, paramCount, params, lengths);                                \
  }                                                                                                               \
  CRV_EXPORT const char* N##_GetLastError(void* obj) { return ::crv::frame::Exports<C>::GetLastError(obj); }      \
  CRV_EXPORT int N##_GetLastErrorCode(void* obj) { return ::crv::frame::Exports<C>::GetLastErrorCode(obj); }
