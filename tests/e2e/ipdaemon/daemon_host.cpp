/*
 * Drives one IPDaemonS object through its numbered C calls. Properties go through Set and Get with
 * an index, and methods go through IPDaemonS_Do with parallel params and lengths arrays. Every
 * event enters the static Callback, which copies it into events_ before a test's hooks run.
 * Everything happens on the caller's thread: PumpUntil and PumpFor call DoEvents, and
 * RawClient::WaitFor polls its socket inside the pump's condition, so client reads and server
 * events interleave without threads. The object is created in the constructor and must be released
 * once, either by Destroy or inside an event followed by Forget.
 */
#include "daemon_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace crv::test {
namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  // Each letter matches one parameter position of the event, in the order the callback receives
  // them; an unknown id gets an empty string.
  switch (id) {
    case IPDAEMONS_EVENT_CONNECTED: return "nnt";
    case IPDAEMONS_EVENT_CONNECTIONREQUEST: return "tnn";
    case IPDAEMONS_EVENT_DATAIN: return "nbn";
    case IPDAEMONS_EVENT_DISCONNECTED: return "nnt";
    case IPDAEMONS_EVENT_ERROR: return "nt";
    case IPDAEMONS_EVENT_READYTOSEND: return "n";
    case IPDAEMONS_EVENT_SSLCLIENTAUTHENTICATION: return "nbtttn";
    case IPDAEMONS_EVENT_SSLSTATUS: return "nt";
    default: return "";
  }
}

}  // namespace

// The object gets `this` as its callback parameter, so a host must stay at one address; copying is
// deleted in the header.
DaemonHost::DaemonHost() { obj_ = IPDaemonS_Create(&DaemonHost::Callback, this, nullptr); }

DaemonHost::~DaemonHost() { Destroy(); }

void DaemonHost::Destroy() {
  // Clearing obj_ makes a later Destroy or the destructor do nothing.
  if (obj_ != nullptr) IPDaemonS_Destroy(obj_);
  obj_ = nullptr;
}

int DaemonHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<DaemonHost*>(param);
  // Recording comes first, so the copy shows the parameters as delivered, before
  // acceptConnections, acceptClientCert or onEvent overwrite an in/out slot.
  if (!self->recordIf || self->recordIf(id)) self->events_.push_back(ReadHostEvent(id, Kinds(id), count, params, lengths));
  // Slot 2 is ConnectionRequest's Accept (the last "n" of "tnn") and slot 5 is
  // SSLClientAuthentication's (the last "n" of "nbtttn"). Numbers travel inside the void* itself.
  if (id == IPDAEMONS_EVENT_CONNECTIONREQUEST && self->acceptConnections >= 0)
    params[2] = reinterpret_cast<void*>(static_cast<intptr_t>(self->acceptConnections));
  if (id == IPDAEMONS_EVENT_SSLCLIENTAUTHENTICATION && self->acceptClientCert >= 0)
    params[5] = reinterpret_cast<void*>(static_cast<intptr_t>(self->acceptClientCert));
  if (self->onEvent) self->onEvent(id, params, lengths);
  // Always returns 0 to the component, whatever the hooks did.
  return 0;
}

int DaemonHost::SetInt(int prop, intptr_t value, int index) {
  // A number is carried in the value pointer itself, with a length of 0.
  return IPDaemonS_Set(obj_, prop, index, reinterpret_cast<void*>(value), 0);
}

int DaemonHost::SetText(int prop, const std::string& value, int index) {
  return IPDaemonS_Set(obj_, prop, index, value.c_str(), 0);
}

int DaemonHost::SetBytes(int prop, const std::string& value, int index) {
  // The explicit length lets bytes containing zeros reach the component whole.
  return IPDaemonS_Set(obj_, prop, index, value.data(), static_cast<int>(value.size()));
}

intptr_t DaemonHost::GetInt(int prop, int index) {
  return reinterpret_cast<intptr_t>(IPDaemonS_Get(obj_, prop, index, nullptr));
}

std::string DaemonHost::GetText(int prop, int index) {
  const char* text = static_cast<const char*>(IPDaemonS_Get(obj_, prop, index, nullptr));
  // A null answer becomes an empty string, so callers never handle null.
  return text != nullptr ? text : "";
}

std::string DaemonHost::GetBytes(int prop, int index) {
  int length = 0;
  const char* bytes = static_cast<const char*>(IPDaemonS_Get(obj_, prop, index, &length));
  // A null pointer or a length of 0 or less both give an empty string.
  return bytes != nullptr && length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

int DaemonHost::Config(const std::string& request, std::string* answer) {
  // The request goes in slot 0, and the component's answer is read from slot 1 after the call.
  void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = IPDaemonS_Do(obj_, IPDAEMONS_METHOD_CONFIG, 1, params, lengths);
  // A null answer slot reads as an empty string.
  if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

namespace {

int CallWithId(void* obj, int method, int id) {
  // The connection id travels as an integer held in the pointer slot.
  void* params[1] = {reinterpret_cast<void*>(static_cast<intptr_t>(id))};
  int lengths[1] = {0};
  return IPDaemonS_Do(obj, method, 1, params, lengths);
}

int CallWithIdAndBytes(void* obj, int method, int id, const std::string& bytes) {
  void* params[2] = {reinterpret_cast<void*>(static_cast<intptr_t>(id)), const_cast<char*>(bytes.c_str())};
  // The length lets SendFile pass its file name through the same path as Send's bytes.
  int lengths[2] = {0, static_cast<int>(bytes.size())};
  return IPDaemonS_Do(obj, method, 2, params, lengths);
}

}  // namespace

int DaemonHost::Disconnect(int id) { return CallWithId(obj_, IPDAEMONS_METHOD_DISCONNECT, id); }
int DaemonHost::DoEvents() { return IPDaemonS_Do(obj_, IPDAEMONS_METHOD_DOEVENTS, 0, nullptr, nullptr); }
int DaemonHost::Interrupt(int id) { return CallWithId(obj_, IPDAEMONS_METHOD_INTERRUPT, id); }
int DaemonHost::Send(int id, const std::string& bytes) {
  return CallWithIdAndBytes(obj_, IPDAEMONS_METHOD_SEND, id, bytes);
}
int DaemonHost::SendFile(int id, const std::string& name) {
  return CallWithIdAndBytes(obj_, IPDAEMONS_METHOD_SENDFILE, id, name);
}
int DaemonHost::SendLine(int id, const std::string& text) {
  return CallWithIdAndBytes(obj_, IPDAEMONS_METHOD_SENDLINE, id, text);
}
int DaemonHost::Shutdown() { return IPDaemonS_Do(obj_, IPDAEMONS_METHOD_SHUTDOWN, 0, nullptr, nullptr); }
int DaemonHost::StartSSL(int id) { return CallWithId(obj_, IPDAEMONS_METHOD_STARTSSL, id); }

std::string DaemonHost::LastError() const {
  const char* text = IPDaemonS_GetLastError(obj_);
  return text != nullptr ? text : "";
}

int DaemonHost::LastErrorCode() const { return IPDaemonS_GetLastErrorCode(obj_); }

int DaemonHost::ListenPlain() {
  // Each step's failure returns port 0, and LastError keeps the reason. The tests show that
  // Listening is refused with code 281 unless this start mode is set first.
  if (SetInt(IPDAEMONS_PROP_SSLSTARTMODE, 3) != 0) return 0;
  if (SetText(IPDAEMONS_PROP_LOCALHOST, "127.0.0.1") != 0) return 0;
  if (SetInt(IPDAEMONS_PROP_LISTENING, 1) != 0) return 0;
  // LocalPort is read back after Listening is set; it was never set here, so this is the port the
  // listener got.
  return static_cast<int>(GetInt(IPDAEMONS_PROP_LOCALPORT));
}

int DaemonHost::ListenTls(const std::string& bundlePem) {
  // Every step must succeed in this order before Listening; any failure gives 0.
  if (SetInt(IPDAEMONS_PROP_SSLCERTSTORETYPE, 6) != 0) return 0;
  if (SetBytes(IPDAEMONS_PROP_SSLCERTSTORE, bundlePem) != 0) return 0;
  if (SetText(IPDAEMONS_PROP_SSLCERTSUBJECT, "*") != 0) return 0;
  if (SetText(IPDAEMONS_PROP_LOCALHOST, "127.0.0.1") != 0) return 0;
  if (SetInt(IPDAEMONS_PROP_LISTENING, 1) != 0) return 0;
  return static_cast<int>(GetInt(IPDAEMONS_PROP_LOCALPORT));
}

// done() is checked before each DoEvents and the clock only between rounds, so one long DoEvents
// can run past the limit. When done() already holds, nothing is pumped; once done() turns true, no
// further DoEvents runs, which the destroy-inside-an-event test relies on.
bool DaemonHost::PumpUntil(const std::function<bool()>& done, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    DoEvents();
  }
  return true;
}

// Pumps even when nothing is pending, for checks that no further event follows.
void DaemonHost::PumpFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) DoEvents();
}

std::vector<DaemonEvent> DaemonHost::EventsOf(int id) const {
  std::vector<DaemonEvent> out;
  for (const auto& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

// Events with no numbers are skipped, since the first number is taken as the connection id.
std::vector<DaemonEvent> DaemonHost::EventsOf(int id, int connectionId) const {
  std::vector<DaemonEvent> out;
  for (const auto& e : events_)
    if (e.id == id && !e.numbers.empty() && e.numbers[0] == connectionId) out.push_back(e);
  return out;
}

// DataIn's bytes are in texts[0] and its third parameter in numbers[1]. For example, "one" with
// numbers[1]=1 and then "tail" with 0, with lines set, give "one\ntail".
std::string DaemonHost::Received(int connectionId, bool lines) const {
  std::string out;
  for (const auto& e : EventsOf(IPDAEMONS_EVENT_DATAIN, connectionId)) {
    out += e.texts[0];
    if (lines && e.numbers[1] != 0) out += "\n";
  }
  return out;
}

// --- RawClient --------------------------------------------------------------------

RawClient::~RawClient() { Close(); }

// The socket blocks. A loopback connect completes in the kernel before the server accepts, so no
// pumping is needed here. A failed connect leaves fd_ open until Close.
bool RawClient::Connect(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool RawClient::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. While the
    // buffer is full the call blocks, and nothing pumps the server meanwhile.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Drains everything available with MSG_DONTWAIT until EAGAIN, which means the connection is still
// open. Once eof_ is set, every later call returns false at once.
bool RawClient::Poll() {
  if (fd_ < 0 || eof_) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A zero read (orderly close) and any hard error such as a reset both count as the server
    // having closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;
      return false;
    }
    return true;
  }
}

// Pumping stops on arrival or on close. The second find decides the result, so a close before the
// text arrives, or the time limit, gives false.
bool RawClient::WaitFor(DaemonHost& host, const std::string& text, int limitMs) {
  return host.PumpUntil([&] { return !Poll() || received_.find(text) != std::string::npos; }, limitMs) &&
         received_.find(text) != std::string::npos;
}

bool RawClient::WaitForClose(DaemonHost& host, int limitMs) {
  return host.PumpUntil([&] { return !Poll(); }, limitMs);
}

// reset sets SO_LINGER with a zero timeout, so close sends a reset instead of a normal end.
void RawClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Marks the client closed, so a second Close or the destructor does nothing.
  fd_ = -1;
}

// Gives the client's own port, which the server reports as RemotePort and in ConnectionRequest; 0
// if the lookup fails.
int RawClient::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace crv::test
