// Keys from their numbers (big-endian magnitudes), for key formats OpenSSL
// does not read itself. Internal to this module.
#pragma once

#include <string_view>

#include "platform/certstore/ossl_ptr.h"

namespace crv::platform::certstore {

// A public key when `d` is empty, else a private key (p and q required; the
// CRT values are computed).
OsslPtr<evp_pkey_st> RsaFromParts(std::string_view n, std::string_view e, std::string_view d = {},
                                  std::string_view p = {}, std::string_view q = {});
// A public key when `x` is empty, else a private key.
OsslPtr<evp_pkey_st> DsaFromParts(std::string_view p, std::string_view q, std::string_view g, std::string_view y,
                                  std::string_view x = {});
// Ed25519 public key (32 bytes).
OsslPtr<evp_pkey_st> Ed25519FromPublic(std::string_view pub);
// EC public key on a named curve ("P-256", ...) from its encoded point.
OsslPtr<evp_pkey_st> EcFromPublic(const char* group, std::string_view point);

}  // namespace crv::platform::certstore
