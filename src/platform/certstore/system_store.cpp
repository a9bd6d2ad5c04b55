// System stores: one directory per store.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/certstore/body.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/chain_policy.h"
#include "platform/certstore/file_names.h"
#include "platform/certstore/pem.h"
#include "platform/certstore/status.h"
#include "platform/file.h"

namespace crv::platform::certstore {
namespace {

// Upper bound passed to ReadAll for every certificate or key file: 16 << 20 bytes, 16 MiB.
constexpr std::size_t kMaxFileSize = 16u << 20;

// Falls back from $HOME to the password entry of the real user, and then to "/", so the result is
// never empty.
std::string HomeDir() {
  std::string home = EnvValue("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// Machine stores live under an override variable or a fixed system path. User stores live under
// their own override, else under $XDG_DATA_HOME when it is absolute, else under ~/.local/share. A
// relative XDG_DATA_HOME is ignored.
std::string StoreRoot(StoreLocation location) {
  if (location == StoreLocation::kLocalMachine) {
    std::string dir = EnvValue("CORVANE_MACHINE_CERT_HOME");
    return dir.empty() ? "/etc/corvanessl/certstores" : dir;
  }
  std::string dir = EnvValue("CORVANE_CERT_HOME");
  if (!dir.empty()) return dir;
  std::string data = EnvValue("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') data = HomeDir() + "/.local/share";
  return data + "/corvanessl/certstores";
}

// Store names fold case: "my" and "MY" are one store.
std::string EncodeStoreName(std::string_view name) { return EscapeFileName(name, true); }

// The name a store folder stands for; false for a folder name the encoding
// never writes (lower case, a dot, a bad escape): other files of the root.
bool DecodeStoreName(std::string_view encoded, std::string& out) {
  // An empty decoded name is rejected too, so a folder that decodes is always usable as a store
  // name.
  return UnescapeFileName(encoded, true, out) && !out.empty();
}

// Compares the encoded form, so any spelling of "root" in any case selects the root store.
bool IsRootStore(std::string_view name) { return EncodeStoreName(name) == "ROOT"; }

// A change to a ROOT store folder counts for the next chain check at once.
void NoteChange(const std::string& directory) {
  // Only the last path component is compared; a path without a slash is compared whole, so
  // "/x/ROOT" and "ROOT" both match.
  std::size_t slash = directory.rfind('/');
  if (directory.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "ROOT") == 0) {
    TrustedRootsChanged();
  }
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The leading-dot test hides dot files; ListFiles has already dropped empty names, so name[0]
// exists.
bool IsCertFileName(const std::string& name) {
  return name[0] != '.' && (EndsWith(name, ".crt") || EndsWith(name, ".pem") || EndsWith(name, ".cer") ||
                            EndsWith(name, ".der"));
}

// OpenSSL's hashed names: eight hex digits, a dot, a number.
bool IsHashLinkName(const std::string& name) {
  // "abcdef01.0" passes: eight hex digits, a dot at index 8, then digits. "abcdef01." fails the
  // length check of at least 10.
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    char c = name[i];
    bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    if (!ok) return false;
  }
  return true;
}

// Regular files (links followed) of a directory, sorted by name; `others`,
// when given, receives the names of every other entry the directory has.
int ListFiles(const std::string& dir, bool (*want)(const std::string&), std::vector<std::string>& names,
              std::set<std::string>* others = nullptr) {
  DIR* d = opendir(dir.c_str());
  // A missing path or a non-directory maps to kErrFileNotFound, and any other opendir failure to
  // kErrAccessDenied; OpenSystem relies on this split to accept a missing ROOT folder.
  if (d == nullptr) return static_cast<int>(errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : kErrAccessDenied);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty()) continue;
    // Rejected names go to `others` whether or not they are regular files, so ReadCertsOfFile can
    // find a STEM.key companion there.
    if (!want(name)) {
      if (others != nullptr) others->insert(std::move(name));
      continue;
    }
    // The entry's type when the file system gives it; a link or an unknown type is looked at.
    bool regular = e->d_type == DT_REG;
    // stat follows the link, so a link to a regular file is listed and a dangling link is not.
    if (!regular && (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)) {
      struct stat st;
      regular = stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.push_back(name);
  }
  closedir(d);
  // Sorting makes the file order, and so the certificate order, independent of the order readdir
  // returns.
  std::sort(names.begin(), names.end());
  return 0;
}

// Every certificate of one file, with the key of that file or of
// STEM.key given to the certificate it matches.
void ReadCertsOfFile(const std::string& dir, const std::string& name, const std::set<std::string>& others,
                     std::vector<Certificate>& certs, std::vector<std::string>& files) {
  std::string path = dir + "/" + name;
  SecretBytes text;
  // An unreadable file is skipped silently; reading the directory as a whole still succeeds.
  if (ReadCertFile(path, text.value()) != 0) return;
  std::string keyText;
  SecretBytes keyFile;
  // Only the last extension is dropped: "a.b.crt" looks for "a.b.key".
  std::string stem = name.substr(0, name.rfind('.'));
  // The key must be among the names the listing rejected, and it is appended only when it could be
  // read.
  if (others.count(stem + ".key") != 0 && ReadCertFile(dir + "/" + stem + ".key", keyFile.value()) == 0) {
    // Parse the key with the certificates as one PEM text.
    text.value() += "\n";
    text.value() += keyFile.value();
  }
  CertStore parsed;
  if (CertStore::OpenPem(text.view(), {}, parsed) != 0) {
    // A key that fits no certificate (or cannot be read) leaves them keyless.
    std::vector<std::string> ders;
    if (PemDecodeAll(text.view(), "CERTIFICATE", ders) != 0) return;
    // Each block is decoded on its own, so a bad block loses only itself.
    for (const auto& der : ders) {
      Certificate c;
      if (Certificate::FromDer(der, c) == 0) parsed.Add(c);
    }
  }
  // Every certificate is paired with the path of its source file, so certs and files stay
  // parallel; several certificates can share one path, which RemoveFiles checks.
  for (const auto& c : parsed.certificates()) {
    certs.push_back(c);
    files.push_back(path);
  }
}

// PEM text of a certificate, and of a key in PKCS #8.
std::string PemOf(const Certificate& cert) {
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  // An empty string signals failure, which Add turns into kErrNoMemory.
  if (!bio || PEM_write_bio_X509(bio.get(), cert.body()->x509.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

int KeyPemOf(const Certificate& cert, SecretBytes& out) {
  // A secure-heap memory BIO holds the unencrypted PKCS #8 text, since no cipher is given, until
  // it is copied into `out`.
  OsslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), cert.body()->key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.Assign(std::string_view(data, static_cast<std::size_t>(n)));
  return 0;
}

// Any failure to create, write or close removes the partial file and reports kErrAccessDenied, so
// no half-written file stays in the store.
int WriteFile(const std::string& path, std::string_view bytes, int mode) {
  OutputFile f;
  if (f.Create(path, mode) != 0 || f.Write(bytes) != 0) {
    f.Close();
    RemoveFile(path);
    return static_cast<int>(kErrAccessDenied);
  }
  if (f.Close() != 0) {
    RemoveFile(path);
    return static_cast<int>(kErrAccessDenied);
  }
  return 0;
}

}  // namespace

// A null name and an unset variable both give an empty string, the same as a variable set to "".
std::string EnvValue(const char* name) {
  const char* v = name == nullptr ? nullptr : std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int ReadCertFile(const std::string& path, std::string& out) {
  out.clear();
  InputFile file;
  if (InputFile::Status s = file.Open(path); s != InputFile::Status::kOk) {
    // Only an open failure that means the file is missing maps to kErrFileNotFound; every other
    // open or read failure reports kErrAccessDenied.
    const bool missing = s == InputFile::Status::kCannotOpen && IsMissingFile(file.error());
    return static_cast<int>(missing ? kErrFileNotFound : kErrAccessDenied);
  }
  // Read straight into `out`: a key file leaves no copy in a buffer of ours.
  return file.ReadAll(out, kMaxFileSize) == 0 ? 0 : static_cast<int>(kErrAccessDenied);
}

// Certificates and paths are appended, not replaced, so entries already in both vectors stay in
// front.
int ReadStoreDirectory(const std::string& dir, std::vector<Certificate>& certs, std::vector<std::string>& files) {
  std::vector<std::string> names;
  std::set<std::string> others;
  if (int rc = ListFiles(dir, IsCertFileName, names, &others); rc != 0) return rc;
  for (const auto& name : names) ReadCertsOfFile(dir, name, others, certs, files);
  return 0;
}

// Reads OpenSSL's default CA file and hashed CA directories, each overridable by the environment
// variable OpenSSL names for it.
void ReadTrustBundle(std::vector<Certificate>& certs) {
  std::set<std::string> seen;
  // `seen` holds DER bytes, so a certificate present in the file and in a directory is added once.
  auto addAll = [&](const std::string& text) {
    std::vector<std::string> ders;
    if (PemDecodeAll(text, "CERTIFICATE", ders) != 0) return;
    for (const auto& der : ders) {
      Certificate c;
      if (Certificate::FromDer(der, c) == 0 && seen.insert(der).second) certs.push_back(std::move(c));
    }
  };
  std::string file = EnvValue(X509_get_default_cert_file_env());
  if (file.empty()) file = X509_get_default_cert_file();
  std::string text;
  if (ReadCertFile(file, text) == 0) addAll(text);

  std::string dirs = EnvValue(X509_get_default_cert_dir_env());
  if (dirs.empty()) dirs = X509_get_default_cert_dir();
  // The directory list is split on ':'. An empty part, as in "a::b", is skipped, and the loop runs
  // one past the last separator so the final part is read.
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::vector<std::string> names;
    if (!dir.empty() && ListFiles(dir, IsHashLinkName, names) == 0) {
      for (const auto& name : names) {
        if (ReadCertFile(dir + "/" + name, text) == 0) addAll(text);
      }
    }
    start = end + 1;
  }
}

std::string CertStore::StoreRootPath(StoreLocation location) { return StoreRoot(location); }

// ROOT is always listed even when it has no folder, because OpenSystem can serve it from the trust
// bundle alone. A missing root directory yields just ROOT, and the set keeps the names sorted and
// unique.
int CertStore::ListSystemStores(StoreLocation location, std::vector<std::string>& names) {
  names.clear();
  std::string root = StoreRoot(location);
  std::set<std::string> found{"ROOT"};
  DIR* d = opendir(root.c_str());
  if (d == nullptr && errno != ENOENT && errno != ENOTDIR) return static_cast<int>(kErrAccessDenied);
  while (d != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    std::string decoded;
    if (name.empty() || !DecodeStoreName(name, decoded)) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is not listed as a store.
    if (lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.insert(decoded);
  }
  if (d != nullptr) closedir(d);
  names.assign(found.begin(), found.end());
  return 0;
}

std::string CertStore::SystemStorePath(StoreLocation location, std::string_view name) {
  return StoreRoot(location) + "/" + EncodeStoreName(name);
}

int CertStore::OpenSystem(StoreLocation location, std::string_view name, bool readOnly, CertStore& out) {
  ClearErrorsOnExit clearErrors;
  out = CertStore();
  // An empty name gets kErrFileNotFound before any path is built.
  if (name.empty()) return static_cast<int>(kErrFileNotFound);
  std::string dir = SystemStorePath(location, name);
  int rc = ReadStoreDirectory(dir, out.certs_, out.files_);
  bool root = IsRootStore(name);
  // A missing ROOT folder is not an error; the store then holds only the trust bundle.
  if (rc != 0 && !(root && rc == static_cast<int>(kErrFileNotFound))) {
    out = CertStore();
    return rc;
  }
  if (root) {
    std::size_t own = out.certs_.size();
    ReadTrustBundle(out.certs_);
    // Bundle entries get empty paths, which RemoveFiles refuses, so they cannot be deleted through
    // the store.
    out.files_.resize(out.certs_.size());  // bundle certificates have no file of the store
    // The bundle repeats what the directory may hold already.
    for (std::size_t i = out.certs_.size(); i-- > own;) {
      for (std::size_t j = 0; j < own; ++j) {
        if (out.certs_[j].Der() == out.certs_[i].Der()) {
          out.certs_.erase(out.certs_.begin() + static_cast<long>(i));
          out.files_.erase(out.files_.begin() + static_cast<long>(i));
          break;
        }
      }
    }
  }
  out.directory_ = dir;
  out.readOnly_ = readOnly;
  return 0;
}

int CertStore::CreateSystem(StoreLocation location, std::string_view name, CertStore& out) {
  out = CertStore();
  // An empty name is kErrAccessDenied here, unlike OpenSystem's kErrFileNotFound.
  if (name.empty()) return static_cast<int>(kErrAccessDenied);
  std::string dir = SystemStorePath(location, name);
  // Parents as needed; the store directory itself private to its owner.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return static_cast<int>(kErrAccessDenied);
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return static_cast<int>(kErrAccessDenied);
  // Reopens through OpenSystem, so a store that already existed comes back with its contents.
  return OpenSystem(location, name, false, out);
}

int CertStore::Add(const Certificate& cert) {
  ClearErrorsOnExit clearErrors;
  if (!cert) return static_cast<int>(kErrInvalidArgument);
  if (readOnly_) return static_cast<int>(kErrAccessDenied);
  std::string file;
  if (IsSystem()) {
    // Files are named after the thumbprint, so adding the same certificate again rewrites the same
    // pair of files.
    std::string base = directory_ + "/" + cert.Thumbprint();
    // The key goes to a 0600 file with the same stem, which ReadCertsOfFile pairs with the .crt
    // when the store is next opened.
    if (cert.HasPrivateKey()) {
      SecretBytes keyPem;
      if (int rc = KeyPemOf(cert, keyPem); rc != 0) return rc;
      if (int rc = WriteFile(base + ".key", keyPem.view(), 0600); rc != 0) return rc;
    }
    std::string pem = PemOf(cert);
    if (pem.empty()) return static_cast<int>(kErrNoMemory);
    if (int rc = WriteFile(base + ".crt", pem, 0644); rc != 0) return rc;
    file = base + ".crt";
  }
  // An entry with the same DER is replaced in place, so the store never holds one certificate
  // twice. Outside a system store the path stays empty.
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    if (certs_[i].Der() == cert.Der()) {
      certs_[i] = cert;
      if (IsSystem() && files_[i] != file) {
        // The certificate now also lives in its own file; the old copy is
        // removed only when that file held nothing else.
        RemoveFiles(i);
      }
      // Resizing keeps files_ parallel to certs_ before the path is stored.
      files_.resize(certs_.size());
      files_[i] = file;
      if (IsSystem()) NoteChange(directory_);
      return 0;
    }
  }
  certs_.push_back(cert);
  files_.resize(certs_.size());
  files_.back() = file;
  if (IsSystem()) NoteChange(directory_);
  return 0;
}

int CertStore::RemoveFiles(std::size_t index) {
  const std::string& file = files_[index];
  if (file.empty()) return static_cast<int>(kErrAccessDenied);  // a trust-bundle certificate
  int sharing = 0;
  // Every entry with this path is counted, this one included, so 1 means the file belongs to this
  // certificate alone.
  for (const auto& f : files_) sharing += f == file ? 1 : 0;
  if (sharing > 1) return static_cast<int>(kErrAccessDenied);  // a file of several certificates
  // The companion key is STEM.key; its unlink result is ignored because a certificate may have no
  // key file.
  std::string stem = file.substr(0, file.rfind('.'));
  // A file that is already gone counts as removed.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return static_cast<int>(kErrAccessDenied);
  unlink((stem + ".key").c_str());
  return 0;
}

// Only the first DER match is removed, and Add keeps at most one. For a system store the files go
// first, so a refused deletion leaves the in-memory lists unchanged.
int CertStore::Remove(const Certificate& cert) {
  if (readOnly_) return static_cast<int>(kErrAccessDenied);
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    if (certs_[i].Der() != cert.Der()) continue;
    if (IsSystem()) {
      if (int rc = RemoveFiles(i); rc != 0) return rc;
      files_.erase(files_.begin() + static_cast<long>(i));
      NoteChange(directory_);
    }
    certs_.erase(certs_.begin() + static_cast<long>(i));
    return 0;
  }
  return static_cast<int>(kErrNotFound);
}

}  // namespace crv::platform::certstore
