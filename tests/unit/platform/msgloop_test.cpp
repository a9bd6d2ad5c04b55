// The per-thread message loop and its socket notifications, with real
// loopback sockets.
#include "platform/msgloop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sock.h"

namespace crv::platform {
namespace {

namespace sock = platform::sock;

// Records what reaches its handle.
struct Recorder : MessageTarget {
  std::vector<Message> seen;
  intptr_t result = 0;
  intptr_t OnMessage(uint32_t msg, uintptr_t w, intptr_t l) override {
    seen.push_back(Message{Handle{}, msg, w, l});
    return result;
  }
};

// Pumps this thread's messages for a short while (or until `until` holds).
template <class Pred>
void Pump(Pred until, int rounds = 50) {
  MessageLoop& loop = MessageLoop::Current();
  for (int i = 0; i < rounds && !until(); ++i) {
    Message m;
    while (loop.Peek(m)) loop.Dispatch(m);
    if (until()) return;
    loop.WaitForInput(10);
  }
}
void PumpBriefly() {
  Pump([] { return false; }, 5);
}

// The notifications `r` saw for socket `fd`, as event codes.
std::vector<uint32_t> Events(const Recorder& r, int fd) {
  std::vector<uint32_t> events;
  for (const auto& m : r.seen)
    if (m.msg == kMsgSocket && m.wParam == static_cast<uintptr_t>(fd)) events.push_back(SelectEvent(m.lParam));
  return events;
}
int Count(const std::vector<uint32_t>& events, uint32_t event) {
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// A listening socket on 127.0.0.1 (plain blocking, for the test's side).
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  sock::Address address() const {
    sock::Address a;
    sock::ParseNumeric("127.0.0.1", AF_INET, a);
    a.set_port(port);
    return a;
  }
};

// A client socket registered for every notification, connected to `l`.
struct Client {
  Recorder recorder;
  Handle handle;
  sock::Socket fd = sock::kInvalidSocket;
  int peer = -1;
  explicit Client(Listener& l, uint32_t events = kFdRead | kFdWrite | kFdConnect | kFdClose) {
    handle = MessageLoop::Current().CreateHandle(&recorder);
    EXPECT_EQ(sock::Open(AF_INET, SOCK_STREAM, fd), 0);
    EXPECT_EQ(MessageLoop::Current().AsyncSelect(fd, handle, kMsgSocket, events), 0);
    int rc = sock::Connect(fd, l.address());
    EXPECT_TRUE(rc == 0 || rc == sock::kWsaEWouldBlock) << rc;
    peer = accept(l.fd, nullptr, nullptr);
    Pump([&] { return Count(Events(recorder, fd), kFdConnect) > 0; });
  }
  ~Client() {
    sock::Close(fd);
    if (peer >= 0) close(peer);
    MessageLoop::Current().DestroyHandle(handle);
  }
};

TEST(MessageLoop, PostPeekDispatchInOrder) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  r.result = 42;
  Handle h = loop.CreateHandle(&r);
  EXPECT_TRUE(MessageLoop::Post(h, kMsgUser, 1, 10));
  EXPECT_TRUE(MessageLoop::Post(h, kMsgUser, 2, 20));
  Message m;
  ASSERT_TRUE(loop.Peek(m));
  EXPECT_EQ(loop.Dispatch(m), 42);
  ASSERT_TRUE(loop.Peek(m));
  loop.Dispatch(m);
  EXPECT_FALSE(loop.Peek(m));
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].wParam, 1u);
  EXPECT_EQ(r.seen[1].lParam, 20);
  loop.DestroyHandle(h);
}

TEST(MessageLoop, StaleHandlesNeverReachATarget) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder first;
  Handle old = loop.CreateHandle(&first);
  EXPECT_TRUE(MessageLoop::Post(old, kMsgUser, 0, 0));
  loop.DestroyHandle(old);  // drops its queued message too
  EXPECT_FALSE(MessageLoop::IsValid(old));
  Recorder second;
  Handle reused = loop.CreateHandle(&second);  // may take the same slot
  EXPECT_NE(reused, old);
  EXPECT_FALSE(MessageLoop::Post(old, kMsgUser, 0, 0));
  EXPECT_EQ(loop.Dispatch(Message{old, kMsgUser, 0, 0}), 0);
  PumpBriefly();
  EXPECT_TRUE(first.seen.empty());
  EXPECT_TRUE(second.seen.empty());
  loop.DestroyHandle(reused);
}

TEST(MessageLoop, OtherThreadsPostAndWakeTheWait) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  std::thread poster([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MessageLoop::Post(h, kMsgUser, 7, 0);
  });
  EXPECT_TRUE(loop.WaitForInput(10000));  // ends with the message, not the 10 s
  poster.join();
  Message m;
  ASSERT_TRUE(loop.Peek(m));
  EXPECT_EQ(m.wParam, 7u);
  loop.DestroyHandle(h);
}

TEST(MessageLoop, SendFromAnotherThreadIsHandledByTheOwner) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  r.result = 99;
  Handle h = loop.CreateHandle(&r);
  std::atomic<intptr_t> answer{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    answer = MessageLoop::Send(h, kMsgUser + 7, 3, 4);
    done = true;
  });
  Pump([&] { return done.load(); }, 500);
  sender.join();
  EXPECT_EQ(answer.load(), 99);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].msg, kMsgUser + 7);
  // On the owning thread a send is a direct call.
  EXPECT_EQ(MessageLoop::Send(h, kMsgUser, 0, 0), 99);
  // A send waiting on a handle that goes away returns 0.
  std::atomic<intptr_t> late{-1};
  std::thread orphan([&] { late = MessageLoop::Send(h, kMsgUser, 0, 0); });
  loop.WaitForInput(5000);
  loop.DestroyHandle(h);
  orphan.join();
  EXPECT_EQ(late.load(), 0);
}

TEST(MessageLoop, QuitComesAfterQueuedMessages) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  loop.PostQuit(3);
  MessageLoop::Post(h, kMsgUser, 0, 0);
  Message m;
  ASSERT_TRUE(loop.Peek(m));
  EXPECT_EQ(m.msg, kMsgUser);
  ASSERT_TRUE(loop.Peek(m));
  EXPECT_EQ(m.msg, kMsgQuit);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(loop.Peek(m));
  loop.DestroyHandle(h);
}

// The owner's own posts and other threads' posts meet in one order: nothing
// is lost, each sender's messages keep their order, and a message the owner
// posts after it saw another thread's post complete comes after that post.
TEST(MessageLoop, PostsFromOtherThreadsKeepTheirPlaceAmongTheOwnersOwn) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  constexpr uintptr_t kRemote = 20000;
  constexpr uint32_t kFromOther = kMsgUser + 1;
  constexpr uint32_t kFromOwner = kMsgUser + 2;
  std::atomic<uintptr_t> postedSoFar{0};  // remote messages 0 .. postedSoFar-1 are queued
  std::thread poster([&] {
    for (uintptr_t i = 0; i < kRemote; ++i) {
      ASSERT_TRUE(MessageLoop::Post(h, kFromOther, i, 0));
      postedSoFar.store(i + 1, std::memory_order_release);
    }
  });
  // The owner keeps draining while it posts, each own message naming how
  // many remote messages it knew to be queued before it.
  uintptr_t remoteSeen = 0;
  uintptr_t ownPosted = 0;
  for (int spins = 0; remoteSeen < kRemote && spins < 2'000'000; ++spins) {
    ASSERT_TRUE(MessageLoop::Post(h, kFromOwner, postedSoFar.load(std::memory_order_acquire), 0));
    ++ownPosted;
    Message m;
    for (int i = 0; i < 3 && loop.Peek(m); ++i) {
      loop.Dispatch(m);
      if (m.msg == kFromOther) ++remoteSeen;
    }
  }
  poster.join();
  Message m;
  while (loop.Peek(m)) loop.Dispatch(m);

  uintptr_t nextRemote = 0;
  uintptr_t ownSeen = 0;
  for (const Message& seen : r.seen) {
    if (seen.msg == kFromOther) {
      ASSERT_EQ(seen.wParam, nextRemote) << "remote messages out of order or lost";
      ++nextRemote;
    } else {
      ASSERT_EQ(seen.msg, kFromOwner);
      ASSERT_LE(seen.wParam, nextRemote) << "an own post overtook a remote post that came before it";
      ++ownSeen;
    }
  }
  EXPECT_EQ(nextRemote, kRemote);
  EXPECT_EQ(ownSeen, ownPosted);
  loop.DestroyHandle(h);
}

TEST(AsyncSelect, ConnectAndFirstWriteAreReportedOnce) {
  Listener l;
  Client c(l);
  PumpBriefly();
  auto events = Events(c.recorder, c.fd);
  EXPECT_EQ(Count(events, kFdConnect), 1);
  EXPECT_EQ(Count(events, kFdWrite), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), kFdConnect);
  for (const auto& m : c.recorder.seen) EXPECT_EQ(SelectError(m.lParam), 0);
  // A send that goes out whole does not re-arm write.
  size_t sent = 0;
  EXPECT_EQ(sock::Send(c.fd, "x", 1, sent), 0);
  PumpBriefly();
  EXPECT_EQ(Count(Events(c.recorder, c.fd), kFdWrite), 1);
}

TEST(AsyncSelect, ReadIsReArmedByRecv) {
  Listener l;
  Client c(l);
  ASSERT_EQ(send(c.peer, "abcdef", 6, 0), 6);
  Pump([&] { return Count(Events(c.recorder, c.fd), kFdRead) == 1; });
  ASSERT_EQ(send(c.peer, "gh", 2, 0), 2);
  PumpBriefly();
  EXPECT_EQ(Count(Events(c.recorder, c.fd), kFdRead), 1) << "no second read before recv";
  char buf[4];
  size_t got = 0;
  ASSERT_EQ(sock::Recv(c.fd, buf, 3, got), 0);
  EXPECT_EQ(got, 3u);
  Pump([&] { return Count(Events(c.recorder, c.fd), kFdRead) == 2; });
  EXPECT_EQ(Count(Events(c.recorder, c.fd), kFdRead), 2) << "data remains: read again";
  char rest[16];
  ASSERT_EQ(sock::Recv(c.fd, rest, sizeof rest, got), 0);
  EXPECT_EQ(got, 5u);
  PumpBriefly();
  EXPECT_EQ(Count(Events(c.recorder, c.fd), kFdRead), 2) << "nothing left: no read";
}

TEST(AsyncSelect, WriteAfterWouldBlock) {
  Listener l;
  Client c(l);
  PumpBriefly();
  int small = 4096;
  setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> block(65536, 'z');
  size_t total = 0;
  int rc = 0;
  for (int i = 0; i < 10000 && rc == 0; ++i) {
    size_t sent = 0;
    rc = sock::Send(c.fd, block.data(), block.size(), sent);
    total += sent;
  }
  ASSERT_EQ(rc, sock::kWsaEWouldBlock);
  // The kernel may move queued bytes to the peer's buffer and report room
  // before the peer reads; either way exactly one write follows the block.
  std::vector<char> sink(1 << 20);
  size_t drained = 0;
  while (drained < total) {
    ssize_t n = recv(c.peer, sink.data(), sink.size(), 0);
    ASSERT_GT(n, 0);
    drained += static_cast<size_t>(n);
  }
  Pump([&] { return Count(Events(c.recorder, c.fd), kFdWrite) == 2; });
  PumpBriefly();
  EXPECT_EQ(Count(Events(c.recorder, c.fd), kFdWrite), 2);
}

TEST(AsyncSelect, GracefulCloseAfterData) {
  Listener l;
  Client c(l);
  ASSERT_EQ(send(c.peer, "bye", 3, 0), 3);
  shutdown(c.peer, SHUT_WR);
  Pump([&] { return Count(Events(c.recorder, c.fd), kFdClose) == 1; });
  PumpBriefly();
  auto events = Events(c.recorder, c.fd);
  EXPECT_EQ(Count(events, kFdClose), 1);
  EXPECT_EQ(Count(events, kFdRead), 1);
  EXPECT_LT(std::find(events.begin(), events.end(), kFdRead), std::find(events.begin(), events.end(), kFdClose));
  for (const auto& m : c.recorder.seen) {
    if (SelectEvent(m.lParam) == kFdClose) {
      EXPECT_EQ(SelectError(m.lParam), 0);
    }
  }
  char buf[8];
  size_t got = 0;
  ASSERT_EQ(sock::Recv(c.fd, buf, sizeof buf, got), 0);
  EXPECT_EQ(got, 3u);
  ASSERT_EQ(sock::Recv(c.fd, buf, sizeof buf, got), 0);
  EXPECT_EQ(got, 0u);
  PumpBriefly();
  events = Events(c.recorder, c.fd);
  EXPECT_EQ(Count(events, kFdClose), 1);
  EXPECT_EQ(Count(events, kFdRead), 1) << "the end of the stream is not data";
}

TEST(AsyncSelect, ResetIsReportedAsCloseWithItsError) {
  Listener l;
  Client c(l);
  PumpBriefly();
  linger lg{1, 0};
  setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c.peer);
  c.peer = -1;
  Pump([&] { return Count(Events(c.recorder, c.fd), kFdClose) == 1; });
  int error = -1;
  for (const auto& m : c.recorder.seen)
    if (SelectEvent(m.lParam) == kFdClose) error = SelectError(m.lParam);
  EXPECT_EQ(error, sock::kWsaEConnReset);
  // Sending on it fails with a code; the process gets no SIGPIPE.
  size_t sent = 0;
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = sock::Send(c.fd, "x", 1, sent);
  EXPECT_TRUE(rc == sock::kWsaEConnReset || rc == sock::kWsaEShutdown) << rc;
}

TEST(AsyncSelect, RefusedConnectIsReportedOnConnect) {
  int port;
  {
    Listener gone;
    port = gone.port;
  }
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  sock::Socket fd;
  ASSERT_EQ(sock::Open(AF_INET, SOCK_STREAM, fd), 0);
  ASSERT_EQ(loop.AsyncSelect(fd, h, kMsgSocket, kFdConnect | kFdRead | kFdWrite | kFdClose), 0);
  sock::Address a;
  sock::ParseNumeric("127.0.0.1", AF_INET, a);
  a.set_port(port);
  int rc = sock::Connect(fd, a);
  if (rc == 0 || rc == sock::kWsaEWouldBlock) {
    Pump([&] { return !r.seen.empty(); });
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(SelectEvent(r.seen[0].lParam), kFdConnect);
    EXPECT_EQ(SelectError(r.seen[0].lParam), sock::kWsaEConnRefused);
  } else {
    EXPECT_EQ(rc, sock::kWsaEConnRefused);
  }
  sock::Close(fd);
  loop.DestroyHandle(h);
}

TEST(AsyncSelect, ClosingPurgesQueuedNotifications) {
  // Closing with the watch still on, and after cancelling it first (as a
  // connection does before it closes): either way the queued notification goes.
  for (bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "cancelled before closing" : "closed while watched");
    Listener l;
    Client c(l);
    PumpBriefly();
    size_t before = c.recorder.seen.size();
    ASSERT_EQ(shutdown(c.peer, SHUT_WR), 0);
    // Let the close notification be queued, then close before it is dispatched.
    MessageLoop& loop = MessageLoop::Current();
    ASSERT_TRUE(loop.WaitForInput(1000));
    int fd = c.fd;
    if (cancelFirst) loop.AsyncSelect(fd, c.handle, kMsgSocket, 0);
    sock::Close(c.fd);
    c.fd = sock::kInvalidSocket;
    // A new socket may get the same number at once; it must not inherit the old message.
    sock::Socket reuse;
    ASSERT_EQ(sock::Open(AF_INET, SOCK_STREAM, reuse), 0);
    PumpBriefly();
    EXPECT_EQ(c.recorder.seen.size(), before);
    sock::Close(reuse);
  }
}

TEST(AsyncSelect, AcceptIsReArmedByAccept) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  sock::Socket listener;
  ASSERT_EQ(sock::Open(AF_INET, SOCK_STREAM, listener), 0);
  sock::Address any;
  sock::ParseNumeric("127.0.0.1", AF_INET, any);
  ASSERT_EQ(sock::Bind(listener, any), 0);
  ASSERT_EQ(sock::Listen(listener, 8), 0);
  sock::Address bound;
  sock::LocalAddress(listener, bound);
  ASSERT_EQ(loop.AsyncSelect(listener, h, kMsgListenSocket, kFdAccept), 0);
  auto dial = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&bound.storage), bound.length);
    return fd;
  };
  int a = dial();
  int b = dial();
  Pump([&] { return !r.seen.empty(); });
  PumpBriefly();
  ASSERT_EQ(r.seen.size(), 1u) << "one accept notification until accept is called";
  EXPECT_EQ(r.seen[0].msg, kMsgListenSocket);
  EXPECT_EQ(SelectEvent(r.seen[0].lParam), kFdAccept);
  sock::Socket accepted;
  ASSERT_EQ(sock::Accept(listener, accepted, nullptr), 0);
  Pump([&] { return r.seen.size() == 2; });
  EXPECT_EQ(r.seen.size(), 2u) << "another connection is waiting";
  sock::Close(accepted);
  ASSERT_EQ(sock::Accept(listener, accepted, nullptr), 0);
  sock::Close(accepted);
  close(a);
  close(b);
  sock::Close(listener);
  loop.DestroyHandle(h);
}

// What AsyncSelect cannot watch it refuses with a code, registering nothing.
TEST(AsyncSelect, RefusesWhatItCannotWatch) {
  MessageLoop& loop = MessageLoop::Current();
  Recorder r;
  Handle h = loop.CreateHandle(&r);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  sock::Socket closed;
  ASSERT_EQ(sock::Open(AF_INET, SOCK_STREAM, closed), 0);
  int closedNumber = closed;
  sock::Close(closed);
  sock::Socket fresh;
  ASSERT_EQ(sock::Open(AF_INET, SOCK_STREAM, fresh), 0);
  Recorder other;
  Handle gone = loop.CreateHandle(&other);
  loop.DestroyHandle(gone);
  struct Case {
    const char* name;
    int fd;
    Handle handle;
    int code;
  } cases[] = {
      {"a pipe is no socket", pipeEnds[0], h, sock::kWsaENotSock},
      {"a descriptor no longer open", closedNumber == fresh ? 100000 : closedNumber, h, sock::kWsaEBadF},
      {"no handle", fresh, Handle{}, sock::kWsaEInval},
      {"a destroyed handle", fresh, gone, sock::kWsaEInval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loop.AsyncSelect(c.fd, c.handle, kMsgSocket, kFdRead | kFdWrite | kFdClose), c.code);
  }
  // The pipe is readable: had it been registered, a notification would come.
  ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
  PumpBriefly();
  EXPECT_TRUE(r.seen.empty());
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  sock::Close(fresh);
  loop.DestroyHandle(h);
}

// Runs on a new thread, whose message loop does not exist yet, while no new
// descriptor can be made; then with the limit restored. Returns the number of
// failed checks, each described on stderr.
int SetUpWithoutDescriptors() {
  int failed = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failed;
    }
  };
  std::thread([&] {
    sock::Socket s;
    check(sock::Open(AF_INET, SOCK_STREAM, s) == 0, "a socket made beforehand");
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &none);

    MessageLoop& loop = MessageLoop::Current();
    Recorder r;
    check(!loop.CreateHandle(&r), "no handle while the loop cannot be set up");
    check(loop.SetupError() == sock::kWsaEMFile, "the loop reports 10024");
    check(loop.AsyncSelect(s, Handle{}, kMsgSocket, kFdRead) == sock::kWsaEMFile, "AsyncSelect reports 10024");
    check(!loop.WaitForInput(0), "nothing to wait for");

    setrlimit(RLIMIT_NOFILE, &old);
    Handle h = loop.CreateHandle(&r);
    check(static_cast<bool>(h), "a handle once descriptors are free");
    check(loop.SetupError() == 0, "the loop works");
    check(MessageLoop::Post(h, kMsgUser, 7, 0), "post");
    Message m;
    check(loop.Peek(m) && m.msg == kMsgUser && m.wParam == 7, "the posted message comes back");
    loop.Dispatch(m);
    check(r.seen.size() == 1, "and reaches its target");
    check(loop.AsyncSelect(s, h, kMsgSocket, kFdRead) == 0, "sockets can be watched");
    sock::Close(s);
    loop.DestroyHandle(h);
  }).join();
  return failed;
}

// epoll_create1 and eventfd fail with EMFILE when no descriptor is left: the
// loop says so, makes no handle, and sets itself up at the next try.
TEST(MessageLoopSetup, NoDescriptorLeftIsReportedAndRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(SetUpWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace crv::platform
