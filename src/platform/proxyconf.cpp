#include "platform/proxyconf.h"

#include <cstdlib>

#include "core/ascii.h"

namespace crv::platform::proxyconf {

namespace {

constexpr int kSocksPort = 1080;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;

bool IsSocksScheme(std::string_view scheme) { return StartsWithNoCase(scheme, "socks"); }

int SchemePort(std::string_view scheme, int fallback) {
  if (scheme.empty()) return fallback;
  if (IsSocksScheme(scheme)) return kSocksPort;
  if (EqualsNoCase(scheme, "https")) return kHttpsPort;
  if (EqualsNoCase(scheme, "http")) return kHttpPort;
  return fallback;
}

// The scheme of a URL ("socks5" of "socks5://gw"), empty for a bare host.
std::string_view SchemeOf(std::string_view value) {
  std::size_t sep = value.find("://");
  return sep == std::string_view::npos ? std::string_view() : value.substr(0, sep);
}

// A variable's value under the one rule of this file: the lower-case name,
// then the upper-case one (when given); an empty value counts as unset.
std::string_view Variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// A decimal port from 1 to 65535, or 0.
int ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (!IsDigit(c)) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= kMaxPort ? port : 0;
}

// Host and port text of "host", "host:port", "[v6]" or "[v6]:port"; the host
// keeps its brackets. False when the brackets do not close.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  host = text;
  port = {};
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() == ':') port = after.substr(1);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return true;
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
  std::string_view scheme = SchemeOf(value);
  std::string_view rest = scheme.empty() ? value : value.substr(scheme.size() + 3);
  // The authority ends at the path, query or fragment.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials never go into the settings text.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host, portText;
  if (!SplitHostPort(rest, host, portText) || host.empty() || host == "[]") return {};
  int port = portText.empty() ? SchemePort(scheme, defaultPort) : ParsePort(portText);
  if (port == 0) return {};
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

ProxySettings UserProxySettings() {
  ProxySettings settings;
  if (const char* literal = std::getenv("CORVANE_PROXYSERVER")) {
    settings.proxyEnable = 1;
    settings.proxyServer = literal;
    return settings;
  }
  std::string_view all = Variable("all_proxy", "ALL_PROXY");
  // all_proxy names a SOCKS proxy or, with any other scheme, an HTTP proxy.
  const bool allIsSocks = IsSocksScheme(SchemeOf(all));
  std::string_view socks = Variable("socks_proxy", "SOCKS_PROXY");
  std::string_view http = Variable("http_proxy", nullptr);
  std::string_view https = Variable("https_proxy", "HTTPS_PROXY");
  if (socks.empty() && allIsSocks) socks = all;
  if (http.empty() && !allIsSocks) http = all;
  if (https.empty() && !allIsSocks) https = all;

  std::string list;
  AddEntry(list, "socks", ProxyHostPort(socks, kSocksPort));
  AddEntry(list, "http", ProxyHostPort(http, kHttpPort));
  // The proxy for https traffic is itself an HTTP proxy unless its URL says otherwise.
  AddEntry(list, "https", ProxyHostPort(https, kHttpPort));
  settings.proxyEnable = list.empty() ? 0 : 1;
  settings.proxyServer = std::move(list);
  return settings;
}

bool FindProxyEntry(std::string_view proxyServer, std::string_view scheme, ProxyAddress& out) {
  out = ProxyAddress{};
  std::string key = AsciiLowerCopy(scheme) + "=";
  std::string_view entry;
  bool found = false;
  for (std::size_t start = 0; start <= proxyServer.size() && !found;) {
    std::size_t end = proxyServer.find(';', start);
    std::string_view item = proxyServer.substr(start, end == std::string_view::npos ? end : end - start);
    if (StartsWithNoCase(item, key)) {
      entry = item.substr(key.size());
      found = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) {
    // A single proxy without any "proto=" applies to http URLs only.
    if (proxyServer.find('=') != std::string_view::npos || key != "http=") return false;
    entry = proxyServer.substr(0, proxyServer.find(';'));
  }
  entry = Trim(entry);
  std::string_view host, port;
  if (!SplitHostPort(entry, host, port)) return false;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  out.host.assign(host);
  out.port = ParsePort(port);
  return true;
}

}  // namespace crv::platform::proxyconf
