// A small, fast SMTP server for the sending benchmark: it answers every
// command with a success (220 greeting, 250 to EHLO/HELO/MAIL/RCPT/RSET,
// 354 to DATA, 221 to QUIT), reads the message data in large blocks,
// discards it and answers 250 after the "." line. It counts the message
// bytes it received (dot-stuffing included) so the benchmark can check that
// each client sent the whole message.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace crv::bench {

class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // Bytes of DATA received in the last completed message (without the final ".").
  std::uint64_t lastMessageBytes() const { return lastMessage_.load(); }
  std::uint64_t messages() const { return messages_.load(); }

 private:
  void Serve();
  void Session(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lastMessage_{0};
  std::atomic<std::uint64_t> messages_{0};
  std::thread thread_;
};

}  // namespace crv::bench
