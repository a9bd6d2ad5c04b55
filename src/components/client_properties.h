// Property rows that every client component exposes in the same way, over
// its connection (`c.client()`): the firewall settings and the TLS
// certificate properties. A component lists them in its table under its own
// numbers:
//     ClientProperties<C>::FirewallType(7),
#pragma once

#include "frame/component_table.h"

namespace crv::components {

// C must provide client(), returning the connection whose firewall and TLS state the rows read and
// write. Each function builds one row under the caller's index, so the same row can sit at a
// different number in each component's table.
template <class C>
struct ClientProperties {
  using Row = frame::Property<C>;
  using PropKind = frame::PropKind;
  using PropIn = frame::PropIn;
  using PropOut = frame::PropOut;

  // --- the proxy the connection goes through ---------------------------------
  static constexpr Row FirewallAutoDetect(int index) {
    // Reads the host value with in.Flag() because the row is Bool. The setter always reports kOk.
    return {.index = index, .name = "FirewallAutoDetect", .kind = PropKind::Bool,
            .get = [](C& c, int, PropOut& o) { o.Bool(c.client().firewall().autoDetect()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().firewall().SetAutoDetect(in.Flag()); return kOk; }};
  }
  static constexpr Row FirewallType(int index) {
    // SetType's result is not checked here, so any integer the host sets is reported as accepted.
    return {.index = index, .name = "FirewallType", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().firewall().type()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().firewall().SetType(in.Int()); return kOk; }};
  }
  static constexpr Row FirewallHost(int index) {
    // Unlike the other firewall setters, this one returns the firewall's Rc, so a rejected host
    // reaches the caller. The getter copies the returned text.
    return {.index = index, .name = "FirewallHost", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.TextCopy(c.client().firewall().GetFirewallHost()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().firewall().SetFirewallHost(in.Text()); }};
  }
  static constexpr Row FirewallPassword(int index) {
    // The password is read back with Text, not TextCopy, straight from the firewall's stored
    // value.
    return {.index = index, .name = "FirewallPassword", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().firewall().password()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().firewall().SetPassword(in.Text()); return kOk; }};
  }
  static constexpr Row FirewallPort(int index) {
    // As with FirewallType, the port is passed on unchecked and the row always reports kOk.
    return {.index = index, .name = "FirewallPort", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().firewall().port()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().firewall().SetPort(in.Int()); return kOk; }};
  }
  static constexpr Row FirewallUser(int index) {
    // Reads and writes the proxy user name the same way as FirewallPassword.
    return {.index = index, .name = "FirewallUser", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().firewall().user()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().firewall().SetUser(in.Text()); return kOk; }};
  }

  // --- TLS certificates ------------------------------------------------------
  static constexpr Row SSLAcceptServerCert(int index) {
    // Every TLS setter below returns the connection's own Rc, so a refused certificate or store
    // value reaches the host.
    return {.index = index, .name = "SSLAcceptServerCert", .kind = PropKind::Binary,
            .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.client().GetSSLAcceptServerCert()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLAcceptServerCert(in.Bytes()); }};
  }
  static constexpr Row SSLCertEncoded(int index) {
    // Both the getter and the setter pass the encoded certificate as bytes, and the getter copies
    // them out.
    return {.index = index, .name = "SSLCertEncoded", .kind = PropKind::Binary,
            .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.client().GetSSLCertEncoded()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLCertEncoded(in.Bytes()); }};
  }
  static constexpr Row SSLCertStore(int index) {
    // The store is Binary because the connection takes the store as bytes; the getter copies them.
    return {.index = index, .name = "SSLCertStore", .kind = PropKind::Binary,
            .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.client().GetSSLCertStore()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLCertStore(in.Bytes()); }};
  }
  static constexpr Row SSLCertStorePassword(int index) {
    // The password is sent to the connection as text, and its result code is returned.
    return {.index = index, .name = "SSLCertStorePassword", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.TextCopy(c.client().GetSSLCertStorePassword()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLCertStorePassword(in.Text()); }};
  }
  static constexpr Row SSLCertStoreType(int index) {
    // Unlike FirewallType, the store type setter can fail, because it returns the connection's
    // result.
    return {.index = index, .name = "SSLCertStoreType", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetSSLCertStoreType()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLCertStoreType(in.Int()); }};
  }
  static constexpr Row SSLCertSubject(int index) {
    // The subject getter copies the connection's text; the setter returns the connection's result.
    return {.index = index, .name = "SSLCertSubject", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.TextCopy(c.client().GetSSLCertSubject()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLCertSubject(in.Text()); }};
  }
  static constexpr Row SSLServerCert(int index) {
    // Has no setter, so the frame can only read the server's certificate bytes from the
    // connection.
    return {.index = index, .name = "SSLServerCert", .kind = PropKind::Binary, .access = frame::Access::ReadOnly,
            .get = [](C& c, int, PropOut& o) { o.BytesCopy(c.client().GetSSLServerCert()); return kOk; }};
  }
};

}  // namespace crv::components
