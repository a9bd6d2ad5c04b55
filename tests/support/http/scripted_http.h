// What tests with a scripted HTTP server share: reading what the client sent
// and request or response bodies that show whether bytes went through a line
// reader.
#pragma once

#include <cstddef>
#include <string>

namespace crv::test {

// Reads one request head from `fd` and, when it announces a Content-Length,
// that many bytes of body after it.
std::string ReadRequest(int fd);

// `size` bytes that are not text, with CRLF pairs every 997 bytes, where a
// line reader would notice them.
std::string BinaryBody(std::size_t size);

}  // namespace crv::test
