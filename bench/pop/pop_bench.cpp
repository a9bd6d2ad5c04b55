// Retrieving mail with POPS next to curl, against the same dovecot, messages
// and box, and the peak memory of one large message retrieved to a file.
//
//   pop_bench [--messages N] [--kib N] [--big-mib N] [--runs N] [--ours-only]
//
// Rows:
//   N x K KiB to files   one connection and log-in, RETR 1..N, each message
//                        whole (IncludeHeaders) to its own file; curl fetches
//                        pop3://.../[1-N] -o out_#1 in one process. Wall time
//                        of the whole, log-in included; messages per second.
//   big message          one message of --big-mib MiB to a file: the process's
//                        peak resident memory (getrusage) before and after, with
//                        the message text collected in memory (the default) and
//                        without ("CollectMessageText=false"), and the time
//                        next to curl's.
// Each figure is the median of --runs runs after one warm-up of each side.
#include <corvanessl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/mail/dovecot_peer.h"
#include "support/measure.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace {

using crv::bench::Median;
using crv::bench::FileSize;

using Clock = std::chrono::steady_clock;
// Both mailbox users get this password, and both clients log in with it, curl inside its URL, so
// the two sides authenticate the same way.
constexpr const char* kPassword = "bench-pw";

// Defaults that the flags override; bigMib 0 skips seeding and timing the large message, and runs
// is how many timed runs per side feed each median.
struct Options {
  int messages = 1000;
  int kib = 20;
  int bigMib = 200;
  int runs = 5;
  bool oursOnly = false;
};

// Every failure ends the process with status 1 here, so a run that went wrong never prints
// figures.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "pop_bench: %s\n", why.c_str());
  std::exit(1);
}

// The whole process's peak resident size, which getrusage on Linux reports in KiB; it is a
// high-water mark that only rises, so the large-message rows compare increments of it in a fixed
// order.
long MaxRssKib() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A text message of about `bytes` bytes: header lines, then lines of 70 to
// 78 characters, one in eight starting with a dot (dot-stuffed on the wire).
void WriteMessage(std::ostream& out, int number, int64_t bytes) {
  // The header block ends with an empty line; the body lines follow, and the number makes each
  // message's subject and letters differ.
  out << "From: Bench <bench@example.com>\nTo: reader@example.com\nSubject: message " << number
      << "\nDate: Tue, 05 Jan 2010 14:03:07 -0500\n\n";
  std::string line;
  // Each line is 70 + i % 9 characters plus a newline, so 71 to 79 bytes counted; `written`
  // includes the newline, so the body overshoots `bytes` by less than one line; e.g. i = 0 gives
  // 70 characters whose first is a dot, since 0 % 8 == 0.
  for (int64_t written = 0, i = 0; written < bytes; ++i) {
    line.assign(static_cast<size_t>(70 + i % 9), static_cast<char>('a' + (i + number) % 26));
    if (i % 8 == 0) line[0] = '.';
    line += '\n';
    out << line;
    written += static_cast<int64_t>(line.size());
  }
}

// Runs a method that takes no arguments: a parameter count of 0, with one-entry arrays only so
// valid pointers are passed; the return code is nonzero on failure, as Check treats it.
int Call(void* obj, int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return POPS_Do(obj, method, 0, params, lengths);
}

// The setting text is the one parameter; a nonzero result ends the run, so a rejected setting
// cannot quietly leave the memory rows measuring the default.
void Config(void* obj, const char* setting) {
  void* params[2] = {const_cast<char*>(setting), nullptr};
  int lengths[2] = {0, 0};
  if (POPS_Do(obj, POPS_METHOD_CONFIG, 1, params, lengths) != 0) Die(std::string("Config ") + setting);
}

// Sets the connection and log-in properties but does not connect; integer properties go in as
// pointer-sized values cast from intptr_t, and IncludeHeaders makes the file hold the whole
// message, as curl saves it. The caller destroys the object.
void* NewPops(int port, const std::string& user) {
  void* obj = POPS_Create(nullptr, nullptr, nullptr);
  POPS_Set(obj, POPS_PROP_SERVERHOST, 0, "127.0.0.1", 0);
  POPS_Set(obj, POPS_PROP_SERVERPORT, 0, reinterpret_cast<void*>(intptr_t{port}), 0);
  POPS_Set(obj, POPS_PROP_SSLSTARTMODE, 0, reinterpret_cast<void*>(intptr_t{3}), 0);
  POPS_Set(obj, POPS_PROP_USER, 0, user.c_str(), 0);
  POPS_Set(obj, POPS_PROP_PASSWORD, 0, kPassword, 0);
  POPS_Set(obj, POPS_PROP_INCLUDEHEADERS, 0, reinterpret_cast<void*>(intptr_t{1}), 0);
  return obj;
}

void Check(void* obj, int rc, const char* what) {
  if (rc != 0) Die(std::string(what) + ": " + std::to_string(rc) + " " + POPS_GetLastError(obj));
}

// Ours: messages 1..n over one connection, each to dir/ours_<i>. Seconds.
double OursMany(int port, int n, const std::string& dir) {
  // The clock starts before the object is created, so set-up and log-in count, as curl's process
  // start does on its side.
  auto start = Clock::now();
  void* obj = NewPops(port, "many");
  Check(obj, Call(obj, POPS_METHOD_CONNECT), "Connect");
  // LocalFile and MessageNumber are set before each Retrieve; later runs overwrite the same
  // ours_<i> files.
  for (int i = 1; i <= n; ++i) {
    std::string file = dir + "/ours_" + std::to_string(i);
    POPS_Set(obj, POPS_PROP_LOCALFILE, 0, file.c_str(), 0);
    POPS_Set(obj, POPS_PROP_MESSAGENUMBER, 0, reinterpret_cast<void*>(intptr_t{i}), 0);
    Check(obj, Call(obj, POPS_METHOD_RETRIEVE), "Retrieve");
  }
  Call(obj, POPS_METHOD_DISCONNECT);
  POPS_Destroy(obj);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double CurlMany(int port, int n, const std::string& dir) {
  // curl's [1-N] glob with #1 in the output name writes curl_1 to curl_N, the names CompareFiles
  // pairs with ours_<i>; the time includes starting the process.
  std::string command = "curl -s 'pop3://many:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port) +
                        "/[1-" + std::to_string(n) + "]' -o '" + dir + "/curl_#1'";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) Die("curl failed: " + command);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void CompareFiles(const std::string& dir, int n) {
  for (int i = 1; i <= n; ++i) {
    std::string a = crv::test::ReadFile(dir + "/ours_" + std::to_string(i));
    std::string b = crv::test::ReadFile(dir + "/curl_" + std::to_string(i));
    // An empty copy counts as a difference, so a retrieval that wrote nothing cannot pass as equal
    // to an empty file from curl.
    if (a.empty() || a != b) Die("message " + std::to_string(i) + " differs from curl's copy");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that needs a value and is the last argument falls through to the usage message; atoi
    // turns a non-number into 0.
    bool v = i + 1 < argc;
    if (a == "--messages" && v) opt.messages = std::atoi(argv[++i]);
    else if (a == "--kib" && v) opt.kib = std::atoi(argv[++i]);
    else if (a == "--big-mib" && v) opt.bigMib = std::atoi(argv[++i]);
    else if (a == "--runs" && v) opt.runs = std::atoi(argv[++i]);
    else if (a == "--ours-only") opt.oursOnly = true;
    else Die("usage: pop_bench [--messages N] [--kib N] [--big-mib N] [--runs N] [--ours-only]");
  }
  const std::string dovecot = crv::test::FindProgram("dovecot");
  // curl is only required when its rows will be printed.
  if (dovecot.empty() || (!opt.oursOnly && crv::test::FindProgram("curl").empty())) Die("dovecot and curl are needed");
  if (::geteuid() != 0) Die("dovecot's master runs as root: run the benchmark as root");
  std::string error;
  const crv::test::SslTestPki* pki = crv::test::SslTestPki::Get(error);
  if (pki == nullptr) Die(error);
  crv::test::DovecotPeer peer;
  if (!peer.Start(dovecot, pki->Path("server.pem"), pki->Path("server.key"))) Die(peer.failure());
  // Two boxes keep the sets apart: "many" holds the small messages and "big" only the large one,
  // which is why the large one is fetched as number 1.
  if (!peer.AddUser("many", kPassword) || !peer.AddUser("big", kPassword)) Die("cannot add the users");
  // The boxes are seeded once before any run; every timed run reads the same messages.
  for (int i = 1; i <= opt.messages; ++i) {
    if (!peer.Deliver("many", [&](std::ostream& out) {
          WriteMessage(out, i, int64_t{opt.kib} * 1024);
          return true;
        }))
      Die("cannot seed the mailbox");
  }
  if (opt.bigMib > 0 && !peer.Deliver("big", [&](std::ostream& out) {
        WriteMessage(out, 0, int64_t{opt.bigMib} << 20);
        return true;
      }))
    Die("cannot seed the large message");
  std::printf("pop_bench: %d messages of %d KiB over one connection, and one of %d MiB; median of %d runs\n",
              opt.messages, opt.kib, opt.bigMib, opt.runs);

  // --- many messages ------------------------------------------------------------------
  {
    crv::test::TempDir dir;
    // The warm-up's time is dropped, but the ours_<i> files it writes are what CompareFiles checks
    // against curl's copies.
    OursMany(peer.pop3Port(), opt.messages, dir.path());  // warm-up: dovecot's index and caches
    if (!opt.oursOnly) {
      CurlMany(peer.pop3Port(), opt.messages, dir.path());
      CompareFiles(dir.path(), opt.messages);
    }
    std::vector<double> ours, curl;
    for (int r = 0; r < opt.runs; ++r) {
      ours.push_back(OursMany(peer.pop3Port(), opt.messages, dir.path()));
      if (!opt.oursOnly) curl.push_back(CurlMany(peer.pop3Port(), opt.messages, dir.path()));
    }
    // Rate is messages over median seconds; e.g. 1000 messages with a median of 0.5 s print 2000
    // msg/s.
    const double o = opt.messages / Median(ours);
    if (opt.oursOnly) {
      std::printf("%d x %d KiB to files      ours %8.0f msg/s\n", opt.messages, opt.kib, o);
    } else {
      const double c = opt.messages / Median(curl);
      std::printf("%d x %d KiB to files      ours %8.0f msg/s  curl %8.0f msg/s  ours/curl %.2f\n", opt.messages,
                  opt.kib, o, c, o / c);
    }
  }

  // --- one big message --------------------------------------------------------------------
  if (opt.bigMib > 0) {
    crv::test::TempDir dir;
    const std::string file = dir.File("big.eml");
    // The timer covers Connect and Retrieve only, not creating, configuring or destroying the
    // object; with collect false the setting is applied before connecting.
    auto retrieve = [&](bool collect) {
      void* obj = NewPops(peer.pop3Port(), "big");
      if (!collect) Config(obj, "CollectMessageText=false");
      POPS_Set(obj, POPS_PROP_LOCALFILE, 0, file.c_str(), 0);
      POPS_Set(obj, POPS_PROP_MESSAGENUMBER, 0, reinterpret_cast<void*>(intptr_t{1}), 0);
      auto start = Clock::now();
      Check(obj, Call(obj, POPS_METHOD_CONNECT), "Connect");
      Check(obj, Call(obj, POPS_METHOD_RETRIEVE), "Retrieve");
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      Call(obj, POPS_METHOD_DISCONNECT);
      POPS_Destroy(obj);
      return seconds;
    };
    // The uncollected run comes first because peak RSS never falls: run after the collected one,
    // its smaller peak would be hidden. afterFlat - before is its own increase.
    const long before = MaxRssKib();
    const double seconds = retrieve(false);
    const long afterFlat = MaxRssKib();
    // MB/s uses the file's size in bytes over 1e6; e.g. 200 MiB, 209715200 bytes, in 1 s prints
    // 210 MB/s.
    const int64_t size = FileSize(file);
    std::printf("%d MiB message, not collected  peak RSS %ld -> %ld KiB (+%ld KiB), %.0f MB/s\n", opt.bigMib, before,
                afterFlat, afterFlat - before, static_cast<double>(size) / seconds / 1e6);
    if (!opt.oursOnly) {
      std::string command = "curl -s 'pop3://big:" + std::string(kPassword) + "@127.0.0.1:" +
                            std::to_string(peer.pop3Port()) + "/1' -o '" + dir.File("curl.eml") + "'";
      auto start = Clock::now();
      if (std::system(command.c_str()) != 0) Die("curl failed");
      double curlSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Only the sizes are compared for the large message, not the contents.
      if (FileSize(dir.File("curl.eml")) != size) Die("the large message differs in size from curl's copy");
      // With the same size on both sides, curlSeconds / seconds equals our throughput over curl's.
      std::printf("%d MiB message to a file      ours %.0f MB/s  curl %.0f MB/s  ours/curl %.2f\n", opt.bigMib,
                  static_cast<double>(size) / seconds / 1e6, static_cast<double>(size) / curlSeconds / 1e6,
                  curlSeconds / seconds);
    }
    // The time is ignored here; only how far the peak rises while MessageText holds the body
    // matters.
    retrieve(true);
    const long afterCollect = MaxRssKib();
    std::printf("%d MiB message, collected      peak RSS %ld -> %ld KiB (+%ld KiB): MessageText holds the body\n",
                opt.bigMib, afterFlat, afterCollect, afterCollect - afterFlat);
  }
  return 0;
}
