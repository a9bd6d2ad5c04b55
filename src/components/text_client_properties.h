// Property and method rows that the mail, news, paging and file-transfer
// components share, over their protocol client (`c.client()`, a
// text::ProtocolClient). A component lists them in its tables under its own
// numbers, beside the firewall and certificate rows of client_properties.h:
//     TextClientProperties<C>::ServerHost(20),
//     TextClientMethods<C>::DoEvents(5),
#pragma once

#include "frame/component_table.h"
#include "frame/exports.h"

namespace crv::components {

// Each function returns one row with the caller's number. C must provide client(), returning the
// protocol client; Config also needs C::Core().
template <class C>
struct TextClientProperties {
  using Row = frame::Property<C>;
  using PropKind = frame::PropKind;
  using PropIn = frame::PropIn;
  using PropOut = frame::PropOut;

  // --- where the connection goes ------------------------------------------------
  static constexpr Row ServerHost(int index) {
    // The setter returns the client's Rc, so a host the client rejects reaches the caller as an
    // error.
    return {.index = index, .name = "ServerHost", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().remoteHostText()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetRemoteHost(in.Text()); }};
  }
  static constexpr Row ServerPort(int index) {
    // The port is read and written as an int. Any range check lies in SetRemotePort, whose Rc is
    // returned.
    return {.index = index, .name = "ServerPort", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetRemotePort()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetRemotePort(in.Int()); }};
  }
  static constexpr Row LocalHost(int index) {
    return {.index = index, .name = "LocalHost", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) {
              // The name is built into a local string and output even when GetLocalHost's rc is
              // not kOk; that rc is then returned.
              std::string host;
              Rc rc = c.client().GetLocalHost(host);
              o.TextCopy(host);
              return rc;
            },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetLocalHost(in.Text()); }};
  }
  static constexpr Row SSLStartMode(int index) {
    // The getter reports the client's current mode. The setter returns the client's Rc, so a mode
    // it refuses is reported.
    return {.index = index, .name = "SSLStartMode", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().sslStartMode()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { return c.client().SetSSLStartMode(in.Int()); }};
  }
  static constexpr Row Timeout(int index) {
    // The setter always returns kOk; whatever SetTimeout does with the value is not checked here.
    return {.index = index, .name = "Timeout", .kind = PropKind::Int,
            .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetTimeout()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().SetTimeout(in.Int()); return kOk; }};
  }

  // --- the log-in --------------------------------------------------------------
  static constexpr Row User(int index) {
    // User and Password are stored as given and read back unchanged; this row returns no error.
    return {.index = index, .name = "User", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().user()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().SetUser(in.Text()); return kOk; }};
  }
  static constexpr Row Password(int index) {
    return {.index = index, .name = "Password", .kind = PropKind::Text,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().password()); return kOk; },
            .set = [](C& c, int, const PropIn& in) { c.client().SetPassword(in.Text()); return kOk; }};
  }

  // --- state ---------------------------------------------------------------------
  static constexpr Row LastReply(int index) {
    // Read-only; this holds the reply text the client last kept.
    return {.index = index, .name = "LastReply", .kind = PropKind::Text, .access = frame::Access::ReadOnly,
            .get = [](C& c, int, PropOut& o) { o.Text(c.client().lastReply()); return kOk; }};
  }
  static constexpr Row Idle(int index) {
    // Read-only flag taken from the client's idle().
    return {.index = index, .name = "Idle", .kind = PropKind::Bool, .access = frame::Access::ReadOnly,
            .get = [](C& c, int, PropOut& o) { o.Bool(c.client().idle()); return kOk; }};
  }
};

template <class C>
struct TextClientMethods {
  using Row = frame::Method<C>;
  using MethodCall = frame::MethodCall;

  // Config works on the component's Core() socket rather than on client(); the arguments go to
  // frame::ConfigMethod, starting with text.
  static constexpr Row Config(int index) {
    return {.index = index, .name = "Config",
            .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); }, .textFirst = true};
  }
  // One wait step: notifications waiting for the object are handled.
  static constexpr Row DoEvents(int index) {
    return {.index = index, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.client().DoEvents(); }};
  }
  // Forwards to the client's InterruptAction and returns its code.
  static constexpr Row Interrupt(int index) {
    return {.index = index, .name = "Interrupt",
            .call = [](C& c, MethodCall&) { return c.client().InterruptAction(); }};
  }
};

}  // namespace crv::components
