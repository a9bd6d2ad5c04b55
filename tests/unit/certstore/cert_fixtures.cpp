/*
 * Builds a set of certificates, keys, PFX files and public keys by running openssl, puttygen and
 * ssh-keygen as child processes, then points the certificate-store and OpenSSL environment
 * variables at them. Get creates one shared instance whose constructor sets the environment and
 * then calls Make. Make either copies a cached set, built once per compile of this file beside the
 * test program under a file lock, or generates straight into dir(). Generate queues command lines
 * in dependency order and stops at the first failure, returning a text that Get reports to each
 * caller. TrustBundle swaps SSL_CERT_FILE for its own lifetime.
 */
#include "cert_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace crv::test {
namespace {

namespace fs = std::filesystem;

// The child's stdin is /dev/null and its stderr is appended to the log. Its stdout goes to
// stdoutFd, or to the log when stdoutFd is negative. The result is the exit status, or -1 when
// fork fails or the child did not exit normally; 127 means exec failed.
int Spawn(const std::vector<std::string>& argv, const std::string& logPath, int stdoutFd) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) dup2(log, 2);
    dup2(stdoutFd >= 0 ? stdoutFd : log, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the parent's atexit handlers and stdio buffers that were copied into the child.
    _exit(127);
  }
  int status = 0;
  // Retries until waitpid succeeds, so an interrupted wait does not lose the child's status.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Changes whenever this file is compiled again, so a changed recipe never
// reuses files made by an older one.
std::string BuildStamp() {
  // Adjacent literals join the two macros. Spaces and colons become dashes so the stamp can sit in
  // a directory name.
  std::string stamp = std::string(__DATE__ "-" __TIME__);
  for (char& c : stamp) {
    if (c == ' ' || c == ':') c = '-';
  }
  return stamp;
}

}  // namespace

CertFixtures& CertFixtures::Get() {
  // The instance is built once and never deleted. Each Get after a failed build adds a failure
  // again, so every test relying on the files fails, not just the first.
  static CertFixtures* fixtures = new CertFixtures();
  if (!fixtures->ok()) ADD_FAILURE() << "certificate fixtures: " << fixtures->failure();
  return *fixtures;
}

CertFixtures::CertFixtures() {
  // The environment is set before Make, so it is in place even when generation fails.
  setenv("CORVANE_CERT_HOME", userRoot().c_str(), 1);
  setenv("CORVANE_MACHINE_CERT_HOME", machineRoot().c_str(), 1);
  setenv("SSL_CERT_FILE", emptyBundle().c_str(), 1);
  setenv("SSL_CERT_DIR", Path("no-hash-dir").c_str(), 1);
  Make();
}

std::string CertFixtures::Read(const std::string& name) const { return ReadFile(Path(name)); }

// Converts a PEM certificate to DER through openssl's stdout. Any tool failure gives an empty
// string.
std::string CertFixtures::Der(const std::string& name) const {
  return Output({"openssl", "x509", "-in", Path(name), "-outform", "DER"});
}

bool CertFixtures::Run(const std::vector<std::string>& argv) const {
  return Spawn(argv, Path("tools.log"), -1) == 0;
}

// Every call truncates and reuses tool.out, so the file holds only the latest output. A nonzero
// exit gives an empty string.
std::string CertFixtures::Output(const std::vector<std::string>& argv) const {
  std::string out = Path("tool.out");
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = Spawn(argv, Path("tools.log"), fd);
  close(fd);
  return rc == 0 ? ReadFile(out) : std::string();
}

// d must end in '/'. Returns an empty string on success, otherwise a description of the first
// command that failed.
std::string CertFixtures::Generate(const std::string& d) const {
  WriteFile(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  WriteFile(d + "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  WriteFile(d + "other.ext", "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.example\n");
  WriteFile(d + "client.ext", "keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
  WriteFile(d + "critical.ext", "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n1.2.3.4=critical,DER:05:00\n");
  // The trailing newline ends the passphrase line that puttygen reads from this file.
  WriteFile(d + "pw.txt", std::string(kPemPassword) + "\n");

  std::vector<std::vector<std::string>> steps;
  auto ecKey = [&](const std::string& name) {
    steps.push_back({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     d + name + ".key"});
  };
  // Issues name.crt for name.key with `subject`, by `issuer`, extensions from `ext`.
  auto issue = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& ext, const std::string& days = "30") {
    steps.push_back({"openssl", "req", "-new", "-key", d + name + ".key", "-subj", subject, "-out", d + name + ".csr"});
    // The serial is computed before this step is pushed, so each issued certificate gets a
    // distinct serial. For example, "inter" is issued when steps holds 4 entries, giving 1004, and
    // "inter-twin" gets 1006.
    steps.push_back({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + issuer + ".crt", "-CAkey",
                     d + issuer + ".key", "-set_serial", std::to_string(steps.size() + 1000), "-days", days,
                     "-extfile", d + ext, "-out", d + name + ".crt"});
  };
  auto selfSigned = [&](const std::string& name, const std::string& subject, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-key", d + name + ".key", "-subj", subject,
                                     "-days", "3650", "-out", d + name + ".crt"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    steps.push_back(argv);
  };

  ecKey("ca");
  selfSigned("ca", "/C=US/O=Corvane Tests/CN=Corvane Test CA",
             {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  ecKey("inter");
  issue("inter", "/O=Corvane Tests/CN=Corvane Intermediate", "ca", "ca.ext");
  ecKey("inter-twin");
  // Same subject as "inter" but a different key, so two intermediates share one name.
  issue("inter-twin", "/O=Corvane Tests/CN=Corvane Intermediate", "ca", "ca.ext");
  ecKey("server");
  issue("server", "/O=Corvane Tests/CN=localhost", "ca", "server.ext");
  ecKey("other");
  issue("other", "/O=Corvane Tests/CN=other.example", "ca", "other.ext");
  ecKey("expired");
  // A validity of -1 days makes the certificate expired from the start.
  issue("expired", "/O=Corvane Tests/CN=localhost", "ca", "server.ext", "-1");
  ecKey("self");
  selfSigned("self", "/CN=localhost", {"-addext", "subjectAltName=DNS:localhost"});
  ecKey("client");
  issue("client", "/O=Corvane Tests/CN=Corvane Client", "ca", "client.ext");
  ecKey("via-inter");
  issue("via-inter", "/O=Corvane Tests/CN=localhost", "inter", "server.ext");
  ecKey("critical");
  issue("critical", "/O=Corvane Tests/CN=localhost", "ca", "critical.ext");
  ecKey("names");
  // The subject contains quotes, a comma and a multi-valued RDN (OU=a+CN=b), which openssl accepts
  // only with -multivalue-rdn.
  selfSigned("names", "/C=US/O=Say \"hi\", Inc./OU=a+CN=b/UID=odd", {"-multivalue-rdn"});
  ecKey("bundle-ca");
  selfSigned("bundle-ca", "/O=Bundle Tests/CN=Bundle Root",
             {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  ecKey("bundle-leaf");
  issue("bundle-leaf", "/CN=localhost", "bundle-ca", "server.ext");

  // RSA key files in every form the PEM store reads.
  steps.push_back({"openssl", "genrsa", "-traditional", "-out", d + "rsa.key", "2048"});
  // Relies on rsa.key, which is queued just above, so the step order matters.
  issue("rsa", "/O=Corvane Tests/CN=Corvane RSA", "ca", "client.ext");
  steps.push_back({"openssl", "rsa", "-in", d + "rsa.key", "-traditional", "-des3", "-passout",
                   std::string("pass:") + kPemPassword, "-out", d + "rsa-des3.key"});
  steps.push_back({"openssl", "rsa", "-in", d + "rsa.key", "-traditional", "-aes256", "-passout",
                   std::string("pass:") + kPemPassword, "-out", d + "rsa-aes.key"});
  steps.push_back({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "rsa.key", "-out", d + "rsa.p8"});
  steps.push_back({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", d + "rsa.key", "-passout",
                   std::string("pass:") + kPemPassword, "-out", d + "rsa-enc.p8"});
  // With /dev/null as the passphrase file, puttygen reads an empty passphrase. The next step reads
  // pw.txt instead.
  steps.push_back({"puttygen", d + "rsa.key", "-O", "private-sshcom", "--new-passphrase", "/dev/null", "-o",
                   d + "rsa.ssh"});
  steps.push_back({"puttygen", d + "rsa.key", "-O", "private-sshcom", "--new-passphrase", d + "pw.txt", "-o",
                   d + "rsa-enc.ssh"});

  // PFX files.
  std::vector<std::string> pfx = {"openssl", "pkcs12", "-export", "-inkey", d + "server.key", "-in",
                                  d + "server.crt", "-certfile", d + "ca.crt", "-name", "server"};
  auto withPfx = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = pfx;
    argv.insert(argv.end(), extra.begin(), extra.end());
    steps.push_back(argv);
  };
  withPfx({"-passout", std::string("pass:") + kPfxPassword, "-out", d + "server.pfx"});
  withPfx({"-legacy", "-passout", std::string("pass:") + kPfxPassword, "-out", d + "legacy.pfx"});
  // An empty password still encrypts and MACs the file. The next file uses neither.
  withPfx({"-passout", "pass:", "-out", d + "empty.pfx"});
  withPfx({"-keypbe", "NONE", "-certpbe", "NONE", "-nomac", "-passout", "pass:", "-out", d + "nopass.pfx"});

  // Public keys.
  steps.push_back({"openssl", "rsa", "-in", d + "rsa.key", "-RSAPublicKey_out", "-out", d + "rsa-pub.pem"});
  steps.push_back({"openssl", "pkey", "-in", d + "rsa.key", "-pubout", "-out", d + "spki.pem"});
  // Writes both "ec" and "ec.pub"; the exports below read ec.pub.
  steps.push_back({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", d + "ec"});

  for (const auto& argv : steps) {
    // Stops at the first command with a nonzero exit; its output is in tools.log.
    if (!Run(argv)) return "command failed: " + argv[0] + " " + argv[1] + " ... (see " + Path("tools.log") + ")";
  }
  // Outputs that are a command's standard output.
  WriteFile(d + "ec.ssh2", Output({"ssh-keygen", "-e", "-m", "RFC4716", "-f", d + "ec.pub"}));
  WriteFile(d + "ec-spki.pem", Output({"ssh-keygen", "-e", "-m", "PKCS8", "-f", d + "ec.pub"}));
  // The derived public key is stored twice: once as an OpenSSH file for the store, and once under
  // a .pub name that the RFC4716 export reads.
  std::string openssh = Output({"ssh-keygen", "-y", "-f", d + "rsa.key"});
  WriteFile(d + "rsa.openssh", openssh);
  WriteFile(d + "rsa-ossh.pub", openssh);
  WriteFile(d + "rsa.ssh2", Output({"ssh-keygen", "-e", "-m", "RFC4716", "-f", d + "rsa-ossh.pub"}));
  for (const char* name : {"ec.ssh2", "ec-spki.pem", "rsa.ssh2", "rsa.openssh"}) {
    // Output gives an empty string on failure, so an empty file marks that export as failed.
    if (ReadFile(d + name).empty()) return std::string("no output from ssh-keygen for ") + name;
  }
  return {};
}

void CertFixtures::Make() {
  std::error_code ec;
  // Without /proc/self/exe there is no place to cache, so the files are generated directly into
  // dir().
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Under ctest every test is a process of its own: the files are made once
    // per build of this file, beside the test program, under a lock, and
    // copied.
    std::string cache = exe.parent_path().string() + "/certstore-fixtures-" + BuildStamp();
    // The exclusive lock serializes test processes that start together; closing the descriptor
    // releases it. O_CLOEXEC keeps the spawned tools from inheriting it.
    int lock = open((cache + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    // The marker is written only after a full success, so a cache left by a failed or interrupted
    // run is wiped and rebuilt.
    if (!fs::exists(cache + "/complete")) {
      fs::remove_all(cache);
      fs::create_directories(cache);
      failure_ = Generate(cache + "/");
      if (failure_.empty()) WriteFile(cache + "/complete", "");
    }
    if (lock >= 0) close(lock);
    if (!failure_.empty()) return;
    fs::copy(cache, dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  } else {
    failure_ = Generate(dir() + "/");
    if (!failure_.empty()) return;
  }
  // These directories and files are made per process, after the copy, so they are never part of
  // the cache.
  const std::string d = dir() + "/";
  fs::create_directories(d + "user/ROOT");
  fs::create_directories(d + "machine");
  fs::create_directories(d + "no-hash-dir");
  WriteFile(d + "empty-bundle.pem", "");
  // The test root is trusted through the user's ROOT store.
  WriteFile(d + "user/ROOT/ca.crt", Read("ca.crt"));
  ok_ = true;
}



TrustBundle::TrustBundle(const std::string& file) {
  // Remembers the current value, or an empty string when the variable is unset, so the destructor
  // can put it back.
  const char* v = std::getenv("SSL_CERT_FILE");
  previous_ = v == nullptr ? "" : v;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TrustBundle::~TrustBundle() { setenv("SSL_CERT_FILE", previous_.c_str(), 1); }

}  // namespace crv::test
