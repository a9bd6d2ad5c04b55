// The user's proxy settings from the environment, and the tunnel's automatic
// SOCKS detection that reads them.
#include "platform/proxyconf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/firewall_tunnel.h"
#include "recording_owner.h"

namespace crv {
namespace {

// Sets the proxy variables of one case (every other one unset) and puts the
// process's own values back afterwards.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"CORVANE_PROXYSERVER", "socks_proxy", "SOCKS_PROXY", "all_proxy",
                                           "ALL_PROXY",           "http_proxy",  "HTTP_PROXY",  "https_proxy",
                                           "HTTPS_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyConf, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    unsigned enable;
    std::string server;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{{"CORVANE_PROXYSERVER", "http=a:1;socks=127.0.0.1:1081"}, {"http_proxy", "http://x:2"}},
       1,
       "http=a:1;socks=127.0.0.1:1081"},
      {{{"CORVANE_PROXYSERVER", ""}, {"socks_proxy", "gw:1080"}}, 1, ""},
      {{{"socks_proxy", "socks5://gw:1080"}}, 1, "socks=gw:1080"},
      {{{"socks_proxy", "gw"}}, 1, "socks=gw:1080"},
      {{{"SOCKS_PROXY", "socks4://gw:1081"}}, 1, "socks=gw:1081"},
      {{{"all_proxy", "socks5h://user:pw@gw:9050"}}, 1, "socks=gw:9050"},
      {{{"ALL_PROXY", "SOCKS5://gw"}}, 1, "socks=gw:1080"},
      // all_proxy without a SOCKS scheme is the HTTP proxy of both schemes.
      {{{"all_proxy", "http://proxy:3128"}}, 1, "http=proxy:3128;https=proxy:3128"},
      {{{"all_proxy", "proxy:3128"}, {"https_proxy", "s:1"}}, 1, "http=proxy:3128;https=s:1"},
      {{{"socks_proxy", "one:1"}, {"all_proxy", "socks5://two:2"}}, 1, "socks=one:1"},
      {{{"http_proxy", "http://user:p%40ss@proxy:3128/"}}, 1, "http=proxy:3128"},
      {{{"http_proxy", "proxy:8080"}}, 1, "http=proxy:8080"},
      {{{"http_proxy", "http://proxy"}}, 1, "http=proxy:80"},
      {{{"http_proxy", "http://[::1]:3128"}}, 1, "http=[::1]:3128"},
      {{{"http_proxy", ""}}, 0, ""},
      {{{"HTTP_PROXY", "http://from-a-request-header:80"}}, 0, ""},
      {{{"https_proxy", "https://proxy"}}, 1, "https=proxy:443"},
      {{{"https_proxy", "proxy"}}, 1, "https=proxy:80"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, 1, "https=proxy:3128"},
      {{{"https_proxy", "http://s:3"}, {"http_proxy", "h:2"}, {"socks_proxy", "socks5://g:1"}},
       1,
       "socks=g:1;http=h:2;https=s:3"},
  };
  for (const auto& c : cases) {
    ScopedProxyEnv env(c.env);
    platform::proxyconf::ProxySettings s = platform::proxyconf::UserProxySettings();
    EXPECT_EQ(s.proxyEnable, c.enable) << c.server;
    EXPECT_EQ(s.proxyServer, c.server);
  }
}

// The one rule of the proxy variables, as both readers see it: the text the
// firewall's detection reads, and the proxy the HTTP engine takes for an http
// and an https URL from that text.
TEST(ProxyConf, OneRuleForTheVariablesOfEveryReader) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string server;
    std::string httpProxy;   // "host:port" the engine takes for http URLs, "" for none
    std::string httpsProxy;  // the same for https URLs
  };
  const Case cases[] = {
      {"nothing set", {}, "", "", ""},
      {"lower-case names", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}}, "http=h:1;https=s:2", "h:1", "s:2"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "evil:80"}}, "", "", ""},
      {"HTTP_PROXY is never read, not even beside all_proxy",
       {{"HTTP_PROXY", "evil:80"}, {"all_proxy", "a:3"}},
       "http=a:3;https=a:3",
       "a:3",
       "a:3"},
      {"HTTPS_PROXY when https_proxy is unset", {{"HTTPS_PROXY", "S:2"}}, "https=S:2", "", "S:2"},
      {"lower case before upper case",
       {{"https_proxy", "s:2"}, {"HTTPS_PROXY", "S:9"}, {"all_proxy", "a:3"}, {"ALL_PROXY", "A:9"}},
       "http=a:3;https=s:2",
       "a:3",
       "s:2"},
      {"an empty lower-case value counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "S:2"}, {"http_proxy", ""}, {"ALL_PROXY", "A:4"}},
       "http=A:4;https=S:2",
       "A:4",
       "S:2"},
      {"a SOCKS all_proxy is no HTTP proxy", {{"all_proxy", "socks5://g:5"}}, "socks=g:5", "", ""},
      {"SOCKS_PROXY", {{"SOCKS_PROXY", "g:6"}, {"http_proxy", "h:1"}}, "socks=g:6;http=h:1", "h:1", ""},
      {"the literal text wins",
       {{"CORVANE_PROXYSERVER", "http=l:7"}, {"http_proxy", "h:1"}, {"https_proxy", "s:2"}},
       "http=l:7",
       "l:7",
       ""},
      {"a literal text of one proxy serves http URLs only", {{"CORVANE_PROXYSERVER", "l:8"}}, "l:8", "l:8", ""},
      {"an empty literal text turns detection off", {{"CORVANE_PROXYSERVER", ""}, {"http_proxy", "h:1"}}, "", "", ""},
      {"IPv6 proxy", {{"https_proxy", "http://[::1]:3128/"}}, "https=[::1]:3128", "", "::1:3128"},
      {"a port that is no port names no proxy", {{"http_proxy", "h:99999"}, {"https_proxy", "s:x"}}, "", "", ""},
  };
  const auto engineProxy = [](const platform::proxyconf::ProxySettings& s, const char* scheme) {
    platform::proxyconf::ProxyAddress a;
    if (s.proxyEnable == 0 || !platform::proxyconf::FindProxyEntry(s.proxyServer, scheme, a)) return std::string();
    return a.host + ":" + std::to_string(a.port);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProxyEnv env(c.env);
    platform::proxyconf::ProxySettings s = platform::proxyconf::UserProxySettings();
    EXPECT_EQ(s.proxyServer, c.server);
    EXPECT_EQ(engineProxy(s, "http"), c.httpProxy);
    EXPECT_EQ(engineProxy(s, "HTTPS"), c.httpsProxy);
  }
}

// The entry of a scheme in a proxy list text, as the HTTP engine reads it.
TEST(ProxyConf, FindsTheEntryOfAScheme) {
  struct Case {
    const char* text;
    const char* scheme;
    bool found;
    const char* host;
    int port;
  } cases[] = {
      {"http=a:1;https=b:2", "http", true, "a", 1},
      {"http=a:1;https=b:2", "https", true, "b", 2},
      {"HTTPS=b:2", "https", true, "b", 2},
      {"socks=g:1;http=a:1", "http", true, "a", 1},
      {"socks=g:1", "http", false, "", 0},
      {"xhttp=a:1", "http", false, "", 0},
      {"proxy:3128", "http", true, "proxy", 3128},
      {"proxy:3128", "https", false, "", 0},
      {"proxy", "http", true, "proxy", 0},
      {"http=a", "http", true, "a", 0},
      {"http=a:0", "http", true, "a", 0},
      {"http=[fe80::1]:8080", "http", true, "fe80::1", 8080},
      {"http=[fe80::1", "http", false, "", 0},
      {"http=:80", "http", false, "", 0},
      {"http=", "http", false, "", 0},
      {"", "http", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.scheme);
    platform::proxyconf::ProxyAddress a;
    EXPECT_EQ(platform::proxyconf::FindProxyEntry(c.text, c.scheme, a), c.found);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(ProxyConf, AutoDetectTakesTheSocksEntry) {
  struct Case {
    std::map<std::string, std::string> env;
    int type, port;
    std::string host;
  };
  // Before each case: type 1, port 3128, a host set.
  const Case cases[] = {
      {{{"CORVANE_PROXYSERVER", "http=a:1;socks=127.0.0.1:1081"}}, 3, 1081, "127.0.0.1"},
      {{{"CORVANE_PROXYSERVER", "socks=localhost:1082;http=a:1"}}, 3, 1082, "127.0.0.1"},
      {{{"CORVANE_PROXYSERVER", "socks=127.0.0.1:0"}}, 3, 0, "127.0.0.1"},
      {{{"CORVANE_PROXYSERVER", "socks=127.0.0.1;http=a:1"}}, 1, 0, ""},
      {{{"CORVANE_PROXYSERVER", "socks=127.0.0.1:"}}, 1, 0, ""},
      {{{"CORVANE_PROXYSERVER", "http=a:1"}}, 1, 0, ""},
      {{{"socks_proxy", "socks5://127.0.0.1:1090"}}, 3, 1090, "127.0.0.1"},
      {{}, 1, 0, ""},
  };
  for (const auto& c : cases) {
    ScopedProxyEnv env(c.env);
    test::RecordingOwner owner;
    net::FirewallTunnel tunnel(owner);
    tunnel.SetType(1);
    tunnel.SetPort(3128);
    ASSERT_EQ(tunnel.SetFirewallHost("127.0.0.2"), 0);
    tunnel.SetAutoDetect(true);
    EXPECT_TRUE(tunnel.autoDetect());
    EXPECT_EQ(tunnel.type(), c.type) << c.host;
    EXPECT_EQ(tunnel.port(), c.port) << c.host;
    EXPECT_EQ(tunnel.GetFirewallHost(), c.host);

    tunnel.SetAutoDetect(false);
    EXPECT_FALSE(tunnel.autoDetect());
    EXPECT_EQ(tunnel.GetFirewallHost(), "");
    EXPECT_EQ(tunnel.port(), 0);
  }
}

}  // namespace
}  // namespace crv
