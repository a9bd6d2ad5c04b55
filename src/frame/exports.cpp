/*
 * Helpers behind the generated exports: the one creation lock, result recording, UTF-16 length,
 * unaligned 64-bit reads and the Config method.
 */
#include "frame/exports.h"

#include <cstring>

namespace crv::frame {

std::mutex& CreationLock() {
  static std::mutex lock;
  return lock;
}

void RecordResult(ErrorState& error, Rc rc) {
  error.code = rc;
  // A text the operation already set is kept; only an empty text gets one derived from the code.
  if (rc != kOk && error.text.empty()) AppendDerivedErrorText(rc, error.text);
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

int64_t ReadInt64(const void* value) {
  int64_t number;
  std::memcpy(&number, value, sizeof number);
  return number;
}

Rc ConfigMethod(net::SocketBase& core, MethodCall& call) {
  ConfigRequest request = ParseConfigRequest(call.Text(0));
  ConfigAnswer answer(core.error().text);
  Rc rc = core.Config(request, answer);
  call.ReturnOwned(1, answer.c_str());
  return rc;
}

}  // namespace crv::frame
