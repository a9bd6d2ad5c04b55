// The current user's proxy settings as two values: whether a proxy is in use
// (ProxyEnable) and the proxy list text (ProxyServer), "proto=host:port"
// entries joined with ";" ("http=proxy:3128;socks=gw:1080").
//
// The text comes from CORVANE_PROXYSERVER, taken literally, when that variable
// is set (even empty, which turns the others off). Otherwise it is built from
// the usual variables:
//   socks_proxy, else all_proxy naming a SOCKS proxy   -> "socks=host:port"
//   http_proxy                                         -> "http=host:port"
//   https_proxy                                        -> "https=host:port"
// Each may be a URL ("socks5://gw:1080", "http://user:pw@proxy:3128/") or a
// bare "host:port"; credentials and paths are dropped, and a missing port is
// the URL scheme's usual one (socks* 1080, http 80, https 443), else 1080 for
// the SOCKS entry and 80 for the HTTP proxies. The upper-case
// spellings are read when the lower-case one is unset, except HTTP_PROXY,
// which a CGI program's environment takes from a request header.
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
// names no host.
std::string ProxyHostPort(std::string_view value, int defaultPort);

}  // namespace crv::platform::proxyconf
