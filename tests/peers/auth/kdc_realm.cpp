/*
 * Builds a throw-away Kerberos realm. Start writes the client and KDC configuration for one free
 * loopback port and points this process's Kerberos environment variables at those files. It then
 * runs the database and principal tools in order through RunTool, launches krb5kdc, and waits
 * until the KDC is ready. Get runs Start at most once per process, so every caller sees the same
 * realm or the same failure text.
 */
#include "kdc_realm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace crv::test {
namespace {

// Runs a program to its end with its output appended to `log`; its exit code.
int RunTool(const std::vector<std::string>& argv, const std::string& log) {
  // An unknown program gives -1 without spawning. A failed spawn, or a tool killed by a signal,
  // gives the same -1.
  std::string program = FindProgram(argv.at(0));
  if (program.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so no tool can wait on a prompt. Standard output is appended
  // to the log and standard error is duplicated onto it, so each step of Start adds both streams
  // to one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The function-local statics make the attempt happen once. A failed Start leaves realm empty and
// its text in startError, and each later call returns nullptr with that same text rather than
// retrying.
KdcRealm* KdcRealm::Get(std::string& error) {
  static std::unique_ptr<KdcRealm> realm;
  static std::string startError;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto candidate = std::make_unique<KdcRealm>();
    if (candidate->Start(startError)) realm = std::move(candidate);
  }
  error = startError;
  return realm.get();
}

bool KdcRealm::Start(std::string& error) {
  const std::string d = dir_.path();
  port_ = FreeLoopbackPort(true);
  const std::string port = std::to_string(port_);
  // One port serves both krb5.conf's KDC address and kdc.conf's UDP and TCP listeners. DNS lookups
  // are off and localhost maps to the realm, so names such as HTTP/localhost reach TEST.CORVANE
  // without a resolver.
  dir_.Write("krb5.conf",
             "[libdefaults]\n"
             "  default_realm = TEST.CORVANE\n"
             "  dns_lookup_kdc = false\n"
             "  dns_lookup_realm = false\n"
             "  dns_canonicalize_hostname = false\n"
             "  rdns = false\n"
             "[realms]\n"
             "  TEST.CORVANE = {\n"
             "    kdc = 127.0.0.1:" + port + "\n"
             "  }\n"
             "[domain_realm]\n"
             "  localhost = TEST.CORVANE\n");
  dir_.Write("kdc.conf",
             "[kdcdefaults]\n"
             "  kdc_listen = 127.0.0.1:" + port + "\n"
             "  kdc_tcp_listen = 127.0.0.1:" + port + "\n"
             "[realms]\n"
             "  TEST.CORVANE = {\n"
             "    database_name = " + d + "/principal\n"
             "    key_stash_file = " + d + "/stash\n"
             "    acl_file = " + d + "/kadm5.acl\n"
             "    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
             "    default_principal_flags = +preauth\n"
             "  }\n"
             "[logging]\n"
             "  kdc = FILE:" + d + "/kdc.log\n");
  dir_.Write("kadm5.acl", "");

  // Everything below, and every GSSAPI call of this process, uses the realm.
  setenv("KRB5_CONFIG", dir_.File("krb5.conf").c_str(), 1);
  setenv("KRB5_KDC_PROFILE", dir_.File("kdc.conf").c_str(), 1);
  setenv("KRB5_KTNAME", ("FILE:" + dir_.File("service.keytab")).c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + CcachePath()).c_str(), 1);
  setenv("KRB5RCACHEDIR", d.c_str(), 1);
  // With gss-ntlmssp installed, SPNEGO would fall back to NTLM on this file.
  unsetenv("NTLM_USER_FILE");

  const std::string log = dir_.File("setup.log");
  // Order matters: the database and its stash must exist before principals are added, and ktadd
  // can export both service keys into the keytab only after both services exist.
  const std::vector<std::vector<std::string>> steps = {
      {"kdb5_util", "-r", kRealm, "create", "-s", "-P", "master-Key1"},
      {"kadmin.local", "-r", kRealm, "-q", std::string("addprinc -pw ") + kAlicePassword + " alice"},
      {"kadmin.local", "-r", kRealm, "-q", "addprinc -randkey HTTP/localhost"},
      {"kadmin.local", "-r", kRealm, "-q", "addprinc -randkey SMTP/localhost"},
      {"kadmin.local", "-r", kRealm, "-q", "ktadd -k " + dir_.File("service.keytab") + " HTTP/localhost SMTP/localhost"},
  };
  for (const auto& step : steps) {
    if (RunTool(step, log) != 0) {
      // The log holds the output of every step so far, not only the failing one.
      error = step[0] + " failed: " + ReadFile(log);
      return false;
    }
  }
  // -n keeps krb5kdc in the foreground, so kdc_ tracks the server process itself.
  if (!kdc_.Start({"krb5kdc", "-n", "-r", kRealm}, dir_.File("krb5kdc.out"))) {
    error = "krb5kdc could not be started";
    return false;
  }
  // Polls up to 500 times at 20 ms, about 10 s. Ready needs both the startup line in kdc.log and
  // the port accepting, and a krb5kdc that exits ends the wait early.
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(dir_.File("kdc.log")).find("commencing operation") != std::string::npos && WaitForPort(port_))
      return true;
    if (!kdc_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "krb5kdc did not come up: " + ReadFile(dir_.File("kdc.log")) + ReadFile(dir_.File("krb5kdc.out"));
  return false;
}

bool KdcRealm::Kinit(const std::string& password) const {
  // The password reaches kinit's standard input through the pipe and its output is discarded, so
  // only the status from pclose shows success.
  std::string command = FindProgram("kinit") + " alice@" + kRealm + " >/dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fputs((password + "\n").c_str(), pipe);
  return pclose(pipe) == 0;
}

}  // namespace crv::test
