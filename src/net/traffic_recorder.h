// A recording of a plain connection's traffic, written as a script for the
// Tcl `expect` tool that plays the peer's side: what we received, the script
// sends; what we sent, the script expects. It holds the traffic in the clear
// (passwords included), so the file is created private (0600) and a symbolic
// link in its place is refused.
#pragma once

#include <string>
#include <string_view>

#include "core/codes.h"
#include "platform/file.h"

namespace crv::net {

class TrafficRecorder {
 public:
  static constexpr int kReceived = 1;
  static constexpr int kSent = 0;
  static constexpr Rc kErrNoFile = 5;
  static constexpr Rc kErrWrite = 7;

  // Creates the file anew. Returns 0 or the file error.
  Rc Open(const std::string& path);
  void Close() { file_.Close(); }
  bool is_open() const { return file_.is_open(); }

  // Appends one exchange: both pieces, escaped, in one quoted line. Other
  // directions write nothing. A failed write closes the file.
  Rc Record(int direction, std::string_view first, std::string_view second = {});

  // Escapes bytes for a quoted Tcl string.
  static void AppendEscaped(std::string_view bytes, std::string& out);

 private:
  platform::OutputFile file_;
  std::string line_;
};

}  // namespace crv::net
