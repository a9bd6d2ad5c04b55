// While alive, OpenSSL calls on this thread that do not name a library
// context use one that also has the legacy provider (RC2, DES, ...), which old
// PFX files and encrypted keys need. Objects made inside must be turned into
// bytes before the scope ends; the rest of the process never sees the legacy
// algorithms. Internal to this module.
#pragma once

struct ossl_lib_ctx_st;

namespace crv::platform::certstore {

class LegacyScope {
 public:
  LegacyScope();
  ~LegacyScope();
  LegacyScope(const LegacyScope&) = delete;
  LegacyScope& operator=(const LegacyScope&) = delete;

 private:
  ossl_lib_ctx_st* previous_;
};

}  // namespace crv::platform::certstore
