// Per-thread message queues and socket notifications.
//
// Every object that waits or receives socket notifications owns a Handle on
// the thread that created it. Messages posted to a handle (from any thread)
// are queued on that thread and handled when the thread peeks and dispatches,
// either in the host's loop (through a component's DoEvents) or inside a
// blocking method's wait step.
//
// Sockets registered with AsyncSelect turn readiness into posted messages with
// the re-enable rules hosts know: a read notification is not repeated until
// the next recv, write is only reported after a send that would block or sent
// part of its bytes, accept is re-armed by accept, connect and close are
// reported once. Closing a socket purges its queued notifications, because
// Linux hands the same descriptor number to the next socket at once.
//
// Backing: one eventfd (wake-ups from other threads) and one level-triggered
// epoll set per thread. A wait costs one epoll_wait; the cost per event does
// not grow with the number of sockets.
//
// Failures of the system calls are never ignored. A loop whose epoll set or
// eventfd cannot be made (no descriptor left, no memory) makes no handles:
// CreateHandle returns an invalid handle and SetupError() says why, and the
// next CreateHandle tries again. A socket that cannot be watched fails its
// AsyncSelect with the code; one that stops being watchable later (re-arming
// fails) is reported to its handle as a close carrying the error, so that
// nobody waits for a notification that cannot come.
#pragma once

#include <cstdint>

namespace crv::platform {

// Message numbers with a fixed meaning.
inline constexpr uint32_t kMsgClose = 0x10;
inline constexpr uint32_t kMsgQuit = 0x12;
inline constexpr uint32_t kMsgSocket = 0x465;        // notifications of a connection
inline constexpr uint32_t kMsgListenSocket = 0x468;  // notifications of a listening socket
inline constexpr uint32_t kMsgUser = 0x400;

// Socket notification events, as they appear in the low word of lParam.
inline constexpr uint32_t kFdRead = 0x01;
inline constexpr uint32_t kFdWrite = 0x02;
inline constexpr uint32_t kFdOob = 0x04;
inline constexpr uint32_t kFdAccept = 0x08;
inline constexpr uint32_t kFdConnect = 0x10;
inline constexpr uint32_t kFdClose = 0x20;

inline constexpr intptr_t MakeSelectReply(uint32_t event, int error) {
  return static_cast<intptr_t>((static_cast<uint32_t>(error) << 16) | (event & 0xFFFF));
}
inline constexpr uint32_t SelectEvent(intptr_t lParam) { return static_cast<uint32_t>(lParam) & 0xFFFF; }
inline constexpr int SelectError(intptr_t lParam) { return static_cast<int>((static_cast<uint32_t>(lParam) >> 16) & 0xFFFF); }

// Index and generation of a registered target: a stale handle never reaches a
// destroyed target. 0 is no handle.
struct Handle {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(Handle, Handle) = default;
};

// Receives the messages of one handle.
class MessageTarget {
 public:
  virtual intptr_t OnMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;

 protected:
  virtual ~MessageTarget() = default;
};

struct Message {
  Handle handle;
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class MessageLoop {
 public:
  // The calling thread's loop, created on first use.
  static MessageLoop& Current();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // A handle for `target` on this thread, or an invalid handle when this
  // thread's loop cannot work (SetupError() tells why). A loop that could not
  // be set up tries again here.
  Handle CreateHandle(MessageTarget* target);
  // 0 while the loop works, else the Winsock code of the failure that stops
  // it (10024 when no descriptor was left, 10055 without memory).
  int SetupError() const;
  // Destroys a handle of this thread: its queued messages are dropped and its
  // sockets stop notifying. A synchronous send waiting on it returns 0.
  void DestroyHandle(Handle handle);

  // Whether a handle is alive (any thread).
  static bool IsValid(Handle handle);
  // Queues a message for the handle's thread (any thread). False for a dead handle.
  static bool Post(Handle handle, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Delivers a message and returns the target's result. On the handle's own
  // thread the target is called at once; from another thread the caller blocks
  // until the owning thread handles it while it peeks or waits.
  static intptr_t Send(Handle handle, uint32_t msg, uintptr_t wParam, intptr_t lParam);

  // Asks this thread's loops to end: peeking returns a quit message (after the
  // messages already queued) until it is taken.
  void PostQuit(int exitCode);

  // Takes the next message of this thread, if any. Messages sent from other
  // threads are handled first, socket readiness is collected without waiting.
  bool Peek(Message& out);
  // Calls the target of the message; 0 when its handle is gone. A quit message
  // has no target.
  intptr_t Dispatch(const Message& message);
  // Sleeps until a message is queued, a socket of this thread becomes ready,
  // another thread sends, or `millis` pass. Returns whether input is waiting.
  bool WaitForInput(int millis);

  // Socket notifications for `events` (kFd*) to `handle` as message `msg`;
  // events 0 stops them. Cancels earlier registrations of the socket. Returns
  // 0 or a Winsock error code: the loop's SetupError(), 10022 for a handle
  // that is not a live one of this thread, the code of a descriptor that is
  // no socket (10038) or no longer open (10009), or the failure to watch it
  // (nothing is registered then).
  int AsyncSelect(int fd, Handle handle, uint32_t msg, uint32_t events);
  // Re-arms one notification after the call that consumes it (recv for
  // kFdRead, a blocked or partial send for kFdWrite, accept for kFdAccept).
  void Reenable(int fd, uint32_t event);
  // A non-blocking connect is under way: report kFdConnect when it ends.
  void NoteConnectStarted(int fd);
  // The socket is being closed: stop watching it and drop its queued notifications.
  void ForgetSocket(int fd);

  // Whether this thread's loop exists already (does not create it).
  static bool ExistsForThisThread();

  struct Impl;  // defined in the implementation only

 private:
  MessageLoop();
  ~MessageLoop();
  friend struct LoopHolder;
  Impl* impl_;
};

}  // namespace crv::platform
