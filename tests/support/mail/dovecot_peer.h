// dovecot on loopback for the mail tests and benchmarks: POP3 (STLS offered)
// and POP3 over TLS, IMAP and IMAPS, each on a free port, with its own
// configuration, users and Maildirs in a temporary directory. Users log in
// with plain-text passwords (USER/PASS, APOP, PLAIN, LOGIN, CRAM-MD5,
// DIGEST-MD5); with a Kerberos keytab also GSSAPI.
//
//     DovecotPeer peer;
//     ASSERT_TRUE(peer.Start(dovecot, pki->Path("server.pem"), pki->Path("server.key"))) << peer.failure();
//     peer.AddUser("ann", "secret");
//     peer.Deliver("ann", "Subject: hi\n\nbody\n");      // message 1 of ann's INBOX
//
// Runs as root (dovecot's master needs it); the mail belongs to the system
// user "mail".
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "support/peer_process.h"

namespace crv::test {

class DovecotPeer {
 public:
  struct Options {
    // A keytab holding the service principal GSSAPI clients ask for, and the
    // Kerberos profile: with both, GSSAPI is offered for any principal in it.
    std::string keytab;
    std::string krb5Config;
  };

  DovecotPeer() = default;
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  // Starts dovecot and waits until every listener accepts. False with failure() set otherwise.
  bool Start(const std::string& dovecot, const std::string& certFile, const std::string& keyFile,
             const Options& options);
  bool Start(const std::string& dovecot, const std::string& certFile, const std::string& keyFile) {
    return Start(dovecot, certFile, keyFile, Options{});
  }
  void Stop() { process_.Stop(); }

  const std::string& failure() const { return failure_; }
  int pop3Port() const { return pop3Port_; }
  int pop3sPort() const { return pop3sPort_; }
  int imapPort() const { return imapPort_; }
  int imapsPort() const { return imapsPort_; }
  std::string Log() const { return ReadFile(dir_.File("log/dovecot.log")); }

  // A user with a password and an empty INBOX. Add users before the first
  // log-in: dovecot was seen not to take a user added later.
  bool AddUser(const std::string& name, const std::string& password);
  // Puts a message at the end of the user's INBOX, byte for byte as given
  // (dovecot sends LF line ends as CR LF). Returns false when it could not be written.
  bool Deliver(const std::string& user, const std::string& message);
  // The same for a message written piece by piece by `write` (a large one
  // need not be held in memory); `write` returns false when it failed.
  bool Deliver(const std::string& user, const std::function<bool(std::ostream&)>& write);
  // The user's Maildir.
  std::string Maildir(const std::string& user) const { return dir_.File("mail/" + user + "/Maildir"); }
  // How many messages the INBOX holds on disk (new and cur).
  int CountOnDisk(const std::string& user) const;

 private:
  TempDir dir_;
  PeerProcess process_;
  std::string failure_;
  int pop3Port_ = 0, pop3sPort_ = 0, imapPort_ = 0, imapsPort_ = 0;
  int delivered_ = 0;
};

}  // namespace crv::test
