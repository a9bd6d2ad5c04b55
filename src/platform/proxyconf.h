// The current user's proxy settings as two values: whether a proxy is in use
// (ProxyEnable) and the proxy list text (ProxyServer), "proto=host:port"
// entries joined with ";" ("http=proxy:3128;socks=gw:1080"). This is the one
// place that reads proxies from the environment; the firewall's automatic
// detection takes the "socks=" entry and the HTTP engine's the entry of its
// URL's scheme (FindProxyEntry).
//
// The text comes from CORVANE_PROXYSERVER, taken literally, when that variable
// is set (even empty, which turns the others off). Otherwise it is built from
// the usual variables:
//   socks_proxy, else all_proxy naming a SOCKS proxy    -> "socks=host:port"
//   http_proxy, else all_proxy naming no SOCKS proxy    -> "http=host:port"
//   https_proxy, else all_proxy naming no SOCKS proxy   -> "https=host:port"
// Each may be a URL ("socks5://gw:1080", "http://user:pw@proxy:3128/") or a
// bare "host:port"; credentials and paths are dropped, and a missing port is
// the URL scheme's usual one (socks* 1080, http 80, https 443), else 1080 for
// the SOCKS entry and 80 for the HTTP proxies.
//
// One rule for every name: the lower-case variable is read first and an empty
// value counts as unset; then the upper-case spelling (SOCKS_PROXY, ALL_PROXY,
// HTTPS_PROXY). HTTP_PROXY is never read: a CGI program's environment takes it
// from the "Proxy:" header of the request it serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crv::platform::proxyconf {

struct ProxySettings {
  std::uint32_t proxyEnable = 0;  // 1 when ProxyServer names a proxy
  std::string proxyServer;
};

// Reads the settings from this process's environment.
ProxySettings UserProxySettings();

// "host:port" from a proxy variable's value; the port defaults to
// `defaultPort` unless the URL's scheme names another. Empty when the value
// names no host or its port is not a number from 1 to 65535.
std::string ProxyHostPort(std::string_view value, int defaultPort);

struct ProxyAddress {
  std::string host;  // an IPv6 address without its brackets
  int port = 0;      // 0 when the entry names none
};

// The entry for URLs of `scheme` in a ProxyServer text: the one that starts
// with the scheme (any case) and "=", up to the next ";". A text without any
// "=" is one entry for every http URL. The entry is a host, optionally
// followed by ":" and a decimal port (an IPv6 address in brackets). False when
// no entry applies or it names no host.
bool FindProxyEntry(std::string_view proxyServer, std::string_view scheme, ProxyAddress& out);

}  // namespace crv::platform::proxyconf
