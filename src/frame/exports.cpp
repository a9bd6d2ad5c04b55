#include "frame/exports.h"

namespace crv::frame {

std::mutex& CreationLock() {
  static std::mutex lock;
  return lock;
}

void RecordResult(ErrorState& error, Rc rc) {
  error.code = rc;
  if (rc != kOk && error.text.empty()) AppendDerivedErrorText(rc, error.text);
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

Rc ConfigMethod(net::SocketBase& core, MethodCall& call) {
  ConfigRequest request = ParseConfigRequest(call.Text(0));
  ConfigAnswer answer(core.error().text);
  Rc rc = core.Config(request, answer);
  call.ReturnOwned(1, answer.c_str());
  return rc;
}

}  // namespace crv::frame
