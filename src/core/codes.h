// Result codes shared by every layer. Every internal operation returns one of
// these as an int: 0 is success, anything else is a failure whose text the
// operation may have set on its object.
#pragma once

namespace crv {

using Rc = int;

inline constexpr Rc kOk = 0;
inline constexpr Rc kErrUnknownSetting = -1;  // unknown Config name, unknown or read-only property
inline constexpr Rc kErrNoMemory = 200;       // "Out of memory."
inline constexpr Rc kErrIndexRange = 280;     // array index out of range
inline constexpr Rc kErrWaitEnded = 301;      // "Timeout." or "Interrupted."

inline constexpr const char* kTextInterrupted = "Interrupted.";
inline constexpr const char* kTextTimeout = "Timeout.";
inline constexpr const char* kTextNoMemory = "Out of memory.";
inline constexpr const char* kTextUnknownSetting = "Unknown config setting.";

}  // namespace crv
