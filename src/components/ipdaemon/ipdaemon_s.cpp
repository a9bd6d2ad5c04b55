/*
 * Binds the IPDaemonS server component to the host frame through constexpr tables of events,
 * properties and methods, each entry a lambda working on the owned server. Per-connection
 * properties take a ConnectionId as their element index. NumberOf, TextOf and Write look that id
 * up with Find, then either run the given accessor on the DaemonConnection or apply the bad-id
 * handling. Server-wide properties ignore the index and call the server directly, while methods
 * forward their arguments to the server. The server reports back through the Fire* methods, which
 * raise events numbered by name lookup in kEvents.
 */
#include "components/ipdaemon/ipdaemon_s.h"

#include <string>

#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using net::DaemonConnection;
using C = IPDaemonS;

namespace {

constexpr frame::Event kEvents[] = {
    {1, "Connected"},
    {2, "ConnectionRequest"},
    {3, "DataIn"},
    {4, "Disconnected"},
    {5, "Error"},
    {6, "ReadyToSend"},
    {7, "SSLClientAuthentication"},
    {8, "SSLStatus"},
};
// Each constant is the number EventNumber finds for that name in kEvents, and each is used by the
// matching Fire* method.
constexpr int kEventConnected = frame::EventNumber(kEvents, "Connected");
constexpr int kEventConnectionRequest = frame::EventNumber(kEvents, "ConnectionRequest");
constexpr int kEventDataIn = frame::EventNumber(kEvents, "DataIn");
constexpr int kEventDisconnected = frame::EventNumber(kEvents, "Disconnected");
constexpr int kEventError = frame::EventNumber(kEvents, "Error");
constexpr int kEventReadyToSend = frame::EventNumber(kEvents, "ReadyToSend");
constexpr int kEventSSLClientAuthentication = frame::EventNumber(kEvents, "SSLClientAuthentication");
constexpr int kEventSSLStatus = frame::EventNumber(kEvents, "SSLStatus");

// Array properties by ConnectionId: an id names an element while its
// connection is up (X_CheckIndex answers 280 for any other). A bad id reads
// as 0 with the text "Invalid ConnectionId" or, for text and bytes, as empty
// with code 432; a write fails with 432.
bool LiveConnection(const C& c, int id) { return c.server().Find(id) != nullptr; }

// Write paths resolve ids here with the same Find lookup that LiveConnection uses; nullptr means
// no live connection has that id.
DaemonConnection* WriteTarget(C& c, int id) { return c.server().Find(id); }

Rc BadWrite(C& c) {
  // The setter returns whatever Fail returns after Fail has recorded the code and text in the
  // server's error state.
  return c.server().error().Fail(net::kErrInvalidConnectionProp, net::kTextInvalidConnectionProp);
}

// A text or bytes property read with a bad id: the value reads as empty; the code tells the host why.
Rc BadTextRead(C& c, PropOut& o) {
  // Code and text are set directly instead of through Fail, and kOk is returned. The read itself
  // therefore succeeds, and the code remains in the server's ErrorState afterwards.
  ErrorState& err = c.server().error();
  err.code = net::kErrInvalidConnectionProp;
  err.text = net::kTextInvalidConnectionProp;
  o.TextCopy("");
  return kOk;
}

template <class Get>
Rc NumberOf(C& c, int id, PropOut& o, Get get) {
  DaemonConnection* conn = c.server().Find(id);
  // On a bad id only the error text changes and the code is left as it was. For example, reading
  // Timeout for an unknown id 99 gives 0 with kOk.
  if (conn == nullptr) c.server().error().text = net::kTextInvalidConnectionId;
  // The accessor's result is widened to int64_t and written with Int, so Bool properties such as
  // AcceptData and Connected read as 0 or 1.
  o.Int(conn != nullptr ? static_cast<int64_t>(get(*conn)) : 0);
  return kOk;
}

template <class Get>
Rc TextOf(C& c, int id, PropOut& o, Get get) {
  DaemonConnection* conn = c.server().Find(id);
  if (conn == nullptr) return BadTextRead(c, o);
  // The result is copied into a std::string and handed over with TextCopy, so an accessor may
  // return a temporary string, as AddressText does.
  o.TextCopy(std::string(get(*conn)));
  return kOk;
}

template <class Set>
Rc Write(C& c, int id, Set set) {
  DaemonConnection* conn = WriteTarget(c, id);
  if (conn == nullptr) return BadWrite(c);
  Rc rc = set(*conn);
  // A failing setter's code is recorded with the connection's own error text, so the host sees
  // that connection's detail. The setter's Rc is returned unchanged.
  if (rc != kOk) c.server().error().Fail(rc, conn->error().text);
  return rc;
}

// local selects this end's address and otherwise the peer's. Any nonzero rc from the lookup yields
// empty text rather than an error.
std::string AddressText(const DaemonConnection& conn, bool local) {
  platform::sock::Address a;
  int rc = local ? platform::sock::LocalAddress(conn.socketHandle(), a)
                 : platform::sock::PeerAddress(conn.socketHandle(), a);
  return rc == 0 ? platform::sock::NumericHost(a) : std::string();
}

int PeerPort(const DaemonConnection& conn) {
  platform::sock::Address a;
  // A failed peer lookup reads as port 0.
  return platform::sock::PeerAddress(conn.socketHandle(), a) == 0 ? a.port() : 0;
}

// Entries 3 to 14 are per-connection arrays keyed by ConnectionId, each with hasElement set to
// LiveConnection. Entries 1, 2 and 15 to 30 apply to the whole server.
constexpr frame::Property<C> kProperties[] = {
    {.index = 1, .name = "ConnectionBacklog", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().backlog()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetBacklog(in.Int()); return kOk; }},
    {.index = 2, .name = "ConnectionCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().connectionCount()); return kOk; }},
    {.index = 3, .name = "AcceptData", .kind = PropKind::Bool,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return d.acceptData(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) {
         // Plaintext the TLS layer held back goes first.
         if (in.Flag() && d.sslEnabled()) d.tls().DeliverHeld();
         return d.SetAcceptData(in.Flag());
       });
     },
     .hasElement = LiveConnection},
    {.index = 4, .name = "BytesSent", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       return NumberOf(c, id, o, [](DaemonConnection& d) {
         // The count comes from bytesConsumed only while TLS is enabled and its sending is active;
         // in every other case it comes from bytesSent.
         return d.sslEnabled() && d.sslSendingActive() ? static_cast<int64_t>(d.bytesConsumed())
                                                       : static_cast<int64_t>(d.bytesSent());
       });
     },
     .hasElement = LiveConnection},
    {.index = 5, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return d.IsConnected(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       // The id is checked first, so writing false for an unknown id reports the write error
       // without reaching Disconnect.
       if (WriteTarget(c, id) == nullptr) return BadWrite(c);
       // An established connection stays as it is; false ends it.
       return in.Flag() ? kOk : c.server().Disconnect(id);
     },
     .hasElement = LiveConnection},
    {.index = 6, .name = "ConnectionId", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       // A connection that ended while one of its handlers still runs reads its id until the handler returns.
       if (c.server().FindAny(id) == nullptr) return BadTextRead(c, o);
       // The id is echoed as decimal text, so 7 reads as "7"; the connection itself is not
       // consulted beyond the lookup.
       o.TextCopy(std::to_string(id));
       return kOk;
     },
     .hasElement = LiveConnection},
    {.index = 7, .name = "DataToSend", .kind = PropKind::Binary, .access = Access::WriteOnly,
     .set = [](C& c, int id, const PropIn& in) {
       // The id is checked here so that a bad id gets the write error before Send runs. For a live
       // id, Send's own Rc is returned.
       if (WriteTarget(c, id) == nullptr) return BadWrite(c);
       return c.server().Send(id, in.Bytes());
     },
     .hasElement = LiveConnection},
    {.index = 8, .name = "EOL", .kind = PropKind::Binary,
     .get = [](C& c, int id, PropOut& o) { return TextOf(c, id, o, [](DaemonConnection& d) { return d.GetEOL(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       // SetEOL's Rc decides whether the write succeeds; a failure carries the connection's error
       // text through Write.
       return Write(c, id, [&](DaemonConnection& d) { return d.SetEOL(in.Bytes()); });
     },
     .hasElement = LiveConnection},
    {.index = 9, .name = "LocalAddress", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       // true selects the local end. A failed address lookup reads as empty text with no error
       // code, unlike a bad id.
       return TextOf(c, id, o, [](DaemonConnection& d) { return AddressText(d, true); });
     },
     .hasElement = LiveConnection},
    {.index = 10, .name = "MaxLineLength", .kind = PropKind::Int,
     .get = [](C& c, int id, PropOut& o) {
       return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetMaxLineLength(); });
     },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) { return d.SetMaxLineLength(in.Int()); });
     },
     .hasElement = LiveConnection},
    {.index = 11, .name = "RemoteHost", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       // false selects the peer's end, with the same empty-text result when the lookup fails.
       return TextOf(c, id, o, [](DaemonConnection& d) { return AddressText(d, false); });
     },
     .hasElement = LiveConnection},
    {.index = 12, .name = "RemotePort", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return PeerPort(d); }); },
     .hasElement = LiveConnection},
    {.index = 13, .name = "SingleLineMode", .kind = PropKind::Bool,
     .get = [](C& c, int id, PropOut& o) {
       // Read through NumberOf, so this Bool property arrives as Int 0 or 1.
       return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetSplitCRLF(); });
     },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) { return d.SetSplitCRLF(in.Flag()); });
     },
     .hasElement = LiveConnection},
    {.index = 14, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetTimeout(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       // SetTimeout gives no result, so for a live id this write always reports kOk and Write
       // records no error.
       return Write(c, id, [&](DaemonConnection& d) {
         d.SetTimeout(in.Int());
         return kOk;
       });
     },
     .hasElement = LiveConnection},
    {.index = 15, .name = "DefaultEOL", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.Bytes(c.server().defaultEol()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetDefaultEol(in.Bytes()); return kOk; }},
    {.index = 16, .name = "DefaultMaxLineLength", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().defaultMaxLineLength()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetDefaultMaxLineLength(in.Int()); return kOk; }},
    {.index = 17, .name = "DefaultSingleLineMode", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.server().defaultSingleLineMode()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetDefaultSingleLineMode(in.Flag()); return kOk; }},
    {.index = 18, .name = "DefaultTimeout", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().defaultTimeout()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetDefaultTimeout(in.Int()); return kOk; }},
    {.index = 19, .name = "KeepAlive", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.server().keepAlive()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetKeepAlive(in.Flag()); return kOk; }},
    {.index = 20, .name = "Linger", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.server().linger()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetLinger(in.Flag()); return kOk; }},
    {.index = 21, .name = "Listening", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.server().listening()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().SetListening(in.Flag()); }},
    {.index = 22, .name = "LocalHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       std::string host;
       // The text is copied out before GetLocalHost's Rc is returned, so a failed lookup still
       // yields whatever host holds.
       Rc rc = c.server().GetLocalHost(host);
       o.TextCopy(host);
       return rc;
     },
     .set = [](C& c, int, const PropIn& in) { return c.server().SetLocalHost(in.Text()); }},
    {.index = 23, .name = "LocalPort", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().GetLocalPort()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().SetLocalPort(in.Int()); }},
    {.index = 24, .name = "SSLAuthenticateClients", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.server().sslAuthenticateClients()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.server().SetSSLAuthenticateClients(in.Flag()); return kOk; }},
    {.index = 25, .name = "SSLCertEncoded", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.server().certificate().encoded()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().certificate().SetEncoded(in.Bytes()); }},
    {.index = 26, .name = "SSLCertStore", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.server().certificate().store()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().certificate().SetStore(in.Bytes()); }},
    {.index = 27, .name = "SSLCertStorePassword", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.server().certificate().storePassword()); return kOk; },
     .set = [](C& c, int, const PropIn& in) {
       c.server().certificate().SetStorePassword(in.Text());
       return kOk;
     }},
    {.index = 28, .name = "SSLCertStoreType", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().certificate().storeType()); return kOk; },
     .set = [](C& c, int, const PropIn& in) {
       c.server().certificate().SetStoreType(in.Int());
       return kOk;
     }},
    {.index = 29, .name = "SSLCertSubject", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.server().certificate().subject()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().certificate().SetSubject(in.Text()); }},
    {.index = 30, .name = "SSLStartMode", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.server().sslStartMode()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.server().SetSSLStartMode(in.Int()); }},
};

// Method indices start at 2. Argument 0 is a ConnectionId for Disconnect, Interrupt, Send,
// SendFile, SendLine and StartSSL.
constexpr frame::Method<C> kMethods[] = {
    {.index = 2, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); },
     .textFirst = true},
    {.index = 3, .name = "Disconnect", .call = [](C& c, MethodCall& m) { return c.server().Disconnect(m.Int(0)); }},
    {.index = 4, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.server().DoEvents(); }},
    {.index = 5, .name = "Interrupt", .call = [](C& c, MethodCall& m) { return c.server().Interrupt(m.Int(0)); }},
    {.index = 6, .name = "Send", .call = [](C& c, MethodCall& m) {
       std::string_view bytes;
       // Argument 1 must arrive as bytes. If m.Bytes cannot supply it, the call fails with
       // kWsaEInval before the server is touched.
       if (!m.Bytes(1, bytes)) return platform::sock::kWsaEInval;
       return c.server().Send(m.Int(0), bytes);
     }},
    {.index = 7, .name = "SendFile", .call = [](C& c, MethodCall& m) { return c.server().SendFile(m.Int(0), m.Text(1)); }},
    {.index = 8, .name = "SendLine", .call = [](C& c, MethodCall& m) { return c.server().SendLine(m.Int(0), m.Text(1)); }},
    {.index = 9, .name = "Shutdown", .call = [](C& c, MethodCall&) { return c.server().Shutdown(); }},
    {.index = 10, .name = "StartSSL", .call = [](C& c, MethodCall& m) { return c.server().StartSSL(m.Int(0)); }},
};

}  // namespace

// Binds the host-visible name "IPDaemonS" to the property, method and event tables above.
const frame::ComponentTable<C> IPDaemonS::kTable{"IPDaemonS", kProperties, kMethods, kEvents};

// server_ is built with this instance as its event sink, and only then is AttachLifetime called on
// it.
IPDaemonS::IPDaemonS() : server_(*this) { server_.AttachLifetime(this); }

IPDaemonS::~IPDaemonS() = default;

void IPDaemonS::FireConnected(int32_t id, int statusCode, std::string_view description) {
  Raise(kEventConnected, id, statusCode, description);
}

void IPDaemonS::FireConnectionRequest(std::string_view address, int port, bool& accept) {
  // accept is wrapped as InOut so that a handler's decision on the request is written back to the
  // server's bool.
  Raise(kEventConnectionRequest, address, port, frame::InOut{accept});
}

void IPDaemonS::FireDataIn(int32_t id, char* text, size_t length, bool eol) {
  // Received carries the raw pointer and length, so the handler gets exactly the bytes read,
  // together with the eol flag.
  Raise(kEventDataIn, id, frame::Received{text, length}, eol);
}

void IPDaemonS::FireDisconnected(int32_t id, int statusCode, std::string_view description) {
  Raise(kEventDisconnected, id, statusCode, description);
}

void IPDaemonS::FireError(int errorCode, std::string_view description) { Raise(kEventError, errorCode, description); }

void IPDaemonS::FireReadyToSend(int32_t id) { Raise(kEventReadyToSend, id); }

void IPDaemonS::FireSSLClientAuthentication(int32_t id, std::string_view certEncoded, std::string_view certSubject,
                                            std::string_view certIssuer, std::string_view status, bool& accept) {
  // The certificate goes out as Binary and the other details as text. accept is wrapped as InOut
  // so that a handler's verdict is written back.
  Raise(kEventSSLClientAuthentication, id, frame::Binary{certEncoded}, certSubject, certIssuer, status,
        frame::InOut{accept});
}

void IPDaemonS::FireSSLStatus(int32_t id, std::string_view message) { Raise(kEventSSLStatus, id, message); }

}  // namespace crv::components

CRV_DEFINE_EXPORTS(IPDaemonS, crv::components::IPDaemonS)
