/*
 * Test helpers for running external servers: a temporary directory for their files, loopback port
 * discovery and polling, and program lookup in PATH. PeerProcess spawns a child into its own
 * process group, with stdin from /dev/null and stdout and stderr appended to a log. Start stops
 * any earlier child first, and Stop signals the whole group so that anything the child forked goes
 * too.
 */
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace crv::test {

bool InCI() {
  const char* ci = std::getenv("CI");
  // An unset or empty CI, or exactly "false", means not under CI, while "0" or "FALSE" still count
  // as CI.
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable
  // NUL-terminated buffer.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/crv-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Any value, even an empty one, keeps the directory for inspection.
  if (std::getenv("CRV_KEEP_TEMP") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string path = File(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The mode is applied after writing, so it holds whether the file is new or overwritten and
  // whatever the umask is.
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

namespace {

bool Bindable(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort(bool alsoUdp) {
  // Binding to port 0 lets the kernel pick an ephemeral port. The socket is closed before
  // returning, so the port is only known to be free at that moment. With alsoUdp, a pick whose UDP
  // port is taken is retried, up to 200 picks in all.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port != 0 && (!alsoUdp || Bindable(SOCK_DGRAM, port))) return port;
  }
  throw std::runtime_error("no free loopback port");
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  // A name containing a slash is only checked for execute permission and is never searched.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin directories are appended, so they are searched after every PATH entry; empty entries
  // are skipped.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                        const std::vector<std::string>& env) {
  Stop();
  logPath_ = logPath;
  std::string program = FindProgram(argv.at(0));
  if (program.empty()) return false;

  std::vector<std::string> envStrings;
  // The child gets the whole current environment with the extras appended after it, not merged by
  // name.
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const auto& extra : env) envStrings.push_back(extra);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The strings are copied because the spawn arrays need non-const char pointers, and they must
  // outlive the posix_spawn call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Stderr is a duplicate of the log descriptor, so both streams land in one file in write order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stopping it also stops what it forked.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's group ID equal its PID, which is what kill(-pid_) in Stop relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Only an exit seen by this nonblocking waitpid clears pid_; any other result reports the child
  // as running.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // The group gets about two seconds (100 polls of 20 ms) to exit on SIGTERM before SIGKILL and a
  // blocking wait.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // anything it left behind in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace crv::test
