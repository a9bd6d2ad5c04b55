// Texts of the Winsock error numbers, and the text an error gets when the
// operation that failed set none.
#pragma once

#include <string>

#include "core/codes.h"

namespace crv {

// The table text of a Winsock code, or nullptr when the code has none.
const char* WinsockErrorText(int code);

// "Interrupted." for 301, "Out of memory." for 200, otherwise "[code] " and
// the Winsock text or "(no description available)".
void AppendDerivedErrorText(Rc code, std::string& out);

}  // namespace crv
