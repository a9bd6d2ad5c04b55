#include "components/ipdaemon/ipdaemon_s.h"

#include <string>

#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::EventArg;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using net::DaemonConnection;
using C = IPDaemonS;

namespace {

enum EventNumber {
  kEventConnected = 1,
  kEventConnectionRequest,
  kEventDataIn,
  kEventDisconnected,
  kEventError,
  kEventReadyToSend,
  kEventSSLClientAuthentication,
  kEventSSLStatus,
};

// Array properties by ConnectionId. A bad id reads as 0 (with the text) or,
// for text and bytes, as empty with code 432; a write fails with 432.
int ConnectionSlots(const C& c) { return const_cast<C&>(c).server().highestId() + 1; }

DaemonConnection* NumberTarget(C& c, int id) {
  DaemonConnection* conn = c.server().Find(id);
  if (conn == nullptr) c.server().error().text = net::kTextInvalidConnectionId;
  return conn;
}

DaemonConnection* TextTarget(C& c, int id) {
  DaemonConnection* conn = c.server().Find(id);
  if (conn == nullptr) {
    // The value reads as empty; the code tells the host why.
    ErrorState& err = c.server().error();
    err.code = net::kErrInvalidConnectionProp;
    err.text = net::kTextInvalidConnectionProp;
  }
  return conn;
}

DaemonConnection* WriteTarget(C& c, int id) { return c.server().Find(id); }

Rc BadWrite(C& c) {
  return c.server().error().Fail(net::kErrInvalidConnectionProp, net::kTextInvalidConnectionProp);
}

template <class Get>
Rc NumberOf(C& c, int id, PropOut& o, Get get) {
  DaemonConnection* conn = NumberTarget(c, id);
  o.Int(conn != nullptr ? static_cast<int64_t>(get(*conn)) : 0);
  return kOk;
}

template <class Get>
Rc TextOf(C& c, int id, PropOut& o, Get get) {
  DaemonConnection* conn = TextTarget(c, id);
  o.TextCopy(conn != nullptr ? std::string(get(*conn)) : std::string());
  return kOk;
}

template <class Set>
Rc Write(C& c, int id, Set set) {
  DaemonConnection* conn = WriteTarget(c, id);
  if (conn == nullptr) return BadWrite(c);
  Rc rc = set(*conn);
  if (rc != kOk) c.server().error().Fail(rc, conn->error().text);
  return rc;
}

std::string AddressText(const DaemonConnection& conn, bool local) {
  platform::sock::Address a;
  int rc = local ? platform::sock::LocalAddress(conn.socketHandle(), a)
                 : platform::sock::PeerAddress(conn.socketHandle(), a);
  return rc == 0 ? platform::sock::NumericHost(a) : std::string();
}

int PeerPort(const DaemonConnection& conn) {
  platform::sock::Address a;
  return platform::sock::PeerAddress(conn.socketHandle(), a) == 0 ? a.port() : 0;
}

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
     .count = ConnectionSlots},
    {.index = 4, .name = "BytesSent", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       return NumberOf(c, id, o, [](DaemonConnection& d) {
         return d.sslEnabled() && d.sslSendingActive() ? static_cast<int64_t>(d.bytesConsumed())
                                                       : static_cast<int64_t>(d.bytesSent());
       });
     },
     .count = ConnectionSlots},
    {.index = 5, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return d.IsConnected(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       if (WriteTarget(c, id) == nullptr) return BadWrite(c);
       // An established connection stays as it is; false ends it.
       return in.Flag() ? kOk : c.server().Disconnect(id);
     },
     .count = ConnectionSlots},
    {.index = 6, .name = "ConnectionId", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       o.TextCopy(c.server().FindAny(id) != nullptr ? std::to_string(id) : std::string());
       return kOk;
     },
     .count = ConnectionSlots},
    {.index = 7, .name = "DataToSend", .kind = PropKind::Binary, .access = Access::WriteOnly,
     .set = [](C& c, int id, const PropIn& in) {
       if (WriteTarget(c, id) == nullptr) return BadWrite(c);
       return c.server().Send(id, in.Bytes());
     },
     .count = ConnectionSlots},
    {.index = 8, .name = "EOL", .kind = PropKind::Binary,
     .get = [](C& c, int id, PropOut& o) { return TextOf(c, id, o, [](DaemonConnection& d) { return d.GetEOL(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) { return d.SetEOL(in.Bytes()); });
     },
     .count = ConnectionSlots},
    {.index = 9, .name = "LocalAddress", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       return TextOf(c, id, o, [](DaemonConnection& d) { return AddressText(d, true); });
     },
     .count = ConnectionSlots},
    {.index = 10, .name = "MaxLineLength", .kind = PropKind::Int,
     .get = [](C& c, int id, PropOut& o) {
       return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetMaxLineLength(); });
     },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) { return d.SetMaxLineLength(in.Int()); });
     },
     .count = ConnectionSlots},
    {.index = 11, .name = "RemoteHost", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) {
       return TextOf(c, id, o, [](DaemonConnection& d) { return AddressText(d, false); });
     },
     .count = ConnectionSlots},
    {.index = 12, .name = "RemotePort", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return PeerPort(d); }); },
     .count = ConnectionSlots},
    {.index = 13, .name = "SingleLineMode", .kind = PropKind::Bool,
     .get = [](C& c, int id, PropOut& o) {
       return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetSplitCRLF(); });
     },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) { return d.SetSplitCRLF(in.Flag()); });
     },
     .count = ConnectionSlots},
    {.index = 14, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int id, PropOut& o) { return NumberOf(c, id, o, [](DaemonConnection& d) { return d.GetTimeout(); }); },
     .set = [](C& c, int id, const PropIn& in) {
       return Write(c, id, [&](DaemonConnection& d) {
         d.SetTimeout(in.Int());
         return kOk;
       });
     },
     .count = ConnectionSlots},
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

constexpr frame::Method<C> kMethods[] = {
    {.index = 2, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); },
     .textFirst = true},
    {.index = 3, .name = "Disconnect", .call = [](C& c, MethodCall& m) { return c.server().Disconnect(m.Int(0)); }},
    {.index = 4, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.server().DoEvents(); }},
    {.index = 5, .name = "Interrupt", .call = [](C& c, MethodCall& m) { return c.server().Interrupt(m.Int(0)); }},
    {.index = 6, .name = "Send", .call = [](C& c, MethodCall& m) {
       std::string_view bytes;
       if (!m.Bytes(1, bytes)) return platform::sock::kWsaEInval;
       return c.server().Send(m.Int(0), bytes);
     }},
    {.index = 7, .name = "SendFile", .call = [](C& c, MethodCall& m) { return c.server().SendFile(m.Int(0), m.Text(1)); }},
    {.index = 8, .name = "SendLine", .call = [](C& c, MethodCall& m) { return c.server().SendLine(m.Int(0), m.Text(1)); }},
    {.index = 9, .name = "Shutdown", .call = [](C& c, MethodCall&) { return c.server().Shutdown(); }},
    {.index = 10, .name = "StartSSL", .call = [](C& c, MethodCall& m) { return c.server().StartSSL(m.Int(0)); }},
};

constexpr frame::Event kEvents[] = {
    {kEventConnected, "Connected"},
    {kEventConnectionRequest, "ConnectionRequest"},
    {kEventDataIn, "DataIn"},
    {kEventDisconnected, "Disconnected"},
    {kEventError, "Error"},
    {kEventReadyToSend, "ReadyToSend"},
    {kEventSSLClientAuthentication, "SSLClientAuthentication"},
    {kEventSSLStatus, "SSLStatus"},
};

}  // namespace

const frame::ComponentTable<C> IPDaemonS::kTable{"IPDaemonS", kProperties, kMethods, kEvents};

IPDaemonS::IPDaemonS() : server_(*this) { server_.AttachLifetime(this); }

IPDaemonS::~IPDaemonS() = default;

void IPDaemonS::FireConnected(int32_t id, int statusCode, std::string_view description) {
  std::string text(description);
  FireEvent(kEventConnected, {EventArg::Number(id), EventArg::Number(statusCode), EventArg::Text(text)});
}

void IPDaemonS::FireConnectionRequest(std::string_view address, int port, bool& accept) {
  std::string text(address);
  EventArg args[] = {EventArg::Text(text), EventArg::Number(port), EventArg::InOut(accept ? 1 : 0)};
  FireEvent(kEventConnectionRequest, args);
  accept = args[2].number() != 0;
}

void IPDaemonS::FireDataIn(int32_t id, char* text, size_t length, bool eol) {
  FireEvent(kEventDataIn, {EventArg::Number(id), EventArg::Data(text, length), EventArg::Number(eol ? 1 : 0)});
}

void IPDaemonS::FireDisconnected(int32_t id, int statusCode, std::string_view description) {
  std::string text(description);
  FireEvent(kEventDisconnected, {EventArg::Number(id), EventArg::Number(statusCode), EventArg::Text(text)});
}

void IPDaemonS::FireError(int errorCode, std::string_view description) {
  std::string text(description);
  FireEvent(kEventError, {EventArg::Number(errorCode), EventArg::Text(text)});
}

void IPDaemonS::FireReadyToSend(int32_t id) { FireEvent(kEventReadyToSend, {EventArg::Number(id)}); }

void IPDaemonS::FireSSLClientAuthentication(int32_t id, std::string_view certEncoded, std::string_view certSubject,
                                            std::string_view certIssuer, std::string_view status, bool& accept) {
  std::string subject(certSubject);
  std::string issuer(certIssuer);
  std::string statusText(status);
  EventArg args[] = {EventArg::Number(id),         EventArg::Bytes(certEncoded),     EventArg::Text(subject),
                     EventArg::Text(issuer),       EventArg::Text(statusText),       EventArg::InOut(accept ? 1 : 0)};
  FireEvent(kEventSSLClientAuthentication, args);
  accept = args[5].number() != 0;
}

void IPDaemonS::FireSSLStatus(int32_t id, std::string_view message) {
  std::string text(message);
  FireEvent(kEventSSLStatus, {EventArg::Number(id), EventArg::Text(text)});
}

}  // namespace crv::components

CRV_DEFINE_EXPORTS(IPDaemonS, crv::components::IPDaemonS)
