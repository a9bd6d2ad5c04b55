// Runs a streaming decoder over a whole text: the one-shot forms of the codecs.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "core/codes.h"

namespace crv {

// Returns 0, or kErrNoMemory with `out` empty; `out` is replaced.
template <typename Decoder>
int DecodeWhole(std::string_view text, std::string& out) {
  try {
    out.clear();
    Decoder dec;
    dec.Update(text, out);
    dec.Finish(out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return kErrNoMemory;
  }
  return kOk;
}

}  // namespace crv
