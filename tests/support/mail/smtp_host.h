// A host of the SMTPS component written against the public C header only
// (see ComponentHost).
#pragma once

#include <string>
#include <vector>

#include "support/host/component_host.h"

namespace crv::test {

class SmtpHost : public ComponentHost {
 public:
  SmtpHost();

  // The ProtocolTrace lines of one direction (0 sent, 1 received, 2 messages).
  std::vector<std::string> Trace(int direction) const { return TextsOf(SMTPS_EVENT_PROTOCOLTRACE, direction); }
};

}  // namespace crv::test
