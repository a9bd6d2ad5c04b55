// What an established OpenSSL connection negotiated, in the platform's
// numbers, and how much a record of its cipher can add to its plaintext.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "platform/tls/tls_context.h"

namespace crv::platform::tls {

void DescribeConnection(const SSL* ssl, bool client, ConnectionInfo& info);

// The most bytes one record adds after its plaintext (MAC or tag, padding,
// explicit IV, inner content type), counting a split-off first record where
// OpenSSL sends one.
std::uint32_t RecordExpansion(const SSL* ssl);

}  // namespace crv::platform::tls
