/*
 * Adapts ComponentHost to the POPS component. Kinds tells the base how each event's parameters are
 * typed, and the recordIf filter set in the constructor decides which events are kept. Observe
 * keeps its own transfer counters, whatever the filter decides. Point fills the connection
 * properties that the tests repeat.
 */
#include "pop_host.h"

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  // An id that is not listed gets an empty string, so it has no typed parameters.
  switch (id) {
    case POPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case POPS_EVENT_ENDTRANSFER: return "n";
    case POPS_EVENT_ERROR: return "nt";
    case POPS_EVENT_HEADER: return "tt";
    case POPS_EVENT_MESSAGELISTENTRY: return "ntn";
    case POPS_EVENT_PROTOCOLTRACE: return "nt";
    case POPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case POPS_EVENT_SSLSTATUS: return "t";
    case POPS_EVENT_STARTTRANSFER: return "n";
    case POPS_EVENT_TRANSFER: return "nnnbn";
    default: return "";
  }
}

}  // namespace

PopHost::PopHost() : ComponentHost(CRV_HOST_FUNCTIONS(POPS), POPS_METHOD_CONFIG, Kinds) {
  // Only TRANSFER events can be left out of the record; every other id is always recorded.
  recordIf = [this](int id) { return id != POPS_EVENT_TRANSFER || recordTransfers; };
}

void PopHost::Observe(int id, void** params, int*) {
  if (id != POPS_EVENT_TRANSFER) return;
  ++transferEvents;
  // The second TRANSFER parameter is a number (kinds "nnnbn"), so it comes in the pointer slot and
  // is cast back to an integer.
  lastTransferBytes = reinterpret_cast<intptr_t>(params[1]);
}

void PopHost::Point(int port, int sslStartMode, const std::string& user, const std::string& password,
                    int authMethod) {
  SetText(POPS_PROP_SERVERHOST, "localhost");
  SetInt(POPS_PROP_SERVERPORT, port);
  SetInt(POPS_PROP_SSLSTARTMODE, sslStartMode);
  SetText(POPS_PROP_USER, user);
  SetText(POPS_PROP_PASSWORD, password);
  SetInt(POPS_PROP_AUTHMETHOD, authMethod);
  // Every pointed host starts with a timeout of 10. Tests that need a quicker failure set a
  // smaller one after Point.
  SetInt(POPS_PROP_TIMEOUT, 10);
}

}  // namespace crv::test
