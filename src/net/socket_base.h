// The root of every networked object: its error state and code page, its
// notification handle, the wait step of blocking methods, timeouts, the base
// settings, the local address and the traffic recording.
//
// Everything runs on the thread that created the object. A blocking method
// waits like this:
//     StartDeadline();
//     Rc rc = WaitFor([&] { return connected_; });   // 0, or 301 on timeout,
//                                                    // interrupt, quit or close
// Notifications that advance the condition are dispatched inside the wait.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "core/config.h"
#include "core/error_state.h"
#include "core/lifetime.h"
#include "net/traffic_recorder.h"
#include "platform/msgloop.h"
#include "platform/sock.h"

namespace crv::net {

class SocketBase : public platform::MessageTarget {
 public:
  SocketBase();
  virtual ~SocketBase();
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  // Process-wide start-up and clean-up; counted, so repeated calls are harmless.
  static void StaticStartup();
  static void StaticCleanup();

  // --- error state -------------------------------------------------------
  ErrorState& error() { return error_; }
  const ErrorState& error() const { return error_; }
  // Code 0, empty text: every operation starts with it.
  void ClearError() { error_.Clear(); }
  int codePage() const { return codePage_; }
  int charsetMode() const { return charsetMode_; }

  // --- settings ----------------------------------------------------------
  // Applies a setting request, trying each class from the most derived down.
  // A name no level knows fails with -1 "Unknown config setting.".
  virtual Rc Config(const ConfigRequest& request, ConfigAnswer& answer);

  // --- waiting -----------------------------------------------------------
  // Starts the deadline of a blocking method (none when the timeout is 0).
  void StartDeadline();
  // Pushes the deadline forward after traffic, unless "AbsoluteTimeout" holds.
  // It runs for every piece sent or received, so it only notes the activity:
  // the next wait step that checks the deadline restarts it from its own
  // reading of the clock, taken right after the message it dispatched.
  void RestartDeadline() {
    if (!absoluteTimeout_) activityPending_ = true;
  }
  void SetTimeout(int value);
  int GetTimeout() const;
  uint32_t timeoutMs() const { return timeoutMs_; }
  bool timeoutInMilliseconds() const { return timeoutInMilliseconds_; }
  bool absoluteTimeout() const { return absoluteTimeout_; }
  int selectWaitMillis() const { return selectWaitMillis_; }

  // One pass of the wait loop: true to go on waiting, false when the wait
  // must end (interrupt, deadline, quit, close, or the handle destroyed).
  bool WaitStep(int waitMillis);
  // Runs wait steps until `done()` holds (0) or a step ends the wait (301).
  template <class Pred>
  Rc WaitFor(Pred done) {
    for (;;) {
      if (!WaitStep(selectWaitMillis_)) return kErrWaitEnded;
      if (done()) return kOk;
    }
  }
  // Asks the running (or the next) wait to end with "Interrupted.".
  Rc Interrupt();
  // Handles waiting messages once; what an event-driven host calls in its loop.
  Rc DoEvents();
  bool interrupted() const { return interrupted_; }

  // --- local address -----------------------------------------------------
  virtual Rc GetLocalHost(std::string& out);
  virtual Rc SetLocalHost(std::string_view text);
  const platform::sock::Address& localAddress() const { return useIPv6_ ? localAddress6_ : localAddress4_; }
  bool useIPv6() const { return useIPv6_; }

  // --- traffic recording -------------------------------------------------
  // Creates the recording file when one is configured (a plain connection just
  // completed). Returns 0 or the file error.
  Rc OpenRecording();
  // Appends to the recording: TrafficRecorder::kReceived or kSent.
  Rc RecordTraffic(int direction, std::string_view first, std::string_view second = {});
  // Ends the recording of a connection that closed.
  void CloseRecording() { recorder_.Close(); }
  // Whether a recording file is open: the data path asks before it records.
  bool recording() const { return recorder_.is_open(); }
  // While on, what is sent is recorded as "****" (with the line end it had):
  // a password or an authentication answer never reaches the file.
  void SetMaskSentTraffic(bool on) { maskSentTraffic_ = on; }

  // --- notification handle and lifetime ----------------------------------
  // Invalid when the thread's message loop could not make it (no descriptor
  // or memory left when the object was created).
  platform::Handle window() const { return window_; }
  // Makes the handle now if making it failed before. Returns 0, or the
  // Winsock code that says why it cannot be made (10024 "Too many open
  // files", 10055 "No buffer space available"): operations that need
  // notifications (connecting, listening) fail with it.
  Rc EnsureWindow();
  // Destroys the handle: a running wait ends at its next step.
  void DestroyWindow();
  // The component object, so that notifications keep it alive while handled.
  void SetLifetime(Lifetime* lifetime) { lifetime_ = lifetime; }

  // --- values of settings other layers read ------------------------------
  int inBufferSize() const { return inBufferSize_; }
  int outBufferSize() const { return outBufferSize_; }
  const std::string& kerberosSPN() const { return kerberosSPN_; }
  bool useDefaultCredentials() const { return useDefaultCredentials_; }
  bool reuseSSLSession() const { return reuseSSLSession_; }
  const std::string& sslProvider() const { return sslProvider_; }
  int32_t sslEnabledProtocols() const { return sslEnabledProtocols_; }
  int32_t sslCipherStrength() const { return sslCipherStrength_; }
  int32_t sslSecurityFlags() const { return sslSecurityFlags_; }
  int32_t qosTrafficType() const { return qosTrafficType_; }

 protected:
  // Messages for this object's handle. The base discards foreign messages
  // outside the object's own wait when "IgnoreExternalEvents" is on.
  virtual intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  bool DiscardsExternalEvents() const { return ignoreExternalEvents_ && !inDispatch_; }

  platform::sock::Socket socket_ = platform::sock::kInvalidSocket;
  uint64_t deadline_ = 0;  // monotonic ms; 0 = none
  // Traffic since the deadline was last set: the wait step restarts it.
  bool activityPending_ = false;
  int32_t inBufferSize_ = 65536;
  int32_t outBufferSize_ = 65536;
  bool interruptRequested_ = false;

 private:
  intptr_t OnMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) final;
  Rc ConfigRoot(const ConfigRequest& request, ConfigAnswer& answer);

  static const Setting<SocketBase> kSettings[];
  static const std::span<const Setting<SocketBase>> Settings();

  ErrorState error_;
  int codePage_ = 0;
  int charsetMode_ = 0;
  platform::Handle window_;
  bool windowFailed_ = false;  // making the handle failed: EnsureWindow tries again
  Lifetime* lifetime_ = nullptr;

  uint32_t timeoutMs_ = 0;
  int32_t selectWaitMillis_ = 20;
  bool timeoutInMilliseconds_ = false;
  bool absoluteTimeout_ = false;
  bool ignoreExternalEvents_ = false;
  bool interrupted_ = false;
  bool inDispatch_ = false;

  bool useIPv6_ = false;
  platform::sock::Address localAddress4_;
  platform::sock::Address localAddress6_;
  int32_t qosTrafficType_ = 0;

  std::string recordToFile_;
  TrafficRecorder recorder_;
  bool maskSentTraffic_ = false;

  std::string kerberosSPN_;
  bool useDefaultCredentials_ = false;
  bool reuseSSLSession_ = false;
  std::string sslProvider_ = "Microsoft Unified Security Protocol Provider";
  std::string sslCertStoreName_ = "MY";
  int32_t sslEnabledProtocols_ = 255;
  int32_t sslCipherStrength_ = 40;
  int32_t sslSecurityFlags_ = 0;
};

}  // namespace crv::net
