// Starting real servers for tests: each runs on a free loopback port with its
// configuration in a fresh temporary directory, and is stopped by the PID we
// started. Under CI a missing server program fails the test; elsewhere the
// test is skipped with the reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace crv::test {

// True when running under CI (CI set and not "false").
bool InCI();

// A fresh directory, mode 0755 so daemons that drop privileges can read it;
// removed with everything in it at destruction unless CRV_KEEP_TEMP is set.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents must exist) and returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that is free now (and free for UDP too when asked).
int FreeLoopbackPort(bool alsoUdp = false);

// Polls until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The full path of a program found in PATH, /usr/sbin or /sbin; empty when absent.
std::string FindProgram(const std::string& name);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A child process with its output in a log file. Stopped (SIGTERM, then SIGKILL)
// at destruction.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // argv[0] may be a bare program name; env entries ("NAME=value") are added to ours.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& env = {});
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }
  const std::string& log() const { return logPath_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace crv::test

// Skips the test (or fails it under CI) when a server program is not installed.
#define CRV_REQUIRE_PROGRAM(var, name)                                              \
  std::string var = ::crv::test::FindProgram(name);                                 \
  if (var.empty()) {                                                                \
    if (::crv::test::InCI()) FAIL() << "required program not installed: " << name;  \
    GTEST_SKIP() << "SKIPPED LOUDLY: " << name << " is not installed";              \
  }
