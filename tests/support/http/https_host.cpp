/*
 * Binds the HTTPS component's exported functions and Config method number to ComponentHost,
 * together with the table ReadHostEvent uses to copy each event's parameters.
 */
#include "support/http/https_host.h"

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  // An id not listed yields an empty string, so ReadHostEvent copies none of that event's
  // parameters and tests see only its id.
  switch (id) {
    case HTTPS_EVENT_CONNECTED: return "nt";
    case HTTPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case HTTPS_EVENT_DISCONNECTED: return "nt";
    case HTTPS_EVENT_ENDTRANSFER: return "n";
    case HTTPS_EVENT_ERROR: return "nt";
    case HTTPS_EVENT_HEADER: return "tt";
    case HTTPS_EVENT_REDIRECT: return "tn";
    case HTTPS_EVENT_SETCOOKIE: return "tttttn";
    case HTTPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case HTTPS_EVENT_SSLSTATUS: return "t";
    case HTTPS_EVENT_STARTTRANSFER: return "n";
    case HTTPS_EVENT_STATUS: return "tnt";
    case HTTPS_EVENT_TRANSFER: return "nnnb";
    default: return "";
  }
}

}  // namespace

HttpsHost::HttpsHost() : ComponentHost(CRV_HOST_FUNCTIONS(HTTPS), HTTPS_METHOD_CONFIG, Kinds) {}

}  // namespace crv::test
