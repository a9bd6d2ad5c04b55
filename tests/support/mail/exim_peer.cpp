/*
 * Runs exim4 for tests from one temporary directory. Config renders the whole configuration for
 * three ports: plain, TLS-on-connect, and one that requires authentication before MAIL. Start
 * checks for exim4 and the Debian-exim account, then builds the spool, log, mail and tls
 * directories with the ownership exim needs. It copies the certificate and key, writes the
 * password and recipient lookup files, picks three distinct ports and runs exim as a foreground
 * daemon until all three accept. WaitForMessages polls a recipient's Maildir new folder,
 * ClearMailboxes empties mail, and MainLog reads exim's main log.
 */
#include "support/mail/exim_peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace crv::test {

namespace {

// Looked up with getpwnam and getgrnam in Start. Config writes the same name literally.
const char* kEximUser = "Debian-exim";

// p1 is plain, p2 speaks TLS from connect, and p3 refuses MAIL until authenticated. All three are
// joined with " : ", for example "2525 : 2526 : 2527". The recipient ACL refuses local parts
// starting with "reject" (550), defers those starting with "tempfail" (451), and denies any
// containing a slash, a pipe or "..". The authenticators look the user up in the passwd file. An
// unknown user makes the lookup fail, so the login fails. PLAIN compares $auth3, LOGIN compares
// $auth2, and CRAM-MD5 uses the stored password as its secret.
std::string Config(const std::string& d, int p1, int p2, int p3) {
  const std::string ports = std::to_string(p1) + " : " + std::to_string(p2) + " : " + std::to_string(p3);
  return "primary_hostname = localhost\n"
         "qualify_domain = localhost\n"
         "exim_user = Debian-exim\n"
         "exim_group = Debian-exim\n"
         "never_users = root\n"
         "spool_directory = " + d + "/spool\n"
         "log_file_path = " + d + "/log/%slog\n"
         "pid_file_path = " + d + "/exim.pid\n"
         "log_selector = +all -arguments\n"
         "keep_environment =\n"
         "local_interfaces = 127.0.0.1\n"
         "daemon_smtp_ports = " + ports + "\n"
         "tls_on_connect_ports = " + std::to_string(p2) + "\n"
         "tls_certificate = " + d + "/tls/server.pem\n"
         "tls_privatekey = " + d + "/tls/server.key\n"
         "auth_advertise_hosts = *\n"
         "host_lookup =\n"
         "rfc1413_hosts =\n"
         "dsn_advertise_hosts = *\n"
         "message_size_limit = 200M\n"
         "received_header_text =\n"
         "deliver_drop_privilege = true\n"
         "acl_smtp_mail = acl_check_mail\n"
         "acl_smtp_rcpt = acl_check_rcpt\n"
         "acl_smtp_vrfy = acl_check_vrfy\n"
         "\nbegin acl\n\n"
         "acl_check_mail:\n"
         "  deny condition = ${if eq{$received_port}{" + std::to_string(p3) + "}}\n"
         "       !authenticated = *\n"
         "       message = 530 5.7.0 Authentication required\n"
         "  accept\n\n"
         "acl_check_rcpt:\n"
         "  deny local_parts = ^reject\n"
         "       message = 550 5.1.1 Recipient address rejected: $local_part@$domain\n"
         "  defer local_parts = ^tempfail\n"
         "       message = 451 4.3.0 Temporary failure, try again later: $local_part@$domain\n"
         "  deny local_parts = ^.*[/|] : ^.*\\\\.\\\\.\n"
         "  accept\n\n"
         "acl_check_vrfy:\n"
         "  accept\n"
         "\nbegin routers\n\n"
         "all:\n"
         "  driver = accept\n"
         "  transport = to_maildir\n"
         "\nbegin transports\n\n"
         "to_maildir:\n"
         "  driver = appendfile\n"
         "  directory = " + d + "/mail/${lookup{$local_part@$domain}nwildlsearch,ret=key{" + d + "/recipients}}\n"
         "  maildir_format\n"
         "  create_directory\n"
         "  user = Debian-exim\n"
         "  use_crlf\n"
         "\nbegin authenticators\n\n"
         "PLAIN:\n"
         "  driver = plaintext\n"
         "  public_name = PLAIN\n"
         "  server_prompts = :\n"
         "  server_condition = ${if eq{$auth3}{${lookup{$auth2}lsearch{" + d + "/passwd}{$value}fail}}}\n"
         "  server_set_id = $auth2\n\n"
         "LOGIN:\n"
         "  driver = plaintext\n"
         "  public_name = LOGIN\n"
         "  server_prompts = <| Username: | Password:\n"
         "  server_condition = ${if eq{$auth2}{${lookup{$auth1}lsearch{" + d + "/passwd}{$value}fail}}}\n"
         "  server_set_id = $auth1\n\n"
         "CRAM_MD5:\n"
         "  driver = cram_md5\n"
         "  public_name = CRAM-MD5\n"
         "  server_secret = ${lookup{$auth1}lsearch{" + d + "/passwd}{$value}fail}\n"
         "  server_set_id = $auth1\n";
}

// chown then chmod. chmod is skipped when chown fails, and either failure gives false.
bool Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool EximPeer::Start(const std::string& certFile, const std::string& keyFile) {
  const std::string exim = FindProgram("exim4");
  if (exim.empty()) {
    failure_ = "exim4 is not installed";
    return false;
  }
  const passwd* pw = ::getpwnam(kEximUser);
  const group* gr = ::getgrnam(kEximUser);
  if (pw == nullptr || gr == nullptr) {
    failure_ = "the Debian-exim user is missing";
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  const std::string& d = dir_.path();
  // mkdir results are ignored. The ownership steps below report any failure.
  for (const char* sub : {"spool", "log", "mail", "tls"}) ::mkdir(dir_.File(sub).c_str(), 0750);
  // exim writes spool, log and mail as its own account, so those directories belong to it. tls
  // stays owned by root with exim's group, giving exim read access only.
  bool ok = Own(dir_.File("spool"), uid, gid, 0750) && Own(dir_.File("log"), uid, gid, 0750) &&
            Own(dir_.File("mail"), uid, gid, 0750) && Own(dir_.File("tls"), 0, gid, 0750);
  // The certificate and key are copied in, so the copy of the key can be made readable by exim's
  // group without touching the caller's file.
  dir_.Write("tls/server.pem", ReadFile(certFile), 0644);
  dir_.Write("tls/server.key", ReadFile(keyFile), 0640);
  ok = ok && Own(dir_.File("tls/server.key"), 0, gid, 0640);
  // lsearch format "key: value". bob's password is "s3cret pw", space included.
  dir_.Write("passwd", "alice: alicepw\nbob: s3cret pw\n", 0644);
  // The one wildcard key matches any recipient address.
  dir_.Write("recipients", "*: any\n", 0644);
  plainPort_ = FreeLoopbackPort();
  // Each port is drawn again while it equals an earlier one, so all three differ.
  do tlsPort_ = FreeLoopbackPort(); while (tlsPort_ == plainPort_);
  do authPort_ = FreeLoopbackPort(); while (authPort_ == plainPort_ || authPort_ == tlsPort_);
  const std::string conf = dir_.Write("exim.conf", Config(d, plainPort_, tlsPort_, authPort_), 0644);
  if (!ok) {
    failure_ = "cannot prepare the exim directories";
    return false;
  }
  // -C selects this configuration file, and -bdf runs the listening daemon in the foreground.
  if (!process_.Start({exim, "-C", conf, "-bdf"}, dir_.File("exim.out"))) {
    failure_ = "cannot start exim";
    return false;
  }
  if (!WaitForPort(plainPort_) || !WaitForPort(tlsPort_) || !WaitForPort(authPort_)) {
    // log_file_path's %s becomes the log name, so the panic log lands at log/paniclog.
    failure_ = "exim did not listen: " + ReadFile(dir_.File("exim.out")) + ReadFile(dir_.File("log/paniclog"));
    return false;
  }
  return true;
}

std::vector<std::string> EximPeer::WaitForMessages(const std::string& recipient, size_t count,
                                                   std::chrono::milliseconds limit) const {
  // If the folder does not exist yet, the error_code iterator yields no entries, and the loop
  // keeps polling until the deadline.
  const std::string folder = dir_.File("mail/" + recipient + "/new");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> found;
  for (;;) {
    // Sorting pairs orders files by write time, then by path on a tie, giving oldest first.
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      files.emplace_back(entry.last_write_time(ec), entry.path().string());
    }
    // Returns once count files exist or the deadline passes, so the result may hold fewer than
    // count. A count of 0 returns at once.
    if (files.size() >= count || std::chrono::steady_clock::now() >= deadline) {
      std::sort(files.begin(), files.end());
      found.clear();
      for (const auto& f : files) found.push_back(ReadFile(f.second));
      return found;
    }
    // Waits 20 ms between scans of the folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void EximPeer::ClearMailboxes() const {
  std::error_code ec;
  // Removes each recipient's whole folder. The transport's create_directory makes it again on the
  // next delivery. Errors are ignored.
  for (const auto& box : std::filesystem::directory_iterator(dir_.File("mail"), ec)) {
    std::filesystem::remove_all(box.path(), ec);
  }
}

// The "mainlog" name comes from the %slog pattern in log_file_path.
std::string EximPeer::MainLog() const { return ReadFile(dir_.File("log/mainlog")); }

}  // namespace crv::test
