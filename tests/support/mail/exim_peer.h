// A real SMTP server for the mail tests: exim4 (exim4-daemon-light) on
// loopback with its configuration, spool, log and mailboxes in a temporary
// directory, run as root in the foreground and stopped at destruction.
//
// Ports:
//   plainPort()    plain, offers STARTTLS and AUTH (LOGIN, CRAM-MD5, PLAIN)
//   tlsPort()      TLS from the first byte
//   authPort()     plain, refuses MAIL until the client authenticated
// Users (the password file): "alice" / "alicepw", "bob" / "s3cret pw".
// Recipients whose local part starts with "reject" are refused with 550 ("550 5.1.1
// Recipient address rejected: <address>"),
// "tempfail..." with 451; every other recipient gets its own Maildir, where
// messages are stored exactly as received (CR LF, dots unstuffed, no header
// added).
//
//   EximPeer exim;
//   ASSERT_TRUE(exim.Start(pki->Path("server.pem"), pki->Path("server.key"))) << exim.failure();
//   ... send to "b@y" on exim.plainPort() ...
//   std::vector<std::string> got = exim.WaitForMessages("b@y", 1);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::test {

class EximPeer {
 public:
  EximPeer() = default;
  EximPeer(const EximPeer&) = delete;
  EximPeer& operator=(const EximPeer&) = delete;

  // Starts exim with the server certificate and key (PEM). False with
  // failure() set when it does not come up.
  bool Start(const std::string& certFile, const std::string& keyFile);
  void Stop() { process_.Stop(); }

  int plainPort() const { return plainPort_; }
  int tlsPort() const { return tlsPort_; }
  int authPort() const { return authPort_; }
  const std::string& failure() const { return failure_; }

  // The messages delivered to `recipient` ("b@y"; the local part in lower
  // case), oldest first, once at least `count` are there or `limit` passed.
  std::vector<std::string> WaitForMessages(const std::string& recipient, size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Removes every delivered message.
  void ClearMailboxes() const;
  // The main log ("<=" lines name the envelope sender, the auth id and TLS).
  std::string MainLog() const;

 private:
  TempDir dir_;
  PeerProcess process_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  int authPort_ = 0;
  std::string failure_;
};

}  // namespace crv::test
