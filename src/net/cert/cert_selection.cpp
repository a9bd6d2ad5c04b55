/*
 * Chooses the certificate a connection presents. Setting the store or the subject reloads it: the
 * store is opened and a certificate is selected by subject. SetEncoded decodes the given bytes and
 * then looks for the same encoding in the named store. OpenCertStore turns a store type into one
 * of two kinds of source. Types 0 and 1 open a system store held in the caller's frame. The other
 * types open a PFX, PEM or public-key source, read from a file or taken as a blob, and keep it in
 * cached_. Failures and "not found" go to the shared err_, whose text is cleared before each open
 * so that an opener's own text can survive into StoreOpenFailure.
 */
#include "net/cert/cert_selection.h"

#include <string>

#include "net/cert/code_text.h"
#include "platform/certstore/status.h"

namespace crv::net {
namespace {

namespace cs = platform::certstore;

// A type 10 store holds a file name when shorter than this, else the key text.
constexpr std::size_t kSsh2InlineThreshold = 512;

// The code appears in CodeText's "0x" lower-case hex form, the same as every other code text in
// this module.
std::string NotFoundText() { return "The certificate could not be found (" + CodeText(cs::kErrNotFound) + ")."; }

// The texts a failed opener leaves, by what failed.
const char* OpenerText(int type, std::uint32_t error) {
  // A null result means the caller records no text and only returns the code. For example,
  // kErrFileNotFound for a type 7 blob gives null.
  switch (error) {
    case cs::kErrFileNotFound:
    case cs::kErrAccessDenied:
      // A PFX file (type 2) that cannot be read gets no text here, so ReloadCert's
      // StoreOpenFailure then writes the generic store-open text.
      if (type == 6) return "The certificate file could not be opened.";
      if (type == 8 || type == 10) return "The public key file could not be opened.";
      return nullptr;
    case cs::kErrBadKey:
      return "Could not import key";
    case cs::kErrBadCertificate:
      return type == 6 || type == 7 ? "The certificate could not be decoded" : nullptr;
    case cs::kErrBadPublicKey:
      return "Can't export public key";
    default:
      return nullptr;
  }
}

}  // namespace

Rc CertFromBytes(std::string_view bytes, bool strict, cs::Certificate& out, ErrorState& err) {
  int rc = cs::CertificateFromBytes(bytes, strict, out);
  // Unlike the other decode failures, the strict "no label" case returns 1424 without writing the
  // error state.
  if (rc == cs::kErrPemLabelMissing) return kErrPemLabelMissing;
  if (rc != 0) return err.Fail(kErrCertDecode, "The certificate could not be decoded");
  return kOk;
}

// The store is assigned before ReloadCert runs because ReloadCert reads store_; the reload's code
// is returned as is.
Rc CertSelection::SetStore(std::string_view store) {
  store_.assign(store);
  return ReloadCert();
}

Rc CertSelection::SetSubject(std::string_view subject) {
  subject_.assign(subject);
  return ReloadCert();
}

Rc CertSelection::SetEncoded(std::string_view bytes) {
  cs::Certificate cert;
  Rc rc = CertFromBytes(bytes, false, cert, err_);
  if (rc != kOk) return rc;
  SetCert(cert);
  // SetCert has already taken the decoded certificate. When a store is named, this call replaces
  // it with the store's copy. Empty bytes leave no certificate, and SelectCertByEncoding then
  // returns 0 at once.
  return SelectCertByEncoding();
}

std::string CertSelection::encoded() const { return cert_.Der(); }

void CertSelection::SetCert(const cs::Certificate& cert) {
  cert_ = cert;
  // Releasing the certificate also empties the subject property.
  subject_ = cert ? cert.SubjectText() : std::string();
}

Rc CertSelection::StoreOpenFailure(std::uint32_t systemError, bool keepText) {
  // Pass keepText=true to keep an opener's more precise text such as "Could not import key". With
  // false the generic text always replaces it; system code 2 gives "...could not be opened
  // (0x2).".
  if (!keepText || err_.text.empty()) {
    return err_.Fail(kErrCertStoreOpen, "The certificate store could not be opened (" + CodeText(systemError) + ").");
  }
  return kErrCertStoreOpen;
}

Rc CertSelection::OpenCertStore(std::string_view name, int type, std::string_view password, bool readOnly,
                                cs::CertStore& systemStore, const cs::CertStore*& out) {
  out = nullptr;
  // The accepted types are 0 to 3 and 6 to 10.
  if (type < 0 || type == 4 || type == 5 || type > 10) {
    return err_.Fail(kErrCertStoreType, "Unknown or unsupported certificate store type.");
  }
  // An empty name opens nothing: out stays null and callers treat the 0 as "nothing to select".
  if (name.empty()) return kOk;
  int rc = 0;
  if (type == 0 || type == 1) {
    auto location = type == 0 ? cs::StoreLocation::kCurrentUser : cs::StoreLocation::kLocalMachine;
    rc = cs::CertStore::OpenSystem(location, name, readOnly, systemStore);
    // out points into the caller's systemStore, so it is valid only while that caller's local
    // lives.
    if (rc == 0) out = &systemStore;
    return rc;
  }

  // Sources read from a file first: the file's bytes are then the blob.
  cs::SecretBytes fileBytes;
  std::string_view blob = name;
  // For example, a type 10 name of 100 bytes is read as a file name, while one of 600 bytes is
  // used directly as the key text.
  bool fromFile = type == 2 || type == 6 || type == 8 || (type == 10 && name.size() < kSsh2InlineThreshold);
  if (fromFile) {
    rc = cs::ReadCertFile(std::string(name), fileBytes.value());
    // blob now views fileBytes, which lives until this function returns, past every opener call
    // below.
    blob = fileBytes.view();
  }
  auto store = std::make_unique<cs::CertStore>();
  if (rc == 0) {
    switch (type) {
      case 2:
      case 3:
        rc = cs::CertStore::OpenPfx(blob, password, *store);
        break;
      case 6:
      case 7:
        rc = cs::CertStore::OpenPem(blob, password, *store);
        break;
      // The default case covers types 8, 9 and 10; only type 10 reads the SSH2 form.
      default:
        rc = cs::CertStore::OpenPublicKey(blob, type == 10 ? cs::PublicKeyForm::kSsh2 : cs::PublicKeyForm::kPem,
                                          *store);
        break;
    }
  }
  if (rc != 0) {
    // The code is returned whether or not a text was recorded.
    if (const char* text = OpenerText(type, static_cast<std::uint32_t>(rc))) err_.Fail(rc, text);
    return rc;
  }
  // The opened source replaces the cached one.
  cached_ = std::move(store);
  out = cached_.get();
  return kOk;
}

Rc CertSelection::SelectCertBySubject(const cs::CertStore& store, std::string_view subject) {
  if (subject.empty()) return kOk;
  std::string wanted(subject);  // `subject` may be our own field
  cert_ = cs::Certificate();
  // Clearing the text first means the not-found text is written only when the selection itself
  // left no text.
  err_.text.clear();
  cs::Certificate found = store.SelectBySubject(wanted);
  SetCert(found);
  // SetCert with no certificate has already emptied subject_, so a failed match also clears the
  // subject property.
  if (!found && err_.text.empty()) err_.text = NotFoundText();
  return kOk;
}

Rc CertSelection::ReloadCert() {
  cert_ = cs::Certificate();
  // The current certificate is released even when nothing can be selected.
  if (store_.empty() || subject_.empty()) return kOk;
  cs::CertStore systemStore;
  const cs::CertStore* store = nullptr;
  err_.text.clear();
  Rc rc = OpenCertStore(store_, storeType_, password_.view(), false, systemStore, store);
  // The type error already carries its own text and skips the store-open wrapping.
  if (rc == kErrCertStoreType) return rc;
  if (rc != kOk) return StoreOpenFailure(static_cast<std::uint32_t>(rc), true);
  if (store == nullptr) return kOk;
  return SelectCertBySubject(*store, subject_);
}

Rc CertSelection::SelectCertByEncoding() {
  if (store_.empty() || !cert_) return kOk;
  cs::CertStore systemStore;
  const cs::CertStore* store = nullptr;
  err_.text.clear();
  // The lookup by encoding opens the store read-only, unlike ReloadCert.
  Rc rc = OpenCertStore(store_, storeType_, password_.view(), true, systemStore, store);
  if (rc == kErrCertStoreType) return rc;
  if (rc != kOk) return StoreOpenFailure(static_cast<std::uint32_t>(rc), false);
  if (store == nullptr) return kOk;
  cs::Certificate wanted = cert_;
  cs::Certificate found = store->FindByEncoding(wanted.Der());
  SetCert(found);
  // Here the not-found text is written unconditionally, replacing any text the lookup left.
  if (!found) err_.text = NotFoundText();
  return kOk;
}

}  // namespace crv::net
