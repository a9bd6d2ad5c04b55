// The settings grammar, error texts, and the wait step of SocketBase with a
// scripted clock and resolver.
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/winsock_text.h"
#include "net/socket_base.h"
#include "platform/clock.h"

namespace crv {
namespace {

// The name may be followed by an index in "[]" or "()" and by "=value"; the value is kept
// verbatim, spaces and later "=" included. An unclosed bracket still reads its number, and a
// non-numeric index gives hasIndex with 0.
TEST(ConfigGrammar, Requests) {
  struct Case {
    const char* text;
    const char* name;
    bool write;
    const char* value;
    bool hasIndex;
    int index;
  } cases[] = {
      {"", "", false, "", false, 0},
      {"Name", "Name", false, "", false, 0},
      {"Name=", "Name", true, "", false, 0},
      {"Name= a=b ", "Name", true, " a=b ", false, 0},
      {"Name[3]", "Name", false, "", true, 3},
      {"Name(-2)=x", "Name", true, "x", true, -2},
      {"Name[7=v", "Name", true, "v", true, 7},
      {"Name[x]=v", "Name", true, "v", true, 0},
  };
  for (const auto& c : cases) {
    ConfigRequest r = ParseConfigRequest(c.text);
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.isWrite, c.write) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.hasIndex, c.hasIndex) << c.text;
    EXPECT_EQ(r.index, c.index) << c.text;
  }
}

TEST(ConfigGrammar, Values) {
  // Only these spellings are true, in any case; "on", "2", "01" and a trailing space are false.
  for (const char* t : {"TRUE", "true", "yes", "YeS", "1"}) EXPECT_TRUE(ParseConfigBool(t)) << t;
  for (const char* t : {"on", "2", "", "true ", "01"}) EXPECT_FALSE(ParseConfigBool(t)) << t;
  struct {
    const char* text;
    int32_t decimal;
    int32_t hex;
  } numbers[] = {
      {"0x1F", 0, 31},   {"0XAB", 0, 171},      {"0xff", 0, 0},     {"0xFFFFFFFF", 0, -1},
      {"12ab", 12, 12},  {"-5", -5, -5},        {"+5", 5, 5},       {"", 0, 0},
      {"x1", 0, 0},      {"4294967296", 0, 0},  {"0x1G", 0, 1},     {"2147483648", INT32_MIN, INT32_MIN},
  };
  // ParseConfigInt reads a sign and leading decimal digits and stops at the first other character,
  // so "12ab" gives 12. ParseConfigIntOrHex also reads a 0x or 0X prefix as hex, so "0x1G" gives
  // 1, and "0xFFFFFFFF" gives the 32-bit pattern -1.
  for (const auto& n : numbers) {
    EXPECT_EQ(ParseConfigInt(n.text), n.decimal) << n.text;
    EXPECT_EQ(ParseConfigIntOrHex(n.text), n.hex) << n.text;
  }
}

TEST(ErrorTexts, DerivedFromTheCode) {
  struct {
    Rc code;
    const char* text;
  } cases[] = {
      {301, "Interrupted."},
      {200, "Out of memory."},
      {10061, "[10061] Connection refused"},
      {12345, "[12345] (no description available)"},
      {11001, "[11001] Host not found"},
      {10066, "[10066] Directory not empt"},
      {-1, "[-1] (no description available)"},
  };
  // Small codes give fixed sentences; other codes print as "[code] text", or "[code] (no
  // description available)" when no text is known, negative codes included.
  for (const auto& c : cases) {
    std::string text;
    AppendDerivedErrorText(c.code, text);
    EXPECT_EQ(text, c.text);
  }
}

class FakeClock : public platform::Clock {
 public:
  // NowMs returns whatever the test last assigned to now.
  uint64_t now = 0;
  uint64_t NowMs() const override { return now; }
};

TEST(SocketBase, DeadlineSurvivesThe32BitTickWrap) {
  FakeClock clock;
  // 0xFFFFFFF0 is 4294967280, so the 100 ms deadline is 4294967380, which is 2^32+84. After +50
  // the clock reads 2^32+34, still before the deadline; after +51 more it reads 2^32+85, past it.
  clock.now = 0xFFFFFFF0ull;  // 16 ms before a 32-bit tick count would wrap
  platform::SetClockForTesting(&clock);
  net::SocketBase base;
  ConfigAnswer answer(base.error().text);
  base.Config(ParseConfigRequest("TimeoutInMilliseconds=1"), answer);
  base.SetTimeout(100);
  base.StartDeadline();
  EXPECT_TRUE(base.WaitStep(0));
  clock.now += 50;  // past the wrap, before the deadline
  EXPECT_TRUE(base.WaitStep(0));
  clock.now += 51;
  EXPECT_FALSE(base.WaitStep(0));
  EXPECT_EQ(base.error().text, "Timeout.");
  // No timeout: no deadline, however far the clock moves.
  base.SetTimeout(0);
  base.StartDeadline();
  clock.now += 1ull << 40;
  EXPECT_TRUE(base.WaitStep(0));
  // The fake is a local, so it is cleared before the test returns.
  platform::SetClockForTesting(nullptr);
}

class ScriptedResolver : public platform::sock::Resolver {
 public:
  int Resolve(const std::string& host, int family, std::vector<platform::sock::Address>& out) override {
    asked.push_back(host);
    if (host != "known.test") return platform::sock::kWsaHostNotFound;
    platform::sock::Address a;
    platform::sock::ParseNumeric(family == AF_INET6 ? "fd00::7" : "10.1.2.3", family, a);
    out.push_back(a);
    return 0;
  }
  std::vector<std::string> asked;
};

TEST(SocketBase, LocalHostNamesGoThroughTheResolver) {
  ScriptedResolver resolver;
  platform::sock::SetResolverForTesting(&resolver);
  net::SocketBase base;
  std::string out;
  // 11001 is the host-not-found code. The asked list below shows that the numeric address never
  // reaches the resolver.
  EXPECT_EQ(base.SetLocalHost("nowhere.test"), 11001);
  EXPECT_EQ(base.SetLocalHost("known.test"), 0);
  EXPECT_EQ(base.GetLocalHost(out), 0);
  EXPECT_EQ(out, "10.1.2.3");
  EXPECT_EQ(base.SetLocalHost("192.168.7.9"), 0);  // numeric: no lookup
  EXPECT_EQ(base.GetLocalHost(out), 0);
  EXPECT_EQ(out, "192.168.7.9");
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"nowhere.test", "known.test"}));
  platform::sock::SetResolverForTesting(nullptr);
}

}  // namespace
}  // namespace crv
