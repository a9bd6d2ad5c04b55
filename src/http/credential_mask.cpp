/*
 * Copies a request head line by line and hides the values of credential headers behind asterisks,
 * keeping every other byte as it was.
 */
#include "http/credential_mask.h"

#include "core/ascii.h"

namespace crv::http {

namespace {

bool StartsNoCase(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && EqualsNoCase(line.substr(0, name.size()), name);
}

}  // namespace

std::string MaskCredentials(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // Each line includes its CRLF; a last piece without one runs to the end of the head.
    std::size_t stop = end == std::string_view::npos ? head.size() : end + 2;
    std::string_view line = head.substr(pos, stop - pos);
    if (StartsNoCase(line, "Authorization:") || StartsNoCase(line, "Proxy-Authorization:")) {
      // The header name and colon keep their spelling, so "authorization: Basic abc" becomes
      // "authorization: ********".
      out.append(line.substr(0, line.find(':') + 1)).append(" ********");
      if (end != std::string_view::npos) out.append("\r\n");
    } else {
      out.append(line);
    }
    pos = stop;
  }
  return out;
}

}  // namespace crv::http
