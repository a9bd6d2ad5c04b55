/*
 * Builds OpenSSL keys from raw big-endian numbers. The RSA and DSA builders turn their parts into
 * BIGNUMs through Num, push them into a ParamBld, and hand the builder to FromParams. FromParams
 * converts the builder into an OSSL_PARAM list, imports it with EVP_PKEY_fromdata as a key pair or
 * as a public key, and wipes the list before freeing it. The EC builder pushes a group name and a
 * point through the same path. Ed25519 skips parameters and takes its 32 raw bytes directly. A
 * failure at any step returns a null pointer.
 */
#include "platform/certstore/key_build.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>

#include <vector>

namespace crv::platform::certstore {
namespace {

// Key numbers beyond 16384 bits are refused rather than computed with.
OsslPtr<BIGNUM> Num(std::string_view bytes) {
  // 2048 bytes is 16384 bits, the largest key the module accepts; an empty view gives the number
  // zero rather than null.
  if (bytes.size() > 2048) return nullptr;
  return OsslPtr<BIGNUM>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Owns one parameter builder; bld is null when allocation failed, and each caller checks that
// before pushing.
struct ParamBld {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  ~ParamBld() { OSSL_PARAM_BLD_free(bld); }
};

// `priv` selects EVP_PKEY_KEYPAIR, which reads the private parameters as well; otherwise only the
// public ones are read. The result is null when the context, the conversion or the import fails.
OsslPtr<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  }
  // Private key numbers were copied into the parameters: wipe them.
  for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
    if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
  }
  OSSL_PARAM_free(params);
  return OsslPtr<EVP_PKEY>(key);
}

}  // namespace

OsslPtr<EVP_PKEY> RsaFromParts(std::string_view n, std::string_view e, std::string_view d, std::string_view p,
                               std::string_view q) {
  bool priv = !d.empty();
  // `keep` owns every number made here until the function returns, which is after FromParams has
  // read them out of the builder; its deleter clears each one.
  std::vector<OsslPtr<BIGNUM>> keep;
  auto add = [&](std::string_view bytes) {
    keep.push_back(Num(bytes));
    return keep.back().get();
  };
  BIGNUM* bn = add(n);
  BIGNUM* be = add(e);
  // Only a zero modulus is refused here; other unusable values are left to OpenSSL's import.
  if (bn == nullptr || be == nullptr || BN_is_zero(bn)) return nullptr;
  ParamBld b;
  if (b.bld == nullptr) return nullptr;
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_E, be);
  if (priv) {
    BIGNUM* bd = add(d);
    BIGNUM* bp = add(p);
    BIGNUM* bq = add(q);
    keep.emplace_back(BN_new());
    BIGNUM* dp = keep.back().get();
    keep.emplace_back(BN_new());
    BIGNUM* dq = keep.back().get();
    keep.emplace_back(BN_new());
    BIGNUM* qinv = keep.back().get();
    keep.emplace_back(BN_new());
    BIGNUM* tmp = keep.back().get();
    // The CRT values are dp = d mod (p-1), dq = d mod (q-1) and qinv = q^-1 mod p, with tmp reused
    // for p-1 and then q-1. For example, p = 61, q = 53 and d = 2753 give dp = 53, dq = 49 and
    // qinv = 38 (53 * 38 = 2014 = 33 * 61 + 1). If q has no inverse mod p, BN_mod_inverse fails
    // and `ok` is false.
    BN_CTX* ctx = BN_CTX_secure_new();
    bool ok = ctx != nullptr && bd != nullptr && bp != nullptr && bq != nullptr && dp != nullptr &&
              dq != nullptr && qinv != nullptr && tmp != nullptr && !BN_is_zero(bp) && !BN_is_zero(bq) &&
              BN_sub(tmp, bp, BN_value_one()) && BN_mod(dp, bd, tmp, ctx) &&
              BN_sub(tmp, bq, BN_value_one()) && BN_mod(dq, bd, tmp, ctx) &&
              BN_mod_inverse(qinv, bq, bp, ctx) != nullptr;
    BN_CTX_free(ctx);
    if (!ok) return nullptr;
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_D, bd);
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bp);
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bq);
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  }
  return FromParams("RSA", b.bld, priv);
}

OsslPtr<EVP_PKEY> DsaFromParts(std::string_view p, std::string_view q, std::string_view g, std::string_view y,
                               std::string_view x) {
  bool priv = !x.empty();
  OsslPtr<BIGNUM> bp = Num(p), bq = Num(q), bg = Num(g), by = Num(y), bx;
  if (!bp || !bq || !bg || !by) return nullptr;
  ParamBld b;
  if (b.bld == nullptr) return nullptr;
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_FFC_P, bp.get());
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_FFC_Q, bq.get());
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_FFC_G, bg.get());
  OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_PUB_KEY, by.get());
  if (priv) {
    bx = Num(x);
    if (!bx) return nullptr;
    OSSL_PARAM_BLD_push_BN(b.bld, OSSL_PKEY_PARAM_PRIV_KEY, bx.get());
  }
  return FromParams("DSA", b.bld, priv);
}

OsslPtr<EVP_PKEY> Ed25519FromPublic(std::string_view pub) {
  // Any length other than 32 gives null without calling OpenSSL.
  if (pub.size() != 32) return nullptr;
  return OsslPtr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
}

OsslPtr<EVP_PKEY> EcFromPublic(const char* group, std::string_view point) {
  ParamBld b;
  if (b.bld == nullptr || point.empty()) return nullptr;
  // A length of 0 makes the builder take the group name up to its terminating NUL.
  OSSL_PARAM_BLD_push_utf8_string(b.bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(b.bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return FromParams("EC", b.bld, false);
}

}  // namespace crv::platform::certstore
