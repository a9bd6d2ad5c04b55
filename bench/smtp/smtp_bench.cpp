// Sending one large message over one connection: the SMTPS component next to
// curl (--mail-from/--mail-rcpt -T FILE) against the same discarding SMTP
// sink on loopback (smtp_sink.h, faster than both), the same text, the same
// box. Each figure is the median of several runs after one warm-up of each
// side; the ratio is what to compare.
//
//   smtp_bench [--mib N] [--runs N] [--ours-only]
//
// The text: lines of 20 to 118 characters ending in CR LF, one line in eight
// starting with "." (so both clients dot-stuff). Our figure times Send (connect,
// envelope, DATA, the text, QUIT) with MessageText already set; curl's is its
// own %{time_total} for the same steps, reading the file from the page cache.
#include <corvanessl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "smtp/smtp_sink.h"
#include "support/measure.h"
#include "support/peer_process.h"

namespace {

using crv::bench::Median;
using crv::bench::Shell;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "smtp_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string MakeText(std::size_t bytes, std::size_t& dotLines) {
  std::mt19937 rng(42);
  std::string text;
  text.reserve(bytes + 128);
  dotLines = 0;
  while (text.size() < bytes) {
    const std::size_t length = 20 + rng() % 99;
    if (rng() % 8 == 0) {
      text += '.';
      ++dotLines;
    }
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(i % 6 == 5 ? ' ' : 'a' + rng() % 26);
    text += "\r\n";
  }
  return text;
}

struct Options {
  int mib = 50;
  int runs = 5;
  bool oursOnly = false;
};

int OnEvent(void*, int, int, void**, int*) { return 0; }

// MB/s of one Send by the component.
double OurSend(const crv::bench::SmtpSink& sink, const std::string& text, std::uint64_t& received) {
  void* obj = SMTPS_Create(&OnEvent, nullptr, nullptr);
  SMTPS_Set(obj, SMTPS_PROP_SERVERHOST, 0, "127.0.0.1", 0);
  SMTPS_Set(obj, SMTPS_PROP_SERVERPORT, 0, reinterpret_cast<void*>(static_cast<intptr_t>(sink.port())), 0);
  SMTPS_Set(obj, SMTPS_PROP_SSLSTARTMODE, 0, reinterpret_cast<void*>(intptr_t{3}), 0);
  SMTPS_Set(obj, SMTPS_PROP_FROM, 0, "a@example.test", 0);
  SMTPS_Set(obj, SMTPS_PROP_TOLIST, 0, "b@example.test", 0);
  SMTPS_Set(obj, SMTPS_PROP_MESSAGEDATE, 0, "Sun, 13 Dec 2026 10:00:00 +0000", 0);
  SMTPS_Set(obj, SMTPS_PROP_MESSAGEID, 0, "<bench@example.test>", 0);
  SMTPS_Set(obj, SMTPS_PROP_MESSAGETEXT, 0, text.c_str(), 0);
  const auto start = Clock::now();
  if (SMTPS_Do(obj, SMTPS_METHOD_SEND, 0, nullptr, nullptr) != 0) Die(std::string("Send failed: ") + SMTPS_GetLastError(obj));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SMTPS_Destroy(obj);
  received = sink.lastMessageBytes();
  return static_cast<double>(text.size()) / seconds / 1e6;
}

// MB/s of the same message by curl, by its own timing.
double CurlSend(const crv::bench::SmtpSink& sink, const std::string& file, std::size_t textBytes,
                std::uint64_t& received) {
  const std::string out = Shell("curl -s -S --mail-from a@example.test --mail-rcpt b@example.test -T " + file +
                                " -w '%{time_total}' smtp://127.0.0.1:" + std::to_string(sink.port()));
  const double seconds = std::atof(out.c_str());
  if (seconds <= 0) Die("curl failed: " + out);
  received = sink.lastMessageBytes();
  return static_cast<double>(textBytes) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) opt.mib = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) opt.runs = std::atoi(argv[++i]);
    else if (a == "--ours-only") opt.oursOnly = true;
    else Die("usage: smtp_bench [--mib N] [--runs N] [--ours-only]");
  }
  if (!opt.oursOnly && crv::test::FindProgram("curl").empty()) Die("curl is needed (or --ours-only)");
  std::size_t dots = 0;
  const std::string text = MakeText(static_cast<std::size_t>(opt.mib) << 20, dots);
  crv::test::TempDir dir;
  const std::string file = dir.Write("message.txt", text);
  crv::bench::SmtpSink sink;
  if (sink.port() == 0) Die("the sink could not listen");
  std::printf("smtp_bench: one message of %.1f MiB (%zu lines start with \".\"), median of %d runs\n",
              static_cast<double>(text.size()) / (1 << 20), dots, opt.runs);

  std::vector<double> ours, curl;
  std::uint64_t got = 0;
  OurSend(sink, text, got);  // warm-up
  const std::uint64_t ourBytes = got;
  if (ourBytes < text.size() + dots) Die("the sink got too few bytes from us: " + std::to_string(ourBytes));
  if (!opt.oursOnly) {
    CurlSend(sink, file, text.size(), got);
    if (got != text.size() + dots) Die("the sink got " + std::to_string(got) + " bytes from curl");
  }
  for (int r = 0; r < opt.runs; ++r) {
    ours.push_back(OurSend(sink, text, got));
    if (got != ourBytes) Die("our message changed size");
    if (!opt.oursOnly) curl.push_back(CurlSend(sink, file, text.size(), got));
  }
  const double o = Median(ours);
  if (opt.oursOnly) {
    std::printf("%-40s ours %8.1f MB/s\n", "send one message, plain SMTP", o);
  } else {
    const double c = Median(curl);
    std::printf("%-40s ours %8.1f  curl %8.1f MB/s  ours/curl %.2f\n", "send one message, plain SMTP", o, c,
                c > 0 ? o / c : 0.0);
  }
  return 0;
}
