// RC4, for the one place NTLM still needs it: carrying the exported session
// key to the server. OpenSSL 3 keeps RC4 in its legacy provider only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crv::platform::auth {

// Encrypts (or decrypts: the same operation) `size` bytes at `data` in place
// with the key stream of `key`. The cipher state is wiped afterwards.
void Rc4(std::string_view key, std::uint8_t* data, std::size_t size);

}  // namespace crv::platform::auth
