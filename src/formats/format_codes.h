// Result codes and texts of the message-format codecs.
#pragma once

#include "core/codes.h"

namespace crv::formats {

inline constexpr Rc kErrMimeUnknownType = 281;    // "Unknown MIME type"
inline constexpr Rc kErrMimeBoundary = 282;       // final or any boundary missing
inline constexpr Rc kErrMimeFileNotFound = 283;   // "File not found: " + name
inline constexpr Rc kErrMimeBusy = 284;           // "Busy performing current action."
inline constexpr Rc kErrMimeFileWrite = 285;      // an output or temporary file cannot be created or written
inline constexpr Rc kErrHeaderLineBreak = 286;    // a header value carries CR or LF
inline constexpr Rc kErrDateFormat = 303;         // date text not understood

inline constexpr const char* kTextUnknownMimeType = "Unknown MIME type";
inline constexpr const char* kTextNoFinalBoundary = "Could not find final boundary.";
inline constexpr const char* kTextNoBoundary = "No MIME-boundary found";
inline constexpr const char* kTextFileNotFound = "File not found: ";
inline constexpr const char* kTextBusy = "Busy performing current action.";
inline constexpr const char* kTextInvalidPartIdx = "Invalid PartIdx";
inline constexpr const char* kTextDateNotRfc822 = "Input date is not RFC822 compliant.";
inline constexpr const char* kTextBadZone = "Invalid offset or timezone abbreviation.";

}  // namespace crv::formats
