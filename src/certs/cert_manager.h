// CertManager: the certificate manager's work, with no network connection.
// It selects a certificate (by store and subject, from bytes or from a file)
// and reads its fields; lists the system stores, the key containers, the
// certificates of a store and the chain of a certificate; creates key
// containers, self-signed and issued certificates; makes and signs
// certificate requests; imports into stores; exports to PFX or encoded files;
// deletes certificates and keys.
//
// Stores and containers are the ones of platform/certstore: the system stores
// of the user (store type 0) or of the machine (1) are folders, key containers
// files (0600) in a private folder of the same location. Only system stores
// are written; a PFX, PEM or public-key source (types 2 to 10) is read only.
//
// Every operation clears the error state first and returns 0 or a code with
// its text set. The listing operations raise their events through the sink,
// one action at a time: a listing started from inside another's event fails
// with 143 "Busy performing current action.", and Interrupt ends the running
// one after the current event with 301 "Interrupted.".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/cert/cert_selection.h"
#include "net/socket_base.h"
#include "platform/certstore/cert_store.h"

namespace crv::certs {

inline constexpr Rc kErrBusy = 143;              // "Busy performing current action."
inline constexpr Rc kErrNoCertSelected = 144;    // "No certificate selected.  Please select a certificate first."
inline constexpr Rc kErrCreateKey = 222;         // "Could not create new key" and the other key-container failures
inline constexpr Rc kErrStoreOpen = 271;         // "The certificate store could not be opened.", ...
inline constexpr Rc kErrCertNotFound = 272;      // "The certificate could not be found", "Please select a certificate first"
inline constexpr Rc kErrListStores = 279;        // "Error enumerating certificate stores"
inline constexpr Rc kErrDecode = 280;            // "The CSR could not be decoded", "The certificate could not be decoded"
inline constexpr Rc kErrNoIssuer = 281;          // "Can't issue certificate: no (Issuer) Certificate selected."
inline constexpr Rc kErrStoreWrite = 282;        // "Can't add certificate to store", "Can't export public key", ...
inline constexpr Rc kErrCreateCsr = 285;         // "Can't create CSR."
inline constexpr Rc kErrDeleteCert = 287;        // "Can't delete certificate"
inline constexpr Rc kErrExport = 288;            // "Can't export certificate"
// File failures ("Can't open certificate file.", "Can't write to certificate
// file.", "Can't read from certificate file.") return the file error: 2 no
// such file, 5 refused, 29 a write failed.

// What the listings report.
class CertSink {
 public:
  virtual ~CertSink() = default;
  virtual void FireCertChain(std::string_view pem, std::string_view subject, std::string_view issuer,
                             std::string_view serial, std::uint32_t errorStatus, std::uint32_t infoStatus) = 0;
  virtual void FireCertList(std::string_view pem, std::string_view subject, std::string_view issuer,
                            std::string_view serial, bool hasPrivateKey) = 0;
  // A listing that ended with an error.
  virtual void FireError(Rc code, std::string_view description) = 0;
  virtual void FireKeyList(std::string_view container, int keySpec, std::string_view algorithm, int bits) = 0;
  virtual void FireStoreList(std::string_view store) = 0;
};

class CertManager : public net::SocketBase {
 public:
  explicit CertManager(CertSink& sink);
  ~CertManager() override;

  // Settings: "CertValidityTime" (days, 365), "CertKeyLength" (bits, 2048),
  // "CertKeyType" (1 key exchange, 2 signature; 1), "CSP" (the provider
  // name, kept and reported only), "CertSubjectAltName" and
  // "CertFriendlyName" (read only, of the selected certificate).
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- the selection and its fields ------------------------------------------
  // Store type, store, password, subject and encoded certificate, as the
  // connection's certificate properties keep them. At creation: store "MY",
  // type 0, nothing selected.
  net::CertSelection& selection() { return selection_; }
  const platform::certstore::Certificate& cert() const { return selection_.cert(); }
  // Fields of the selected certificate ("" / 0 when none is selected).
  std::string EffectiveDate() const;   // local time, "DD-Mon-YYYY HH:MM:SS"
  std::string ExpirationDate() const;
  std::string SerialNumber() const;    // hex text of its bytes ("01")
  std::string PublicKey() const;       // PEM
  std::string PublicKeyAlgorithm() const;
  int PublicKeyLength() const;
  std::string PrivateKey() const;      // PEM, "" without a private key
  std::string KeyUsage() const;
  // The last ListStoreCertificates: a line per certificate, "subject TAB
  // issuer TAB serial TAB effective date TAB expiration date TAB 1|0" (1 when
  // it has a private key), each ended by CR LF.
  const std::string& certificateList() const { return certificateList_; }

  // --- methods -------------------------------------------------------------
  Rc CreateCertificate(std::string_view subject, std::int64_t serial);
  Rc CreateKey(std::string_view name);
  Rc DeleteCertificate();
  Rc DeleteKey(std::string_view name);
  Rc ExportCertificate(std::string_view fileName, std::string_view password);
  Rc GenerateCSR(std::string_view keyName, std::string_view subject, std::string& csrPem);
  Rc ImportCertificate(std::string_view store, std::string_view password, std::string_view subject);
  Rc ImportFromBytes(std::string_view bytes);
  Rc IssueCertificate(std::string_view subject, std::int64_t serial);
  Rc ListStores();
  Rc ListKeys();
  Rc ListMachineStores();
  Rc ListStoreCertificates();
  Rc LoadCertificateFromFile(std::string_view fileName);
  Rc Reset();
  Rc SaveCertificate(std::string_view fileName);
  Rc ListCertificateChain();
  Rc SignCSR(std::string_view request, std::int64_t serial, std::string& certPem);

 private:
  enum class Action { kNone, kListStores, kListCertificates, kListChain, kListMachineStores, kListKeys };
  template <class Body>
  Rc RunAction(Action action, Body body);
  // After each event of a listing: false when the host interrupted it.
  bool KeepListing();

  platform::certstore::StoreLocation Location() const;
  // Opens the selected system store for writing (created when missing).
  Rc OpenTargetStore(platform::certstore::CertStore& store);
  // A new key in a new container of that name.
  Rc NewKeyContainer(std::string_view name, platform::certstore::Key& key);
  // A new key in a container with a fresh "crvkey_0x..." name.
  Rc NewUniqueKeyContainer(platform::certstore::Key& key);
  Rc MakeAndStore(std::string_view subject, std::int64_t serial, bool issued);
  Rc WriteFile(std::string_view fileName, std::string_view bytes);

  static const Setting<CertManager> kSettings[];

  CertSink& sink_;
  net::CertSelection selection_;
  std::string certificateList_;
  Action running_ = Action::kNone;
  int32_t validityDays_ = 365;
  int32_t keyLength_ = 2048;
  int32_t keyType_ = 1;
  std::string csp_ = "Microsoft Base Cryptographic Provider v1.0";
};

}  // namespace crv::certs
