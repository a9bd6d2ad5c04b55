#include "support/http/https_host.h"

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  switch (id) {
    case HTTPS_EVENT_CONNECTED: return "nt";
    case HTTPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case HTTPS_EVENT_DISCONNECTED: return "nt";
    case HTTPS_EVENT_ENDTRANSFER: return "n";
    case HTTPS_EVENT_ERROR: return "nt";
    case HTTPS_EVENT_HEADER: return "tt";
    case HTTPS_EVENT_REDIRECT: return "tn";
    case HTTPS_EVENT_SETCOOKIE: return "tttttn";
    case HTTPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case HTTPS_EVENT_SSLSTATUS: return "t";
    case HTTPS_EVENT_STARTTRANSFER: return "n";
    case HTTPS_EVENT_STATUS: return "tnt";
    case HTTPS_EVENT_TRANSFER: return "nnnb";
    default: return "";
  }
}

}  // namespace

HttpsHost::HttpsHost() { obj_ = HTTPS_Create(&HttpsHost::Callback, this, nullptr); }

HttpsHost::~HttpsHost() {
  if (obj_ != nullptr) HTTPS_Destroy(obj_);
}

int HttpsHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<HttpsHost*>(param);
  self->events_.push_back(ReadHostEvent(id, Kinds(id), count, params, lengths));
  if (self->onEvent) self->onEvent(id, params, lengths);
  return 0;
}

int HttpsHost::SetInt(int prop, intptr_t value, int index) {
  return HTTPS_Set(obj_, prop, index, reinterpret_cast<void*>(value), 0);
}

int HttpsHost::SetText(int prop, const std::string& value, int index) {
  return HTTPS_Set(obj_, prop, index, value.c_str(), 0);
}

int HttpsHost::SetBytes(int prop, const std::string& value) {
  return HTTPS_Set(obj_, prop, 0, value.data(), static_cast<int>(value.size()));
}

intptr_t HttpsHost::GetInt(int prop, int index) {
  return reinterpret_cast<intptr_t>(HTTPS_Get(obj_, prop, index, nullptr));
}

int HttpsHost::SetInt64(int prop, int64_t value) { return HTTPS_Set(obj_, prop, 0, &value, 0); }

int64_t HttpsHost::GetInt64(int prop) {
  const auto* value = static_cast<const int64_t*>(HTTPS_Get(obj_, prop, 0, nullptr));
  return value != nullptr ? *value : -1;
}

std::string HttpsHost::GetText(int prop, int index) {
  const char* text = static_cast<const char*>(HTTPS_Get(obj_, prop, index, nullptr));
  return text != nullptr ? text : "";
}

std::string HttpsHost::GetBytes(int prop) {
  int length = 0;
  const char* bytes = static_cast<const char*>(HTTPS_Get(obj_, prop, 0, &length));
  return bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

int HttpsHost::Config(const std::string& request, std::string* answer) {
  void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
  int lengths[2] = {0, 0};
  int rc = HTTPS_Do(obj_, HTTPS_METHOD_CONFIG, 1, params, lengths);
  if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
  return rc;
}

int HttpsHost::Call(int method, const std::string& url) {
  void* params[2] = {const_cast<char*>(url.c_str()), nullptr};
  int lengths[2] = {0, 0};
  return HTTPS_Do(obj_, method, 1, params, lengths);
}

int HttpsHost::AddCookie(const std::string& name, const std::string& value) {
  void* params[3] = {const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()), nullptr};
  int lengths[3] = {0, 0, 0};
  return HTTPS_Do(obj_, HTTPS_METHOD_ADDCOOKIE, 2, params, lengths);
}

std::string HttpsHost::LastError() const {
  const char* text = HTTPS_GetLastError(obj_);
  return text != nullptr ? text : "";
}

int HttpsHost::LastErrorCode() const { return HTTPS_GetLastErrorCode(obj_); }

std::vector<HttpsEvent> HttpsHost::EventsOf(int id) const {
  std::vector<HttpsEvent> out;
  for (const auto& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

}  // namespace crv::test
