// Sending a file the host names over a connection: the one set of checks,
// codes and texts of the SendFile methods of the TCP components.
//
//     platform::InputFile file;
//     if (Rc rc = OpenFileToSend(name, GetTimeout() > 0, file, error()); rc != kOk) return rc;
//     return SendFileInChunks(file, error(), [&](const char* p, size_t n) { return SendAll(p, n, true); });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/codes.h"
#include "core/error_state.h"
#include "platform/file.h"

namespace crv::net {

inline constexpr Rc kErrNoFileName = 3;       // "You must provide the name of a file to send."
inline constexpr Rc kErrNeedsBlocking = 702;  // "This operation cannot be performed in a non-blocking manner."
inline constexpr const char* kTextNoFileName = "You must provide the name of a file to send.";
inline constexpr const char* kTextNeedsBlocking = "This operation cannot be performed in a non-blocking manner.";
// Reading the file; the texts name the step that failed, the code is the system's.
inline constexpr const char* kTextCannotOpenFile = "Cannot open file for reading.";
inline constexpr const char* kTextErrorOpeningFile = "Error opening file for reading.";
inline constexpr const char* kTextErrorReadingFile = "Error reading file.";

// The pieces a file is read and sent in.
inline constexpr std::size_t kFileSendChunk = 16384;

// Checks the name (3) and that the connection waits (702: a file is sent
// with a wait, never in the background), then opens the file: one that
// cannot be opened fails with the system's code and "Cannot open file for
// reading.", one that is not a regular file (a folder, a pipe, a device) with
// 5 and "Error opening file for reading.".
Rc OpenFileToSend(std::string_view fileName, bool blocking, platform::InputFile& file, ErrorState& error);

// Reads the file in pieces of kFileSendChunk and hands each to `send` until
// the file ends or `send` fails (its code is returned as it is). A read
// failure is the system's code with "Error reading file.".
Rc SendFileInChunks(platform::InputFile& file, ErrorState& error,
                    const std::function<Rc(const char* bytes, std::size_t count)>& send);

}  // namespace crv::net
