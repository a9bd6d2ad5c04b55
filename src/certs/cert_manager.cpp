/*
 * Creates, imports, exports, deletes and lists certificates and key containers in the platform
 * certificate store for a host. The certificate and store it acts on come from selection_, which
 * is built on this object's error state, and the methods that make, load or import a certificate
 * select it there with SetCert. The action methods begin by clearing the last error. They report a
 * failure through error().Fail, which records the text and gives back the code they return. The
 * listing methods run under RunAction: it refuses a second action while one is running, and after
 * each sink event it checks KeepListing so that an interrupt can end the walk.
 */
#include "certs/cert_manager.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/certstore/cert_maker.h"
#include "platform/certstore/chain_policy.h"
#include "platform/certstore/key_containers.h"
#include "platform/certstore/status.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace crv::certs {
namespace {

namespace cs = platform::certstore;

// These texts are shared by several failure paths, so the same kind of failure always reports the
// same words.
constexpr const char* kTextBusy = "Busy performing current action.";
constexpr const char* kTextNoCert = "No certificate selected.  Please select a certificate first.";
constexpr const char* kTextStoreOpen = "The certificate store could not be opened.";
constexpr const char* kTextAddCert = "Can't add certificate to store";
constexpr const char* kTextEncodeSubject = "Can't encode certificate subject";

// Store types 0 and 1 are system stores, and Location maps 1 to the local machine. Types 2 and 3
// are PFX stores, which cannot be written to here.
bool IsPfxType(int type) { return type == 2 || type == 3; }
bool IsSystemType(int type) { return type == 0 || type == 1; }

// The chain of a listing: every certificate of the selected store may be an issuer.
// A store that cannot be opened gives none and leaves no error text.
std::vector<cs::Certificate> StoreCertificates(net::CertSelection& selection, ErrorState& err) {
  // OpenCertStore either fills this local store and points store at it, or points store elsewhere.
  // The certificates are taken out as a vector before this local store goes out of scope.
  cs::CertStore system;
  const cs::CertStore* store = nullptr;
  if (selection.OpenCertStore(selection.store(), selection.storeType(), selection.storePassword(), true, system,
                              store) != kOk ||
      store == nullptr) {
    err.Clear();
    return {};
  }
  return store->certificates();
}

}  // namespace

// The first four entries map setting names straight onto fields. The last two are read-only and
// are read from the selected certificate each time they are asked for.
const Setting<CertManager> CertManager::kSettings[] = {
    {.name = "CertValidityTime", .kind = SettingKind::Int, .intField = &CertManager::validityDays_},
    {.name = "CertKeyLength", .kind = SettingKind::Int, .intField = &CertManager::keyLength_},
    {.name = "CertKeyType", .kind = SettingKind::Int, .intField = &CertManager::keyType_},
    {.name = "CSP", .kind = SettingKind::Text, .textField = &CertManager::csp_},
    {.name = "CertSubjectAltName",
     .kind = SettingKind::Text,
     .access = SettingAccess::ReadOnly,
     .read = [](const CertManager& self, const ConfigRequest&, ConfigAnswer& a) {
       a.SetText(self.cert().SubjectAltNameText());
     }},
    {.name = "CertFriendlyName",
     .kind = SettingKind::Text,
     .access = SettingAccess::ReadOnly,
     .read = [](const CertManager& self, const ConfigRequest&, ConfigAnswer& a) { a.SetText(self.cert().FriendlyName()); }},
};

// The selection reports into this object's error state, so its failures show up in the same error
// text and code.
CertManager::CertManager(CertSink& sink) : sink_(sink), selection_(error()) {}

CertManager::~CertManager() = default;

Rc CertManager::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // When the table does not know the name, the result tests false and the request goes on to the
  // base class.
  if (auto rc = ApplySetting<CertManager>(kSettings, *this, request, answer)) return *rc;
  return SocketBase::Config(request, answer);
}

// --- fields -----------------------------------------------------------------------

std::string CertManager::EffectiveDate() const { return cert() ? cs::LocalTimeText(cert().NotBefore()) : ""; }
// Both dates are local-time text and are empty when no certificate is selected.
std::string CertManager::ExpirationDate() const { return cert() ? cs::LocalTimeText(cert().NotAfter()) : ""; }
std::string CertManager::SerialNumber() const { return cert().SerialText(); }
std::string CertManager::PublicKey() const { return cert().PublicKey().PublicPem(); }
std::string CertManager::PublicKeyAlgorithm() const { return cert().PublicKey().AlgorithmText(); }
int CertManager::PublicKeyLength() const { return cert().PublicKey().Bits(); }
std::string CertManager::KeyUsage() const { return cert().KeyUsageText(); }

// Any nonzero result from PrivateTraditionalPem gives an empty string, not an error.
std::string CertManager::PrivateKey() const {
  cs::SecretBytes pem;
  if (cert().PrivateKey().PrivateTraditionalPem(pem) != 0) return {};
  return pem.value();
}

// --- helpers ----------------------------------------------------------------------

cs::StoreLocation CertManager::Location() const {
  // Only store type 1 means the local machine. Every other type, PFX types 2 and 3 included, uses
  // the current user, and key containers follow the same choice.
  return selection_.storeType() == 1 ? cs::StoreLocation::kLocalMachine : cs::StoreLocation::kCurrentUser;
}

// The store can be created only for a system type with a non-empty name. All three failures give
// the same store-open error.
Rc CertManager::OpenTargetStore(cs::CertStore& store) {
  if (!IsSystemType(selection_.storeType()) || selection_.store().empty() ||
      cs::CertStore::CreateSystem(Location(), selection_.store(), store) != 0) {
    return error().Fail(kErrStoreOpen, kTextStoreOpen);
  }
  return kOk;
}

// The key is reset first, so on any failure the caller gets an empty key. The RSA key has
// keyLength_ bits, and the container kind is 2 only when keyType_ is 2, otherwise 1. The "already
// exists" text is what NewUniqueKeyContainer looks for.
Rc CertManager::NewKeyContainer(std::string_view name, cs::Key& key) {
  key = cs::Key();
  cs::Key made;
  if (cs::Key::GenerateRsa(keyLength_, made) != 0) return error().Fail(kErrCreateKey, "Could not create new key");
  int rc = cs::KeyContainers::Create(Location(), name, keyType_ == 2 ? 2 : 1, made);
  if (rc == static_cast<int>(cs::kErrKeyExists)) {
    return error().Fail(kErrCreateKey, "Could not create new key: a key with the same name already exists");
  }
  if (rc != 0) return error().Fail(kErrCreateKey, "Could not acquire CSP");
  key = made;
  return kOk;
}

// Names come from the low 32 bits of the millisecond clock in hex. For example, tick 0x1a2b on
// attempt 1 gives "crvkey_0x1a2c". The loop stops on success, on any failure whose text lacks
// "already exists", or after attempt 64, which makes 65 tries, and it returns the last rc.
Rc CertManager::NewUniqueKeyContainer(cs::Key& key) {
  // Two certificates made in the same millisecond take the next number.
  auto tick = static_cast<std::uint32_t>(platform::NowMs());
  for (int attempt = 0;; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "crvkey_0x%x", tick + static_cast<std::uint32_t>(attempt));
    Rc rc = NewKeyContainer(name, key);
    if (rc == kOk || attempt == 64 || error().text.find("already exists") == std::string::npos) return rc;
  }
}

// An issued certificate needs a selected issuer with a private key. A self-signed one is marked as
// an authority. The subject is encoded and the store opened before any key container is made, so a
// bad subject or store leaves no new container behind.
Rc CertManager::MakeAndStore(std::string_view subject, std::int64_t serial, bool issued) {
  ClearError();
  cs::Certificate issuer = cert();
  if (issued && !issuer) return error().Fail(kErrNoIssuer, "Can't issue certificate: no (Issuer) Certificate selected.");
  if (issued && !issuer.HasPrivateKey()) return error().Fail(kErrNoIssuer, "Can't acquire Issuer private key");
  cs::CertOrder order;
  order.serial = serial;
  order.validityDays = validityDays_;
  order.authority = !issued;
  if (!cs::EncodeName(subject, order.subjectDer)) return error().Fail(kErrStoreWrite, kTextEncodeSubject);
  cs::CertStore store;
  if (Rc rc = OpenTargetStore(store); rc != kOk) return rc;
  cs::Key key;
  if (Rc rc = NewUniqueKeyContainer(key); rc != kOk) return rc;
  cs::Certificate made;
  int rc = issued ? cs::IssueCertificate(issuer, key, order, made) : cs::MakeSelfSigned(key, order, made);
  if (rc != 0) return error().Fail(kErrStoreWrite, "Can't encode certificate");
  if (store.Add(made) != 0) return error().Fail(kErrStoreWrite, kTextAddCert);
  selection_.SetCert(made);
  return kOk;
}

// A write fault and any other nonzero result get different texts. Both return the platform's own
// code.
Rc CertManager::WriteFile(std::string_view fileName, std::string_view bytes) {
  int rc = platform::WritePrivateFile(std::string(fileName), bytes);
  if (rc == platform::kErrFileWriteFault) return error().Fail(rc, "Can't write to certificate file.");
  if (rc != 0) return error().Fail(rc, "Can't open certificate file.");
  return kOk;
}

// ClearError runs before the busy check. A busy refusal returns before the sink hears of it.
// running_ goes back to kNone whatever the body returns, and only failures of the body reach
// FireError with the text current at that moment.
template <class Body>
Rc CertManager::RunAction(Action action, Body body) {
  ClearError();
  if (running_ != Action::kNone) return error().Fail(kErrBusy, kTextBusy);
  running_ = action;
  Rc rc = body();
  running_ = Action::kNone;
  if (rc != kOk) sink_.FireError(rc, error().text);
  return rc;
}

// With no interrupt pending, the listing always goes on.
bool CertManager::KeepListing() {
  // An interrupt asked for during an event ends the listing here.
  return !interruptRequested_ || WaitStep(0);
}

// --- methods ----------------------------------------------------------------------

Rc CertManager::CreateCertificate(std::string_view subject, std::int64_t serial) {
  return MakeAndStore(subject, serial, false);
}

Rc CertManager::IssueCertificate(std::string_view subject, std::int64_t serial) {
  return MakeAndStore(subject, serial, true);
}

// Only the container persists; the generated key object is dropped on return.
Rc CertManager::CreateKey(std::string_view name) {
  ClearError();
  cs::Key key;
  return NewKeyContainer(name, key);
}

Rc CertManager::DeleteKey(std::string_view name) {
  ClearError();
  if (cs::KeyContainers::Delete(Location(), name) != 0) return error().Fail(kErrCreateKey, "Could not delete key");
  return kOk;
}

// The selected certificate is found again in the system store by its DER encoding. After a
// successful removal the selection is emptied.
Rc CertManager::DeleteCertificate() {
  ClearError();
  cs::Certificate selected = cert();
  if (!selected) return error().Fail(kErrCertNotFound, "Please select a certificate first");
  cs::CertStore store;
  if (!IsSystemType(selection_.storeType()) ||
      cs::CertStore::OpenSystem(Location(), selection_.store(), false, store) != 0) {
    return error().Fail(kErrStoreOpen, kTextStoreOpen);
  }
  cs::Certificate found = store.FindByEncoding(selected.Der());
  if (!found) return error().Fail(kErrCertNotFound, "Please select a certificate first");
  if (store.Remove(found) != 0) return error().Fail(kErrDeleteCert, "Can't delete certificate");
  selection_.SetCert(cs::Certificate());
  return kOk;
}

// The certificate is exported as PFX protected by password, then written through WriteFile, which
// supplies the file error codes.
Rc CertManager::ExportCertificate(std::string_view fileName, std::string_view password) {
  ClearError();
  if (!cert()) return error().Fail(kErrNoCertSelected, kTextNoCert);
  std::string pfx;
  int rc = cs::ExportPfx(cert(), password, pfx);
  if (rc != 0) return error().Fail(kErrExport, "Can't export certificate");
  return WriteFile(fileName, pfx);
}

Rc CertManager::SaveCertificate(std::string_view fileName) {
  ClearError();
  if (!cert()) return error().Fail(kErrNoCertSelected, kTextNoCert);
  return WriteFile(fileName, cert().Der());
}

// File-not-found from the reader becomes the platform's not-found code, and any other read failure
// becomes access-denied. CertFromBytes can fail with its own error, and a success that yields an
// empty certificate counts as a decode failure.
Rc CertManager::LoadCertificateFromFile(std::string_view fileName) {
  ClearError();
  std::string bytes;
  int rc = cs::ReadCertFile(std::string(fileName), bytes);
  if (rc == static_cast<int>(cs::kErrFileNotFound)) return error().Fail(platform::kErrFileNotFound, "Can't open certificate file.");
  if (rc != 0) return error().Fail(platform::kErrFileAccessDenied, "Can't read from certificate file.");
  cs::Certificate loaded;
  if (Rc r = net::CertFromBytes(bytes, false, loaded, error()); r != kOk) return r;
  if (!loaded) return error().Fail(net::kErrCertDecode, "The certificate could not be decoded");
  selection_.SetCert(loaded);
  return kOk;
}

// A new key container called keyName is created, and it fails if that name exists. The request is
// made from that key, and csrPem is cleared first.
Rc CertManager::GenerateCSR(std::string_view keyName, std::string_view subject, std::string& csrPem) {
  ClearError();
  csrPem.clear();
  std::string subjectDer;
  if (!cs::EncodeName(subject, subjectDer)) return error().Fail(kErrStoreWrite, kTextEncodeSubject);
  cs::Key key;
  if (Rc rc = NewKeyContainer(keyName, key); rc != kOk) return rc;
  if (cs::MakeCertificateRequest(key, subjectDer, csrPem) != 0) return error().Fail(kErrCreateCsr, "Can't create CSR.");
  return kOk;
}

// No store is touched and the selection does not change. The certificate takes the subject and
// public key from the request, is signed by the selected issuer, and is returned as PEM.
Rc CertManager::SignCSR(std::string_view request, std::int64_t serial, std::string& certPem) {
  ClearError();
  certPem.clear();
  cs::Certificate issuer = cert();
  if (!issuer) return error().Fail(kErrNoIssuer, "Can't issue certificate: no (Issuer) Certificate selected.");
  if (!issuer.HasPrivateKey()) return error().Fail(kErrNoIssuer, "Can't acquire Issuer private key");
  cs::CertRequest csr;
  if (cs::ReadCertificateRequest(request, csr) != 0) return error().Fail(kErrDecode, "The CSR could not be decoded");
  cs::CertOrder order;
  order.subjectDer = csr.subjectDer;
  order.serial = serial;
  order.validityDays = validityDays_;
  cs::Certificate made;
  if (cs::IssueCertificate(issuer, csr.publicKey, order, made) != 0) {
    return error().Fail(kErrStoreWrite, "Can't encode certificate");
  }
  certPem = made.Pem();
  return kOk;
}

// The source is first read as a file. If that works, it is opened as PFX with password. Otherwise
// a non-empty source names a system store at Location(). The certificate matching subject is added
// to the selected system store but is not selected.
Rc CertManager::ImportCertificate(std::string_view source, std::string_view password, std::string_view subject) {
  ClearError();
  if (IsPfxType(selection_.storeType())) {
    return error().Fail(kErrStoreWrite, "Cannot import certificates into a PFX store.");
  }
  // A file is a PFX source; any other name a system store of the selected location.
  cs::CertStore from;
  std::string bytes;
  int readRc = cs::ReadCertFile(std::string(source), bytes);
  if (readRc == 0) {
    if (cs::CertStore::OpenPfx(bytes, password, from) != 0) return error().Fail(kErrStoreOpen, "Can't open PFX store");
  } else if (source.empty() || cs::CertStore::OpenSystem(Location(), source, true, from) != 0) {
    return error().Fail(kErrStoreOpen, "Can't open certificate store");
  }
  cs::Certificate found = from.SelectBySubject(subject);
  if (!found) return error().Fail(kErrCertNotFound, "The certificate could not be found");
  cs::CertStore target;
  if (!IsSystemType(selection_.storeType()) || selection_.store().empty() ||
      cs::CertStore::CreateSystem(Location(), selection_.store(), target) != 0 || target.Add(found) != 0) {
    return error().Fail(kErrStoreWrite, kTextAddCert);
  }
  return kOk;
}

Rc CertManager::ImportFromBytes(std::string_view bytes) {
  ClearError();
  cs::Certificate decoded;
  if (Rc rc = net::CertFromBytes(bytes, false, decoded, error()); rc != kOk) return rc;
  if (!decoded) return error().Fail(net::kErrCertDecode, "The certificate could not be decoded");
  cs::CertStore store;
  if (Rc rc = OpenTargetStore(store); rc != kOk) return rc;
  // A certificate already in the store keeps the key it has there.
  cs::Certificate existing = store.FindByEncoding(decoded.Der());
  // When the store already holds the same encoding with a private key, that entry is added and
  // selected instead, so the key stays linked to it.
  if (existing && existing.HasPrivateKey()) decoded = existing;
  if (store.Add(decoded) != 0) return error().Fail(kErrStoreWrite, kTextAddCert);
  selection_.SetCert(decoded);
  return kOk;
}

// Defaults: store "MY" of type 0 (current user), no certificate, 365 days, 2048-bit keys, key type
// 1 and the default provider text.
Rc CertManager::Reset() {
  ClearError();
  selection_.SetCert(cs::Certificate());
  selection_.SetStoreType(0);
  selection_.SetStorePassword("");
  selection_.SetSubject("");
  selection_.SetStore("MY");
  certificateList_.clear();
  validityDays_ = 365;
  keyLength_ = 2048;
  keyType_ = 1;
  csp_ = "Microsoft Base Cryptographic Provider v1.0";
  return kOk;
}

// This always lists current-user stores, whatever store type is selected.
Rc CertManager::ListStores() {
  return RunAction(Action::kListStores, [&] {
    std::vector<std::string> names;
    if (cs::CertStore::ListSystemStores(cs::StoreLocation::kCurrentUser, names) != 0) {
      return error().Fail(kErrListStores, "Error enumerating certificate stores");
    }
    for (const auto& name : names) {
      sink_.FireStoreList(name);
      if (!KeepListing()) return kErrWaitEnded;
    }
    return kOk;
  });
}

// This always lists local-machine stores, whatever store type is selected.
Rc CertManager::ListMachineStores() {
  return RunAction(Action::kListMachineStores, [&] {
    std::vector<std::string> names;
    if (cs::CertStore::ListSystemStores(cs::StoreLocation::kLocalMachine, names) != 0) {
      return error().Fail(kErrListStores, "Error enumerating certificate stores");
    }
    for (const auto& name : names) {
      sink_.FireStoreList(name);
      if (!KeepListing()) return kErrWaitEnded;
    }
    return kOk;
  });
}

// Key containers are listed at Location(), so the selected store type picks user or machine keys.
Rc CertManager::ListKeys() {
  return RunAction(Action::kListKeys, [&] {
    std::vector<cs::KeyContainerInfo> keys;
    if (cs::KeyContainers::List(Location(), keys) != 0) return error().Fail(kErrCreateKey, "Could not acquire CSP");
    for (const auto& k : keys) {
      sink_.FireKeyList(k.name, k.keySpec, k.algorithm, k.bits);
      if (!KeepListing()) return kErrWaitEnded;
    }
    return kOk;
  });
}

// certificateList_ is cleared first, so an interrupted listing keeps only the lines added so far.
// Each line has six tab-separated fields (subject, issuer, serial, two dates, then "1" or "0" for
// a private key) and ends in CR LF.
Rc CertManager::ListStoreCertificates() {
  return RunAction(Action::kListCertificates, [&] {
    certificateList_.clear();
    cs::CertStore system;
    const cs::CertStore* store = nullptr;
    Rc rc = selection_.OpenCertStore(selection_.store(), selection_.storeType(), selection_.storePassword(), true,
                                     system, store);
    if (rc != kOk || store == nullptr) return error().Fail(kErrStoreOpen, kTextStoreOpen);
    // The store stays ours while its events run, whatever the host selects meanwhile.
    std::vector<cs::Certificate> certs = store->certificates();
    for (const auto& c : certs) {
      std::string subject = c.SubjectText();
      std::string issuer = c.IssuerText();
      std::string serial = c.SerialText();
      bool hasKey = c.HasPrivateKey();
      certificateList_ += subject + "\t" + issuer + "\t" + serial + "\t" + cs::LocalTimeText(c.NotBefore()) + "\t" +
                          cs::LocalTimeText(c.NotAfter()) + "\t" + (hasKey ? "1" : "0") + "\r\n";
      sink_.FireCertList(c.Pem(), subject, issuer, serial, hasKey);
      if (!KeepListing()) return kErrWaitEnded;
    }
    return kOk;
  });
}

// Every certificate of the selected store is offered as a possible issuer. A store that fails to
// open leaves the chain to be built without them, not an error. Each element's error and info
// status goes to the sink.
Rc CertManager::ListCertificateChain() {
  return RunAction(Action::kListChain, [&] {
    cs::Certificate selected = cert();
    if (!selected) return error().Fail(kErrNoCertSelected, "A certificate must be specified prior to this operation.");
    std::vector<cs::ChainElement> chain;
    if (cs::BuildChain(selected, StoreCertificates(selection_, error()), chain) != 0) {
      return error().Fail(kErrStoreOpen, "Can't get certificate chain");
    }
    for (const auto& e : chain) {
      sink_.FireCertChain(e.cert.Pem(), e.cert.SubjectText(), e.cert.IssuerText(), e.cert.SerialText(),
                          e.errorStatus, e.infoStatus);
      if (!KeepListing()) return kErrWaitEnded;
    }
    return kOk;
  });
}

}  // namespace crv::certs
