// apache httpd on two free loopback ports (plain and TLS) with everything in a
// temporary directory, protecting four areas:
//   /digest/     Digest (MD5, qop auth) against an htdigest file
//   /negotiate/  Negotiate (Kerberos through SPNEGO) with the realm's HTTP/localhost key
//   /ntlm/       raw NTLM checked by gss-ntlmssp against its user file (two
//                users); both legs must share one connection
// Each area holds hello.txt and an echo/ route that sends the request body
// back. Every response carries X-Remote-User with the authenticated user, and
// the access log records the client port of each request, so tests can tell
// which requests shared a connection.
#pragma once

#include <string>
#include <vector>

#include "support/http/server_ports.h"
#include "support/peer_process.h"

namespace crv::test {

class ApachePeer {
 public:
  static constexpr const char* kDigestRealm = "digest-realm";
  static constexpr const char* kDigestUser = "alice";
  static constexpr const char* kDigestPassword = "alice-Secret1";
  static constexpr const char* kNtlmUser = "TESTDOM\\alice";
  static constexpr const char* kNtlmPassword = "Passw0rd!";
  // A second NTLM user, for a host that changes credentials.
  static constexpr const char* kNtlmUser2 = "TESTDOM\\bob";
  static constexpr const char* kNtlmPassword2 = "B0b-Passw0rd";
  static constexpr const char* kHello = "hello from apache\n";

  // `keytab` holds HTTP/localhost; `krb5Config` is the realm's client profile.
  // False with failure() set when apache could not be started.
  bool Start(const std::string& apache, const std::string& certFile, const std::string& keyFile,
             const std::string& keytab, const std::string& krb5Config);

  std::string HttpUrl(const std::string& path) const { return ports_.HttpUrl(path); }
  std::string HttpsUrl(const std::string& path) const { return ports_.HttpsUrl(path); }

  // One access-log entry: the client's port, the request line and the status.
  struct Access {
    int clientPort = 0;
    std::string request;
    int status = 0;
  };
  // The entries so far (apache writes each when its response is done).
  std::vector<Access> AccessLog() const;
  std::string ErrorLog() const { return ReadFile(dir_.File("logs/error.log")); }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  PeerProcess process_;
  ServerPorts ports_;
  std::string failure_;
};

}  // namespace crv::test
