/*
 * Stores each named private key in its own file under the location's keys folder and reads it
 * back. FilePath maps a name to a file through FileStem. Create writes the header lines and the
 * PKCS#8 PEM into a newly created private file. Open and List both go through ReadContainer, which
 * reads the headers with Header and the key with Key::FromPrivatePem. Because cut stems can look
 * alike, Open checks the name kept in the "Container:" header, not the file name, and List reports
 * that same header name.
 */
#include "platform/certstore/key_containers.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/certstore/file_names.h"
#include "platform/certstore/status.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace crv::platform::certstore {
namespace {

// The longest encoded stem kept whole; a hashed stem is at most 160 + 1 + 32 bytes before the
// suffix.
constexpr std::size_t kMaxEncodedName = 160;
constexpr std::string_view kSuffix = ".key";

std::string FileStem(std::string_view name) {
  std::string encoded = EscapeFileName(name, false);
  if (encoded.size() <= kMaxEncodedName) return encoded;
  // An escape is '%' and two hex digits, so a '%' at cut-1 or cut-2 means the cut would split one.
  // Example: for a 200-byte encoding with '%' at index 158, cut steps from 160 to 159 to 158. The
  // stem is then those 158 bytes, '~', and 32 hex digits of the SHA-256 of the unescaped name.
  std::size_t cut = kMaxEncodedName;
  // Never in the middle of an escape.
  while (cut > 0 && (encoded[cut - 1] == '%' || (cut >= 2 && encoded[cut - 2] == '%'))) --cut;
  return encoded.substr(0, cut) + "~" + DigestHex(DigestKind::kSha256, name).substr(0, 32);
}

// The header value of "Name:" in the text before the PEM block.
std::string Header(std::string_view text, std::string_view name) {
  // Only the text before the first BEGIN line is searched, or the whole text if there is none. The
  // name must start a line exactly, matched case-sensitively, and the first match wins. An absent
  // header gives an empty string.
  std::size_t end = text.find("-----BEGIN");
  std::string_view head = text.substr(0, end);
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t eol = head.find('\n', pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
      return std::string(value);
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return {};
}

// A missing file counts as a missing keyset. Any other read failure, an undecodable Container
// header or a missing PEM block counts as a bad key. KeySpec is 1 unless its header is exactly
// "2".
int ReadContainer(const std::string& path, std::string& name, int& keySpec, Key& key) {
  SecretBytes text;
  int rc = ReadCertFile(path, text.value());
  if (rc == static_cast<int>(kErrFileNotFound)) return static_cast<int>(kErrKeysetMissing);
  if (rc != 0) return static_cast<int>(kErrBadKey);
  if (!UnescapeFileName(Header(text.view(), "Container"), false, name)) return static_cast<int>(kErrBadKey);
  keySpec = Header(text.view(), "KeySpec") == "2" ? 2 : 1;
  std::size_t begin = text.view().find("-----BEGIN");
  if (begin == std::string_view::npos) return static_cast<int>(kErrBadKey);
  return Key::FromPrivatePem(text.view().substr(begin), key);
}

}  // namespace

std::string KeyContainers::Folder(StoreLocation location) { return CertStore::StoreRootPath(location) + "/keys"; }

std::string KeyContainers::FilePath(StoreLocation location, std::string_view name) {
  return Folder(location) + "/" + FileStem(name) + std::string(kSuffix);
}

int KeyContainers::Create(StoreLocation location, std::string_view name, int keySpec, const Key& key) {
  if (name.empty() || !key.HasPrivate()) return static_cast<int>(kErrInvalidArgument);
  if (MakePrivateFolder(Folder(location)) != 0) return static_cast<int>(kErrAccessDenied);
  SecretBytes pem;
  if (int rc = key.PrivatePkcs8Pem(pem); rc != 0) return rc;
  // The header keeps the full escaped name, never the possibly cut stem, so Open and List can
  // recover the exact name.
  SecretBytes content{"Container: " + EscapeFileName(name, false) + "\nKeySpec: " + (keySpec == 2 ? "2" : "1") + "\n"};
  content.value() += pem.view();
  std::string path = FilePath(location, name);
  OutputFile file;
  int rc = file.CreateNew(path, OutputFile::kModePrivate);
  // An existing file at this path also covers a different name that has the same stem; both report
  // kErrKeyExists.
  if (rc == kErrFileExists) return static_cast<int>(kErrKeyExists);
  if (rc != 0) return static_cast<int>(kErrAccessDenied);
  // A failed write or close removes the partly written file, so no truncated container is left to
  // be read later.
  if (file.Write(content.view()) != 0 || file.Close() != 0) {
    file.Close();
    RemoveFile(path);
    return static_cast<int>(kErrAccessDenied);
  }
  return 0;
}

int KeyContainers::Open(StoreLocation location, std::string_view name, Key& key, int& keySpec) {
  // The key is reset first so every failure path leaves the caller with no key.
  key = Key();
  std::string stored;
  int rc = ReadContainer(FilePath(location, name), stored, keySpec, key);
  if (rc != 0) return rc;
  // A hashed file name: the file must be this container's.
  if (stored != name) {
    key = Key();
    return static_cast<int>(kErrKeysetMissing);
  }
  return 0;
}

int KeyContainers::Delete(StoreLocation location, std::string_view name) {
  if (name.empty()) return static_cast<int>(kErrKeysetMissing);
  std::string path = FilePath(location, name);
  // ENOENT and ENOTDIR mean there is no such container; any other unlink failure is reported as
  // kErrAccessDenied.
  if (::unlink(path.c_str()) != 0) {
    return static_cast<int>(errno == ENOENT || errno == ENOTDIR ? kErrKeysetMissing : kErrAccessDenied);
  }
  return 0;
}

int KeyContainers::List(StoreLocation location, std::vector<KeyContainerInfo>& out) {
  out.clear();
  std::string folder = Folder(location);
  DIR* d = opendir(folder.c_str());
  // A missing folder means no container was ever made here, so an empty list is success.
  if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? 0 : static_cast<int>(kErrAccessDenied);
  std::vector<std::string> files;
  // File names are collected first and the folder is closed before any file is read. Dot files and
  // a name that is only ".key" are skipped.
  while (dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (file.size() > kSuffix.size() && file[0] != '.' &&
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      files.push_back(file);
    }
  }
  closedir(d);
  for (const auto& file : files) {
    KeyContainerInfo info;
    Key key;
    // A file that cannot be read or parsed is left out of the list rather than failing the whole
    // call.
    if (ReadContainer(folder + "/" + file, info.name, info.keySpec, key) != 0) continue;
    info.algorithm = key.AlgorithmText();
    info.bits = key.Bits();
    out.push_back(std::move(info));
  }
  // The sort is by the decoded names from the headers, in byte order, not by file names.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return 0;
}

}  // namespace crv::platform::certstore
