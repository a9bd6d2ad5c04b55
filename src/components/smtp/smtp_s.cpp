/*
 * Binds the SMTPS component to the host framework through three constant tables: numbered property
 * rows, method rows and event names, which SMTPS::kTable combines. Each property row holds
 * captureless lambdas that read or write through c.client(), mostly the message the SmtpClient
 * holds, its recipient array and its header fields. Rows for indexed properties also carry a
 * hasElement check. Method rows forward to the client, and the four send methods differ only in
 * the SMTP verb handed to Send. The constructor wires the connection events and sets the client's
 * lifetime and default timeout, and the Fire methods turn client callbacks into numbered host
 * events through Raise.
 */
#include "components/smtp/smtp_s.h"

#include <string>

#include "components/client_properties.h"
#include "components/text_client_properties.h"
#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using text::SmtpVerb;
using C = SMTPS;

namespace {

// These numbers are the ones raised to the host. The constants below look each one up by name at
// compile time, so renumbering a row keeps every Raise call in step as long as the name still
// matches.
constexpr frame::Event kEvents[] = {
    {1, "ConnectionStatus"},
    {2, "EndTransfer"},
    {3, "Error"},
    {4, "ExpandResult"},
    {5, "ProtocolTrace"},
    {6, "SSLServerAuthentication"},
    {7, "SSLStatus"},
    {8, "StartTransfer"},
    {9, "Transfer"},
};
constexpr int kEventEndTransfer = frame::EventNumber(kEvents, "EndTransfer");
constexpr int kEventExpandResult = frame::EventNumber(kEvents, "ExpandResult");
constexpr int kEventProtocolTrace = frame::EventNumber(kEvents, "ProtocolTrace");
constexpr int kEventStartTransfer = frame::EventNumber(kEvents, "StartTransfer");
constexpr int kEventTransfer = frame::EventNumber(kEvents, "Transfer");

// A write to an array element that does not exist.
constexpr Rc kErrIndexWrite = 432;
// Seconds passed to SetTimeout in the constructor; a write to the Timeout property replaces it.
constexpr int kDefaultTimeoutSeconds = 60;

// --- the message fields and arrays ----------------------------------------------------------

std::vector<formats::Recipient>& Recipients(C& c) { return c.client().message().recipients; }

// Range check shared by the recipient rows' hasElement and by their getters and setters. A
// negative index fails before the size_t cast, so -1 is never turned into a huge index.
bool HasRecipient(const C& c, int i) {
  return i >= 0 && static_cast<std::size_t>(i) < c.client().message().recipients.size();
}

// Same check against the parsed header fields; MessageHeaderField and MessageHeaderValue use it
// for hasElement.
bool HasHeader(const C& c, int i) { return i >= 0 && static_cast<std::size_t>(i) < c.client().headerFields().size(); }

// Reads one string member of recipient i, chosen by pointer-to-member, so address, name and
// parameters share one path. An out-of-range read fails with kErrIndexRange.
Rc ReadRecipient(C& c, int i, PropOut& o, std::string formats::Recipient::*field) {
  if (!HasRecipient(c, i)) return c.client().error().Fail(kErrIndexRange, "Array index out of range.");
  o.Text(Recipients(c)[static_cast<std::size_t>(i)].*field);
  return kOk;
}

// Writes never grow the array; an out-of-range write fails with kErrIndexWrite instead. To add
// recipients, set RecipientCount first and then fill elements 0 through count-1.
Rc WriteRecipient(C& c, int i, const PropIn& in, std::string formats::Recipient::*field) {
  if (!HasRecipient(c, i)) return c.client().error().Fail(kErrIndexWrite, "Array index out of range.");
  (Recipients(c)[static_cast<std::size_t>(i)].*field).assign(in.Text());
  return kOk;
}

// `value` picks the header's value, otherwise its name, so the two indexed properties read the
// same element.
Rc ReadHeader(C& c, int i, PropOut& o, bool value) {
  if (!HasHeader(c, i)) return c.client().error().Fail(kErrIndexRange, "Array index out of range.");
  const auto& h = c.client().headerFields()[static_cast<std::size_t>(i)];
  o.Text(value ? h.value : h.name);
  return kOk;
}

// Scalar text row on a message field; the getter and setter ignore the int index argument.
#define CRV_MESSAGE_TEXT(INDEX, NAME, FIELD)                                                   \
  {.index = INDEX, .name = NAME, .kind = PropKind::Text,                                       \
   .get = [](C& c, int, PropOut& o) { o.Text(c.client().message().FIELD); return kOk; },       \
   .set = [](C& c, int, const PropIn& in) { c.client().message().FIELD.assign(in.Text()); return kOk; }}

// Same as the text macro, but for an integer message field.
#define CRV_MESSAGE_INT(INDEX, NAME, FIELD)                                                    \
  {.index = INDEX, .name = NAME, .kind = PropKind::Int,                                        \
   .get = [](C& c, int, PropOut& o) { o.Int(c.client().message().FIELD); return kOk; },        \
   .set = [](C& c, int, const PropIn& in) { c.client().message().FIELD = in.Int(); return kOk; }}

// KIND selects which list the client builds or parses: the table passes 0 for ToList, 1 for CcList
// and 2 for BccList. The getter passes the result through TextCopy.
#define CRV_RECIPIENT_LIST(INDEX, NAME, KIND)                                                  \
  {.index = INDEX, .name = NAME, .kind = PropKind::Text,                                       \
   .get = [](C& c, int, PropOut& o) { o.TextCopy(c.client().RecipientList(KIND)); return kOk; }, \
   .set = [](C& c, int, const PropIn& in) { c.client().SetRecipientList(KIND, in.Text()); return kOk; }}

// Indexed row over one recipient string member, with HasRecipient as its element check.
#define CRV_RECIPIENT_TEXT(INDEX, NAME, FIELD)                                                 \
  {.index = INDEX, .name = NAME, .kind = PropKind::Text,                                       \
   .get = [](C& c, int i, PropOut& o) { return ReadRecipient(c, i, o, &formats::Recipient::FIELD); }, \
   .set = [](C& c, int i, const PropIn& in) { return WriteRecipient(c, i, in, &formats::Recipient::FIELD); }, \
   .hasElement = HasRecipient}

// Each index is the property number the host sees; the table runs from 1 through 51 in order.
// Shared rows from ClientProperties and TextClientProperties take their number as an argument.
constexpr frame::Property<C> kProperties[] = {
    {.index = 1, .name = "UseEHLO", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().useEhlo()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetUseEhlo(in.Flag()); return kOk; }},
    {.index = 2, .name = "AuthMethod", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().authMethod()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetAuthMethod(in.Int()); return kOk; }},
    CRV_RECIPIENT_LIST(3, "BccList", 2),
    CRV_RECIPIENT_LIST(4, "CcList", 1),
    {.index = 5, .name = "Command", .kind = PropKind::Text, .access = Access::WriteOnly,
     .set = [](C& c, int, const PropIn& in) { return c.client().RawCommand(in.Text()); }},
    {.index = 6, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().IsConnected()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetConnectedProperty(in.Flag()); }},
    CRV_MESSAGE_TEXT(7, "ReturnReceiptTo", returnReceiptTo),
    ClientProperties<C>::FirewallAutoDetect(8),
    ClientProperties<C>::FirewallType(9),
    ClientProperties<C>::FirewallHost(10),
    ClientProperties<C>::FirewallPassword(11),
    ClientProperties<C>::FirewallPort(12),
    ClientProperties<C>::FirewallUser(13),
    CRV_MESSAGE_TEXT(14, "From", from),
    TextClientProperties<C>::Idle(15),
    CRV_MESSAGE_INT(16, "Importance", importance),
    TextClientProperties<C>::LastReply(17),
    TextClientProperties<C>::LocalHost(18),
    TextClientProperties<C>::ServerPort(19),
    TextClientProperties<C>::ServerHost(20),
    CRV_MESSAGE_TEXT(21, "MessageDate", date),
    {.index = 22, .name = "MessageHeaderCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(c.client().headerFields().size())); return kOk; }},
    {.index = 23, .name = "MessageHeaderField", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) { return ReadHeader(c, i, o, false); }, .hasElement = HasHeader},
    {.index = 24, .name = "MessageHeaderValue", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) { return ReadHeader(c, i, o, true); }, .hasElement = HasHeader},
    {.index = 25, .name = "MessageHeadersText", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) {
       // The header block is composed again on every read, so it follows the current message
       // fields. If composing fails, nothing is written to the output and the failing code is
       // returned.
       Rc rc = c.client().ComposeHeaderBlock();
       if (rc == kOk) o.Text(c.client().headerText());
       return rc;
     }},
    {.index = 26, .name = "MessageId", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       std::string_view id = c.client().message().messageId;
       // A leading '*' is dropped on read only; the stored value keeps it. For example, a stored
       // "*x1" reads back as "x1".
       if (!id.empty() && id.front() == '*') id.remove_prefix(1);
       // After the prefix is removed, `id` is a view into the stored string rather than the string
       // itself, so it is handed over with TextCopy.
       o.TextCopy(id);
       return kOk;
     },
     .set = [](C& c, int, const PropIn& in) { c.client().message().messageId.assign(in.Text()); return kOk; }},
    {.index = 27, .name = "RecipientCount", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(Recipients(c).size())); return kOk; },
     .set = [](C& c, int, const PropIn& in) {
       // A negative count clears the array. Growing appends default-constructed recipients and
       // shrinking drops the tail, so 3 followed by -2 leaves 0 recipients.
       Recipients(c).resize(in.Int() < 0 ? 0 : static_cast<std::size_t>(in.Int()));
       return kOk;
     }},
    CRV_RECIPIENT_TEXT(28, "RecipientAddress", address),
    CRV_RECIPIENT_TEXT(29, "RecipientName", name),
    CRV_RECIPIENT_TEXT(30, "RecipientParameters", parameters),
    {.index = 31, .name = "RecipientKind", .kind = PropKind::Int,
     .get = [](C& c, int i, PropOut& o) {
       // Same bounds rule as ReadRecipient and WriteRecipient, but for the integer kind member.
       if (!HasRecipient(c, i)) return c.client().error().Fail(kErrIndexRange, "Array index out of range.");
       o.Int(Recipients(c)[static_cast<std::size_t>(i)].kind);
       return kOk;
     },
     .set = [](C& c, int i, const PropIn& in) {
       if (!HasRecipient(c, i)) return c.client().error().Fail(kErrIndexWrite, "Array index out of range.");
       Recipients(c)[static_cast<std::size_t>(i)].kind = in.Int();
       return kOk;
     },
     .hasElement = HasRecipient},
    {.index = 32, .name = "MessageText", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().messageText()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().messageText().assign(in.Text()); return kOk; }},
    CRV_MESSAGE_TEXT(33, "OtherHeaders", otherHeaders),
    TextClientProperties<C>::Password(34),
    CRV_MESSAGE_INT(35, "Priority", priority),
    CRV_MESSAGE_TEXT(36, "DispositionNotificationTo", dispositionNotificationTo),
    CRV_MESSAGE_TEXT(37, "ReplyTo", replyTo),
    {.index = 38, .name = "ReturnPath", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().returnPath()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetReturnPath(in.Text()); return kOk; }},
    CRV_RECIPIENT_LIST(39, "ToList", 0),
    CRV_MESSAGE_INT(40, "Sensitivity", sensitivity),
    ClientProperties<C>::SSLAcceptServerCert(41),
    ClientProperties<C>::SSLCertEncoded(42),
    ClientProperties<C>::SSLCertStore(43),
    ClientProperties<C>::SSLCertStorePassword(44),
    ClientProperties<C>::SSLCertStoreType(45),
    ClientProperties<C>::SSLCertSubject(46),
    ClientProperties<C>::SSLServerCert(47),
    TextClientProperties<C>::SSLStartMode(48),
    CRV_MESSAGE_TEXT(49, "Subject", subject),
    TextClientProperties<C>::Timeout(50),
    TextClientProperties<C>::User(51),
};

#undef CRV_MESSAGE_TEXT
#undef CRV_MESSAGE_INT
#undef CRV_RECIPIENT_LIST
#undef CRV_RECIPIENT_TEXT

// Single path for Send, SendAndMail, SendToTerminal and SendOrMail; only the verb differs.
Rc SendWith(C& c, SmtpVerb verb) { return c.client().Send(verb); }

// Each index is the method number the host sees. textFirst marks the rows whose first argument,
// read with m.Text(0), is text.
constexpr frame::Method<C> kMethods[] = {
    TextClientMethods<C>::Config(2),
    {.index = 3, .name = "Connect", .call = [](C& c, MethodCall&) { return c.client().Connect(); }},
    {.index = 4, .name = "Disconnect", .call = [](C& c, MethodCall&) { return c.client().Disconnect(); }},
    TextClientMethods<C>::DoEvents(5),
    {.index = 6, .name = "Expand", .call = [](C& c, MethodCall& m) { return c.client().Expand(m.Text(0)); },
     .textFirst = true},
    TextClientMethods<C>::Interrupt(7),
    {.index = 8, .name = "ProcessQueue",
     .call = [](C& c, MethodCall& m) { return c.client().ProcessQueue(m.Text(0)); }, .textFirst = true},
    {.index = 9, .name = "Queue", .call = [](C& c, MethodCall& m) {
       std::string path;
       // Queue fills the local path string, which is returned as argument 1 whatever rc holds.
       Rc rc = c.client().Queue(m.Text(0), path);
       m.ReturnText(1, path);
       return rc;
     },
     .textFirst = true},
    {.index = 10, .name = "ResetMessage", .call = [](C& c, MethodCall&) { return c.client().ResetMessage(); }},
    {.index = 11, .name = "Send", .call = [](C& c, MethodCall&) { return SendWith(c, SmtpVerb::kMail); }},
    {.index = 12, .name = "SendAndMail", .call = [](C& c, MethodCall&) { return SendWith(c, SmtpVerb::kSaml); }},
    {.index = 13, .name = "SendToTerminal", .call = [](C& c, MethodCall&) { return SendWith(c, SmtpVerb::kSend); }},
    {.index = 14, .name = "SendOrMail", .call = [](C& c, MethodCall&) { return SendWith(c, SmtpVerb::kSoml); }},
    {.index = 16, .name = "Verify", .call = [](C& c, MethodCall& m) { return c.client().Verify(m.Text(0)); },
     .textFirst = true},
};

}  // namespace

// The component is registered under the name "SMTPS" with its property, method and event tables.
const frame::ComponentTable<C> SMTPS::kTable{"SMTPS", kProperties, kMethods, kEvents};

// ConnectionEvents takes its event numbers from kEvents. Base classes are built before client_, so
// the client receives *this as an already constructed sink.
SMTPS::SMTPS() : ConnectionEvents(*this, ConnectionEventNumbers::Of(kEvents)), client_(*this) {
  client_.SetLifetime(this);
  client_.SetTimeout(kDefaultTimeoutSeconds);
}

SMTPS::~SMTPS() = default;

// Each Fire method passes its arguments on to Raise under the event number looked up from kEvents.
void SMTPS::FireProtocolTrace(int direction, std::string_view line) { Raise(kEventProtocolTrace, direction, line); }

void SMTPS::FireStartTransfer(int direction) { Raise(kEventStartTransfer, direction); }

void SMTPS::FireTransfer(int direction, std::int64_t bytesTransferred, int percentDone) {
  Raise(kEventTransfer, direction, bytesTransferred, percentDone);
}

void SMTPS::FireEndTransfer(int direction) { Raise(kEventEndTransfer, direction); }

void SMTPS::FireExpandResult(std::string_view address) { Raise(kEventExpandResult, address); }

}  // namespace crv::components

// Exposes SMTPS to the host under the name SMTPS.
CRV_DEFINE_EXPORTS(SMTPS, crv::components::SMTPS)
