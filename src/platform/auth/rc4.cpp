/*
 * RC4 in place: the key schedule permutes a 256-byte state, repeating the key cyclically, then
 * XORs each data byte with the next key-stream byte.
 */
#include "platform/auth/rc4.h"

#include <utility>

#include "platform/auth/secret.h"

namespace crv::platform::auth {

void Rc4(std::string_view key, std::uint8_t* data, std::size_t size) {
  // An empty key leaves the data unchanged and avoids the modulo by zero below.
  if (key.empty()) return;
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + static_cast<std::uint8_t>(key[static_cast<std::size_t>(i) % key.size()]));
    std::swap(s[i], s[j]);
  }
  std::uint8_t x = 0, y = 0;
  for (std::size_t n = 0; n < size; ++n) {
    x = static_cast<std::uint8_t>(x + 1);
    y = static_cast<std::uint8_t>(y + s[x]);
    std::swap(s[x], s[y]);
    data[n] ^= s[static_cast<std::uint8_t>(s[x] + s[y])];
  }
  Wipe(s, sizeof s);
}

}  // namespace crv::platform::auth
