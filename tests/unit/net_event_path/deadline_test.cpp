// The deadline pushed forward by traffic, on a scripted clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/config.h"
#include "net/socket_base.h"
#include "platform/clock.h"

namespace crv::net {
namespace {

class ScriptedClock : public platform::Clock {
 public:
  uint64_t now = 1000000;
  uint64_t NowMs() const override { return now; }
};

class ScriptedClockScope {
 public:
  explicit ScriptedClockScope(const platform::Clock* clock) { platform::SetClockForTesting(clock); }
  ~ScriptedClockScope() { platform::SetClockForTesting(nullptr); }
};

void Set(SocketBase& base, const char* request) {
  ConfigAnswer answer(base.error().text);
  ASSERT_EQ(base.Config(ParseConfigRequest(request), answer), 0) << request;
}

TEST(RestartDeadline, CountsFromTheStepThatSawTheLastActivityUnlessAbsolute) {
  struct Case {
    const char* absolute;
    uint32_t timeoutMs;
    uint64_t activityAt;  // ms after the wait began
    uint64_t stillWaitingAt;
    bool timedOutAt1500;
  } cases[] = {
      // 1000 ms timeout, traffic at 800: the wait runs to 1800.
      {"AbsoluteTimeout=False", 1000, 800, 1800, false},
      // The same with an absolute timeout: traffic changes nothing.
      {"AbsoluteTimeout=True", 1000, 800, 1000, true},
      // No timeout: traffic starts no deadline.
      {"AbsoluteTimeout=False", 0, 800, 1u << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absolute + std::string(" timeout ") + std::to_string(c.timeoutMs));
    ScriptedClock clock;
    ScriptedClockScope scope(&clock);
    SocketBase base;
    Set(base, "TimeoutInMilliseconds=1");
    Set(base, c.absolute);
    base.SetTimeout(static_cast<int>(c.timeoutMs));
    const uint64_t begin = clock.now;
    base.StartDeadline();
    clock.now = begin + c.activityAt;
    // Traffic handled inside a wait step: that step restarts the deadline.
    base.RestartDeadline();
    EXPECT_TRUE(base.WaitStep(0));
    clock.now = begin + c.stillWaitingAt;
    EXPECT_TRUE(base.WaitStep(0));
    clock.now = begin + 1500;
    EXPECT_EQ(base.WaitStep(0), !c.timedOutAt1500);
    clock.now = begin + c.stillWaitingAt + 1;
    if (c.timeoutMs != 0) {
      EXPECT_FALSE(base.WaitStep(0));
      EXPECT_EQ(base.error().text, "Timeout.");
    }
  }
}

}  // namespace
}  // namespace crv::net

namespace crv::net {
namespace {

TEST(RestartDeadline, AnExplicitStartOrANewTimeoutWinsOverNotedActivity) {
  ScriptedClock clock;
  ScriptedClockScope scope(&clock);
  SocketBase base;
  Set(base, "TimeoutInMilliseconds=1");
  base.SetTimeout(1000);
  const uint64_t begin = clock.now;
  base.StartDeadline();
  base.RestartDeadline();
  // A new timeout clears the deadline and the noted traffic: no wait runs out.
  base.SetTimeout(1000);
  clock.now = begin + 5000;
  EXPECT_TRUE(base.WaitStep(0));
  EXPECT_TRUE(base.WaitStep(0));
  // A blocking method that starts its deadline after the traffic counts from its start.
  base.RestartDeadline();
  base.StartDeadline();
  clock.now += 1001;
  EXPECT_FALSE(base.WaitStep(0));
  EXPECT_EQ(base.error().text, "Timeout.");
}

}  // namespace
}  // namespace crv::net
