/*
 * Gives each owning-pointer deleter its OpenSSL free function, so only this file needs those
 * OpenSSL headers. It also empties the thread's error queue when a ClearErrorsOnExit ends.
 */
#include "platform/certstore/ossl_ptr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace crv::platform::certstore {

// std::unique_ptr calls its deleter only for non-null pointers, so none of these needs a null
// check.
void OsslFree::operator()(x509_st* p) const { X509_free(p); }
void OsslFree::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }
void OsslFree::operator()(bio_st* p) const { BIO_free(p); }
void OsslFree::operator()(X509_name_st* p) const { X509_NAME_free(p); }
void OsslFree::operator()(stack_st_X509* p) const { sk_X509_pop_free(p, X509_free); }
void OsslFree::operator()(x509_store_st* p) const { X509_STORE_free(p); }
void OsslFree::operator()(x509_store_ctx_st* p) const { X509_STORE_CTX_free(p); }
void OsslFree::operator()(evp_pkey_ctx_st* p) const { EVP_PKEY_CTX_free(p); }
void OsslFree::operator()(evp_cipher_ctx_st* p) const { EVP_CIPHER_CTX_free(p); }
void OsslFree::operator()(PKCS12_st* p) const { PKCS12_free(p); }
void OsslFree::operator()(bignum_st* p) const { BN_clear_free(p); }
void OsslFree::operator()(ossl_encoder_ctx_st* p) const { OSSL_ENCODER_CTX_free(p); }
void OsslFree::operator()(X509_req_st* p) const { X509_REQ_free(p); }

ClearErrorsOnExit::~ClearErrorsOnExit() { ERR_clear_error(); }

}  // namespace crv::platform::certstore
