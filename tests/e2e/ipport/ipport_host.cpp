/*
 * Wraps one component object, created through the C interface, for end-to-end tests. Property
 * setters and getters pass values through the untyped get and set calls, and each method call
 * packs its arguments into parallel params and lengths arrays for the numbered Do call. Events
 * arrive in the static Callback, which records a copy of each event the recordIf filter lets
 * through, fills the server-certificate accept slot, then hands the raw parameters to onEvent.
 * Tests drive the event loop with PumpUntil and read what arrived through EventsOf and
 * ReceivedData.
 */
#include "ipport_host.h"

#include <chrono>
#include <thread>

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  switch (id) {
    case IPPORTS_EVENT_CONNECTED: return "nt";
    case IPPORTS_EVENT_CONNECTIONSTATUS: return "tnt";
    case IPPORTS_EVENT_DATAIN: return "bn";
    case IPPORTS_EVENT_DISCONNECTED: return "nt";
    case IPPORTS_EVENT_ERROR: return "nt";
    case IPPORTS_EVENT_READYTOSEND: return "";
    case IPPORTS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case IPPORTS_EVENT_SSLSTATUS: return "t";
    // Ids not listed get an empty kind string, the same as ReadyToSend.
    default: return "";
  }
}

}  // namespace

// The object's callback parameter is this, so Callback can reach the host; the host must stay at
// one address, which is why copying is deleted.
IPPortHost::IPPortHost() { obj_ = IPPortS_Create(&IPPortHost::Callback, this, nullptr); }

IPPortHost::~IPPortHost() {
  if (obj_ != nullptr) IPPortS_Destroy(obj_);
}

int IPPortHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<IPPortHost*>(param);
  // Recording happens before the accept slot and onEvent change anything, so the stored event
  // keeps the values the component passed in.
  if (!self->recordIf || self->recordIf(id)) self->events_.push_back(ReadHostEvent(id, Kinds(id), count, params, lengths));
  // Slot 4 is the trailing number of SSLServerAuthentication's "btttn" parameters; with the
  // default acceptServerCert of 1 it is overwritten with 1, while -1 leaves the component's value.
  if (id == IPPORTS_EVENT_SSLSERVERAUTHENTICATION && self->acceptServerCert >= 0)
    params[4] = reinterpret_cast<void*>(static_cast<intptr_t>(self->acceptServerCert));
  if (self->onEvent) self->onEvent(id, params, lengths);
  return 0;
}

// Integers travel in the pointer argument itself, with length 0.
int IPPortHost::SetInt(int prop, intptr_t value) { return IPPortS_Set(obj_, prop, 0, reinterpret_cast<void*>(value), 0); }

int IPPortHost::SetText(int prop, const std::string& value) { return IPPortS_Set(obj_, prop, 0, value.c_str(), 0); }

int IPPortHost::SetBytes(int prop, const std::string& value) {
  return IPPortS_Set(obj_, prop, 0, value.data(), static_cast<int>(value.size()));
}

// This reverses SetInt: the value of the returned pointer is the integer.
intptr_t IPPortHost::GetInt(int prop) { return reinterpret_cast<intptr_t>(IPPortS_Get(obj_, prop, 0, nullptr)); }

std::string IPPortHost::GetText(int prop) {
  const char* text = static_cast<const char*>(IPPortS_Get(obj_, prop, 0, nullptr));
  return text != nullptr ? text : "";
}

std::string IPPortHost::GetBytes(int prop) {
  int length = 0;
  // Get writes the byte count through length, so embedded zero bytes survive into the string.
  const char* bytes = static_cast<const char*>(IPPortS_Get(obj_, prop, 0, &length));
  return bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

int IPPortHost::Config(const std::string& request, std::string* answer) {
  // There is one input argument, and the second slot is where the component leaves the answer,
  // which is read back after the call.
  void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = IPPortS_Do(obj_, IPPORTS_METHOD_CONFIG, 1, params, lengths);
  if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

int IPPortHost::Connect(const std::string& host, int port) {
  // The port goes by value in a pointer-sized slot, as in SetInt.
  void* params[2] = {const_cast<char*>(host.c_str()), reinterpret_cast<void*>(static_cast<intptr_t>(port))};
  int lengths[2] = {0, 0};
  return IPPortS_Do(obj_, IPPORTS_METHOD_CONNECT, 2, params, lengths);
}

int IPPortHost::Call(int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return IPPortS_Do(obj_, method, 0, params, lengths);
}

int IPPortHost::Disconnect() { return Call(IPPORTS_METHOD_DISCONNECT); }
int IPPortHost::DoEvents() { return Call(IPPORTS_METHOD_DOEVENTS); }
int IPPortHost::StartSSL() { return Call(IPPORTS_METHOD_STARTSSL); }

int IPPortHost::GetLine(std::string& line) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  int rc = IPPortS_Do(obj_, IPPORTS_METHOD_GETLINE, 0, params, lengths);
  // The line comes back in slot 0, and a null pointer becomes an empty string; rc carries the
  // outcome.
  line = params[0] != nullptr ? static_cast<const char*>(params[0]) : "";
  return rc;
}

int IPPortHost::Send(const std::string& bytes) {
  void* params[1] = {const_cast<char*>(bytes.data())};
  // The length is the byte count, unlike SendLine and SendFile, which pass a C string with length
  // 0.
  int lengths[1] = {static_cast<int>(bytes.size())};
  return IPPortS_Do(obj_, IPPORTS_METHOD_SEND, 1, params, lengths);
}

int IPPortHost::SendFile(const std::string& name) {
  void* params[1] = {const_cast<char*>(name.c_str())};
  int lengths[1] = {0};
  return IPPortS_Do(obj_, IPPORTS_METHOD_SENDFILE, 1, params, lengths);
}

int IPPortHost::SendLine(const std::string& text) {
  void* params[1] = {const_cast<char*>(text.c_str())};
  int lengths[1] = {0};
  return IPPortS_Do(obj_, IPPORTS_METHOD_SENDLINE, 1, params, lengths);
}

std::string IPPortHost::LastError() const { return IPPortS_GetLastError(obj_); }
int IPPortHost::LastErrorCode() const { return IPPortS_GetLastErrorCode(obj_); }

bool IPPortHost::PumpUntil(const std::function<bool()>& done, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // done is checked before every DoEvents and before the deadline, so a condition that is already
  // true returns true without pumping, and one that turns true on the last pump still wins.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    DoEvents();
  }
  return true;
}

std::vector<SeenEvent> IPPortHost::EventsOf(int id) const {
  std::vector<SeenEvent> out;
  for (const auto& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

std::string IPPortHost::ReceivedData() const {
  std::string all;
  for (const auto& e : events_)
    if (e.id == IPPORTS_EVENT_DATAIN) all += e.texts[0];
  return all;
}

void UsePlain(IPPortHost& host, int timeoutSeconds) {
  // Start mode 3 is set before the timeout; the return codes of both SetInt calls are ignored
  // here.
  host.SetInt(IPPORTS_PROP_SSLSTARTMODE, 3);
  host.SetInt(IPPORTS_PROP_TIMEOUT, timeoutSeconds);
}

}  // namespace crv::test
