// The certificate a connection presents (a client certificate, or the server
// certificate of the server component) and how it is chosen: the store type,
// the store (a name, a file name or the bytes of a blob), its password and the
// subject, as the SSLCertStoreType, SSLCertStore, SSLCertStorePassword,
// SSLCertSubject and SSLCertEncoded properties set them.
//
// Store types:
//   0 user system store (name, e.g. "MY")   1 machine system store (name)
//   2 PFX file (file name)                  3 PFX blob (the bytes)
//   6 PEM file with certificate and key     7 PEM blob
//   8 public-key file                       9 public-key blob ("RSA PUBLIC KEY", ...)
//  10 SSH2 public key: a file name when shorter than 512 bytes, else the key text
//   4, 5 and anything else: -1 "Unknown or unsupported certificate store type."
// An empty store opens nothing (no store, no error).
//
// Operations write the owner's error state (passed in) when they fail or when
// no certificate matched; no text ever carries the password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/certificate.h"
#include "platform/certstore/secret_bytes.h"

namespace crv::net {

inline constexpr Rc kErrCertStoreType = -1;      // "Unknown or unsupported certificate store type."
inline constexpr Rc kErrCertStoreOpen = 271;     // "The certificate store could not be opened (0x%x)."
inline constexpr Rc kErrCertDecode = 280;        // "The certificate could not be decoded"
inline constexpr Rc kErrPemLabelMissing = 1424;  // strict PEM reading found no label

// Store types of the SSLCertStoreType property.
enum class CertStoreType : int {
  kUser = 0,
  kMachine = 1,
  kPfxFile = 2,
  kPfxBlob = 3,
  kPemFile = 6,
  kPemBlob = 7,
  kPublicKeyFile = 8,
  kPublicKeyBlob = 9,
  kSsh2PublicKey = 10,
};

// SSLCertEncoded / SSLAcceptServerCert: a certificate from DER or PEM
// "CERTIFICATE" text. Empty bytes give none and 0. Failures: 280 "The
// certificate could not be decoded", or 1424 (strict, no label; no text).
Rc CertFromBytes(std::string_view bytes, bool strict, platform::certstore::Certificate& out, ErrorState& err);

class CertSelection {
 public:
  explicit CertSelection(ErrorState& err) : err_(err) {}
  CertSelection(const CertSelection&) = delete;
  CertSelection& operator=(const CertSelection&) = delete;

  // --- the properties --------------------------------------------------
  // SSLCertStoreType: stored only; it takes effect at the next reload.
  void SetStoreType(int type) { storeType_ = type; }
  int storeType() const { return storeType_; }

  // SSLCertStore: a name, a file name or blob bytes (may hold zero bytes);
  // reloads the certificate. Returns ReloadCert's code.
  Rc SetStore(std::string_view store);
  const std::string& store() const { return store_; }

  // SSLCertStorePassword: kept in a holder that wipes itself; no reload.
  void SetStorePassword(std::string_view password) { password_.Assign(password); }
  std::string_view storePassword() const { return password_.view(); }

  // SSLCertSubject: reloads the certificate; after a load it holds the
  // selected certificate's full subject text. Returns ReloadCert's code.
  Rc SetSubject(std::string_view subject);
  const std::string& subject() const { return subject_; }

  // SSLCertEncoded (set): the certificate from DER or PEM text replaces the
  // current one; when a store is named, the certificate with the same
  // encoding is looked up there (SelectCertByEncoding) so that its private key
  // is at hand. Empty bytes release the certificate. Returns 0, 280, or 271.
  Rc SetEncoded(std::string_view bytes);
  // SSLCertEncoded (get): the current certificate's DER ("" when none).
  std::string encoded() const;

  // The selected certificate (none when there is none); its private key and
  // chain are what the TLS layer is given.
  const platform::certstore::Certificate& cert() const { return cert_; }

  // --- the operations --------------------------------------------------
  // Releases the current certificate and, when both store and subject are
  // set, opens the store and selects by subject. A store that cannot be
  // opened fails with 271 ("The certificate store could not be opened (0x%x)."
  // unless the opener left a more precise text, e.g. "Could not import key");
  // an unknown store type with -1. A subject that matches nothing still
  // returns 0 with the text "The certificate could not be found (0x80092004).".
  Rc ReloadCert();

  // Opens a store of the given type. On success `out` points at the store:
  // for types 2, 3 and 6 to 10 that is the cached store (kept until the next
  // such open or the destruction of this object); for 0 and 1 it is
  // `systemStore`. An empty name gives a null `out` and 0. Failures: -1 for
  // an unknown type; otherwise the system error (kErrFileNotFound, ...) with
  // the text set for file and key failures ("The certificate file could not
  // be opened.", "The public key file could not be opened.", "Could not
  // import key", "The certificate could not be decoded", "Can't export
  // public key") and `out` null.
  Rc OpenCertStore(std::string_view name, int type, std::string_view password, bool readOnly,
                   platform::certstore::CertStore& systemStore, const platform::certstore::CertStore*& out);

  // Selects by subject ("*" the first; a full distinguished name exactly; a
  // subject text without regard to case; else the first whose subject text
  // contains it). An empty subject does nothing. Found: the certificate
  // and the subject property become the match and its full subject text. Not
  // found: no certificate, an empty subject and, unless a text is already
  // set, "The certificate could not be found (0x80092004).". Returns 0.
  Rc SelectCertBySubject(const platform::certstore::CertStore& store, std::string_view subject);

  // After SetEncoded: with a store named and a certificate present, looks the
  // certificate up in the store (read-only) by its encoding and takes the
  // store's copy (which carries the private key). Not found: no certificate,
  // an empty subject and "The certificate could not be found (0x80092004).";
  // returns 0. A store that cannot be opened: 271.
  Rc SelectCertByEncoding();

  // Takes `cert` (none releases) and sets the subject to its subject text.
  void SetCert(const platform::certstore::Certificate& cert);

 private:
  Rc StoreOpenFailure(std::uint32_t systemError, bool keepText);

  ErrorState& err_;
  int storeType_ = 0;
  std::string store_ = "MY";
  platform::certstore::SecretBytes password_;
  std::string subject_;
  platform::certstore::Certificate cert_;
  std::unique_ptr<platform::certstore::CertStore> cached_;
};

}  // namespace crv::net
