// A throw-away MIT Kerberos realm for the tests: database, principals and
// keytab in a temporary directory, and krb5kdc on a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "support/peer_process.h"

namespace crv::test {

inline constexpr const char* kRealm = "TEST.CORVANE";
inline constexpr const char* kAlicePassword = "alice-Secret1";

class KdcRealm {
 public:
  // Starts the realm once per process and points this process's Kerberos
  // environment (KRB5_CONFIG, KRB5_KTNAME, KRB5CCNAME, ...) at it; that must
  // happen before the first GSSAPI call. Returns nullptr and sets `error` when
  // the realm could not be made.
  static KdcRealm* Get(std::string& error);

  const std::string& dir() const { return dir_.path(); }
  std::string CcachePath() const { return dir_.File("ccache"); }
  // Runs kinit for alice into the process's credentials cache.
  bool Kinit(const std::string& password) const;

 private:
  bool Start(std::string& error);

  TempDir dir_;
  PeerProcess kdc_;
  int port_ = 0;
};

}  // namespace crv::test
