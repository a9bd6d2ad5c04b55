/*
 * Binds the TCP client protocol object to the host-facing frame. Constant tables map numbered
 * events, properties and methods to calls on IPPortClient, and the frame dispatches through
 * kTable. Connection events are raised by ConnectionEvents using numbers taken from this file's
 * event table. Received data is raised here as DataIn.
 */
#include "components/ipport/ipport_s.h"

#include <string>

#include "components/client_properties.h"
#include "frame/exports.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using C = IPPortS;

namespace {

// The event numbers are what the host sees. The constructor passes this table to
// ConnectionEventNumbers::Of, so connection events are raised with these numbers.
constexpr frame::Event kEvents[] = {
    {1, "Connected"},
    {2, "ConnectionStatus"},
    {3, "DataIn"},
    {4, "Disconnected"},
    {5, "Error"},
    {6, "ReadyToSend"},
    {7, "SSLServerAuthentication"},
    {8, "SSLStatus"},
};
// Resolved from the table at compile time; "DataIn" gives 3.
constexpr int kEventDataIn = frame::EventNumber(kEvents, "DataIn");

// Lets a getter return in one expression while reporting success.
Rc TextProperty(PropOut& out, std::string_view text) {
  out.TextCopy(text);
  return kOk;
}

// Indices 1 to 27 are the host's property numbers. The shared ClientProperties entries fill the
// firewall and SSL slots. AcceptData reads the wished-for value, so it can differ from the socket
// while TLS is not established. Writing DataToSend is a Send call, so it blocks or not according
// to Timeout. The Timeout setter always reports kOk, whatever value is given.
constexpr frame::Property<C> kProperties[] = {
    {.index = 1, .name = "AcceptData", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().acceptDataWanted()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetAcceptDataWanted(in.Flag()); }},
    {.index = 2, .name = "BytesSent", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().BytesSent()); return kOk; }},
    {.index = 3, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().IsConnected()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetConnectedProperty(in.Flag()); }},
    {.index = 4, .name = "DataToSend", .kind = PropKind::Binary, .access = Access::WriteOnly,
     .set = [](C& c, int, const PropIn& in) { return c.client().Send(in.Bytes()); }},
    {.index = 5, .name = "EOL", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.client().EolProperty()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetEolProperty(in.Bytes()); }},
    ClientProperties<C>::FirewallAutoDetect(6),
    ClientProperties<C>::FirewallType(7),
    ClientProperties<C>::FirewallHost(8),
    ClientProperties<C>::FirewallPassword(9),
    ClientProperties<C>::FirewallPort(10),
    ClientProperties<C>::FirewallUser(11),
    {.index = 12, .name = "KeepAlive", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().keepAlive()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetKeepAlive(in.Flag()); }},
    {.index = 13, .name = "Linger", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().linger()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetLinger(in.Flag()); }},
    {.index = 14, .name = "LocalHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       // The text is written out even when GetLocalHost fails, and that failure code is what the
       // caller gets.
       std::string host;
       Rc rc = c.client().GetLocalHost(host);
       o.TextCopy(host);
       return rc;
     },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetLocalHost(in.Text()); }},
    {.index = 15, .name = "LocalPort", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetLocalPort()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetLocalPort(in.Int()); }},
    {.index = 16, .name = "RemoteHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { return TextProperty(o, c.client().GetRemoteHost()); },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetRemoteHostProperty(in.Text()); }},
    {.index = 17, .name = "RemotePort", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetRemotePort()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetRemotePort(in.Int()); }},
    {.index = 18, .name = "SingleLineMode", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().singleLineMode()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetSingleLineMode(in.Flag()); }},
    ClientProperties<C>::SSLAcceptServerCert(19),
    ClientProperties<C>::SSLCertEncoded(20),
    ClientProperties<C>::SSLCertStore(21),
    ClientProperties<C>::SSLCertStorePassword(22),
    ClientProperties<C>::SSLCertStoreType(23),
    ClientProperties<C>::SSLCertSubject(24),
    ClientProperties<C>::SSLServerCert(25),
    {.index = 26, .name = "SSLStartMode", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().sslStartMode()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetSslStartModeProperty(in.Int()); }},
    {.index = 27, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetTimeout()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetTimeout(in.Int()); return kOk; }},
};

// Method numbers are not contiguous: 1, 8 and 12 have no entry here. Config works on the socket
// core, not on the protocol object.
constexpr frame::Method<C> kMethods[] = {
    {.index = 2, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); },
     .textFirst = true},
    {.index = 3, .name = "Connect", .call = [](C& c, MethodCall& m) { return c.client().Connect(m.Text(0), m.Int(1)); },
     .textFirst = true},
    {.index = 4, .name = "Disconnect", .call = [](C& c, MethodCall&) { return c.client().Disconnect(); }},
    {.index = 5, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.client().DoEvents(); }},
    {.index = 6, .name = "GetLine", .call = [](C& c, MethodCall& m) {
       // On failure the host gets empty text rather than a partial line.
       std::string line;
       Rc rc = c.client().GetLine(line);
       m.ReturnText(0, rc == kOk ? std::string_view(line) : std::string_view());
       return rc;
     }},
    {.index = 7, .name = "Interrupt", .call = [](C& c, MethodCall&) { return c.client().Interrupt(); }},
    {.index = 9, .name = "Send", .call = [](C& c, MethodCall& m) {
       std::string_view bytes;
       // If argument 0 cannot be read as bytes, the call fails before the client is touched.
       if (!m.Bytes(0, bytes)) return platform::sock::kWsaEInval;
       return c.client().Send(bytes);
     }},
    {.index = 10, .name = "SendFile", .call = [](C& c, MethodCall& m) { return c.client().SendFile(m.Text(0)); },
     .textFirst = true},
    {.index = 11, .name = "SendLine", .call = [](C& c, MethodCall& m) { return c.client().SendLine(m.Text(0)); },
     .textFirst = true},
    {.index = 13, .name = "StartSSL", .call = [](C& c, MethodCall&) { return c.client().StartSslMethod(); }},
};

}  // namespace

// Binds the exported name to the three tables; the frame looks up members by these numbers.
const frame::ComponentTable<C> IPPortS::kTable{"IPPortS", kProperties, kMethods, kEvents};

// ConnectionEvents, a base, is built before the client_ member, so the sink is complete before the
// client is constructed with it.
IPPortS::IPPortS() : ConnectionEvents(*this, ConnectionEventNumbers::Of(kEvents)), client_(*this) {
  client_.SetLifetime(this);
}

IPPortS::~IPPortS() = default;

void IPPortS::FireDataIn(char* bytes, size_t count, bool eol) {
  // The data and its length are passed as one received parameter, followed by the end-of-line
  // flag.
  Raise(kEventDataIn, frame::Received{bytes, count}, eol);
}

}  // namespace crv::components

// Exports the component under the name IPPortS.
CRV_DEFINE_EXPORTS(IPPortS, crv::components::IPPortS)
