#include "support/mail/smtp_host.h"

namespace crv::test {

namespace {

const char* Kinds(int id) {
  switch (id) {
    case SMTPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case SMTPS_EVENT_ENDTRANSFER: return "n";
    case SMTPS_EVENT_ERROR: return "nt";
    case SMTPS_EVENT_EXPANDRESULT: return "t";
    case SMTPS_EVENT_PROTOCOLTRACE: return "nt";
    case SMTPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case SMTPS_EVENT_SSLSTATUS: return "t";
    case SMTPS_EVENT_STARTTRANSFER: return "n";
    case SMTPS_EVENT_TRANSFER: return "nnn";
    default: return "";
  }
}

}  // namespace

SmtpHost::SmtpHost() { obj_ = SMTPS_Create(&SmtpHost::Callback, this, nullptr); }

SmtpHost::~SmtpHost() {
  if (obj_ != nullptr) SMTPS_Destroy(obj_);
}

int SmtpHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<SmtpHost*>(param);
  self->events_.push_back(ReadHostEvent(id, Kinds(id), count, params, lengths));
  if (self->onEvent) self->onEvent(id, params, lengths);
  return 0;
}

int SmtpHost::SetInt(int prop, intptr_t value, int index) {
  return SMTPS_Set(obj_, prop, index, reinterpret_cast<void*>(value), 0);
}

int SmtpHost::SetText(int prop, const std::string& value, int index) {
  return SMTPS_Set(obj_, prop, index, value.c_str(), 0);
}

intptr_t SmtpHost::GetInt(int prop, int index) {
  return reinterpret_cast<intptr_t>(SMTPS_Get(obj_, prop, index, nullptr));
}

std::string SmtpHost::GetText(int prop, int index) {
  const char* text = static_cast<const char*>(SMTPS_Get(obj_, prop, index, nullptr));
  return text != nullptr ? text : "";
}

int SmtpHost::Config(const std::string& request, std::string* answer) {
  void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = SMTPS_Do(obj_, SMTPS_METHOD_CONFIG, 1, params, lengths);
  if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

int SmtpHost::Do(int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return SMTPS_Do(obj_, method, 0, params, lengths);
}

int SmtpHost::Do(int method, const std::string& text, std::string* result) {
  void* params[2] = {const_cast<char*>(text.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = SMTPS_Do(obj_, method, 1, params, lengths);
  if (result != nullptr) *result = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

std::string SmtpHost::LastError() const {
  const char* text = SMTPS_GetLastError(obj_);
  return text != nullptr ? text : "";
}

int SmtpHost::LastErrorCode() const { return SMTPS_GetLastErrorCode(obj_); }

std::vector<HostEvent> SmtpHost::EventsOf(int id) const {
  std::vector<HostEvent> out;
  for (const auto& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

std::vector<std::string> SmtpHost::Trace(int direction) const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.id == SMTPS_EVENT_PROTOCOLTRACE && !e.numbers.empty() && e.numbers[0] == direction) out.push_back(e.texts[0]);
  }
  return out;
}

}  // namespace crv::test
