/*
 * Runs a checking program through the shell with popen and collects its whole standard output and
 * exit status. RunPython and RunIconv first write the script and input into the caller's temporary
 * directory and pass the paths single-quoted on the command line.
 */
#include "oracle.h"

#include <sys/wait.h>

#include <cstdio>

namespace crv::formats::test {
namespace {

OracleResult Run(const std::string& command) {
  OracleResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A child ended by a signal reports -1, the same as a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

OracleResult RunPython(const crv::test::TempDir& dir, const std::string& script, const std::string& input) {
  std::string scriptPath = dir.Write("oracle.py", script);
  std::string inputPath = dir.Write("oracle.in", input);
  return Run("python3 '" + scriptPath + "' '" + inputPath + "'");
}

OracleResult RunIconv(const crv::test::TempDir& dir, const std::string& from, const std::string& to,
                      const std::string& input) {
  std::string inputPath = dir.Write("iconv.in", input);
  return Run("iconv -f " + from + " -t " + to + " '" + inputPath + "'");
}

}  // namespace crv::formats::test
