// OpenSSL's error queue in our terms: one table from OpenSSL's reasons (and
// the alerts a peer sends) to the statuses of status.h, and the queue's
// reasons as a short text for the caller's error message.
#pragma once

#include <string>

#include "platform/tls/status.h"

namespace crv::platform::tls {

// The status for one packed OpenSSL error code (ERR_get_error).
SecStatus StatusForError(unsigned long code);

// Empties this thread's OpenSSL error queue. Returns the status of the first
// error (`fallback` when the queue was empty) and sets `detail` to the
// reasons, joined by "; ".
SecStatus DrainErrors(SecStatus fallback, std::string& detail);

}  // namespace crv::platform::tls
