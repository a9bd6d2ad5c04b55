#include "support/mail/smtp_host.h"

namespace crv::test {

namespace {

// The parameter kinds of each event, in order: n number, t text, b bytes.
const char* Kinds(int id) {
  switch (id) {
    case SMTPS_EVENT_CONNECTIONSTATUS: return "tnt";
    case SMTPS_EVENT_ENDTRANSFER: return "n";
    case SMTPS_EVENT_ERROR: return "nt";
    case SMTPS_EVENT_EXPANDRESULT: return "t";
    case SMTPS_EVENT_PROTOCOLTRACE: return "nt";
    case SMTPS_EVENT_SSLSERVERAUTHENTICATION: return "btttn";
    case SMTPS_EVENT_SSLSTATUS: return "t";
    case SMTPS_EVENT_STARTTRANSFER: return "n";
    case SMTPS_EVENT_TRANSFER: return "nnn";
    default: return "";
  }
}

}  // namespace

SmtpHost::SmtpHost() : ComponentHost(CRV_HOST_FUNCTIONS(SMTPS), SMTPS_METHOD_CONFIG, Kinds) {}

}  // namespace crv::test
