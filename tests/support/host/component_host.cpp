/*
 * Hosts a component reached only through a table of C functions, giving tests typed setters and
 * getters, method calls and a record of the events it raises. The constructor creates the
 * component with a static trampoline and `this` as its parameter, so each event comes back into
 * `Callback` on the owning host. `Callback` always calls `Observe`, stores the event if `recordIf`
 * accepts it, then runs `onEvent`. Values cross the table as `void*` plus an int length, and
 * method results come back through an extra trailing parameter slot.
 */
#include "support/host/component_host.h"

namespace crv::test {

namespace {

// Maps a null pointer to an empty string so callers never construct a `std::string` from null.
std::string TextOf(const void* value) { return value != nullptr ? static_cast<const char*>(value) : ""; }

}  // namespace

ComponentHost::ComponentHost(const ComponentFunctions& functions, int configMethod, EventKinds kindsOf)
    : functions_(functions), configMethod_(configMethod), kindsOf_(std::move(kindsOf)) {
  obj_ = functions_.create(&ComponentHost::Callback, this, nullptr);
}

ComponentHost::~ComponentHost() {
  // The component is destroyed only if creation returned an object.
  if (obj_ != nullptr) functions_.destroy(obj_);
}

int ComponentHost::Callback(void* param, int id, int count, void** params, int* lengths) {
  auto* self = static_cast<ComponentHost*>(param);
  self->Observe(id, params, lengths);
  // With no `recordIf` set, every event is recorded. A null answer from `kindsOf_` is stored as
  // empty kinds.
  if (!self->recordIf || self->recordIf(id)) {
    const char* kinds = self->kindsOf_ ? self->kindsOf_(id) : "";
    self->events_.push_back(ReadHostEvent(id, kinds != nullptr ? kinds : "", count, params, lengths));
  }
  if (self->onEvent) self->onEvent(id, params, lengths);
  return 0;
}

int ComponentHost::SetInt(int prop, intptr_t value, int index) {
  // Integers travel in the pointer argument itself with length 0.
  return functions_.set(obj_, prop, index, reinterpret_cast<void*>(value), 0);
}

int ComponentHost::SetText(int prop, const std::string& value, int index) {
  return functions_.set(obj_, prop, index, value.c_str(), 0);
}

int ComponentHost::SetBytes(int prop, const std::string& value, int index) {
  return functions_.set(obj_, prop, index, value.data(), static_cast<int>(value.size()));
}

// Passes the address of a local, which stays valid only for the duration of the `set` call.
int ComponentHost::SetInt64(int prop, int64_t value, int index) { return functions_.set(obj_, prop, index, &value, 0); }

intptr_t ComponentHost::GetInt(int prop, int index) {
  return reinterpret_cast<intptr_t>(functions_.get(obj_, prop, index, nullptr));
}

int64_t ComponentHost::GetInt64(int prop, int index) {
  const auto* value = static_cast<const int64_t*>(functions_.get(obj_, prop, index, nullptr));
  // A null result is reported as -1, which cannot be told apart from a stored -1.
  return value != nullptr ? *value : -1;
}

std::string ComponentHost::GetText(int prop, int index) { return TextOf(functions_.get(obj_, prop, index, nullptr)); }

std::string ComponentHost::GetBytes(int prop, int index) {
  int length = 0;
  const void* bytes = functions_.get(obj_, prop, index, &length);
  // The byte count comes from the `length` out-parameter, so the data may contain zero bytes.
  return bytes != nullptr ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)) : "";
}

int ComponentHost::CheckIndex(int prop, int index) { return functions_.checkIndex(obj_, prop, index); }

int ComponentHost::Config(const std::string& request, std::string* answer) {
  return Do(configMethod_, std::vector<std::string>{request}, answer);
}

int ComponentHost::Do(int method) {
  // One null slot is passed while the argument count is 0.
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return functions_.call(obj_, method, 0, params, lengths);
}

int ComponentHost::Do(int method, const std::vector<std::string>& texts, std::string* result) {
  std::vector<void*> params;
  // One more slot than there are texts. The final null slot, and its zero length, is where the
  // component may leave a result string.
  std::vector<int> lengths(texts.size() + 1, 0);
  for (const std::string& text : texts) params.push_back(const_cast<char*>(text.c_str()));
  params.push_back(nullptr);
  int rc = functions_.call(obj_, method, static_cast<int>(texts.size()), params.data(), lengths.data());
  // Reads the result from the trailing slot after the call; it is empty if the component left it
  // null.
  if (result != nullptr) *result = TextOf(params.back());
  return rc;
}

std::string ComponentHost::LastError() const { return TextOf(functions_.lastError(obj_)); }

int ComponentHost::LastErrorCode() const { return functions_.lastErrorCode(obj_); }

std::vector<HostEvent> ComponentHost::EventsOf(int id) const {
  std::vector<HostEvent> out;
  for (const HostEvent& e : events_)
    if (e.id == id) out.push_back(e);
  return out;
}

std::vector<std::string> ComponentHost::TextsOf(int id, intptr_t number) const {
  std::vector<std::string> out;
  for (const HostEvent& e : events_)
    if (e.id == id && !e.numbers.empty() && e.numbers[0] == number && !e.texts.empty()) out.push_back(e.texts[0]);
  return out;
}

}  // namespace crv::test
