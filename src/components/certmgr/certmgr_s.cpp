/*
 * Binds certs::CertManager to the component frame in three tables. The property rows expose the
 * selection's store, store type, password, subject and encoded bytes as writable values, and the
 * selected certificate's fields as read-only values. Each method row forwards one host call to one
 * CertManager call. CertMgr is also the manager's CertSink, so the reports of a running listing
 * come back through the Fire methods below and are raised as host events while the listing runs.
 * kTable joins the three tables under the name "CertMgr", and the macro at the end exports the
 * class.
 */
#include "components/certmgr/certmgr_s.h"

#include <string>

#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using C = CertMgr;

namespace {

// The Fire methods below raise these numbers. They look each number up by name, so renaming an
// event here means renaming it in the lookups too.
constexpr frame::Event kEvents[] = {
    {1, "CertChain"},
    {2, "CertList"},
    {3, "Error"},
    {4, "KeyList"},
    {5, "StoreList"},
};
// The number is found in kEvents by name in a constant expression, so no Fire method hard-codes a
// number.
constexpr int kEventCertChain = frame::EventNumber(kEvents, "CertChain");
constexpr int kEventCertList = frame::EventNumber(kEvents, "CertList");
constexpr int kEventError = frame::EventNumber(kEvents, "Error");
constexpr int kEventKeyList = frame::EventNumber(kEvents, "KeyList");
constexpr int kEventStoreList = frame::EventNumber(kEvents, "StoreList");

// A read-only text field of the selected certificate.
template <std::string (certs::CertManager::*Field)() const>
constexpr frame::Property<C> TextField(int index, const char* name) {
  // TextCopy is needed because the member returns a temporary std::string that dies with the
  // lambda. Rows that read a string kept by the manager, such as CertificateList, use Text.
  return {.index = index, .name = name, .kind = PropKind::Text, .access = Access::ReadOnly,
          .get = [](C& c, int, PropOut& o) { o.TextCopy((c.manager().*Field)()); return kOk; }};
}


// Rows are numbered 1 to 15 in name order. Only CertEncoded, CertStore, CertStorePassword,
// CertStoreType and CertSubject can be set, and setting them changes the selection. Every other
// row reflects whatever is selected. The CertEncoded, CertStore and CertSubject setters return the
// selection's Rc, so a rejected value reaches the host. The password and store-type setters always
// report kOk.
constexpr frame::Property<C> kProperties[] = {
    TextField<&certs::CertManager::EffectiveDate>(1, "CertEffectiveDate"),
    {.index = 2, .name = "CertEncoded", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.manager().selection().encoded()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.manager().selection().SetEncoded(in.Bytes()); }},
    TextField<&certs::CertManager::ExpirationDate>(3, "CertExpirationDate"),
    {.index = 4, .name = "CertIssuer", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.manager().cert().IssuerText()); return kOk; }},
    TextField<&certs::CertManager::KeyUsage>(5, "CertKeyUsage"),
    TextField<&certs::CertManager::PrivateKey>(6, "CertPrivateKey"),
    TextField<&certs::CertManager::PublicKey>(7, "CertPublicKey"),
    TextField<&certs::CertManager::PublicKeyAlgorithm>(8, "CertPublicKeyAlgorithm"),
    {.index = 9, .name = "CertPublicKeyLength", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(c.manager().PublicKeyLength()); return kOk; }},
    TextField<&certs::CertManager::SerialNumber>(10, "CertSerialNumber"),
    {.index = 11, .name = "CertStore", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.Bytes(c.manager().selection().store()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.manager().selection().SetStore(in.Bytes()); }},
    {.index = 12, .name = "CertStorePassword", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.manager().selection().storePassword()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.manager().selection().SetStorePassword(in.Text()); return kOk; }},
    {.index = 13, .name = "CertStoreType", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.manager().selection().storeType()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.manager().selection().SetStoreType(in.Int()); return kOk; }},
    {.index = 14, .name = "CertSubject", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.manager().selection().subject()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.manager().selection().SetSubject(in.Text()); }},
    {.index = 15, .name = "CertificateList", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Text(c.manager().certificateList()); return kOk; }},
};

// No method has index 1 here. Each lambda passes the host's arguments by position, text through
// m.Text and serials through m.Number, and returns the manager's Rc unchanged. Config goes through
// Core(), which is the manager, so it reaches CertManager::Config and its settings.
constexpr frame::Method<C> kMethods[] = {
    {.index = 2, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); },
     .textFirst = true},
    {.index = 3, .name = "CreateCertificate",
     .call = [](C& c, MethodCall& m) { return c.manager().CreateCertificate(m.Text(0), m.Number(1)); },
     .textFirst = true},
    {.index = 4, .name = "CreateKey", .call = [](C& c, MethodCall& m) { return c.manager().CreateKey(m.Text(0)); },
     .textFirst = true},
    {.index = 5, .name = "DeleteCertificate", .call = [](C& c, MethodCall&) { return c.manager().DeleteCertificate(); }},
    {.index = 6, .name = "DeleteKey", .call = [](C& c, MethodCall& m) { return c.manager().DeleteKey(m.Text(0)); },
     .textFirst = true},
    {.index = 7, .name = "ExportCertificate",
     .call = [](C& c, MethodCall& m) { return c.manager().ExportCertificate(m.Text(0), m.Text(1)); },
     .textFirst = true},
    {.index = 8, .name = "GenerateCSR", .call = [](C& c, MethodCall& m) {
       // Argument 2 is written back whatever rc is, so a failed call still returns csr, which is
       // empty unless GenerateCSR filled it.
       std::string csr;
       Rc rc = c.manager().GenerateCSR(m.Text(0), m.Text(1), csr);
       m.ReturnText(2, csr);
       return rc;
     }, .textFirst = true},
    {.index = 9, .name = "ImportCertificate",
     .call = [](C& c, MethodCall& m) { return c.manager().ImportCertificate(m.Text(0), m.Text(1), m.Text(2)); },
     .textFirst = true},
    {.index = 10, .name = "ImportFromBytes", .call = [](C& c, MethodCall& m) {
       // When argument 0 cannot be read as bytes, the call fails with 280 on the manager's error
       // state and ImportFromBytes is never reached.
       std::string_view bytes;
       if (!m.Bytes(0, bytes)) return c.manager().error().Fail(certs::kErrDecode, "The certificate could not be decoded");
       return c.manager().ImportFromBytes(bytes);
     }},
    {.index = 11, .name = "IssueCertificate",
     .call = [](C& c, MethodCall& m) { return c.manager().IssueCertificate(m.Text(0), m.Number(1)); },
     .textFirst = true},
    {.index = 12, .name = "ListStores", .call = [](C& c, MethodCall&) { return c.manager().ListStores(); }},
    {.index = 13, .name = "ListKeys", .call = [](C& c, MethodCall&) { return c.manager().ListKeys(); }},
    {.index = 14, .name = "ListMachineStores", .call = [](C& c, MethodCall&) { return c.manager().ListMachineStores(); }},
    {.index = 15, .name = "ListStoreCertificates",
     .call = [](C& c, MethodCall&) { return c.manager().ListStoreCertificates(); }},
    {.index = 16, .name = "LoadCertificateFromFile",
     .call = [](C& c, MethodCall& m) { return c.manager().LoadCertificateFromFile(m.Text(0)); }, .textFirst = true},
    {.index = 17, .name = "Reset", .call = [](C& c, MethodCall&) { return c.manager().Reset(); }},
    {.index = 18, .name = "SaveCertificate",
     .call = [](C& c, MethodCall& m) { return c.manager().SaveCertificate(m.Text(0)); }, .textFirst = true},
    {.index = 19, .name = "ListCertificateChain",
     .call = [](C& c, MethodCall&) { return c.manager().ListCertificateChain(); }},
    {.index = 20, .name = "SignCSR", .call = [](C& c, MethodCall& m) {
       // As with GenerateCSR, argument 2 gets the certificate text even when SignCSR fails.
       std::string cert;
       Rc rc = c.manager().SignCSR(m.Text(0), m.Number(1), cert);
       m.ReturnText(2, cert);
       return rc;
     }, .textFirst = true},
};

}  // namespace

// Joins the component name with the property, method and event tables above.
const frame::ComponentTable<C> CertMgr::kTable{"CertMgr", kProperties, kMethods, kEvents};

// The manager is given this object as its CertSink, so its listings report through the Fire
// methods below. SetLifetime then receives the component once the manager is built.
CertMgr::CertMgr() : manager_(*this) { manager_.SetLifetime(this); }

CertMgr::~CertMgr() = default;

void CertMgr::FireCertChain(std::string_view pem, std::string_view subject, std::string_view issuer,
                            std::string_view serial, std::uint32_t errorStatus, std::uint32_t infoStatus) {
  // The PEM is wrapped in frame::Binary so it goes out as bytes. The two status words are passed
  // through as unsigned 32-bit values.
  Raise(kEventCertChain, frame::Binary{pem}, subject, issuer, serial, errorStatus, infoStatus);
}

void CertMgr::FireCertList(std::string_view pem, std::string_view subject, std::string_view issuer,
                           std::string_view serial, bool hasPrivateKey) {
  // hasPrivateKey goes out as a bool, and the PEM again as bytes.
  Raise(kEventCertList, frame::Binary{pem}, subject, issuer, serial, hasPrivateKey);
}

// Reports a listing that ended with an error, with the code and text the manager set.
void CertMgr::FireError(Rc code, std::string_view description) { Raise(kEventError, code, description); }

void CertMgr::FireKeyList(std::string_view container, int keySpec, std::string_view algorithm, int bits) {
  // Reports one key container: its name, key spec, algorithm and key length in bits.
  Raise(kEventKeyList, container, keySpec, algorithm, bits);
}

// Reports one store name per call.
void CertMgr::FireStoreList(std::string_view store) { Raise(kEventStoreList, store); }

}  // namespace crv::components

// Exports the class under the name CertMgr.
CRV_DEFINE_EXPORTS(CertMgr, crv::components::CertMgr)
