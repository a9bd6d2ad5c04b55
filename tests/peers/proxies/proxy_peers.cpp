/*
 * Starts the real proxies, and the greeter behind them, as child processes. Each Start picks free
 * loopback ports, writes a configuration into the peer's temporary directory and passes the
 * command line to Launch. Launch starts the process, keeps it in processes_ and waits until its
 * port accepts connections. Every log path goes into logs_ as it is named, so failure_ can include
 * all of them through Logs. All four proxies connect outward from kProxyAddress, which the greeter
 * reports back.
 */
#include "peers/proxies/proxy_peers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace crv::test {
namespace {

// Makes a directory that the proxy's unprivileged user can write to.
bool MakeDirFor(const std::string& path, const char* user) {
  // Fails when the directory already exists or the user is unknown. Ownership goes to that user's
  // uid and group, so the proxy can write there after dropping privileges.
  if (mkdir(path.c_str(), 0755) != 0) return false;
  const passwd* pw = getpwnam(user);
  return pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Runs a program to its end; false when it could not start or ran too long.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  // Allows 500 polls of 20 ms, about 10 s. True means only that the process ended in that time.
  PeerProcess p;
  if (!p.Start(argv, log)) return false;
  for (int i = 0; i < 500 && p.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !p.Running();
}

}  // namespace

std::string ProxyPeer::Logs() const {
  std::string out;
  for (const auto& log : logs_) out += "--- " + log + "\n" + ReadFile(log);
  return out;
}

bool ProxyPeer::Launch(const std::vector<std::string>& argv, int port, const std::string& logName) {
  auto process = std::make_unique<PeerProcess>();
  std::string log = dir_.File(logName);
  // The log is recorded before starting, so Logs includes it even when the start fails.
  logs_.push_back(log);
  if (!process->Start(argv, log)) {
    failure_ = argv[0] + " could not be started";
    return false;
  }
  // The process is kept even if its port never opens, so the peer still owns it.
  processes_.push_back(std::move(process));
  if (!WaitForPort(port)) {
    failure_ = argv[0] + " did not open port " + std::to_string(port) + "\n" + Logs();
    return false;
  }
  return true;
}

bool GreeterPeer::Start() {
  // socat puts the connecting address in SOCAT_PEERADDR, which is the proxy's outgoing address
  // when the connection came through a proxy. cat then echoes everything else back.
  std::string script = dir_.Write("greet.sh",
                                  "#!/bin/sh\n"
                                  "printf 'peer %s\\n' \"$SOCAT_PEERADDR\"\n"
                                  "exec cat\n",
                                  0755);
  port_ = FreeLoopbackPort();
  // fork runs the script in a new child for each connection, so the listener keeps accepting after
  // the first one.
  return Launch({"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                 "EXEC:" + script},
                port_, "greeter.log");
}

bool Tinyproxy::Start(bool basicAuth) {
  port_ = FreeLoopbackPort();
  std::string logDir = dir_.File("tinyproxy");
  // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly. tinyproxy runs as nobody
  // and writes its log and pid file here.
  if (mkdir(logDir.c_str(), 0777) != 0 || chmod(logDir.c_str(), 0777) != 0) {
    failure_ = "cannot make " + logDir;
    return false;
  }
  std::string conf =
      "User nobody\n"
      "Group nogroup\n"
      "Port " + std::to_string(port_) + "\n"
      "Listen 127.0.0.1\n"
      "Bind " + std::string(kProxyAddress) + "\n"
      "Timeout 60\n"
      "LogFile \"" + logDir + "/tinyproxy.log\"\n"
      "LogLevel Info\n"
      "PidFile \"" + logDir + "/tinyproxy.pid\"\n"
      "MaxClients 50\n"
      "Allow 127.0.0.1\n"
      "ViaProxyName \"tinyproxy-test\"\n";
  if (basicAuth) conf += "BasicAuth " + std::string(kHttpUser) + " " + kHttpPassword + "\n";
  logs_.push_back(logDir + "/tinyproxy.log");
  return Launch({"tinyproxy", "-d", "-c", dir_.Write("tinyproxy.conf", conf)}, port_, "tinyproxy.out");
}

// The name keeps each instance's directory, configuration and output apart. Launch waits only for
// waitPort, so callers with a second port wait for it afterwards.
bool Squid::Run(const std::string& name, const std::string& ports, const std::string& auth, int waitPort) {
  std::string logDir = dir_.File("squid-" + name);
  if (!MakeDirFor(logDir, "proxy")) {
    failure_ = "cannot make " + logDir + " for the proxy user";
    return false;
  }
  // The blocked ACL is defined before the auth text, because that text's http_access rules refer
  // to it.
  std::string conf = ports +
                     "visible_hostname squid-test\n"
                     "cache_effective_user proxy\n"
                     "pid_filename " + logDir + "/squid.pid\n"
                     "cache_log " + logDir + "/cache.log\n"
                     "access_log stdio:" + logDir + "/access.log\n"
                     "cache_store_log none\n"
                     "coredump_dir " + logDir + "\n"
                     "netdb_filename none\n"
                     "cache deny all\n"
                     "cache_mem 0 MB\n"
                     // Never the real resolver: the tests name hosts by address.
                     "dns_nameservers 127.0.0.1\n"
                     "pinger_enable off\n"
                     "icp_port 0\n"
                     "htcp_port 0\n"
                     "shutdown_lifetime 0 seconds\n"
                     "tcp_outgoing_address " + std::string(kProxyAddress) + "\n"
                     "acl blocked dst " + kBlockedAddress + "/32\n" +
                     auth;
  logs_.push_back(logDir + "/cache.log");
  return Launch({"squid", "-N", "-f", dir_.Write("squid-" + name + ".conf", conf)}, waitPort, "squid-" + name + ".out");
}

bool Squid::StartOpenAndBasic() {
  openPort_ = FreeLoopbackPort();
  basicPort_ = FreeLoopbackPort();
  std::string passwd = dir_.File("squid.passwd");
  if (!RunToEnd({"htpasswd", "-b", "-c", "-m", passwd, kHttpUser, kHttpPassword}, dir_.File("htpasswd.log"))) {
    failure_ = "htpasswd failed: " + ReadFile(dir_.File("htpasswd.log"));
    return false;
  }
  const group* proxyGroup = getgrnam("proxy");
  // The file is owned by root and readable by the proxy group, so squid's helpers, running as
  // cache_effective_user proxy, can read it.
  if (proxyGroup == nullptr || chown(passwd.c_str(), 0, proxyGroup->gr_gid) != 0 || chmod(passwd.c_str(), 0640) != 0) {
    failure_ = "cannot give the password file to the proxy group";
    return false;
  }
  std::string ports = "http_port 127.0.0.1:" + std::to_string(openPort_) + " name=open\n" +
                      "http_port 127.0.0.1:" + std::to_string(basicPort_) + " name=basic\n";
  // First match wins. Blocked destinations are denied on both ports, the open port needs no login,
  // the basic port needs a valid one, and everything else is denied.
  std::string auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwd + "\n" +
                     "auth_param basic children 2 startup=1\n"
                     "auth_param basic realm squid-test\n"
                     "acl authed proxy_auth REQUIRED\n"
                     "acl on_open myportname open\n"
                     "http_access deny blocked\n"
                     "http_access allow on_open\n"
                     "http_access allow authed\n"
                     "http_access deny all\n";
  // Run waited only for the basic port, so the open port is checked here.
  return Run("main", ports, auth, basicPort_) && WaitForPort(openPort_);
}

bool Squid::StartNtlm() {
  ntlmPort_ = FreeLoopbackPort();
  std::string ports = "http_port 127.0.0.1:" + std::to_string(ntlmPort_) + "\n";
  std::string auth =
      "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
      "auth_param ntlm children 2 startup=1\n"
      "auth_param ntlm keep_alive on\n"
      "acl authed proxy_auth REQUIRED\n"
      "http_access deny blocked\n"
      "http_access allow authed\n"
      "http_access deny all\n";
  return Run("ntlm", ports, auth, ntlmPort_);
}

// Adds a TLS listener beside a plain one. Everything but the blocked address is allowed without
// authentication.
bool Squid::StartTls(const std::string& certFile, const std::string& keyFile, const std::string& caFile) {
  tlsPort_ = FreeLoopbackPort();
  tlsPlainPort_ = FreeLoopbackPort();
  std::string ports = "https_port 127.0.0.1:" + std::to_string(tlsPort_) + " tls-cert=" + certFile +
                      " tls-key=" + keyFile + "\n" + "http_port 127.0.0.1:" + std::to_string(tlsPlainPort_) + "\n";
  std::string access = "tls_outgoing_options cafile=" + caFile + "\n" +
                       "http_access deny blocked\n"
                       "http_access allow all\n";
  return Run("tls", ports, access, tlsPort_) && WaitForPort(tlsPlainPort_);
}

bool Dante::Start() {
  port_ = FreeLoopbackPort();
  // No authentication is used at either level. The block rule for kBlockedAddress precedes the
  // pass rule, and only loopback destinations pass, so a closed loopback port fails at connect
  // rather than by rule.
  std::string conf = "logoutput: " + dir_.File("danted.log") + "\n" +
                     "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n" +
                     "external: " + kProxyAddress + "\n" +
                     "clientmethod: none\n"
                     "socksmethod: none\n"
                     "user.privileged: root\n"
                     "user.unprivileged: nobody\n"
                     "client pass {\n"
                     "  from: 127.0.0.1/32 to: 0.0.0.0/0\n"
                     "  log: error\n"
                     "}\n"
                     "socks block {\n"
                     "  from: 0.0.0.0/0 to: " + kBlockedAddress + "/32\n" +
                     "  log: connect error\n"
                     "}\n"
                     "socks pass {\n"
                     "  from: 127.0.0.1/32 to: 127.0.0.1/32\n"
                     "  command: connect\n"
                     "  log: connect disconnect error\n"
                     "}\n";
  logs_.push_back(dir_.File("danted.log"));
  return Launch({"danted", "-f", dir_.Write("danted.conf", conf), "-p", dir_.File("danted.pid")}, port_, "danted.out");
}

bool Microsocks::Start() {
  port_ = FreeLoopbackPort();
  // Checked first because the launch below runs microsocks through setpriv.
  if (FindProgram("setpriv").empty()) {
    failure_ = "setpriv is not installed";
    return false;
  }
  // It never drops privileges by itself.
  return Launch({"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", FindProgram("microsocks"), "-i",
                 "127.0.0.1", "-p", std::to_string(port_), "-b", kProxyAddress, "-u", kSocksUser, "-P", kSocksPassword},
                port_, "microsocks.log");
}

}  // namespace crv::test
