/*
 * Binds the POP client to the host-facing frame. Constant tables map numbered events, properties
 * and methods to calls on the client. Most entries come from the shared client and text-client
 * helpers (CP, TP, TM), and the rest are written here. The retrieved message's headers and
 * recipients are exposed as indexed read-only properties with bounds checks. The constructor sets
 * a default timeout, and each Fire method forwards its parameters to Raise under the event number
 * found by name in kEvents.
 */
#include "components/pop/pops_s.h"

#include <string>

#include "components/client_properties.h"
#include "components/text_client_properties.h"
#include "formats/rfc822_date.h"
#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using C = POPS;
using CP = ClientProperties<C>;
using TP = TextClientProperties<C>;
using TM = TextClientMethods<C>;

namespace {

// Numbers 1 to 10 are what the host sees. ConnectionEventNumbers::Of picks the connection events
// from this table in the constructor.
constexpr frame::Event kEvents[] = {
    {1, "ConnectionStatus"},
    {2, "EndTransfer"},
    {3, "Error"},
    {4, "Header"},
    {5, "MessageListEntry"},
    {6, "ProtocolTrace"},
    {7, "SSLServerAuthentication"},
    {8, "SSLStatus"},
    {9, "StartTransfer"},
    {10, "Transfer"},
};
// Each constant is looked up by name at compile time; "EndTransfer" gives 2 and "Header" gives 4.
// Renaming a table entry without changing the lookup here would break these names.
constexpr int kEventEndTransfer = frame::EventNumber(kEvents, "EndTransfer");
constexpr int kEventHeader = frame::EventNumber(kEvents, "Header");
constexpr int kEventMessageListEntry = frame::EventNumber(kEvents, "MessageListEntry");
constexpr int kEventProtocolTrace = frame::EventNumber(kEvents, "ProtocolTrace");
constexpr int kEventStartTransfer = frame::EventNumber(kEvents, "StartTransfer");
constexpr int kEventTransfer = frame::EventNumber(kEvents, "Transfer");

// Passed to SetTimeout once in the constructor; the host can change it later through the Timeout
// property.
constexpr int kDefaultTimeoutSeconds = 60;

// --- the retrieved message's arrays ------------------------------------------------------

bool HasHeader(const C& c, int i) {
  // A negative index is rejected before the cast to size_t. Otherwise -1 would become a huge
  // unsigned value. The const_cast is needed because client() is non-const.
  return i >= 0 && static_cast<size_t>(i) < const_cast<C&>(c).client().headers().size();
}
bool HasRecipient(const C& c, int i) {
  // Same bounds rule as HasHeader, applied to the recipients list.
  return i >= 0 && static_cast<size_t>(i) < const_cast<C&>(c).client().recipients().size();
}

// Builds a read-only text property for one member of fields(). The element index is ignored, since
// these fields are not arrays.
#define CRV_MESSAGE_FIELD(idx, propName, member)                                      \
  {.index = idx, .name = propName, .kind = PropKind::Text, .access = Access::ReadOnly, \
   .get = [](C& c, int, PropOut& o) { o.Text(c.client().fields().member); return kOk; }}

// Builds a read-only text property for one member of a recipient. An index outside the list gives
// kErrIndexRange, and hasElement lets the frame test an index without reading it.
#define CRV_RECIPIENT_TEXT(idx, propName, member)                                              \
  {.index = idx, .name = propName, .kind = PropKind::Text, .access = Access::ReadOnly,          \
   .get = [](C& c, int i, PropOut& o) {                                                          \
     if (!HasRecipient(c, i)) return kErrIndexRange;                                             \
     o.Text(c.client().recipients()[static_cast<size_t>(i)].member);                            \
     return kOk;                                                                                 \
   },                                                                                            \
   .hasElement = HasRecipient}

// Indices 1 to 49 are the host's property numbers. Writing Command sends the text as a raw command
// at once. Several setters (AuthMethod, IncludeHeaders, LocalFile, MaxLines, MessageNumber) always
// report kOk, whatever value is given. The message arrays are indexed by element.
constexpr frame::Property<C> kProperties[] = {
    {.index = 1, .name = "AuthMethod", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().authMethod()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetAuthMethod(in.Int()); return kOk; }},
    {.index = 2, .name = "Command", .kind = PropKind::Text, .access = Access::WriteOnly,
     .set = [](C& c, int, const PropIn& in) { return c.client().SendRawCommand(in.Text()); }},
    {.index = 3, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().IsConnected()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetConnectedProperty(in.Flag()); }},
    CP::FirewallAutoDetect(4),
    CP::FirewallType(5),
    CP::FirewallHost(6),
    CP::FirewallPassword(7),
    CP::FirewallPort(8),
    CP::FirewallUser(9),
    TP::Idle(10),
    {.index = 11, .name = "IncludeHeaders", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().includeHeaders()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetIncludeHeaders(in.Flag()); return kOk; }},
    TP::LastReply(12),
    {.index = 13, .name = "LocalFile", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().localFile()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetLocalFile(in.Text()); return kOk; }},
    TP::LocalHost(14),
    TP::ServerPort(15),
    TP::ServerHost(16),
    {.index = 17, .name = "MaxLines", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().maxLines()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetMaxLines(in.Int()); return kOk; }},
    CRV_MESSAGE_FIELD(18, "MessageCc", cc),
    {.index = 19, .name = "MessageCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) {
       // The count is written even when the query fails, so the host then sees 0 alongside the
       // error code.
       int count = 0;
       Rc rc = c.client().MessageCount(count);
       o.Int(count);
       return rc;
     }},
    CRV_MESSAGE_FIELD(20, "MessageDate", date),
    CRV_MESSAGE_FIELD(21, "MessageFrom", from),
    {.index = 22, .name = "MessageHeaderCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int64_t>(c.client().headers().size())); return kOk; }},
    {.index = 23, .name = "MessageHeaderField", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) {
       // Checked before indexing; HasHeader also serves the frame as the element test for this
       // array.
       if (!HasHeader(c, i)) return kErrIndexRange;
       o.Text(c.client().headers()[static_cast<size_t>(i)].name);
       return kOk;
     },
     .hasElement = HasHeader},
    {.index = 24, .name = "MessageHeaderValue", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) {
       if (!HasHeader(c, i)) return kErrIndexRange;
       o.Text(c.client().headers()[static_cast<size_t>(i)].value);
       return kOk;
     },
     .hasElement = HasHeader},
    {.index = 25, .name = "MessageHeadersText", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.client().HeadersText()); return kOk; }},
    {.index = 26, .name = "MessageNumber", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().messageNumber()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetMessageNumber(in.Int()); return kOk; }},
    {.index = 27, .name = "MessageRecipientCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int64_t>(c.client().recipients().size())); return kOk; }},
    CRV_RECIPIENT_TEXT(28, "MessageRecipientAddress", address),
    CRV_RECIPIENT_TEXT(29, "MessageRecipientName", name),
    CRV_RECIPIENT_TEXT(30, "MessageRecipientParameters", parameters),
    {.index = 31, .name = "MessageRecipientKind", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) {
       // Kind is read as an integer, unlike the recipient's text members built by the macro.
       if (!HasRecipient(c, i)) return kErrIndexRange;
       o.Int(c.client().recipients()[static_cast<size_t>(i)].kind);
       return kOk;
     },
     .hasElement = HasRecipient},
    CRV_MESSAGE_FIELD(32, "MessageReplyTo", replyTo),
    {.index = 33, .name = "MessageSize", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) {
       // As with MessageCount, 0 is reported alongside any failure code.
       int size = 0;
       Rc rc = c.client().MessageSize(size);
       o.Int(size);
       return rc;
     }},
    CRV_MESSAGE_FIELD(34, "MessageSubject", subject),
    {.index = 35, .name = "MessageText", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().messageText()); return kOk; }},
    CRV_MESSAGE_FIELD(36, "MessageTo", to),
    {.index = 37, .name = "MessageUID", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) {
       // The UID is copied out even on failure, when it is whatever MessageUid left in the local
       // string.
       std::string uid;
       Rc rc = c.client().MessageUid(uid);
       o.TextCopy(uid);
       return rc;
     }},
    TP::Password(38),
    CP::SSLAcceptServerCert(39),
    CP::SSLCertEncoded(40),
    CP::SSLCertStore(41),
    CP::SSLCertStorePassword(42),
    CP::SSLCertStoreType(43),
    CP::SSLCertSubject(44),
    CP::SSLServerCert(45),
    TP::SSLStartMode(46),
    TP::Timeout(47),
    {.index = 48, .name = "MailboxSize", .kind = PropKind::Int64, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) {
       // The only 64-bit property; the size is kept as int64_t all the way to the host.
       int64_t size = 0;
       Rc rc = c.client().MailboxSize(size);
       o.Int(size);
       return rc;
     }},
    TP::User(49),
};

#undef CRV_MESSAGE_FIELD
#undef CRV_RECIPIENT_TEXT

// Numbers run from 2 to 13 with no gaps; 1 has no entry. Config, DoEvents and Interrupt come from
// the shared TextClientMethods helpers.
constexpr frame::Method<C> kMethods[] = {
    TM::Config(2),
    {.index = 3, .name = "Connect", .call = [](C& c, MethodCall&) { return c.client().Connect(); }},
    {.index = 4, .name = "Delete", .call = [](C& c, MethodCall&) { return c.client().Delete(); }},
    {.index = 5, .name = "Disconnect", .call = [](C& c, MethodCall&) { return c.client().Disconnect(); }},
    TM::DoEvents(6),
    TM::Interrupt(7),
    {.index = 8, .name = "ListMessageSizes", .call = [](C& c, MethodCall&) { return c.client().ListMessageSizes(); }},
    {.index = 9, .name = "ListMessageUIDs", .call = [](C& c, MethodCall&) { return c.client().ListMessageUids(); }},
    {.index = 10, .name = "ToLocalDate", .call = [](C& c, MethodCall& m) {
       // Reads the date text from argument 0 and returns the converted text in slot 1. The DST
       // option is copied from the client and errors go to the client's error object. The result
       // slot is written even when conversion fails.
       formats::Rfc822DateConverter converter;
       converter.useExtendedDst = c.client().useExtendedDst();
       std::string local;
       Rc rc = converter.Convert(m.Text(0), local, c.client().error());
       m.ReturnText(1, local);
       return rc;
     }, .textFirst = true},
    {.index = 11, .name = "Reset", .call = [](C& c, MethodCall&) { return c.client().Reset(); }},
    {.index = 12, .name = "Retrieve", .call = [](C& c, MethodCall&) { return c.client().Retrieve(); }},
    {.index = 13, .name = "RetrieveHeaders", .call = [](C& c, MethodCall&) { return c.client().RetrieveHeaders(); }},
};

}  // namespace

// Binds the exported name POPS to the three tables.
const frame::ComponentTable<C> POPS::kTable{"POPS", kProperties, kMethods, kEvents};

// The client gets this component as its sink, then its lifetime owner, then the 60 default through
// SetTimeout.
POPS::POPS() : ConnectionEvents(*this, ConnectionEventNumbers::Of(kEvents)), client_(*this) {
  client_.SetLifetime(this);
  client_.SetTimeout(kDefaultTimeoutSeconds);
}

POPS::~POPS() = default;

// The direction and line are passed to the host unchanged.
void POPS::FireProtocolTrace(int direction, std::string_view line) { Raise(kEventProtocolTrace, direction, line); }

void POPS::FireHeader(std::string_view field, std::string_view value) { Raise(kEventHeader, field, value); }

// One event is raised per entry, with the message number, UID and size.
void POPS::FireMessageListEntry(int messageNumber, std::string_view uid, int size) {
  Raise(kEventMessageListEntry, messageNumber, uid, size);
}

void POPS::FireStartTransfer(int direction) { Raise(kEventStartTransfer, direction); }

void POPS::FireTransfer(int direction, int64_t bytes, int percent, std::string_view text, bool lineEnded) {
  // The text is wrapped as frame::Binary, unlike the plain text parameters of the other events.
  Raise(kEventTransfer, direction, bytes, percent, frame::Binary{text}, lineEnded);
}

void POPS::FireEndTransfer(int direction) { Raise(kEventEndTransfer, direction); }

}  // namespace crv::components

// Exports the component under the name POPS.
CRV_DEFINE_EXPORTS(POPS, crv::components::POPS)
