// A test suite that runs one real server for all its tests, started with the
// test certificates when the suite starts and stopped when it ends; each test
// has its own HTTPS object driven through the C functions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/http/https_host.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {

// Loads the test certificates and starts a new `Peer` (any class with
// Start(nginx, certFile, keyFile) and failure()) with the server's. The
// reason when either failed; empty when it runs, and when nginx is missing,
// which the suite's SetUp turns into a skip.
template <typename Peer>
std::string StartNginxPeer(Peer*& peer, const SslTestPki*& pki) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) return {};
  std::string error;
  pki = SslTestPki::Get(error);
  if (pki == nullptr) return error;
  peer = new Peer();
  return peer->Start(nginx, pki->Path("server.pem"), pki->Path("server.key")) ? std::string() : peer->failure();
}

template <typename Peer>
class NginxPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startFailure_ = StartNginxPeer(peer_, pki_); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A derived SetUp calls this first and returns when it skipped or failed.
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(nginx, "nginx");
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
    ASSERT_NE(peer_, nullptr);
  }
  bool Ready() const { return !IsSkipped() && !HasFailure(); }

  inline static Peer* peer_ = nullptr;
  inline static const SslTestPki* pki_ = nullptr;
  inline static std::string startFailure_;
  HttpsHost host_;
};

}  // namespace crv::test
