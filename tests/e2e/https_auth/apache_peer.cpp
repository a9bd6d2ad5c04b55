/*
 * Runs one apache httpd for the authentication tests, with everything under a temporary directory.
 * Start lays out the three protected areas and writes the Digest and NTLM user files. It then
 * builds httpd.conf with modules, listeners, a TLS virtual host and Location blocks, and launches
 * apache through env so the Kerberos and NTLM variables reach apache itself. It waits for both
 * ports before returning. The log format it configures (client port, quoted request line, status)
 * is what AccessLog parses back, so the two must change together.
 */
#include "apache_peer.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace crv::test {

namespace {

// EVP_Digest sets size to the digest length, 16 bytes for MD5. Each byte becomes two lowercase hex
// digits, high nibble first: 0xA7 gives "a7".
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

// Each name expands to a LoadModule line: "ssl" becomes LoadModule ssl_module
// /usr/lib/apache2/modules/mod_ssl.so. A name here must therefore match both the module symbol and
// the file name.
const char* const kModules[] = {
    "mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_digest", "auth_gssapi",
    "ssl",       "socache_shmcb", "mime",    "headers",    "reflector",
};

}  // namespace

bool ApachePeer::Start(const std::string& apache, const std::string& certFile, const std::string& keyFile,
                       const std::string& keytab, const std::string& krb5Config) {
  const std::string d = dir_.path();
  for (const char* sub : {"run", "logs", "rcache", "htdocs", "htdocs/digest", "htdocs/negotiate", "htdocs/ntlm"})
    ::mkdir((d + "/" + sub).c_str(), 0755);
  for (const char* area : {"digest", "negotiate", "ntlm"}) {
    // The empty echo file gives each area a real file named echo, which the Files block at the end
    // of the config hands to the reflector handler.
    dir_.Write(std::string("htdocs/") + area + "/hello.txt", kHello);
    dir_.Write(std::string("htdocs/") + area + "/echo", "");
  }

  // Workers run as www-data when we are root: they read the key table and
  // keep their replay cache in a directory of their own.
  const bool root = ::geteuid() == 0;
  // Only a root process switches users, so only then must www-data exist.
  const passwd* worker = root ? ::getpwnam("www-data") : nullptr;
  if (root && worker == nullptr) {
    failure_ = "the www-data user apache runs its workers as does not exist";
    return false;
  }
  if (worker != nullptr && ::chown(dir_.File("rcache").c_str(), worker->pw_uid, worker->pw_gid) != 0) {
    failure_ = "could not hand the replay cache directory to www-data";
    return false;
  }
  ::chmod(keytab.c_str(), 0644);

  // An htdigest line is user:realm followed by the hex MD5 of "user:realm:password".
  dir_.Write("htdigest", std::string(kDigestUser) + ":" + kDigestRealm + ":" +
                             Md5Hex(std::string(kDigestUser) + ":" + kDigestRealm + ":" + kDigestPassword) + "\n");
  // gss-ntlmssp's user file: DOMAIN:user:password.
  std::string ntlmUsers;
  for (const auto& [user, password] : {std::pair{kNtlmUser, kNtlmPassword}, std::pair{kNtlmUser2, kNtlmPassword2}}) {
    const std::string name(user);
    const std::size_t slash = name.find('\\');
    // TESTDOM\alice becomes TESTDOM:alice:Passw0rd!. Without a backslash, slash is npos and slash
    // + 1 wraps to 0, so the whole name appears as both domain and user.
    ntlmUsers += name.substr(0, slash) + ":" + name.substr(slash + 1) + ":" + password + "\n";
  }
  dir_.Write("ntlm_users", ntlmUsers);

  // These ports feed the Listen lines, the TLS VirtualHost and the URL helpers.
  ports_ = ServerPorts::Free();

  std::ostringstream conf;
  conf << "ServerRoot \"" << d << "\"\n"
       << "ServerName localhost\n"
       << "DefaultRuntimeDir \"" << d << "/run\"\n"
       << "PidFile \"" << d << "/run/httpd.pid\"\n"
       << "Listen 127.0.0.1:" << ports_.http << " http\n"
       << "Listen 127.0.0.1:" << ports_.https << " https\n";
  // Group takes the numeric gid after '#', while User takes the name.
  if (worker != nullptr) conf << "User www-data\nGroup #" << worker->pw_gid << "\n";
  for (const char* m : kModules)
    conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
  // %{remote}p logs the client's port, %r the request line and %>s the final status. This gives
  // the port, quoted request, status layout that AccessLog splits.
  conf << "ErrorLog \"" << d << "/logs/error.log\"\n"
       << "LogLevel warn auth_gssapi:debug\n"
       << "LogFormat \"%{remote}p \\\"%r\\\" %>s\" ports\n"
       << "CustomLog \"" << d << "/logs/access.log\" ports\n"
       << "TypesConfig /etc/mime.types\n"
       << "KeepAliveTimeout 5\n"
       << "DocumentRoot \"" << d << "/htdocs\"\n"
       << "<Directory \"" << d << "/htdocs\">\n  Require all granted\n</Directory>\n"
       << "Header always set X-Remote-User \"expr=%{REMOTE_USER}\"\n"
       << "<VirtualHost 127.0.0.1:" << ports_.https << ">\n"
       << "  SSLEngine on\n"
       << "  SSLCertificateFile \"" << certFile << "\"\n"
       << "  SSLCertificateKeyFile \"" << keyFile << "\"\n"
       << "</VirtualHost>\n"
       << "<Location /digest>\n"
       << "  AuthType Digest\n  AuthName \"" << kDigestRealm << "\"\n  AuthDigestDomain /digest/\n"
       << "  AuthUserFile \"" << d << "/htdigest\"\n  AuthDigestQop auth\n  AuthDigestAlgorithm MD5\n"
       << "  Require valid-user\n</Location>\n"
       << "<Location /negotiate>\n"
       << "  AuthType GSSAPI\n  GssapiCredStore keytab:" << keytab << "\n  GssapiAllowedMech krb5\n"
       << "  Require valid-user\n</Location>\n"
       // Never a credential store here: gss-ntlmssp as acceptor crashes with one.
       << "<Location /ntlm>\n"
       << "  AuthType GSSAPI\n  GssapiAllowedMech ntlmssp\n  GssapiConnectionBound On\n"
       << "  Require valid-user\n</Location>\n";
  // The echo routes are files of the areas, so every setting of the area's
  // Location applies to them unchanged (a nested Location loses
  // GssapiConnectionBound).
  conf << "<Directory \"" << d << "/htdocs\">\n  <Files \"echo\">\n    SetHandler reflector\n  </Files>\n</Directory>\n";
  dir_.Write("httpd.conf", conf.str());

  // The GSSAPI settings must be in apache's own environment (SetEnv only
  // reaches requests); `env` puts them in front of whatever this process has.
  if (!process_.Start({"/usr/bin/env", "KRB5_CONFIG=" + krb5Config, "KRB5_KTNAME=FILE:" + keytab,
                       "KRB5RCACHEDIR=" + d + "/rcache", "NTLM_USER_FILE=" + d + "/ntlm_users", apache, "-f",
                       d + "/httpd.conf", "-DFOREGROUND"},
                      d + "/logs/stdout.log")) {
    failure_ = "apache did not start";
    return false;
  }
  if (!WaitForPort(ports_.http) || !WaitForPort(ports_.https)) {
    failure_ = "apache is not listening: " + ErrorLog() + ReadFile(d + "/logs/stdout.log");
    return false;
  }
  return true;
}

// The whole file is read and parsed on every call, so each call also returns entries written since
// the previous one.
std::vector<ApachePeer::Access> ApachePeer::AccessLog() const {
  std::vector<Access> entries;
  std::istringstream in(ReadFile(dir_.File("logs/access.log")));
  for (std::string line; std::getline(in, line);) {
    // 54321 "GET /ntlm/hello.txt HTTP/1.1" 401
    const std::size_t open = line.find('"');
    // The first and last quotes bound the request. With one quote or none, the positions meet or
    // are npos, and the line is skipped.
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) continue;
    Access a;
    // atoi stops at the space before the quote, so "54321 " gives 54321; text that is not a number
    // gives 0.
    a.clientPort = std::atoi(line.substr(0, open).c_str());
    a.request = line.substr(open + 1, close - open - 1);
    // The text after the closing quote is " 401", and atoi skips the leading space.
    a.status = std::atoi(line.substr(close + 1).c_str());
    entries.push_back(std::move(a));
  }
  return entries;
}

}  // namespace crv::test
