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
      {{{"all_proxy", "http://proxy:3128"}}, 0, ""},
      {{{"all_proxy", "proxy:3128"}}, 0, ""},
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
