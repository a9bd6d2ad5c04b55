// Independent decoders for checking our output: Python's standard library and
// iconv, run as child processes on files in a temporary directory.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace crv::formats::test {

struct OracleResult {
  int status = -1;  // exit status of the program
  std::string out;  // its standard output
};

// Runs `python3 -c script input` with `input` written to a file; the script
// reads the file named by sys.argv[1].
OracleResult RunPython(const crv::test::TempDir& dir, const std::string& script, const std::string& input);

// Converts text between charsets with iconv(1).
OracleResult RunIconv(const crv::test::TempDir& dir, const std::string& from, const std::string& to,
                      const std::string& input);

}  // namespace crv::formats::test
