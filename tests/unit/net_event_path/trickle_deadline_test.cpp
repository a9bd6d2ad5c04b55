// A wait kept alive by a peer that trickles bytes: each arrival pushes the
// deadline forward unless "AbsoluteTimeout" is on.
#include <gtest/gtest.h>


#include <chrono>
#include <string>
#include <thread>

#include "support/net/one_shot_server.h"
#include "support/net/recording_tcp_client.h"

namespace crv::test {
namespace {

TEST(TrickleDeadline, ArrivalsExtendTheWaitUnlessTheTimeoutIsAbsolute) {
  struct Case {
    const char* setting;
    int expected;  // what the wait for every byte returns
  } cases[] = {{"AbsoluteTimeout=False", 0}, {"AbsoluteTimeout=True", 301}};
  constexpr int kPieces = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // One byte every 150 ms: 1.2 s in all, never 500 ms of silence.
    OneShotServer peer([](int fd) {
      for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (!WriteAll(fd, "x")) return;
      }
    });
    RecordingTcpClient client;
    client.Set(c.setting);
    ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.WaitForBytes(kPieces, 500), c.expected);
    auto waited = std::chrono::steady_clock::now() - begin;
    if (c.expected == 0) {
      EXPECT_EQ(client.receivedBytes, std::string(kPieces, 'x'));
    } else {
      EXPECT_EQ(client.error().text, "Timeout.");
      EXPECT_LT(client.receivedBytes.size(), static_cast<size_t>(kPieces));
      // Counted from the start of the wait, not from the last byte.
      EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
    client.Close(0);
    peer.Join();
  }
}

}  // namespace
}  // namespace crv::test
