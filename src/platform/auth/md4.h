// MD4 (RFC 1320). The NT password hash needs it, and OpenSSL 3 only offers it
// from its legacy provider, which may be absent; so we carry our own.
#pragma once

#include <string_view>

#include "platform/auth/secret.h"

namespace crv::platform::auth {

// The 16-byte digest of `data`. Its working copies of the input are wiped,
// since the input is usually a password.
Key16 Md4(std::string_view data);

}  // namespace crv::platform::auth
