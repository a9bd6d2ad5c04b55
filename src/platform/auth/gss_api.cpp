/*
 * Loads a GSSAPI library by name with dlopen, resolves each function GssApi holds with dlsym, and
 * caches one result per library name for the whole process. Open does the loading and returns
 * nullptr if the library or any function is missing, closing the handle in that case. Load guards
 * the cache with a mutex and hands out pointers that stay valid, because neither the table nor its
 * entries are ever freed.
 */
#include "platform/auth/gss_api.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace crv::platform::auth {

gss_OID_desc kGssMechKrb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kGssMechSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kGssNtHostbasedService = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
gss_OID_desc kGssNtUserName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc kGssNtKrb5Principal = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

namespace {

// Fn is deduced as the member's function-pointer type, so one template serves every entry; dlsym's
// untyped result is cast to that type.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

std::unique_ptr<GssApi> Open(const char* library) {
  // RTLD_NOW makes dlopen fail at once if the library has unresolved symbols; RTLD_LOCAL keeps its
  // symbols out of the global namespace.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto api = std::make_unique<GssApi>();
  // The && chain stops at the first missing function and leaves the later members nullptr, but the
  // whole table is then dropped.
  bool ok = Resolve(handle, "gss_import_name", api->import_name) &&
            Resolve(handle, "gss_release_name", api->release_name) &&
            Resolve(handle, "gss_acquire_cred", api->acquire_cred) &&
            Resolve(handle, "gss_acquire_cred_with_password", api->acquire_cred_with_password) &&
            Resolve(handle, "gss_release_cred", api->release_cred) &&
            Resolve(handle, "gss_init_sec_context", api->init_sec_context) &&
            Resolve(handle, "gss_delete_sec_context", api->delete_sec_context) &&
            Resolve(handle, "gss_wrap", api->wrap) && Resolve(handle, "gss_unwrap", api->unwrap) &&
            Resolve(handle, "gss_display_status", api->display_status) &&
            Resolve(handle, "gss_release_buffer", api->release_buffer);
  if (!ok) {
    dlclose(handle);
    return nullptr;
  }
  // The handle stays open: contexts and mechanism plug-ins live inside it.
  return api;
}

}  // namespace

const GssApi* GssApi::Load(const char* library) {
  // One attempt per library name; a missing library is not looked for again.
  // The table is never destroyed: contexts in static objects may outlive it.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<GssApi>>* loaded = new std::map<std::string, std::unique_ptr<GssApi>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded->find(library);
  // emplace keys on a std::string copy of the name, so the caller's C string need not outlive the
  // call.
  if (it == loaded->end()) it = loaded->emplace(library, Open(library)).first;
  return it->second.get();
}

}  // namespace crv::platform::auth
