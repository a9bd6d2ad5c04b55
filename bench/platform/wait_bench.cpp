// How fast a wait step wakes, and what a setting read or write allocates.
//
// A 20 ms wait step must end as soon as input arrives: a message posted from
// another thread, or a socket becoming readable. Prints the median and the
// 99th percentile of the wake-up latency and their ratio to the 20 ms step.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "core/config.h"
#include "net/socket_base.h"
#include "platform/msgloop.h"
#include "platform/sock.h"

namespace {

std::atomic<long> g_allocations{0};

using Clock = std::chrono::steady_clock;

struct Waiter : crv::net::SocketBase {
  bool woke = false;
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t) override {
    if (msg == crv::platform::kMsgSocket) {
      // Consume the byte; the recv re-arms the read notification.
      char byte;
      size_t got = 0;
      crv::platform::sock::Recv(static_cast<int>(wParam), &byte, 1, got);
    }
    woke = true;
    return 0;
  }
};

// Runs `rounds` wake-ups; `trigger` fires the input from another thread.
template <class Trigger>
std::vector<double> MeasureWakeups(Waiter& waiter, int rounds, Trigger trigger) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    waiter.woke = false;
    std::atomic<Clock::rep> sentAt{0};
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 7) * 300));
      sentAt = Clock::now().time_since_epoch().count();
      trigger();
    });
    while (!waiter.woke) waiter.WaitStep(20);
    auto woke = Clock::now().time_since_epoch().count();
    other.join();
    micros.push_back(static_cast<double>(woke - sentAt.load()) / 1000.0);
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

void Report(const char* what, const std::vector<double>& micros) {
  double median = micros[micros.size() / 2];
  double p99 = micros[micros.size() * 99 / 100];
  std::printf("%-34s median %8.1f us  p99 %8.1f us  median/20ms step = %.4f\n", what, median, p99,
              median / 20000.0);
}

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main() {
  int rounds = 300;
  Waiter waiter;
  auto target = waiter.window();
  Report("posted message from another thread", MeasureWakeups(waiter, rounds, [&] {
           crv::platform::MessageLoop::Post(target, crv::platform::kMsgUser, 0, 0);
         }));

  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
  crv::platform::MessageLoop::Current().AsyncSelect(pair[0], target, crv::platform::kMsgSocket,
                                                    crv::platform::kFdRead);
  auto readable = MeasureWakeups(waiter, rounds, [&] {
    ssize_t n = write(pair[1], "x", 1);
    (void)n;
  });
  Report("socket became readable", readable);
  close(pair[1]);

  // Setting reads and writes: nothing but the answer text may allocate, and
  // once the buffer has room not even that.
  crv::ConfigAnswer answer(waiter.error().text);
  waiter.error().text.reserve(64);
  const int calls = 1000000;
  long before = g_allocations.load();
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    waiter.Config(crv::ParseConfigRequest("sslenabledprotocols=0x3000"), answer);
    waiter.Config(crv::ParseConfigRequest("SSLEnabledProtocols"), answer);
    waiter.Config(crv::ParseConfigRequest("KerberosSPN=HTTP/localhost"), answer);
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (3.0 * calls);
  long allocations = g_allocations.load() - before;
  std::printf("Config read/write                  %.1f ns per call, %.3f allocations per call\n", ns,
              static_cast<double>(allocations) / (3.0 * calls));
  return 0;
}
