#include "pop_host.h"

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  switch (id) {
    case POPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case POPS_EVENT_ENDTRANSFER: return "n";
    case POPS_EVENT_ERROR: return "nt";
    case POPS_EVENT_HEADER: return "tt";
    case POPS_EVENT_MESSAGELISTENTRY: return "ntn";
    case POPS_EVENT_PROTOCOLTRACE: return "nt";
    case POPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case POPS_EVENT_SSLSTATUS: return "t";
    case POPS_EVENT_STARTTRANSFER: return "n";
    case POPS_EVENT_TRANSFER: return "nnnbn";
    default: return "";
  }
}

}  // namespace

PopHost::PopHost() { obj_ = POPS_Create(&PopHost::Callback, this, nullptr); }

PopHost::~PopHost() {
  if (obj_ != nullptr) POPS_Destroy(obj_);
}

int PopHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<PopHost*>(param);
  if (id == POPS_EVENT_TRANSFER) {
    ++self->transferEvents;
    self->lastTransferBytes = reinterpret_cast<intptr_t>(params[1]);
  }
  if (id != POPS_EVENT_TRANSFER || self->recordTransfers)
    self->events_.push_back(ReadHostEvent(id, Kinds(id), count, params, lengths));
  if (self->onEvent) self->onEvent(id, params, lengths);
  return 0;
}

int PopHost::SetInt(int prop, intptr_t value) { return POPS_Set(obj_, prop, 0, reinterpret_cast<void*>(value), 0); }

int PopHost::SetText(int prop, const std::string& value) { return POPS_Set(obj_, prop, 0, value.c_str(), 0); }

intptr_t PopHost::GetInt(int prop, int index) {
  return reinterpret_cast<intptr_t>(POPS_Get(obj_, prop, index, nullptr));
}

int64_t PopHost::GetInt64(int prop) {
  const auto* value = static_cast<const int64_t*>(POPS_Get(obj_, prop, 0, nullptr));
  return value != nullptr ? *value : -1;
}

std::string PopHost::GetText(int prop, int index) {
  int length = 0;
  const char* text = static_cast<const char*>(POPS_Get(obj_, prop, index, &length));
  return text != nullptr ? text : "";
}

int PopHost::CheckIndex(int prop, int index) { return POPS_CheckIndex(obj_, prop, index); }

int PopHost::Config(const std::string& request, std::string* answer) {
  void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = POPS_Do(obj_, POPS_METHOD_CONFIG, 1, params, lengths);
  if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

int PopHost::Do(int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return POPS_Do(obj_, method, 0, params, lengths);
}

int PopHost::ToLocalDate(const std::string& date, std::string& local) {
  void* params[2] = {const_cast<char*>(date.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = POPS_Do(obj_, POPS_METHOD_TOLOCALDATE, 1, params, lengths);
  local = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

void PopHost::Point(int port, int sslStartMode, const std::string& user, const std::string& password,
                    int authMethod) {
  SetText(POPS_PROP_SERVERHOST, "localhost");
  SetInt(POPS_PROP_SERVERPORT, port);
  SetInt(POPS_PROP_SSLSTARTMODE, sslStartMode);
  SetText(POPS_PROP_USER, user);
  SetText(POPS_PROP_PASSWORD, password);
  SetInt(POPS_PROP_AUTHMETHOD, authMethod);
  SetInt(POPS_PROP_TIMEOUT, 10);
}

std::string PopHost::LastError() const {
  const char* text = POPS_GetLastError(obj_);
  return text != nullptr ? text : "";
}

int PopHost::LastErrorCode() const { return POPS_GetLastErrorCode(obj_); }

std::vector<HostEvent> PopHost::EventsOf(int id) const {
  std::vector<HostEvent> out;
  for (const auto& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

std::vector<std::string> PopHost::Trace(int direction) const {
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.id == POPS_EVENT_PROTOCOLTRACE && e.numbers.size() == 1 && e.numbers[0] == direction)
      out.push_back(e.texts[0]);
  return out;
}

}  // namespace crv::test
