#include "platform/certstore/legacy_scope.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace crv::platform::certstore {
namespace {

// Made once and kept for the life of the process. Without the legacy module
// installed it still has the default provider, so modern files open.
OSSL_LIB_CTX* LegacyContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

}  // namespace

LegacyScope::LegacyScope() : previous_(nullptr) {
  OSSL_LIB_CTX* ctx = LegacyContext();
  if (ctx != nullptr) previous_ = OSSL_LIB_CTX_set0_default(ctx);
}

LegacyScope::~LegacyScope() {
  if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
}

}  // namespace crv::platform::certstore
