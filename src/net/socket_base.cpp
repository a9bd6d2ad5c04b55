/*
 * Implements the shared base of networked objects: the settings table and its fallback names, the
 * notification handle made through the thread's message loop, the wait step that blocking methods
 * loop on, timeout conversion, local address selection and traffic recording. A blocking call sets
 * a deadline with StartDeadline, then repeats WaitStep until its condition holds. Each step
 * dispatches at most one pending message, consumes interrupt requests, and restarts the deadline
 * after noted traffic. A step ends the wait on quit, close, timeout or a destroyed handle. Config
 * tries the table first and falls back to ConfigRoot for names the table lacks.
 */
#include "net/socket_base.h"


#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"

namespace crv::net {
namespace {

using platform::MessageLoop;
namespace sock = platform::sock;

// Counts StaticStartup calls not yet matched by StaticCleanup; it never goes below 0.
std::atomic<int> g_startups{0};

// Names of the traffic types "QOSTrafficType" accepts besides numbers.
constexpr const char* kTrafficTypes[] = {"BestEffort", "Background", "ExcellentEffort", "AudioVideo", "Voice", "Control"};

// A traffic type by name (any case) or, failing that, as a decimal number.
int32_t TrafficTypeValue(std::string_view text) {
  // The index in kTrafficTypes is the value, so "Voice" gives 4; names are tried before the text
  // is read as a number.
  for (size_t i = 0; i < std::size(kTrafficTypes); ++i)
    if (EqualsNoCase(kTrafficTypes[i], text)) return static_cast<int32_t>(i);
  return ParseConfigInt(text);
}


}  // namespace

// Each entry binds a setting name to a member, or to lambdas; WinsockStatus always answers 0 and
// WinsockVersion "2.2", and neither can be written.
const Setting<SocketBase> SocketBase::kSettings[] = {
    {.name = "SelectWaitMillis", .kind = SettingKind::Int, .intField = &SocketBase::selectWaitMillis_},
    {.name = "AbsoluteTimeout", .kind = SettingKind::Bool, .boolField = &SocketBase::absoluteTimeout_},
    {.name = "TimeoutInMilliseconds", .kind = SettingKind::Bool01, .boolField = &SocketBase::timeoutInMilliseconds_},
    {.name = "WinsockStatus",
     .kind = SettingKind::Int,
     .access = SettingAccess::ReadOnly,
     .read = [](const SocketBase&, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(0); }},
    {.name = "IgnoreExternalEvents", .kind = SettingKind::Bool, .boolField = &SocketBase::ignoreExternalEvents_},
    {.name = "WinsockVersion",
     .kind = SettingKind::Text,
     .access = SettingAccess::ReadOnly,
     .read = [](const SocketBase&, const ConfigRequest&, ConfigAnswer& a) { a.SetText("2.2"); }},
    {.name = "QOSTrafficType",
     .kind = SettingKind::Int,
     .intField = &SocketBase::qosTrafficType_,
     // Stored only: no traffic flow is created on this platform.
     .write = [](SocketBase& self, const ConfigRequest& req) { self.qosTrafficType_ = TrafficTypeValue(req.value); }},
    {.name = "SSLSecurityFlags", .kind = SettingKind::IntOrHex, .intField = &SocketBase::sslSecurityFlags_},
    {.name = "SSLEnabledProtocols", .kind = SettingKind::IntOrHex, .intField = &SocketBase::sslEnabledProtocols_},
    {.name = "SSLProvider", .kind = SettingKind::Text, .textField = &SocketBase::sslProvider_},
    {.name = "SSLCipherStrength", .kind = SettingKind::IntOrHex, .intField = &SocketBase::sslCipherStrength_},
    {.name = "UseDefaultCredentials", .kind = SettingKind::Bool, .boolField = &SocketBase::useDefaultCredentials_},
    {.name = "ReuseSSLSession", .kind = SettingKind::Bool, .boolField = &SocketBase::reuseSSLSession_},
    {.name = "UseIPv6", .kind = SettingKind::Bool, .boolField = &SocketBase::useIPv6_},
    {.name = "KerberosSPN", .kind = SettingKind::Text, .textField = &SocketBase::kerberosSPN_},
    {.name = "RecordToFile", .kind = SettingKind::Text, .textField = &SocketBase::recordToFile_},
};

const std::span<const Setting<SocketBase>> SocketBase::Settings() { return kSettings; }


SocketBase::SocketBase() {
  ClearError();
  // Charset mode starts at 1 only when the system ANSI code page is 932; the "CharsetMode" setting
  // can change it later.
  charsetMode_ = platform::SystemAnsiCodePage() == 932 ? 1 : 0;
  localAddress4_ = sock::AnyAddress(sock::kFamilyIPv4);
  localAddress6_ = sock::AnyAddress(sock::kFamilyIPv6);
  // A failed handle does not stop construction: windowFailed_ lets EnsureWindow try again later.
  window_ = MessageLoop::Current().CreateHandle(this);
  windowFailed_ = !window_;
}

SocketBase::~SocketBase() {
  sock::Close(socket_);
  recorder_.Close();
  DestroyWindow();
}

void SocketBase::StaticStartup() { g_startups.fetch_add(1); }

void SocketBase::StaticCleanup() {
  // Compare-and-swap loop: it decrements only while the count is positive, so an extra cleanup
  // leaves it at 0; a failed exchange reloads prev and retries.
  int prev = g_startups.load();
  while (prev > 0 && !g_startups.compare_exchange_weak(prev, prev - 1)) {
  }
}

Rc SocketBase::EnsureWindow() {
  // A handle destroyed on purpose is not made again.
  if (!windowFailed_) return kOk;
  MessageLoop& loop = MessageLoop::Current();
  window_ = loop.CreateHandle(this);
  windowFailed_ = !window_;
  if (window_) return kOk;
  // The loop's own setup error is preferred, and kWsaENoBufs is returned when it reports none.
  return loop.SetupError() != 0 ? loop.SetupError() : sock::kWsaENoBufs;
}

void SocketBase::DestroyWindow() {
  // windowFailed_ is left as it was, so EnsureWindow does not remake a handle destroyed here.
  if (window_) MessageLoop::Current().DestroyHandle(window_);
  window_ = platform::Handle{};
}

// --- settings ---------------------------------------------------------------

Rc SocketBase::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // A name the table handles ends here with its result; otherwise the names kept outside the table
  // are tried.
  if (auto rc = ApplySetting<SocketBase>(Settings(), *this, request, answer)) return *rc;
  return ConfigRoot(request, answer);
}

Rc SocketBase::ConfigRoot(const ConfigRequest& request, ConfigAnswer& answer) {
  // Names compare without case; a write parses the value, and a read answers the current number.
  if (EqualsNoCase(request.name, "CodePage")) {
    if (request.isWrite)
      codePage_ = ParseConfigInt(request.value);
    else
      answer.SetInt(codePage_);
    return kOk;
  }
  if (EqualsNoCase(request.name, "CharsetMode")) {
    if (request.isWrite)
      charsetMode_ = ParseConfigInt(request.value);
    else
      answer.SetInt(charsetMode_);
    return kOk;
  }
  // Neither level knows the name: the answer is emptied, and the error state records the failure
  // whose code is returned.
  answer.SetEmpty();
  return error_.Fail(kErrUnknownSetting, kTextUnknownSetting);
}

// --- waiting ----------------------------------------------------------------

void SocketBase::StartDeadline() {
  activityPending_ = false;
  // Monotonic milliseconds; a timeout of 0 leaves deadline_ at 0, meaning no deadline. Pending
  // activity is dropped because the new deadline already counts from now.
  deadline_ = timeoutMs_ != 0 ? platform::NowMs() + timeoutMs_ : 0;
}

void SocketBase::SetTimeout(int value) {
  // Any running deadline is dropped; the new timeout takes effect at the next StartDeadline.
  deadline_ = 0;
  activityPending_ = false;
  if (timeoutInMilliseconds_) {
    // The int is taken as unsigned, so -1 becomes 4294967295 ms.
    timeoutMs_ = static_cast<uint32_t>(value);
    return;
  }
  // Seconds: computed in 64 bits and held at the largest timeout rather than wrapped.
  uint64_t ms = static_cast<uint64_t>(static_cast<uint32_t>(value)) * 1000u;
  // e.g. 5000000 seconds gives 5000000000 ms, held at 4294967295.
  timeoutMs_ = static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

int SocketBase::GetTimeout() const {
  // Seconds mode reports whole seconds, so a value set in seconds reads back unchanged.
  return static_cast<int>(timeoutInMilliseconds_ ? timeoutMs_ : timeoutMs_ / 1000u);
}

bool SocketBase::WaitStep(int waitMillis) {
  // Turns a pending request into the state interrupted() reports, with the error text set.
  auto consumeInterrupt = [this] {
    interruptRequested_ = false;
    interrupted_ = true;
    error_.text = kTextInterrupted;
  };
  // Checked both before and after the message step, so an Interrupt called by a dispatched handler
  // ends this same step.
  if (interruptRequested_) {
    consumeInterrupt();
    return false;
  }
  MessageLoop& loop = MessageLoop::Current();
  platform::Message m;
  bool windowChecked = false;
  // At most one message is dispatched per step; the step waits for input only when none was
  // pending, and a waitMillis of 0 just polls.
  if (loop.Peek(m)) {
    if (m.msg == platform::kMsgQuit) {
      // The host's own loop must still see it.
      loop.PostQuit(static_cast<int>(m.wParam));
      return false;
    }
    // inDispatch_ marks messages handled inside this object's wait for DiscardsExternalEvents, and
    // restoring the outer value keeps nested waits correct.
    bool outer = inDispatch_;
    inDispatch_ = true;
    loop.Dispatch(m);
    inDispatch_ = outer;
    // A close message ends the wait after it has been handled.
    if (m.msg == platform::kMsgClose) return false;
    // The dispatched handler may have destroyed this object's handle.
    if (!MessageLoop::IsValid(window_)) return false;
    windowChecked = true;  // nothing below can destroy it
  } else if (waitMillis != 0) {
    loop.WaitForInput(waitMillis);
  }
  if (interruptRequested_) {
    consumeInterrupt();
    return false;
  }
  // Noted activity restarts the deadline from this clock reading instead of testing it, so a step
  // with traffic never times out.
  if (activityPending_) {
    // Traffic during this step: the deadline counts from now.
    StartDeadline();
  } else if (deadline_ != 0 && platform::NowMs() > deadline_) {
    // Only the text is set here; WaitFor turns the false result into kErrWaitEnded.
    error_.text = kTextTimeout;
    return false;
  }
  // With no message dispatched, the handle is checked here instead.
  return windowChecked || MessageLoop::IsValid(window_);
}

Rc SocketBase::Interrupt() {
  // Only the request is set, and the wait consumes it at its next check; interrupted_ reads false
  // until then.
  interruptRequested_ = true;
  interrupted_ = false;
  return kOk;
}

Rc SocketBase::DoEvents() {
  // The step's result is dropped, so DoEvents always returns kOk; an interrupt requested earlier
  // is consumed here as well.
  WaitStep(selectWaitMillis_);
  return kOk;
}

// --- notifications ------------------------------------------------------------

intptr_t SocketBase::OnMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Every notification passes through this final override, so the lifetime scope covers all
  // derived handlers.
  LifetimeScope scope(lifetime_);
  return OnWindowMessage(msg, wParam, lParam);
}

// The base handles no message and answers 0.
intptr_t SocketBase::OnWindowMessage(uint32_t, uintptr_t, intptr_t) { return 0; }

// --- local address ------------------------------------------------------------

Rc SocketBase::GetLocalHost(std::string& out) {
  // A bound local address is reported in numeric form; with the any address, the machine's host
  // name is returned.
  const sock::Address& local = localAddress();
  if (!sock::IsUnspecified(local)) {
    out = sock::NumericHost(local);
    return kOk;
  }
  return sock::HostName(out);
}

Rc SocketBase::SetLocalHost(std::string_view text) {
  ClearError();
  // Empty text resets both families to the any address.
  if (text.empty()) {
    localAddress4_ = sock::AnyAddress(sock::kFamilyIPv4);
    localAddress6_ = sock::AnyAddress(sock::kFamilyIPv6);
    return kOk;
  }
  std::string host(text);
  int family = useIPv6_ ? sock::kFamilyIPv6 : sock::kFamilyIPv4;
  sock::Address parsed;
  // A numeric address is used as it stands; otherwise the name is resolved in the family UseIPv6
  // selects, and the first result is kept.
  if (!sock::ParseNumeric(host, family, parsed)) {
    std::vector<sock::Address> found;
    Rc rc = sock::Resolve(host, family, found);
    // When the socket library is not initialised, the call succeeds without changing the address.
    if (rc == sock::kWsaNotInitialised) return kOk;
    if (rc != kOk) return rc;
    parsed = found.front();
  }
  // The port is zeroed, and only the address of the selected family changes.
  parsed.set_port(0);
  (useIPv6_ ? localAddress6_ : localAddress4_) = parsed;
  return kOk;
}

// --- traffic recording ----------------------------------------------------------

Rc SocketBase::OpenRecording() {
  // With no file configured, recording stays off and the call succeeds.
  if (recordToFile_.empty()) return kOk;
  return recorder_.Open(recordToFile_);
}

Rc SocketBase::RecordTraffic(int direction, std::string_view first, std::string_view second) {
  if (direction == TrafficRecorder::kSent && maskSentTraffic_) {
    // The line end is taken from the last piece, so a masked line keeps its "\r\n" or "\n" ending
    // and everything else is replaced.
    std::string_view last = second.empty() ? first : second;
    return recorder_.Record(direction, last.ends_with("\r\n") ? "****\r\n" : last.ends_with('\n') ? "****\n" : "****");
  }
  return recorder_.Record(direction, first, second);
}

}  // namespace crv::net
