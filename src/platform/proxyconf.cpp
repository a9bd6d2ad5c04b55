#include "platform/proxyconf.h"

#include <cstdlib>

namespace crv::platform::proxyconf {

namespace {

constexpr int kSocksPort = 1080;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsSocksScheme(std::string_view scheme) { return LowerText(scheme).rfind("socks", 0) == 0; }

int SchemePort(std::string_view scheme, int fallback) {
  if (scheme.empty()) return fallback;
  if (IsSocksScheme(scheme)) return kSocksPort;
  std::string lower = LowerText(scheme);
  if (lower == "https") return kHttpsPort;
  if (lower == "http") return kHttpPort;
  return fallback;
}

// The scheme of a URL ("socks5" of "socks5://gw"), empty for a bare host.
std::string_view SchemeOf(std::string_view value) {
  std::size_t sep = value.find("://");
  return sep == std::string_view::npos ? std::string_view() : value.substr(0, sep);
}

// A variable's value, or nullptr when unset.
const char* Variable(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower)) return v;
  return upper ? std::getenv(upper) : nullptr;
}

void AddEntry(std::string& list, const char* proto, const std::string& hostPort) {
  if (hostPort.empty()) return;
  if (!list.empty()) list += ';';
  list += proto;
  list += '=';
  list += hostPort;
}

}  // namespace

std::string ProxyHostPort(std::string_view value, int defaultPort) {
  std::size_t sep = value.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : value.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? value : value.substr(sep + 3);
  // The authority ends at the path, query or fragment.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials never go into the settings text.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() == ':') port = after.substr(1);
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return {};
  std::string out(host);
  out += ':';
  if (port.empty()) {
    out += std::to_string(SchemePort(scheme, defaultPort));
  } else {
    out += port;
  }
  return out;
}

ProxySettings UserProxySettings() {
  ProxySettings settings;
  if (const char* literal = std::getenv("CORVANE_PROXYSERVER")) {
    settings.proxyEnable = 1;
    settings.proxyServer = literal;
    return settings;
  }
  std::string list;
  if (const char* socks = Variable("socks_proxy", "SOCKS_PROXY")) {
    AddEntry(list, "socks", ProxyHostPort(socks, kSocksPort));
  } else if (const char* all = Variable("all_proxy", "ALL_PROXY"); all && IsSocksScheme(SchemeOf(all))) {
    // all_proxy without a SOCKS scheme names an HTTP proxy; it is not a SOCKS entry.
    AddEntry(list, "socks", ProxyHostPort(all, kSocksPort));
  }
  if (const char* http = Variable("http_proxy", nullptr)) AddEntry(list, "http", ProxyHostPort(http, kHttpPort));
  if (const char* https = Variable("https_proxy", "HTTPS_PROXY")) {
    // The proxy for https traffic is itself an HTTP proxy unless its URL says otherwise.
    AddEntry(list, "https", ProxyHostPort(https, kHttpPort));
  }
  settings.proxyEnable = list.empty() ? 0 : 1;
  settings.proxyServer = std::move(list);
  return settings;
}

}  // namespace crv::platform::proxyconf
