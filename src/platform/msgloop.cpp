#include "platform/msgloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sock.h"

namespace crv::platform {

// ---------------------------------------------------------------------------
// Handles: a process-wide table of slots, each naming its thread's loop and its
// target. The table is only locked for lookups; targets are called unlocked.

namespace {

struct Slot {
  uint32_t generation = 0;
  bool live = false;
  MessageLoop::Impl* loop = nullptr;
  MessageTarget* target = nullptr;
};

struct Registry {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
};

// Never destroyed: thread-local loops may outlive static destructors at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

Handle MakeHandle(uint32_t index, uint32_t generation) {
  return Handle{(static_cast<uint64_t>(generation) << 32) | (index + 1)};
}

// The slot of a live handle, or nullptr. Call with the registry locked.
Slot* FindSlot(Registry& reg, Handle h) {
  uint32_t low = static_cast<uint32_t>(h.value);
  if (low == 0 || low > reg.slots.size()) return nullptr;
  Slot& slot = reg.slots[low - 1];
  if (!slot.live || slot.generation != static_cast<uint32_t>(h.value >> 32)) return nullptr;
  return &slot;
}

// A message sent from another thread, completed by the owning thread.
struct PendingSend {
  Message message;
  intptr_t result = 0;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;

  void Complete(intptr_t value) {
    std::lock_guard lock(mu);
    result = value;
    done = true;
    cv.notify_all();
  }
};

// What we know of one registered socket.
struct Watch {
  bool active = false;
  Handle handle;
  uint32_t msg = 0;
  uint32_t events = 0;     // what the owner asked for
  bool readArmed = false;  // the next readable state is reported
  // Read interest stays in the epoll set after a read notification, so the
  // usual cycle (notify, recv, re-arm) costs no epoll_ctl; it is dropped only
  // when the socket turns out readable while nobody re-armed it.
  bool keepReadInterest = false;
  bool writeArmed = false;
  bool acceptArmed = false;
  bool oobArmed = false;
  bool connecting = false;
  bool listening = false;
  bool peerClosed = false;     // the peer shut down its side (or reset)
  bool closeReported = false;  // close is reported once
  bool established = false;    // connected (or accepted): readiness means something
  uint32_t epollMask = 0;
  bool inEpoll = false;
  // Where notifications for this descriptor were last posted. Kept when the
  // watch is cancelled: queued notifications outlive the cancel, and closing
  // must still find them before the number is handed to a new socket.
  Handle postedHandle;
  uint32_t postedMsg = 0;
};

int PendingBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? 0 : sock::WinsockError(err);
}

}  // namespace

// A handle of this thread as the owner sees it, without the registry's lock.
struct OwnSlot {
  uint32_t generation = 0;
  MessageTarget* target = nullptr;
};

struct MessageLoop::Impl {
  std::thread::id owner = std::this_thread::get_id();
  // Made by SetUp. Other threads reach `evfd` only through a live handle of
  // this loop, and handles exist only once both descriptors do.
  int epfd = -1;
  int evfd = -1;
  // Why the loop does not work; 0 while it does. Atomic: a failed wake-up
  // from another thread records itself here.
  std::atomic<int> setupError{0};

  // Messages the owner thread posted itself (socket notifications above all):
  // owner thread only, so the common path takes no lock.
  std::deque<Message> local;

  std::mutex mu;  // guards remote, sent, quit
  std::deque<Message> remote;  // posted by other threads, moved to `local` in order
  std::deque<PendingSend*> sent;
  bool quitPending = false;
  int quitCode = 0;
  // Set (under `mu`) whenever remote, sent or quit may hold something; the
  // owner looks at the lock only then.
  std::atomic<bool> remotePending{false};

  std::vector<Watch> watches;  // by descriptor; owner thread only
  std::vector<Handle> handles;  // alive handles of this thread; owner thread only
  std::vector<OwnSlot> own;     // by registry index; owner thread only

  Impl() { SetUp(); }

  ~Impl() {
    if (evfd >= 0) close(evfd);
    if (epfd >= 0) close(epfd);
  }

  // Makes the epoll set and the wake-up descriptor, unless they exist.
  // Returns 0 or the Winsock code of the first failing call; a failure keeps
  // nothing, so the next call starts over.
  int SetUp() {
    if (epfd >= 0) return setupError.load();
    auto failed = [this](int err, std::initializer_list<int> made) {
      for (int fd : made) close(fd);
      int code = sock::WinsockError(err);
      setupError = code;
      return code;
    };
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return failed(errno, {});
    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) return failed(errno, {ep});
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = ev;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) return failed(errno, {ep, ev});
    epfd = ep;
    evfd = ev;
    setupError = 0;
    return 0;
  }

  void Wake() {
    uint64_t one = 1;
    // The only failure of an eventfd write is a counter at its maximum
    // (EAGAIN), which wakes the owner just as well.
    if (write(evfd, &one, sizeof one) < 0 && errno != EAGAIN) setupError = sock::WinsockError(errno);
  }

  // The target of one of this thread's live handles, or nullptr. Owner thread only.
  MessageTarget* OwnTarget(Handle h) const {
    uint32_t low = static_cast<uint32_t>(h.value);
    if (low == 0 || low > own.size()) return nullptr;
    const OwnSlot& slot = own[low - 1];
    return slot.generation == static_cast<uint32_t>(h.value >> 32) ? slot.target : nullptr;
  }

  void EnqueueRemote(const Message& m) {
    {
      std::lock_guard lock(mu);
      remote.push_back(m);
      remotePending.store(true, std::memory_order_release);
    }
    Wake();
  }

  // Moves what other threads posted behind what is queued here already, so
  // that a message posted before one of ours is taken before it.
  void TakeRemote() {
    if (!remotePending.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (!remote.empty()) {
      if (local.empty()) {
        local.swap(remote);
      } else {
        local.insert(local.end(), remote.begin(), remote.end());
        remote.clear();
      }
    }
    remotePending.store(!sent.empty() || quitPending, std::memory_order_relaxed);
  }

  void EnqueueLocal(const Message& m) {
    TakeRemote();
    local.push_back(m);
  }

  void PostLocal(const Watch& w, int fd, uint32_t event, int error) {
    EnqueueLocal(Message{w.handle, w.msg, static_cast<uintptr_t>(fd), MakeSelectReply(event, error)});
  }

  Watch* FindWatch(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= watches.size() || !watches[fd].active) return nullptr;
    return &watches[fd];
  }

  // The epoll interest that follows from what is armed. A socket with nothing
  // to report leaves the set: a hung-up socket would otherwise wake us forever.
  uint32_t DesiredMask(int fd, const Watch& w) const {
    if (w.connecting) return EPOLLOUT;
    if (!w.established && !w.listening) return 0;
    uint32_t mask = 0;
    if (w.listening) {
      if (w.acceptArmed && (w.events & kFdAccept)) mask |= EPOLLIN;
      return mask;
    }
    if ((w.readArmed || w.keepReadInterest) && (w.events & kFdRead) && (!w.peerClosed || PendingBytes(fd) > 0))
      mask |= EPOLLIN | EPOLLRDHUP;
    if (w.oobArmed && (w.events & kFdOob)) mask |= EPOLLPRI;
    if (w.writeArmed && (w.events & kFdWrite)) mask |= EPOLLOUT;
    if ((w.events & kFdClose) && !w.closeReported) mask |= EPOLLRDHUP;
    return mask;
  }

  // Brings the epoll interest of `fd` in line with what is armed. Returns 0,
  // or the Winsock code of a failed epoll_ctl; the descriptor is then out of
  // the set and the caller reports the failure (WatchFailed).
  int UpdateEpoll(int fd, Watch& w) {
    uint32_t mask = w.active ? DesiredMask(fd, w) : 0;
    if (mask == 0) {
      // A removal fails only for a descriptor that is not in the set (any
      // more): it is out either way.
      if (w.inEpoll) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      w.inEpoll = false;
      w.epollMask = 0;
      return 0;
    }
    if (w.inEpoll && mask == w.epollMask) return 0;
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = fd;
    if (epoll_ctl(epfd, w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      int code = sock::WinsockError(errno);
      if (w.inEpoll) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      w.inEpoll = false;
      w.epollMask = 0;
      return code;
    }
    w.inEpoll = true;
    w.epollMask = mask;
    return 0;
  }

  // A watched socket can no longer be watched: its owner hears the error on
  // the notification it waits for (connect while connecting, accept on a
  // listening socket, else close), once, and the socket notifies no more.
  void WatchFailed(int fd, Watch& w, int code) {
    uint32_t event = w.connecting ? kFdConnect : w.listening ? kFdAccept : kFdClose;
    if ((w.events & event) && !w.closeReported) PostLocal(w, fd, event, code);
    w.closeReported = true;
    w.active = false;
  }

  // UpdateEpoll for a registered socket, reporting a failure to its owner.
  void Rewatch(int fd, Watch& w) {
    if (int code = UpdateEpoll(fd, w); code != 0) WatchFailed(fd, w, code);
  }

  // Turns the readiness of one socket into notifications, by the re-enable rules.
  void HandleReady(int fd, uint32_t revents) {
    Watch* w = FindWatch(fd);
    if (w == nullptr) {
      // Left in the set by a cancelled watch; a failure means it is gone already.
      epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      if (static_cast<size_t>(fd) < watches.size()) watches[fd].inEpoll = false;
      return;
    }
    if (w->connecting) {
      int error = SocketError(fd);
      w->connecting = false;
      if (w->events & kFdConnect) PostLocal(*w, fd, kFdConnect, error);
      if (error == 0) {
        w->established = true;
        w->readArmed = true;
        if (w->events & kFdWrite) PostLocal(*w, fd, kFdWrite, 0);
      }
      Rewatch(fd, *w);
      return;
    }
    if (w->listening) {
      if ((revents & EPOLLIN) && w->acceptArmed && (w->events & kFdAccept)) {
        w->acceptArmed = false;
        PostLocal(*w, fd, kFdAccept, 0);
      }
      Rewatch(fd, *w);
      return;
    }
    bool hangup = (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (hangup) w->peerClosed = true;
    if ((revents & EPOLLIN) && w->readArmed && (w->events & kFdRead)) {
      // At the end of the stream the socket is readable with nothing to read:
      // that is the close, not data.
      if (!hangup || PendingBytes(fd) > 0) {
        w->readArmed = false;
        w->keepReadInterest = true;
        PostLocal(*w, fd, kFdRead, 0);
      }
    } else if ((revents & EPOLLIN) && !w->readArmed) {
      // Readable, but the last notification was not followed by a recv yet
      // (reading is paused): stop watching until it is.
      w->keepReadInterest = false;
    }
    if ((revents & EPOLLPRI) && w->oobArmed && (w->events & kFdOob)) {
      w->oobArmed = false;
      PostLocal(*w, fd, kFdOob, 0);
    }
    if ((revents & EPOLLOUT) && w->writeArmed && (w->events & kFdWrite)) {
      w->writeArmed = false;
      PostLocal(*w, fd, kFdWrite, 0);
    }
    if (hangup && !w->closeReported && (w->events & kFdClose)) {
      w->closeReported = true;
      PostLocal(*w, fd, kFdClose, SocketError(fd));
    }
    Rewatch(fd, *w);
  }

  // Collects readiness: waits at most `millis` (0 = just look).
  void Poll(int millis) {
    if (epfd < 0) {
      // Nothing can be watched: sleep as asked, so that a waiting caller does not spin.
      if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
      return;
    }
    std::array<epoll_event, 64> ready;
    int n = epoll_wait(epfd, ready.data(), static_cast<int>(ready.size()), millis);
    if (n < 0) {
      // A signal ends the wait early; anything else means the set is broken.
      if (errno != EINTR) {
        setupError = sock::WinsockError(errno);
        if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
      }
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == evfd) {
        // Resets the counter; EAGAIN only says another read reset it first.
        uint64_t count;
        if (read(evfd, &count, sizeof count) < 0 && errno != EAGAIN) setupError = sock::WinsockError(errno);
        continue;
      }
      HandleReady(fd, ready[i].events);
    }
  }

  bool HasInput() {
    if (!local.empty()) return true;
    if (!remotePending.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu);
    return !remote.empty() || !sent.empty() || quitPending;
  }

  // Handles the messages other threads sent and wait for.
  void ProcessSent() {
    if (!remotePending.load(std::memory_order_acquire)) return;
    for (;;) {
      PendingSend* ps = nullptr;
      {
        std::lock_guard lock(mu);
        if (sent.empty()) return;
        ps = sent.front();
        sent.pop_front();
      }
      MessageTarget* target = OwnTarget(ps->message.handle);
      intptr_t result = target ? target->OnMessage(ps->message.msg, ps->message.wParam, ps->message.lParam) : 0;
      ps->Complete(result);
    }
  }

  // Completes every waiting send to `handle` (or all of them) with 0.
  void CancelSends(Handle handle, bool all) {
    std::vector<PendingSend*> cancelled;
    {
      std::lock_guard lock(mu);
      for (auto it = sent.begin(); it != sent.end();) {
        if (all || (*it)->message.handle == handle) {
          cancelled.push_back(*it);
          it = sent.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PendingSend* ps : cancelled) ps->Complete(0);
  }

  template <class Pred>
  void Purge(Pred pred) {
    local.erase(std::remove_if(local.begin(), local.end(), pred), local.end());
    std::lock_guard lock(mu);
    remote.erase(std::remove_if(remote.begin(), remote.end(), pred), remote.end());
  }
};

// ---------------------------------------------------------------------------

struct LoopHolder {
  MessageLoop* loop = nullptr;
  ~LoopHolder() { delete loop; }
};

namespace {
thread_local LoopHolder t_loop;
}

MessageLoop::MessageLoop() : impl_(new Impl) {}

MessageLoop::~MessageLoop() {
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    for (Handle h : impl_->handles) {
      if (Slot* slot = FindSlot(reg, h)) {
        slot->live = false;
        slot->loop = nullptr;
        slot->target = nullptr;
        reg.freeSlots.push_back(static_cast<uint32_t>(h.value) - 1);
      }
    }
  }
  impl_->CancelSends(Handle{}, true);
  delete impl_;
}

MessageLoop& MessageLoop::Current() {
  if (t_loop.loop == nullptr) t_loop.loop = new MessageLoop;
  return *t_loop.loop;
}

bool MessageLoop::ExistsForThisThread() { return t_loop.loop != nullptr; }

int MessageLoop::SetupError() const { return impl_->setupError.load(); }

Handle MessageLoop::CreateHandle(MessageTarget* target) {
  if (impl_->SetUp() != 0) return Handle{};
  Registry& reg = TheRegistry();
  Handle h;
  {
    std::lock_guard lock(reg.mu);
    uint32_t index;
    if (!reg.freeSlots.empty()) {
      index = reg.freeSlots.back();
      reg.freeSlots.pop_back();
    } else {
      index = static_cast<uint32_t>(reg.slots.size());
      reg.slots.emplace_back();
    }
    Slot& slot = reg.slots[index];
    slot.generation = slot.generation + 1 == 0 ? 1 : slot.generation + 1;
    slot.live = true;
    slot.loop = impl_;
    slot.target = target;
    h = MakeHandle(index, slot.generation);
  }
  auto& own = impl_->own;
  uint32_t index = static_cast<uint32_t>(h.value) - 1;
  if (index >= own.size()) own.resize(index + 1);
  own[index] = OwnSlot{static_cast<uint32_t>(h.value >> 32), target};
  impl_->handles.push_back(h);
  return h;
}

void MessageLoop::DestroyHandle(Handle handle) {
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    Slot* slot = FindSlot(reg, handle);
    if (slot == nullptr || slot->loop != impl_) return;
    slot->live = false;
    slot->loop = nullptr;
    slot->target = nullptr;
    reg.freeSlots.push_back(static_cast<uint32_t>(handle.value) - 1);
  }
  impl_->own[static_cast<uint32_t>(handle.value) - 1] = OwnSlot{};
  auto& hs = impl_->handles;
  hs.erase(std::remove(hs.begin(), hs.end(), handle), hs.end());
  for (size_t fd = 0; fd < impl_->watches.size(); ++fd) {
    Watch& w = impl_->watches[fd];
    if (w.active && w.handle == handle) {
      w.active = false;
      impl_->UpdateEpoll(static_cast<int>(fd), w);  // a removal: nothing to report
    }
  }
  impl_->Purge([handle](const Message& m) { return m.handle == handle; });
  impl_->CancelSends(handle, false);
}

bool MessageLoop::IsValid(Handle handle) {
  // The owner asks about its own handles on every wait step: no lock for those.
  if (t_loop.loop != nullptr && t_loop.loop->impl_->OwnTarget(handle) != nullptr) return true;
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  return FindSlot(reg, handle) != nullptr;
}

bool MessageLoop::Post(Handle handle, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Message m{handle, msg, wParam, lParam};
  if (t_loop.loop != nullptr) {
    Impl* mine = t_loop.loop->impl_;
    if (mine->OwnTarget(handle) != nullptr) {
      mine->EnqueueLocal(m);
      return true;
    }
  }
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  Slot* slot = FindSlot(reg, handle);
  if (slot == nullptr) return false;
  // Handles of this thread were found above: this one belongs to another thread.
  slot->loop->EnqueueRemote(m);
  return true;
}

intptr_t MessageLoop::Send(Handle handle, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (t_loop.loop != nullptr) {
    if (MessageTarget* own = t_loop.loop->impl_->OwnTarget(handle)) return own->OnMessage(msg, wParam, lParam);
  }
  PendingSend ps;
  ps.message = Message{handle, msg, wParam, lParam};
  MessageTarget* direct = nullptr;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    Slot* slot = FindSlot(reg, handle);
    if (slot == nullptr) return 0;
    if (slot->loop->owner == std::this_thread::get_id()) {
      direct = slot->target;
    } else {
      {
        std::lock_guard qlock(slot->loop->mu);
        slot->loop->sent.push_back(&ps);
        slot->loop->remotePending.store(true, std::memory_order_release);
      }
      slot->loop->Wake();
    }
  }
  if (direct != nullptr) return direct->OnMessage(msg, wParam, lParam);
  std::unique_lock lock(ps.mu);
  ps.cv.wait(lock, [&] { return ps.done; });
  return ps.result;
}

void MessageLoop::PostQuit(int exitCode) {
  std::lock_guard lock(impl_->mu);
  impl_->quitPending = true;
  impl_->quitCode = exitCode;
  impl_->remotePending.store(true, std::memory_order_release);
}

bool MessageLoop::Peek(Message& out) {
  sock::PushHeldSends();
  impl_->ProcessSent();
  impl_->TakeRemote();
  if (impl_->local.empty()) {
    impl_->Poll(0);
    impl_->TakeRemote();
  }
  if (!impl_->local.empty()) {
    out = impl_->local.front();
    impl_->local.pop_front();
    return true;
  }
  if (!impl_->remotePending.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(impl_->mu);
  if (!impl_->remote.empty()) {
    // Posted since we looked: it came before the quit.
    out = impl_->remote.front();
    impl_->remote.pop_front();
    impl_->local.swap(impl_->remote);
    impl_->remotePending.store(!impl_->sent.empty() || impl_->quitPending, std::memory_order_relaxed);
    return true;
  }
  if (impl_->quitPending) {
    impl_->quitPending = false;
    impl_->remotePending.store(!impl_->sent.empty() || !impl_->remote.empty(), std::memory_order_relaxed);
    out = Message{Handle{}, kMsgQuit, static_cast<uintptr_t>(impl_->quitCode), 0};
    return true;
  }
  return false;
}

intptr_t MessageLoop::Dispatch(const Message& message) {
  MessageTarget* target = impl_->OwnTarget(message.handle);
  return target ? target->OnMessage(message.msg, message.wParam, message.lParam) : 0;
}

bool MessageLoop::WaitForInput(int millis) {
  sock::PushHeldSends();
  if (impl_->HasInput()) return true;
  impl_->Poll(millis < 0 ? 0 : millis);
  return impl_->HasInput();
}

int MessageLoop::AsyncSelect(int fd, Handle handle, uint32_t msg, uint32_t events) {
  if (fd < 0) return sock::kWsaENotSock;
  bool listening = false;
  bool established = false;
  if (events != 0) {
    if (int rc = impl_->SetUp(); rc != 0) return rc;
    if (impl_->OwnTarget(handle) == nullptr) return sock::kWsaEInval;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return sock::WinsockError(errno);
    listening = accepting != 0;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Fails (ENOTCONN) for a socket that is not connected yet: not established.
    established = !listening && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
  }
  auto& watches = impl_->watches;
  if (static_cast<size_t>(fd) >= watches.size()) watches.resize(static_cast<size_t>(fd) + 1);
  Watch& w = watches[fd];
  Watch old = w;
  w = Watch{};
  // Where notifications went, and what the epoll set holds, outlive the registration.
  w.postedHandle = old.postedHandle;
  w.postedMsg = old.postedMsg;
  w.inEpoll = old.inEpoll;
  w.epollMask = old.epollMask;
  if (events != 0) {
    w.listening = listening;
    w.established = established;
    w.active = true;
    w.handle = handle;
    w.msg = msg;
    w.postedHandle = handle;
    w.postedMsg = msg;
    w.events = events;
    w.connecting = old.connecting && !w.established;  // connect may start before or after registration
    w.readArmed = true;
    w.acceptArmed = true;
    w.oobArmed = true;
  }
  if (int rc = impl_->UpdateEpoll(fd, w); rc != 0) {
    w.active = false;
    return rc;
  }
  // A connected socket can be written at once: say so, as a new registration does.
  if (w.active && w.established && (events & kFdWrite)) impl_->PostLocal(w, fd, kFdWrite, 0);
  return 0;
}

void MessageLoop::Reenable(int fd, uint32_t event) {
  Watch* w = impl_->FindWatch(fd);
  if (w == nullptr) return;
  switch (event) {
    case kFdRead: w->readArmed = true; break;
    case kFdWrite: w->writeArmed = true; break;
    case kFdAccept: w->acceptArmed = true; break;
    case kFdOob: w->oobArmed = true; break;
    default: return;
  }
  impl_->Rewatch(fd, *w);
}

void MessageLoop::NoteConnectStarted(int fd) {
  auto& watches = impl_->watches;
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= watches.size()) watches.resize(static_cast<size_t>(fd) + 1);
  Watch& w = watches[fd];
  w.connecting = true;
  w.established = false;
  if (w.active) impl_->Rewatch(fd, w);
}

void MessageLoop::ForgetSocket(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= impl_->watches.size()) return;
  Watch* w = &impl_->watches[fd];
  // A cancelled watch (AsyncSelect with no events) may still have notifications
  // queued: they are purged too, or the next socket given this number gets them.
  Handle handle = w->postedHandle;
  uint32_t msg = w->postedMsg;
  w->active = false;
  impl_->UpdateEpoll(fd, *w);  // a removal: nothing to report
  *w = Watch{};
  if (msg == 0) return;
  impl_->Purge([&](const Message& m) {
    return m.handle == handle && m.msg == msg && m.wParam == static_cast<uintptr_t>(fd);
  });
}

}  // namespace crv::platform
