// The "UseWinInet" request path: GET, POST, HEAD and PUT run by the system
// HTTP library (platform/inet) on a worker thread made for the request.
//
// The caller's thread waits in the engine's wait step (Timeout, Interrupt)
// while the worker reports each notification by a synchronous message
// (kMsgInet, with a code in wParam) to a handle of the caller's thread, so
// every host event fires on the host's thread, in order, while the worker
// waits for it. The response travels as it came over the wire into the
// engine's own response reader: Status, Header, SetCookie, StartTransfer,
// Transfer and EndTransfer, LocalFile and TransferredData behave as on the
// engine's own transport. Redirects are decided by the engine's rules after
// each response; authentication legs (Digest, NTLM, Negotiate) run inside
// the library. Status texts of the library's progress arrive as SSLStatus.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error_state.h"
#include "http/http_client.h"
#include "platform/inet/inet_transfer.h"
#include "platform/msgloop.h"

namespace crv::http {

// The message the worker sends to the owning thread: the first user message plus 123.
inline constexpr std::uint32_t kMsgInet = platform::kMsgUser + 123;

// Its codes (wParam).
enum InetNote : int {
  kInetConnected = 1,
  kInetDisconnected = 2,
  kInetEndTransfer = 3,
  kInetError = 4,
  kInetHeader = 5,
  kInetStatusText = 6,
  kInetServerCert = 7,
  kInetStartTransfer = 8,
  kInetTransfer = 9,
};

// The status text for one of the library's progress codes (`state` only for
// code 200); empty for the codes that are not reported (43, 60, 70).
std::string InetStatusText(int code, int state = 0);

class InetRequest : private platform::MessageTarget {
 public:
  InetRequest(HttpClient& client, HttpSink& sink);
  ~InetRequest() override;
  InetRequest(const InetRequest&) = delete;
  InetRequest& operator=(const InetRequest&) = delete;

  // Whether the path applies to `action` now: GET, POST, HEAD and PUT while
  // "UseWinInet" is on, interrupt while a request of this path runs, reset
  // always (it also clears the library's cookies).
  bool Handles(HttpAction action) const;
  // Runs the action (as the engine's PerformAction does): a request waits
  // for its end; kIdle interrupts the running one; kReset clears the fields
  // (and the library's cookies).
  Rc Perform(HttpAction action);
  bool busy() const { return running_; }

 private:
  class Worker;
  struct Note;

  Rc Run(HttpAction action);
  Rc Exchange(HttpAction action);
  Rc BuildRequest(HttpAction action, platform::inet::Request& out);
  enum class Next { kDone, kRepeat };
  Rc Finish(Rc code, HttpAction& action, Next& next);
  Rc ResultOf(const platform::inet::Outcome& outcome);
  void Feed(std::string_view bytes);
  // "DebugTrace" and "TransferredRequest" for the body as it starts out.
  void TraceBody();
  // Checks a TLS peer's chain for `host` and lets the host decide.
  bool AcceptServer(const std::vector<std::string>& chain, std::string_view host);

  intptr_t OnMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) override;

  HttpClient& client_;
  HttpSink& sink_;
  platform::inet::CookieStore cookies_;
  ResponseOptions options_;
  platform::Handle handle_;
  const platform::inet::Request* request_ = nullptr;  // the one the worker runs
  std::atomic<bool> abort_{false};
  std::atomic<bool> finished_{false};
  bool running_ = false;
  bool interrupted_ = false;
  bool sendCookies_ = true;  // a redirect chain that left the origin sends none
  RedirectPolicy redirects_;
};

}  // namespace crv::http
