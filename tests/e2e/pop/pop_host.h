// A host of the POPS component written against the public C header only
// (see ComponentHost), with the calls its tests repeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/host/component_host.h"

namespace crv::test {

class PopHost : public ComponentHost {
 public:
  PopHost();

  int ToLocalDate(const std::string& date, std::string& local) { return Do(POPS_METHOD_TOLOCALDATE, date, &local); }

  // Server, port, TLS mode and credentials in one call.
  void Point(int port, int sslStartMode, const std::string& user, const std::string& password, int authMethod = 0);

  // The ProtocolTrace lines of one direction.
  std::vector<std::string> Trace(int direction) const { return TextsOf(POPS_EVENT_PROTOCOLTRACE, direction); }

  // Transfer events are counted, and recorded only while this is on (a large
  // message has many).
  bool recordTransfers = true;
  int64_t transferEvents = 0;
  int64_t lastTransferBytes = 0;

 protected:
  void Observe(int id, void** params, int* lengths) override;
};

}  // namespace crv::test
