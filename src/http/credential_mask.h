// What a trace may show of a request head: the values of "Authorization" and
// "Proxy-Authorization" never leave the object, whichever transport sent them.
#pragma once

#include <string>
#include <string_view>

namespace crv::http {

// `head` with the value of every Authorization and Proxy-Authorization line
// (names compared without case) replaced by "********"; other lines, line
// ends and a last line without CRLF stay as they are.
std::string MaskCredentials(std::string_view head);

}  // namespace crv::http
