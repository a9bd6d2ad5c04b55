// The error state of an object: a code (0 = success) and a text.
//
// Every operation starts by clearing it and, when it fails, sets its own text
// where the failure is understood:
//     if (len > kMax) return err.Fail(118, "Name too long.");
// The export layer stores the code the operation returned and derives a text
// from the code when none was set.
#pragma once

#include <string>
#include <string_view>

#include "core/codes.h"

namespace crv {

struct ErrorState {
  Rc code = kOk;
  std::string text;  // also carries the answer of a Config read

  void Clear() {
    code = kOk;
    text.clear();
  }
  // Sets the text and returns the code, so a failure is one line.
  Rc Fail(Rc rc, std::string_view message) {
    text.assign(message);
    return rc;
  }
};

}  // namespace crv
