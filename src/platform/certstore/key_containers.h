// Key containers: named private keys kept for the host, each in its own file
// below the store root of a location:
//   <store root>/keys/<encoded name>.key   (mode 0600; the folder 0700)
// The encoded name keeps [A-Za-z0-9_-] and writes every other byte as %XX, so
// no name ("../x", "a/b", a NUL) reaches outside the folder; a name whose
// encoding is longer than 160 bytes is cut there and ends with "~" and a hash
// of the whole name. The file holds "Container:" (the name, encoded) and
// "KeySpec:" header lines, then the key as PKCS#8 PEM. Files are created
// exclusively and never through a symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/cert_store.h"
#include "platform/certstore/key.h"

namespace crv::platform::certstore {

struct KeyContainerInfo {
  std::string name;
  int keySpec = 0;  // 1 key exchange, 2 signature
  std::string algorithm;
  int bits = 0;
};

class KeyContainers {
 public:
  // The folder of the containers of a location.
  static std::string Folder(StoreLocation location);
  // The file a container of that name has.
  static std::string FilePath(StoreLocation location, std::string_view name);

  // Keeps `key` (a private key) as a new container. Returns 0,
  // kErrKeyExists (a container of that name exists), kErrInvalidArgument
  // (empty name, no private key) or kErrAccessDenied.
  static int Create(StoreLocation location, std::string_view name, int keySpec, const Key& key);
  // Reads a container's key. Returns 0, kErrKeysetMissing or kErrBadKey.
  static int Open(StoreLocation location, std::string_view name, Key& key, int& keySpec);
  // Removes a container. Returns 0, kErrKeysetMissing or kErrAccessDenied.
  static int Delete(StoreLocation location, std::string_view name);
  // Every container of the location, by name. Returns 0 (none when the folder
  // does not exist) or kErrAccessDenied.
  static int List(StoreLocation location, std::vector<KeyContainerInfo>& out);
};

}  // namespace crv::platform::certstore
