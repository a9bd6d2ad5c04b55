/*
 * Writes a plain connection's exchanges as lines of a Tcl expect script, escaping each byte so it
 * reads back unchanged inside a double-quoted string.
 */
#include "net/traffic_recorder.h"

namespace crv::net {

Rc TrafficRecorder::Open(const std::string& path) { return file_.Create(path, 0600); }

Rc TrafficRecorder::Record(int direction, std::string_view first, std::string_view second) {
  if (!file_.is_open()) return kErrNoFile;
  // Any other direction is skipped quietly and still returns kOk.
  if (direction != kReceived && direction != kSent) return kOk;
  // The line opens with CR LF, so each exchange starts on a fresh line even after a previous
  // line's literal bytes.
  line_.assign(direction == kReceived ? "\r\nsend -nonewline \"" : "\r\nexpect -exact \"");
  AppendEscaped(first, line_);
  AppendEscaped(second, line_);
  line_ += "\"\r\n";
  // The failed file is closed, so every later Record returns kErrNoFile.
  if (file_.Write(line_) != 0) {
    file_.Close();
    return kErrWrite;
  }
  return kOk;
}

void TrafficRecorder::AppendEscaped(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': case '$': case '"': case '{': case '}': case '[': case ']':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      case '\r': case '\n':
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else {
      // Three octal digits; the 0 byte comes out as \000 like any other.
      out += '\\';
      // The byte 200 gives 200>>6 = 3, (200>>3)&7 = 1 and 200&7 = 0, so it is written as \310.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
}

}  // namespace crv::net
