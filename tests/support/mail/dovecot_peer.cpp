/*
 * Runs dovecot for tests out of one temporary directory. Start makes an empty users file readable
 * by the dovecot group, picks four loopback ports and writes a configuration naming them. The
 * GSSAPI lines are added only when both Options fields are set. It then launches dovecot in the
 * foreground and waits for each listener. AddUser needs the mail directory that Start makes: it
 * builds the user's Maildir owned by the system "mail" account and appends a PLAIN password line
 * to the users file. Deliver writes a message into the Maildir's tmp and renames it into new, so
 * dovecot sees only complete files.
 */
#include "support/mail/dovecot_peer.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace crv::test {

namespace {

// Changes the file's owner to the uid and gid of the system "mail" account, which the userdb below
// runs mail access as. Returns false when that account is missing or chown fails.
bool OwnByMail(const std::string& path) {
  struct passwd* mail = getpwnam("mail");
  if (mail == nullptr) return false;
  return chown(path.c_str(), mail->pw_uid, mail->pw_gid) == 0;
}

// Created with mode 0700. A directory that already exists is accepted and given to mail again, so
// only a real mkdir failure returns false.
bool MakeDirForMail(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return OwnByMail(path);
}

// Skips every name starting with a dot, which covers "." and "..". A directory that cannot be
// opened counts as 0.
int CountFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace

bool DovecotPeer::Start(const std::string& dovecot, const std::string& certFile, const std::string& keyFile,
                        const Options& options) {
  const std::string& d = dir_.path();
  // mkdir results are not checked. log must exist before dovecot writes log_path, and mail must
  // exist before AddUser creates homes under it.
  for (const char* sub : {"log", "mail"}) mkdir(dir_.File(sub).c_str(), 0755);
  // Starts empty, and AddUser appends to it. Owner root, group dovecot and mode 0640 let dovecot's
  // auth processes read it.
  const std::string users = dir_.Write("users", "");
  struct group* dv = getgrnam("dovecot");
  if (dv == nullptr || chown(users.c_str(), 0, dv->gr_gid) != 0 || chmod(users.c_str(), 0640) != 0) {
    failure_ = "cannot give the users file to the dovecot group (is dovecot installed?)";
    return false;
  }
  // Each port goes into its own inet_listener below.
  pop3Port_ = FreeLoopbackPort();
  pop3sPort_ = FreeLoopbackPort();
  imapPort_ = FreeLoopbackPort();
  imapsPort_ = FreeLoopbackPort();
  // GSSAPI needs both a keytab and a Kerberos profile. With only one of them set, neither is used.
  const bool gssapi = !options.keytab.empty() && !options.krb5Config.empty();
  // The "<" before the certificate and key paths tells dovecot to read those files.
  // disable_plaintext_auth = no lets the non-TLS listeners accept passwords too.
  std::string conf =
      "base_dir = " + d + "/run\n"
      "state_dir = " + d + "/state\n"
      "log_path = " + d + "/log/dovecot.log\n"
      "info_log_path = " + d + "/log/dovecot.log\n"
      "default_internal_user = dovecot\n"
      "default_login_user = dovenull\n"
      "first_valid_uid = 8\n"
      "protocols = pop3 imap\n"
      "listen = 127.0.0.1\n"
      "ssl = yes\n"
      "ssl_cert = <" + certFile + "\n"
      "ssl_key = <" + keyFile + "\n"
      "disable_plaintext_auth = no\n"
      "auth_failure_delay = 0 secs\n"
      // No growing delay after failed log-ins from the same address (tests fail on purpose).
      "login_trusted_networks = 127.0.0.0/8\n"
      "auth_verbose = yes\n"
      "auth_mechanisms = plain login cram-md5 digest-md5 apop" + std::string(gssapi ? " gssapi" : "") + "\n";
  if (gssapi) {
    // KRB5_CONFIG points dovecot's processes at the given Kerberos profile, and
    // KRB5RCACHETYPE=none turns off the Kerberos replay cache.
    conf += "auth_gssapi_hostname = \"$ALL\"\n"
            "auth_krb5_keytab = " + options.keytab + "\n"
            "import_environment = TZ KRB5_CONFIG=" + options.krb5Config + " KRB5RCACHETYPE=none\n";
  }
  // username_format=%n looks up only the part before any "@", so "ann@x" matches the "ann" line
  // that AddUser wrote. scheme=PLAIN matches its "{PLAIN}" prefix. The static userdb puts every
  // user's home at mail/<name>, the same directory AddUser creates.
  conf +=
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n " + users + "\n}\n"
      "userdb {\n  driver = static\n  args = uid=mail gid=mail home=" + d + "/mail/%n\n}\n"
      "mail_location = maildir:~/Maildir\n"
      "service pop3-login {\n"
      "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " + std::to_string(pop3Port_) + "\n  }\n"
      "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " + std::to_string(pop3sPort_) +
      "\n    ssl = yes\n  }\n}\n"
      "service imap-login {\n"
      "  inet_listener imap {\n    address = 127.0.0.1\n    port = " + std::to_string(imapPort_) + "\n  }\n"
      "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(imapsPort_) +
      "\n    ssl = yes\n  }\n}\n";
  const std::string confPath = dir_.Write("dovecot.conf", conf);
  // -F keeps the master in the foreground as the process PeerProcess tracks. Its output goes to
  // log/master.out, which the failure text quotes.
  if (!process_.Start({dovecot, "-F", "-c", confPath}, dir_.File("log/master.out"))) {
    failure_ = "dovecot did not start";
    return false;
  }
  // Ports are checked in turn. The first one that never accepts ends Start, with the master output
  // and the dovecot log in failure_.
  for (int port : {pop3Port_, pop3sPort_, imapPort_, imapsPort_}) {
    if (!WaitForPort(port)) {
      failure_ = "dovecot does not listen on " + std::to_string(port) + ": " + ReadFile(dir_.File("log/master.out")) +
                 Log();
      return false;
    }
  }
  return true;
}

bool DovecotPeer::AddUser(const std::string& name, const std::string& password) {
  const std::string home = dir_.File("mail/" + name);
  // mkdir is not recursive, so home, then Maildir, then cur, new and tmp must be made in this
  // order, each owned by mail.
  if (!MakeDirForMail(home) || !MakeDirForMail(home + "/Maildir")) return false;
  for (const char* sub : {"/cur", "/new", "/tmp"})
    if (!MakeDirForMail(home + "/Maildir" + sub)) return false;
  // Appends one "name:{PLAIN}password" line per call. The result is the stream state after the
  // write.
  std::ofstream users(dir_.File("users"), std::ios::app);
  users << name << ":{PLAIN}" << password << "\n";
  return static_cast<bool>(users);
}

bool DovecotPeer::Deliver(const std::string& user, const std::string& message) {
  // Wraps the whole string in a writer that streams it in one go.
  return Deliver(user, [&message](std::ostream& out) { return static_cast<bool>(out << message); });
}

bool DovecotPeer::Deliver(const std::string& user, const std::function<bool(std::ostream&)>& write) {
  // Names sort in delivery order, so the INBOX keeps it.
  char name[64];
  // The pre-increment numbers messages from 1, zero-padded to six digits (M000001, M000002, ...).
  // This keeps the names sorting in delivery order.
  std::snprintf(name, sizeof name, "1700000000.M%06dP1.seed", ++delivered_);
  const std::string tmp = Maildir(user) + "/tmp/" + name;
  {
    // The inner scope closes the stream, flushing every byte before the ownership change and the
    // rename.
    std::ofstream out(tmp, std::ios::binary);
    if (!write(out) || !out) return false;
  }
  // The file is given to mail first so dovecot can later move it to cur. The rename then makes the
  // message appear in new only once it is complete.
  return OwnByMail(tmp) && std::rename(tmp.c_str(), (Maildir(user) + "/new/" + name).c_str()) == 0;
}

int DovecotPeer::CountOnDisk(const std::string& user) const {
  // dovecot moves messages it has seen from new to cur, so both directories are counted.
  return CountFiles(Maildir(user) + "/new") + CountFiles(Maildir(user) + "/cur");
}

}  // namespace crv::test
