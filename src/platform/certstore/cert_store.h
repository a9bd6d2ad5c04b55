// Certificate stores: an ordered set of certificates, either in memory (what a
// PFX, PEM or public-key source opens into) or backed by a directory (the
// system stores of the user and of the machine).
//
// System stores live in directories named after the store:
//   user:    $CORVANE_CERT_HOME/NAME/, else $XDG_DATA_HOME/corvanessl/certstores/NAME/,
//            else ~/.local/share/corvanessl/certstores/NAME/
//   machine: $CORVANE_MACHINE_CERT_HOME/NAME/, else /etc/corvanessl/certstores/NAME/
// NAME is the store name in upper case with every byte outside [A-Z0-9_-]
// written as %XX (a "." too), so store names compare without regard to ASCII
// case and no name can reach outside the store root. Each certificate is a
// file THUMBPRINT.crt (PEM); its private key, when it has one, THUMBPRINT.key
// (PKCS#8 PEM, mode 0600). Besides those, any *.crt, *.pem, *.cer or *.der
// file a user drops in is read (all certificates in it; a key in the same
// file, or in the file of the same stem with ".key", goes to the certificate
// whose public key it matches). Enumeration is in file-name order, and within
// a file in the order of its certificates.
//
// "ROOT" always exists: besides its directory (if any) it holds the
// certificates of the operating system's trust bundle (OpenSSL's default
// verify paths, which SSL_CERT_FILE and SSL_CERT_DIR override), after the
// directory's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/certificate.h"

namespace crv::platform::certstore {

enum class StoreLocation { kCurrentUser, kLocalMachine };

// Which public-key text a public-key store reads.
enum class PublicKeyForm {
  kPem,   // "RSA PUBLIC KEY" (PKCS#1), "PUBLIC KEY" (SubjectPublicKeyInfo) or "DSA PUBLIC KEY"
  kSsh2,  // "SSH2 PUBLIC KEY" (RFC 4716): ssh-rsa, ssh-dss, ssh-ed25519, ecdsa-sha2-nistp*
};

class CertStore {
 public:
  // An empty memory store.
  CertStore() = default;

  // Opens an existing system store; it is never created here. Returns 0,
  // kErrFileNotFound (no such store), kErrAccessDenied (unreadable).
  static int OpenSystem(StoreLocation location, std::string_view name, bool readOnly, CertStore& out);
  // Opens a system store, creating its directory (mode 0700) when missing.
  // Returns 0 or kErrAccessDenied.
  static int CreateSystem(StoreLocation location, std::string_view name, CertStore& out);
  // The directory a system store of that name has (whether or not it exists).
  static std::string SystemStorePath(StoreLocation location, std::string_view name);
  // The folder that holds the system stores of a location.
  static std::string StoreRootPath(StoreLocation location);
  // The names of the system stores of a location (their folders, names
  // decoded), sorted; "ROOT" is always among them. Returns 0 or
  // kErrAccessDenied (the root folder exists but cannot be read).
  static int ListSystemStores(StoreLocation location, std::vector<std::string>& names);

  // A PFX (PKCS#12) file's bytes. An empty password opens files protected
  // with the empty password and files with no password at all. Every
  // certificate of the file is in the store, keys with their certificates,
  // the others as their companions. Legacy encryptions (RC2, 3DES) are read.
  // Returns 0, kErrInvalidPassword, kErrBadData or kErrNoMemory.
  static int OpenPfx(std::string_view bytes, std::string_view password, CertStore& out);

  // PEM text (or DER) with one or more certificates and, optionally, a
  // private key: "RSA PRIVATE KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY"
  // (encrypted with a DEK-Info header when a password is given), PKCS#8
  // "PRIVATE KEY" / "ENCRYPTED PRIVATE KEY", or "SSH2 ENCRYPTED PRIVATE KEY".
  // The key goes to the certificate whose public key it matches.
  // Returns 0, kErrBadCertificate (no certificate could be decoded) or
  // kErrBadKey (a key is present but cannot be read, decrypted or matched).
  static int OpenPem(std::string_view text, std::string_view password, CertStore& out);

  // A bare public key, wrapped in a self-issued certificate (see
  // MakeSelfIssuedCert). Returns 0, kErrBadPublicKey or kErrNoMemory.
  static int OpenPublicKey(std::string_view text, PublicKeyForm form, CertStore& out);

  // --- contents --------------------------------------------------------
  const std::vector<Certificate>& certificates() const { return certs_; }
  bool empty() const { return certs_.empty(); }

  // Subject matching: an exact distinguished name ("CN=a, O=b" encoded and
  // compared as DER), then "*" (the first certificate) or a subject text
  // equal without regard to case, then the first whose subject text contains
  // `subject` without regard to case. None when nothing matches.
  Certificate SelectBySubject(std::string_view subject) const;
  // The certificate with exactly this encoding, or none.
  Certificate FindByEncoding(std::string_view der) const;

  // Adds a certificate (replacing one with the same encoding). A system store
  // writes it to its directory, the key with mode 0600. Returns 0,
  // kErrAccessDenied (read-only or unwritable) or kErrNoMemory.
  int Add(const Certificate& cert);
  // Removes the certificate with that encoding (and its files). Returns 0,
  // kErrNotFound or kErrAccessDenied.
  int Remove(const Certificate& cert);

  // True for a store backed by a directory.
  bool IsSystem() const { return !directory_.empty(); }
  bool readOnly() const { return readOnly_; }
  const std::string& directory() const { return directory_; }

 private:
  int RemoveFiles(std::size_t index);

  std::vector<Certificate> certs_;
  std::vector<std::string> files_;  // per certificate of a system store: the file it came from
  std::string directory_;
  bool readOnly_ = false;
};

// Reads a whole certificate or key file (at most 16 MiB). Returns 0,
// kErrFileNotFound or kErrAccessDenied (also for a file too large).
int ReadCertFile(const std::string& path, std::string& out);

// Decodes one certificate from DER or PEM "CERTIFICATE" text (PemDecode with
// that label). Empty input gives none and 0. Returns 0, kErrPemLabelMissing
// (strict, no label) or kErrBadCertificate.
int CertificateFromBytes(std::string_view bytes, bool strict, Certificate& out);

// Wraps a public key in a version 3 certificate "CN=pem_cert" issued by
// itself in name, with a 4-byte serial number, valid from now for one year,
// signed (sha1WithRSAEncryption) with an RSA key this process generates once
// for the purpose; nobody relies on that signature, it only makes the
// certificate well formed. `publicKeyDer` is a SubjectPublicKeyInfo.
// Returns 0, kErrBadPublicKey or kErrNoMemory.
int MakeSelfIssuedCert(std::string_view publicKeyDer, Certificate& out);

}  // namespace crv::platform::certstore
