/*
 * A small SMTP server on a kernel-chosen loopback port that answers commands, throws the message
 * data away and counts its bytes, all on one background thread. The constructor binds, records the
 * port and starts Serve; Serve polls the listener and runs each accepted connection to its end in
 * Session before taking the next. Session carries across reads the unfinished command line,
 * whether DATA is in progress, and up to four trailing data bytes for finding the end mark. The
 * destructor sets stop_ and shuts the listener, so Serve stops within one poll timeout.
 */
#include "smtp/smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace crv::bench {

namespace {

// Loops because send may take only part; MSG_NOSIGNAL turns a closed peer into a false return
// instead of SIGPIPE.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool StartsWithNoCase(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // OR 0x20 folds ASCII letters to lower case; it is only a true case-insensitive test for
    // letters, which the command words are.
    if ((line[i] | 0x20) != (word[i] | 0x20)) return false;
  }
  return true;
}

}  // namespace

SmtpSink::SmtpSink() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address keeps port 0, so the kernel picks one and getsockname reads it back; if any step
  // fails port_ stays 0, which the benchmark treats as failure.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 16) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

SmtpSink::~SmtpSink() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void SmtpSink::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // A timeout or error just goes back to check stop_, which bounds the destructor's wait to
    // about 100 ms.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Session(fd);
    ::close(fd);
  }
}

// One client at a time: the benchmark runs one sender at a time.
void SmtpSink::Session(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!SendAll(fd, "220 sink ESMTP\r\n")) return;
  std::vector<char> buf(1 << 20);
  std::string pending;  // command bytes not yet ending a line
  bool inData = false;
  std::uint64_t dataBytes = 0;
  char tail[5] = {0, 0, 0, 0, 0};  // the last bytes of data seen, to find "\r\n.\r\n" across reads
  size_t tailLen = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      if (inData) {
        // The end mark may straddle the previous read: look at its tail first.
        size_t end = std::string_view::npos;
        size_t skip = 0;
        std::int64_t adjust = 0;  // message bytes of the tail that were the end mark's
        std::string joined(tail, tailLen);
        joined.append(chunk.substr(0, std::min<size_t>(chunk.size(), 5)));
        size_t at = joined.find("\r\n.\r\n");
        // A match that starts inside the tail straddles the reads; e.g. tail "abc\r" (tailLen 4)
        // and chunk "\n.\r\n" give at 3, skip 4, adjust 1: the chunk's "\n" joins the message,
        // which thus ends with its own CR LF.
        if (at != std::string::npos && at < tailLen) {
          end = 0;
          skip = at + 5 - tailLen;
          adjust = static_cast<std::int64_t>(at + 2) - static_cast<std::int64_t>(tailLen);
        } else {
          // Wholly inside this chunk: end counts the CR LF before the dot as message data, and
          // skip steps past the five-byte mark.
          const void* hit = ::memmem(chunk.data(), chunk.size(), "\r\n.\r\n", 5);
          if (hit != nullptr) {
            end = static_cast<size_t>(static_cast<const char*>(hit) - chunk.data());
            skip = end + 5;
            end += 2;
          }
        }
        // No mark yet: the whole chunk counts and its last bytes join the tail; four bytes
        // suffice, since a mark starting earlier would have been found whole. Dot-stuffing is not
        // undone, so stuffed dots are counted.
        if (end == std::string_view::npos) {
          dataBytes += chunk.size();
          size_t keep = std::min<size_t>(4, chunk.size());
          std::string t(tail, tailLen);
          t.append(chunk.substr(chunk.size() - keep));
          if (t.size() > 4) t.erase(0, t.size() - 4);
          std::memcpy(tail, t.data(), t.size());
          tailLen = t.size();
          chunk = {};
          break;
        }
        // adjust can be negative when tail bytes already counted belong to the mark, e.g. tail
        // "\r\n.\r" and chunk "\n" give adjust 2 - 4 = -2.
        dataBytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(dataBytes + end) + adjust);
        lastMessage_ = dataBytes;
        ++messages_;
        inData = false;
        chunk.remove_prefix(skip);
        if (!SendAll(fd, "250 OK queued\r\n")) return;
        continue;
      }
      // Commands collect in pending until a newline; any command other than EHLO, DATA and QUIT,
      // such as MAIL or RCPT, gets 250 OK.
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      std::string_view line(pending);
      std::string_view reply = "250 OK\r\n";
      if (StartsWithNoCase(line, "EHLO")) {
        reply = "250-sink\r\n250 8BITMIME\r\n";
      } else if (StartsWithNoCase(line, "DATA")) {
        reply = "354 go ahead\r\n";
        inData = true;
        dataBytes = 0;
        // The data starts after a line end: "\r\n" stands for it, so a
        // message that is only "." is seen.
        std::memcpy(tail, "\r\n", 2);
        tailLen = 2;
      } else if (StartsWithNoCase(line, "QUIT")) {
        SendAll(fd, "221 bye\r\n");
        return;
      }
      // Bytes after this line in the same chunk go round the loop again, into the data branch if
      // this was DATA.
      pending.clear();
      if (!SendAll(fd, reply)) return;
    }
  }
}

}  // namespace crv::bench
