// Owning pointers for the OpenSSL objects this module keeps. The types are
// only declared here, so the module's own headers stay free of OpenSSL's;
// the deleters live in ossl_ptr.cpp.
#pragma once

#include <memory>

struct x509_st;
struct evp_pkey_st;
struct bio_st;
struct X509_name_st;
struct stack_st_X509;
struct x509_store_st;
struct x509_store_ctx_st;
struct evp_pkey_ctx_st;
struct evp_cipher_ctx_st;
struct PKCS12_st;
struct bignum_st;
struct ossl_encoder_ctx_st;
struct X509_req_st;

namespace crv::platform::certstore {

struct OsslFree {
  void operator()(x509_st* p) const;
  void operator()(evp_pkey_st* p) const;
  void operator()(bio_st* p) const;
  void operator()(X509_name_st* p) const;
  void operator()(stack_st_X509* p) const;  // frees the certificates too
  void operator()(x509_store_st* p) const;
  void operator()(x509_store_ctx_st* p) const;
  void operator()(evp_pkey_ctx_st* p) const;
  void operator()(evp_cipher_ctx_st* p) const;
  void operator()(PKCS12_st* p) const;
  void operator()(bignum_st* p) const;  // clears the number first: it may be a key part
  void operator()(ossl_encoder_ctx_st* p) const;
  void operator()(X509_req_st* p) const;
};

template <class T>
using OsslPtr = std::unique_ptr<T, OsslFree>;

// Empties the thread's OpenSSL error queue when the scope ends. Every public
// operation of this module holds one: a failed decode leaves entries there,
// and a TLS call made later on the same thread would read them as its own.
class ClearErrorsOnExit {
 public:
  ClearErrorsOnExit() = default;
  ~ClearErrorsOnExit();
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
};

}  // namespace crv::platform::certstore
