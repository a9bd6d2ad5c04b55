// The component frame as a host sees it: through the exported C functions of
// a component loaded with dlopen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/peer_process.h"
#include "test_api.h"

namespace crv::test {
namespace {

TEST(FrameAbi, PseudoPropertiesAndStaticCalls) {
  Host h;
  ASSERT_NE(h.obj, nullptr);
  EXPECT_EQ(h.Text(0), "CORVANESSL_VERSION_8_0_3670");
  EXPECT_EQ(h.Number(2010), 0);
  EXPECT_EQ(h.Config("CodePage=1252"), "");
  EXPECT_EQ(h.Number(2010), 1252);
  const auto* wide = static_cast<const char16_t*>(h.api.Get(h.obj, 10000, 0, nullptr));
  EXPECT_EQ(std::u16string(wide), u"CORVANESSL_VERSION_8_0_3670");
  // Start-up and clean-up are counted and harmless to repeat.
  EXPECT_EQ(h.api.StaticInit(nullptr), 0);
  EXPECT_EQ(h.api.StaticInit(nullptr), 0);
  EXPECT_EQ(h.api.StaticDestroy(), 0);
  EXPECT_EQ(h.api.StaticDestroy(), 0);
  EXPECT_EQ(h.api.Destroy(nullptr), 0);
}

// Each row runs its requests in order on a fresh object; the last answer counts.
struct ConfigCase {
  std::vector<std::string> requests;
  std::string answer;
  int code;
};

TEST(FrameAbi, ConfigGrammar) {
  const ConfigCase cases[] = {
      {{"TimeoutInMilliseconds"}, "0", 0},
      {{"timeoutinmilliseconds=YES", "TimeoutInMilliseconds"}, "1", 0},
      {{"UseIPv6=yes", "UseIPv6"}, "True", 0},
      {{"UseIPv6=on", "UseIPv6"}, "False", 0},
      {{"UseIPv6=1", "USEIPV6"}, "True", 0},
      {{"AbsoluteTimeout"}, "False", 0},
      {{"SelectWaitMillis"}, "20", 0},
      {{"SelectWaitMillis=0x1F", "SelectWaitMillis"}, "0", 0},     // decimal setting: "x" ends the number
      {{"SelectWaitMillis=-12abc", "SelectWaitMillis"}, "-12", 0},
      {{"SelectWaitMillis=+7", "SelectWaitMillis"}, "7", 0},
      {{"SelectWaitMillis=", "SelectWaitMillis"}, "0", 0},
      {{"SelectWaitMillis=4294967297", "SelectWaitMillis"}, "1", 0},  // 64-bit sum, truncated to 32
      {{"SSLEnabledProtocols"}, "255", 0},
      {{"SSLEnabledProtocols=0xff", "SSLEnabledProtocols"}, "0", 0},  // lower-case digits end the number
      {{"SSLEnabledProtocols=0xFF", "SSLEnabledProtocols"}, "255", 0},
      {{"SSLSecurityFlags=0X1F", "SSLSecurityFlags"}, "31", 0},
      {{"SSLCipherStrength=128", "SSLCipherStrength"}, "128", 0},
      {{"QOSTrafficType=voice", "QOSTrafficType"}, "4", 0},
      {{"QOSTrafficType=AUDIOVIDEO", "QOSTrafficType"}, "3", 0},
      {{"QOSTrafficType=7", "QOSTrafficType"}, "7", 0},
      {{"KerberosSPN=  HTTP/a=b ", "KerberosSPN"}, "  HTTP/a=b ", 0},  // byte for byte, no trimming
      {{"KerberosSPN[3]=x", "kerberosspn(0)"}, "x", 0},                 // an index the setting ignores
      {{"SSLProvider"}, "Microsoft Unified Security Protocol Provider", 0},
      {{"WinsockVersion"}, "2.2", 0},
      {{"WinsockVersion=9.9", "WinsockVersion"}, "2.2", 0},  // read-only: the write is ignored
      {{"WinsockStatus=5", "WinsockStatus"}, "0", 0},
      {{"CharsetMode"}, "0", 0},
      {{"CodePage=932", "CodePage"}, "932", 0},
      {{"NoSuchSetting"}, "", -1},
      {{"NoSuchSetting=1"}, "", -1},
      {{""}, "", -1},
  };
  for (const auto& c : cases) {
    Host h;
    int rc = 0;
    std::string answer;
    for (const auto& r : c.requests) answer = h.Config(r, &rc);
    std::string where = c.requests.back();
    EXPECT_EQ(answer, c.answer) << where;
    EXPECT_EQ(rc, c.code) << where;
    EXPECT_EQ(h.LastCode(), c.code) << where;
    if (c.code == -1) {
      EXPECT_EQ(h.LastError(), "Unknown config setting.") << where;
    }
  }
}

TEST(FrameAbi, ConfigNumberAnswerIsTheErrorText) {
  Host h;
  EXPECT_EQ(h.Config("SelectWaitMillis"), "20");
  EXPECT_EQ(h.LastError(), "20");
  EXPECT_EQ(h.LastCode(), 0);
  // A boolean answer points at a constant text and leaves the error text empty.
  std::vector<void*> p{const_cast<char*>("UseIPv6"), nullptr};
  EXPECT_EQ(h.Do(TESTS_METHOD_CONFIG, p), 0);
  EXPECT_STREQ(static_cast<const char*>(p[1]), "False");
  EXPECT_EQ(h.LastError(), "");
}

TEST(FrameAbi, TimeoutUnits) {
  Host h;
  EXPECT_EQ(h.SetNumber(TESTS_PROP_TIMEOUT, 5), 0);
  EXPECT_EQ(h.Number(TESTS_PROP_TIMEOUT), 5);
  h.Config("TimeoutInMilliseconds=true");
  EXPECT_EQ(h.Number(TESTS_PROP_TIMEOUT), 5000);  // the stored value is not converted
  h.Config("TimeoutInMilliseconds=false");
  EXPECT_EQ(h.SetNumber(TESTS_PROP_TIMEOUT, 5000000), 0);  // beyond 32 bits of ms: held, not wrapped
  EXPECT_EQ(h.Number(TESTS_PROP_TIMEOUT), 4294967);
}

TEST(FrameAbi, PropertiesAndTheirFailures) {
  Host h;
  EXPECT_EQ(h.SetText(TESTS_PROP_TEXT, "abc"), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "abc");
  EXPECT_EQ(h.SetText(TESTS_PROP_TEXT, nullptr), 0);  // null is the empty text
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "");
  EXPECT_EQ(h.SetNumber(TESTS_PROP_FLAG, 7), 0);
  EXPECT_EQ(h.Number(TESTS_PROP_FLAG), 1);
  EXPECT_EQ(h.SetNumber(TESTS_PROP_NUMBER, -9), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_SUMMARY), "/-9");
  EXPECT_EQ(h.api.Get(h.obj, 999, 0, nullptr), nullptr);  // unknown reads as 0

  // A failing binary read: null, and the code through the length pointer.
  int len = -1;
  EXPECT_EQ(h.api.Get(h.obj, TESTS_PROP_BLOB, 0, &len), nullptr);
  EXPECT_EQ(len, 10057);
  EXPECT_EQ(h.LastCode(), 10057);
  EXPECT_EQ(h.LastError(), "[10057] Socket is not connected");
  const char bytes[] = {'a', '\0', 'b'};
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_BLOB, 0, bytes, 3), 0);
  auto* got = static_cast<const char*>(h.api.Get(h.obj, TESTS_PROP_BLOB, 0, &len));
  ASSERT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(got, bytes, 3), 0);
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_BLOB, 0, bytes, -1), 10022);
  EXPECT_EQ(h.LastError(), "[10022] Invalid argument");

  // Unknown and read-only properties: -1, error state untouched.
  EXPECT_EQ(h.api.Set(h.obj, 999, 0, nullptr, 0), -1);
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_ITEMS, 0, "x", 0), -1);
  EXPECT_EQ(h.LastCode(), 10022);
  EXPECT_EQ(h.LastError(), "[10022] Invalid argument");
  // An unknown method does nothing and succeeds, in either form.
  std::vector<void*> none{nullptr, nullptr};
  EXPECT_EQ(h.Do(999, none), 0);
  EXPECT_EQ(h.Do(10000 + 999, none), 0);
  EXPECT_EQ(h.LastError(), "[10022] Invalid argument");
  // X_Get clears only the code.
  h.Number(TESTS_PROP_NUMBER);
  EXPECT_EQ(h.LastCode(), 0);
  EXPECT_EQ(h.LastError(), "[10022] Invalid argument");
}

TEST(FrameAbi, ArrayIndexChecks) {
  Host h;
  EXPECT_EQ(h.api.CheckIndex(h.obj, TESTS_PROP_ITEMS, 0), 0);
  EXPECT_EQ(h.api.CheckIndex(h.obj, TESTS_PROP_ITEMS, 2), 0);
  EXPECT_EQ(h.api.CheckIndex(h.obj, TESTS_PROP_ITEMS, 3), 280);
  EXPECT_EQ(h.api.CheckIndex(h.obj, TESTS_PROP_ITEMS, -1), 280);
  EXPECT_EQ(h.api.CheckIndex(h.obj, TESTS_PROP_TEXT, 50), 0);  // not an array
  EXPECT_EQ(h.api.CheckIndex(h.obj, -1, 50), 0);
  h.SetNumber(TESTS_PROP_NUMBER, 1);
  EXPECT_EQ(h.LastCode(), 0);  // the check never changes the error code
  // Two elements read one after the other both stay valid.
  const char* first = static_cast<const char*>(h.api.Get(h.obj, TESTS_PROP_ITEMS, 0, nullptr));
  const char* second = static_cast<const char*>(h.api.Get(h.obj, TESTS_PROP_ITEMS, 1, nullptr));
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(second, "second");
}

TEST(FrameAbi, WideForms) {
  Host h;
  const char16_t* text = u"h\u00e9llo \u20ac \U0001F600";
  EXPECT_EQ(h.api.Set(h.obj, 10000 + TESTS_PROP_TEXT, 0, text, 0), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80");
  const auto* back = static_cast<const char16_t*>(h.api.Get(h.obj, 10000 + TESTS_PROP_TEXT, 0, nullptr));
  EXPECT_EQ(std::u16string(back), text);

  // A method whose first parameter is text: slot 0 converted, the host's slot restored.
  std::u16string wideArg = u"\u00e9t\u00e9";
  std::vector<void*> p{wideArg.data(), nullptr};
  std::vector<int> lens{0, 0};
  EXPECT_EQ(h.Do(10000 + TESTS_METHOD_ECHO, p, &lens), 0);
  EXPECT_STREQ(static_cast<const char*>(p[1]), "\xC3\xA9t\xC3\xA9");  // results stay multibyte
  EXPECT_EQ(p[0], wideArg.data());

  // Another code page.
  h.Config("CodePage=1252");
  EXPECT_EQ(h.api.Set(h.obj, 10000 + TESTS_PROP_TEXT, 0, u"\u00e9\u20ac", 0), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "\xE9\x80");

  // A conversion failure is returned and the property is left alone.
  h.Config("CodePage=0");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(h.api.Set(h.obj, 10000 + TESTS_PROP_TEXT, 0, lone, 0), 1113);
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "\xE9\x80");
}

TEST(FrameAbi, EventPacking) {
  Host h;
  std::vector<void*> p{const_cast<char*>("hello"), nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_FIREDATA, p), 0);
  ASSERT_EQ(h.events.size(), 1u);
  const SeenEvent& e = h.events[0];
  EXPECT_EQ(e.id, TESTS_EVENT_DATAIN);
  EXPECT_EQ(e.count, 1);
  EXPECT_TRUE(e.terminatorZero);
  EXPECT_EQ(e.texts[0], "hello");
  EXPECT_TRUE(e.nulAfterData);
  EXPECT_EQ(reinterpret_cast<intptr_t>(p[1]), '#');  // the byte after the data is back

  // In/out slots are read back and truncated to 32 bits.
  h.onEvent = [](Host&, int id, void** params, int*) {
    if (id == TESTS_EVENT_ASK) params[1] = reinterpret_cast<void*>(static_cast<intptr_t>(0x700000002LL));
  };
  std::vector<void*> q{const_cast<char*>("accept?"), nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_ASK, q), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(q[1]), 2);
  EXPECT_EQ(h.events.back().texts[0], "accept?");
  h.onEvent = nullptr;
  ASSERT_EQ(h.Do(TESTS_METHOD_ASK, q), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(q[1]), 1);  // the untouched value, truncated

  // Without a callback nothing is delivered and nothing breaks.
  void* silent = h.api.Create(nullptr, nullptr, nullptr);
  std::vector<void*> r{const_cast<char*>("x"), nullptr};
  std::vector<int> lens{0, 0};
  EXPECT_EQ(h.api.Do(silent, TESTS_METHOD_FIREDATA, 2, r.data(), lens.data()), 0);
  h.api.Destroy(silent);
}

// 64-bit properties pass by pointer both ways, so a host on any platform gets
// the whole value.
TEST(FrameAbi, Int64PropertiesPassByPointer) {
  Host h;
  const int64_t big = 0x123456789ALL;
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_BIG, 0, &big, 0), 0);
  const auto* read = static_cast<const int64_t*>(h.api.Get(h.obj, TESTS_PROP_BIG, 0, nullptr));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, big);
  // The value stays where it is while other properties are read and set.
  h.SetNumber(TESTS_PROP_NUMBER, 5);
  EXPECT_EQ(h.Number(TESTS_PROP_NUMBER), 5);
  EXPECT_EQ(*read, big);

  // Negative values, and a pointer that is not 8-byte aligned.
  alignas(8) unsigned char raw[16] = {};
  const int64_t negative = -2;
  std::memcpy(raw + 3, &negative, sizeof negative);
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_BIG, 0, raw + 3, 0), 0);
  read = static_cast<const int64_t*>(h.api.Get(h.obj, TESTS_PROP_BIG, 0, nullptr));
  EXPECT_EQ(*read, -2);

  // A null pointer sets 0.
  EXPECT_EQ(h.api.Set(h.obj, TESTS_PROP_BIG, 0, nullptr, 0), 0);
  EXPECT_EQ(*static_cast<const int64_t*>(h.api.Get(h.obj, TESTS_PROP_BIG, 0, nullptr)), 0);
}

// Raise packs each kind of argument as the host expects and writes the host's
// in/out values back; an event the component does not have raises nothing.
TEST(FrameAbi, RaisePacksEachKindOfArgument) {
  Host h;
  const int64_t big = -0x100000001LL;
  h.api.Set(h.obj, TESTS_PROP_BIG, 0, &big, 0);
  h.SetText(TESTS_PROP_TEXT, "abcdef");
  h.api.Set(h.obj, TESTS_PROP_BLOB, 0, "x\0y", 3);
  struct Seen {
    intptr_t number = 0;
    std::string head;
    std::string blob;
    std::string data;
    bool nulAfterData = false;
    intptr_t inInt = 0;
    intptr_t inFlag = 0;
    int lengths[7] = {};
  } seen;
  h.onEvent = [&seen](Host&, int id, void** params, int* lengths) {
    if (id != TESTS_EVENT_KINDS) return;
    seen.number = reinterpret_cast<intptr_t>(params[0]);
    seen.head = static_cast<const char*>(params[1]);  // a NUL-terminated copy
    seen.blob.assign(static_cast<const char*>(params[2]), static_cast<size_t>(lengths[2]));
    const char* data = static_cast<const char*>(params[3]);
    seen.data.assign(data, static_cast<size_t>(lengths[3]));
    seen.nulAfterData = data[lengths[3]] == '\0';
    seen.inInt = reinterpret_cast<intptr_t>(params[4]);
    seen.inFlag = reinterpret_cast<intptr_t>(params[5]);
    std::copy(lengths, lengths + 7, seen.lengths);
    // The host's answers: an int beyond 32 bits (truncated on the way back) and the flag turned off.
    params[4] = reinterpret_cast<void*>(static_cast<intptr_t>(0x700000002LL));
    params[5] = nullptr;
    // The copy of the text is the host's to scribble on.
    static_cast<char*>(params[1])[0] = 'Z';
  };
  std::vector<void*> p{reinterpret_cast<void*>(1), nullptr, nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_RAISEKINDS, p), 0);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].count, 6);
  EXPECT_TRUE(h.events[0].terminatorZero);
  EXPECT_EQ(seen.number, -0x100000001LL);
  EXPECT_EQ(seen.head, "ab");
  EXPECT_EQ(seen.blob, std::string("x\0y", 3));
  EXPECT_EQ(seen.data, "abcdef");
  EXPECT_TRUE(seen.nulAfterData);
  EXPECT_EQ(seen.inInt, 7);
  EXPECT_EQ(seen.inFlag, 1);
  const int expectedLengths[7] = {0, 0, 3, 6, 0, 0, 0};
  EXPECT_TRUE(std::equal(seen.lengths, seen.lengths + 7, expectedLengths));
  EXPECT_EQ(reinterpret_cast<intptr_t>(p[1]), 2);  // written back, truncated to 32 bits
  EXPECT_EQ(reinterpret_cast<intptr_t>(p[2]), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_TEXT), "abcdef");  // the host changed only its copy

  // The absent event: no callback call, the in/out values untouched.
  std::vector<void*> q{nullptr, nullptr, nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_RAISEKINDS, q), 0);
  EXPECT_EQ(h.events.size(), 1u);
  EXPECT_EQ(reinterpret_cast<intptr_t>(q[1]), 7);
  EXPECT_EQ(reinterpret_cast<intptr_t>(q[2]), 1);
}

TEST(FrameAbi, WaitsEndByConditionTimeoutInterruptQuitAndClose) {
  Host h;
  h.Config("TimeoutInMilliseconds=1");

  // The condition: another thread posts the signal; no deadline set.
  std::vector<void*> delay{reinterpret_cast<void*>(30), nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_SIGNALFROMTHREAD, delay), 0);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 0);

  // The deadline.
  h.SetNumber(TESTS_PROP_TIMEOUT, 40);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 301);
  EXPECT_EQ(h.LastError(), "Timeout.");
  h.SetNumber(TESTS_PROP_TIMEOUT, 0);

  // An interrupt outside any wait stops the next wait at once.
  EXPECT_EQ(h.Do(TESTS_METHOD_INTERRUPT), 0);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 301);
  EXPECT_EQ(h.LastError(), "Interrupted.");

  // An interrupt from an event handler during the wait wins over the condition.
  h.onEvent = [](Host& host, int id, void**, int*) {
    if (id == TESTS_EVENT_SIGNAL) host.Do(TESTS_METHOD_INTERRUPT);
  };
  ASSERT_EQ(h.Do(TESTS_METHOD_SIGNALFROMTHREAD, delay), 0);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 301);
  EXPECT_EQ(h.LastError(), "Interrupted.");
  h.onEvent = nullptr;

  // A quit message ends the wait and is still there for the host's own loop.
  std::vector<void*> quit{reinterpret_cast<void*>(7), nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_POSTQUIT, quit), 0);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 301);
  EXPECT_EQ(h.LastError(), "Interrupted.");
  std::vector<void*> taken{nullptr, nullptr};
  ASSERT_EQ(h.Do(TESTS_METHOD_TAKEQUIT, taken), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(taken[0]), 7);

  // A close message ends the wait too.
  ASSERT_EQ(h.Do(TESTS_METHOD_POSTCLOSE), 0);
  EXPECT_EQ(h.Do(TESTS_METHOD_WAITFORSIGNAL), 301);
  EXPECT_EQ(h.LastError(), "Interrupted.");
}

TEST(FrameAbi, DestroyFromInsideAnEventIsDeferred) {
  Host counter;
  intptr_t before = counter.Number(TESTS_PROP_LIVEOBJECTS);
  {
    Host h;
    EXPECT_EQ(counter.Number(TESTS_PROP_LIVEOBJECTS), before + 1);
    h.onEvent = [](Host& host, int id, void**, int*) {
      if (id != TESTS_EVENT_SIGNAL) return;
      host.api.Destroy(host.obj);
      host.obj = nullptr;
    };
    void* obj = h.obj;
    std::vector<void*> delay{reinterpret_cast<void*>(10), nullptr};
    ASSERT_EQ(h.Do(TESTS_METHOD_SIGNALFROMTHREAD, delay), 0);
    std::vector<void*> none(2, nullptr);
    std::vector<int> lens(2, 0);
    // The wait ends because the object is going away; it is freed when the call returns.
    EXPECT_EQ(h.api.Do(obj, TESTS_METHOD_WAITFORSIGNAL, 0, none.data(), lens.data()), 301);
    EXPECT_EQ(counter.Number(TESTS_PROP_LIVEOBJECTS), before);
  }
  {
    Host h;
    h.onEvent = [](Host& host, int id, void**, int*) {
      if (id != TESTS_EVENT_DATAIN) return;
      host.api.Destroy(host.obj);
      host.obj = nullptr;
    };
    void* obj = h.obj;
    std::vector<void*> p{const_cast<char*>("bye"), nullptr};
    std::vector<int> lens(2, 0);
    EXPECT_EQ(h.api.Do(obj, TESTS_METHOD_FIREDATA, 2, p.data(), lens.data()), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(p[1]), '#');
    EXPECT_EQ(counter.Number(TESTS_PROP_LIVEOBJECTS), before);
  }
}

TEST(FrameAbi, IgnoreExternalEventsDiscardsOnlyForeignDispatch) {
  for (bool ignore : {false, true}) {
    Host a;
    Host b;
    a.Config(std::string("IgnoreExternalEvents=") + (ignore ? "true" : "false"));
    ASSERT_EQ(a.Do(TESTS_METHOD_POSTSIGNAL), 0);
    b.Do(TESTS_METHOD_DOEVENTS);  // b's wait step dispatches a's message
    EXPECT_EQ(a.events.size(), ignore ? 0u : 1u) << "ignore=" << ignore;
    // In a's own wait step the message is always handled.
    ASSERT_EQ(a.Do(TESTS_METHOD_POSTSIGNAL), 0);
    a.Do(TESTS_METHOD_DOEVENTS);
    EXPECT_EQ(a.events.size(), ignore ? 1u : 2u) << "ignore=" << ignore;
  }
}

TEST(FrameAbi, LocalHost) {
  Host h;
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(h.Text(TESTS_PROP_LOCALHOST), name);
  EXPECT_EQ(h.SetText(TESTS_PROP_LOCALHOST, "127.0.0.1"), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_LOCALHOST), "127.0.0.1");
  h.Config("UseIPv6=true");
  EXPECT_EQ(h.SetText(TESTS_PROP_LOCALHOST, "::1"), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_LOCALHOST), "::1");
  EXPECT_EQ(h.SetText(TESTS_PROP_LOCALHOST, ""), 0);
  EXPECT_EQ(h.Text(TESTS_PROP_LOCALHOST), name);
}

TEST(FrameAbi, TrafficRecording) {
  TempDir dir;
  std::string path = dir.File("session.exp");
  Host h;
  // Without a file there is nothing to record into.
  std::vector<void*> rec{reinterpret_cast<void*>(0), const_cast<char*>("x")};
  std::vector<int> lens{0, 1};
  EXPECT_EQ(h.Do(TESTS_METHOD_RECORD, rec, &lens), 5);
  EXPECT_EQ(h.LastError(), "[5] (no description available)");

  h.Config("RecordToFile=" + path);
  ASSERT_EQ(h.Do(TESTS_METHOD_OPENRECORDING), 0);
  const char sent[] = {'A', '\0', 'B'};
  rec = {reinterpret_cast<void*>(0), const_cast<char*>(sent)};
  lens = {0, 3};
  EXPECT_EQ(h.Do(TESTS_METHOD_RECORD, rec, &lens), 0);
  std::string received = "$\"{}[]\\\r\n\x01\xff~";
  rec = {reinterpret_cast<void*>(1), received.data()};
  lens = {0, static_cast<int>(received.size())};
  EXPECT_EQ(h.Do(TESTS_METHOD_RECORD, rec, &lens), 0);
  rec = {reinterpret_cast<void*>(2), received.data()};  // other directions write nothing
  EXPECT_EQ(h.Do(TESTS_METHOD_RECORD, rec, &lens), 0);

  std::string expected =
      "\r\nexpect -exact \"A\\000B\"\r\n"
      "\r\nsend -nonewline \"\\$\\\"\\{\\}\\[\\]\\\\\r\n\\001\\377~\"\r\n";
  EXPECT_EQ(ReadFile(path), expected);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link in the file's place is not followed.
  std::string target = dir.File("elsewhere");
  std::string link = dir.File("link.exp");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Host other;
  other.Config("RecordToFile=" + link);
  EXPECT_EQ(other.Do(TESTS_METHOD_OPENRECORDING), 5);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace crv::test
