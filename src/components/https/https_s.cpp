/*
 * Binds the HTTPS client component to the host frame. Constexpr tables of events, properties and
 * methods map each host-visible name and index to lambdas that read or change the owned
 * HttpClient, and HTTPS::kTable gathers these tables. Property reads fill a PropOut, writes take a
 * PropIn, and both return an Rc; the cookie and parsed-header arrays go through small
 * index-checking helpers. URL methods set the target first and then hand the action to Perform,
 * which sends it to the InetRequest when that path handles it and to the client otherwise. The
 * client reports back through the Fire* sink methods, which raise the events numbered below.
 */
#include "components/https/https_s.h"

#include <string>

#include "components/client_properties.h"
#include "frame/exports.h"
#include "http/http_codes.h"

namespace crv::components {

using frame::Access;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using http::CookieField;
using http::HttpAction;
using C = HTTPS;

namespace {

// These numbers are what the host sees. The kEvent* constants below are found by name through
// EventNumber, so they follow any renumbering here.
constexpr frame::Event kEvents[] = {
    {1, "Connected"},
    {2, "ConnectionStatus"},
    {3, "Disconnected"},
    {4, "EndTransfer"},
    {5, "Error"},
    {6, "Header"},
    {7, "Redirect"},
    {8, "SetCookie"},
    {9, "SSLServerAuthentication"},
    {10, "SSLStatus"},
    {11, "StartTransfer"},
    {12, "Status"},
    {13, "Transfer"},
};
constexpr int kEventEndTransfer = frame::EventNumber(kEvents, "EndTransfer");
constexpr int kEventHeader = frame::EventNumber(kEvents, "Header");
constexpr int kEventRedirect = frame::EventNumber(kEvents, "Redirect");
constexpr int kEventSetCookie = frame::EventNumber(kEvents, "SetCookie");
constexpr int kEventStartTransfer = frame::EventNumber(kEvents, "StartTransfer");
constexpr int kEventStatus = frame::EventNumber(kEvents, "Status");
constexpr int kEventTransfer = frame::EventNumber(kEvents, "Transfer");

// The creation defaults that differ from the engine's.
constexpr int kDefaultTimeoutSeconds = 60;
// Both defaults are applied by the HTTPS constructor; the data limit is 65536 bytes, i.e. 64 KiB.
constexpr std::uint64_t kDefaultDataLimit = 65536;

// --- cookie and header arrays ------------------------------------------------------

Rc GetCookie(C& c, int index, CookieField field, PropOut& out) {
  std::string value;
  // Every negative index is folded to -1, which is SIZE_MAX as size_t. So -5 and -1 both reach
  // GetField as the same out-of-range value instead of some other large number.
  Rc rc = c.client().cookies().GetField(static_cast<std::size_t>(index < 0 ? -1 : index), field, value,
                                        c.client().error());
  // value is a local that is destroyed on return, so it is handed over with TextCopy. This copy
  // happens even when GetField returned a failure.
  out.TextCopy(value);
  return rc;
}

Rc SetCookie(C& c, int index, CookieField field, std::string_view value) {
  // Negative indices are folded to SIZE_MAX exactly as in GetCookie.
  return c.client().cookies().SetField(static_cast<std::size_t>(index < 0 ? -1 : index), field, value,
                                       c.client().error());
}

// const_cast is needed only because client() is non-const; the cookie count is just read.
int CookieCount(const C& c) { return static_cast<int>(const_cast<C&>(c).client().cookies().count()); }

int HeaderCount(const C& c) { return static_cast<int>(const_cast<C&>(c).client().response().headers().size()); }

// Used as hasElement by every cookie array property; -1 and an index equal to CookieCount are both
// rejected.
bool HasCookie(const C& c, int index) { return index >= 0 && index < CookieCount(c); }

bool HasHeader(const C& c, int index) { return index >= 0 && index < HeaderCount(c); }

// value selects the pair's second member (the header value) over its first (the field name). An
// out-of-range index reads as empty text and still returns kOk.
Rc GetHeader(C& c, int index, bool value, PropOut& out) {
  const auto& headers = c.client().response().headers();
  if (index < 0 || static_cast<std::size_t>(index) >= headers.size()) {
    out.TextCopy("");
    return kOk;
  }
  const auto& h = headers[static_cast<std::size_t>(index)];
  // h refers into the client's stored headers rather than a local, so Text is used here where the
  // paths that hold locals use TextCopy.
  out.Text(value ? h.second : h.first);
  return kOk;
}

// --- methods -----------------------------------------------------------------------------

// A URL method: the target is set, then the action runs.
Rc UrlAction(C& c, MethodCall& m, HttpAction action) {
  http::HttpClient& client = c.client();
  // A new request is refused while either the client or the inet path is busy, and this check
  // comes before SetURL, so a running transfer's target is never changed.
  if (!c.idle()) return client.error().Fail(http::kErrBusy, http::kTextBusy);
  // Argument 0 is the URL. If SetURL rejects it, its Rc is returned and no action runs.
  if (Rc rc = client.SetURL(m.Text(0)); rc != kOk) return rc;
  return c.Perform(action);
}

// Expands to a Text property whose getter and setter work directly on the named member of
// client().fields(). The element index is ignored and writes always return kOk.
#define CRV_TEXT_FIELD(INDEX, NAME, FIELD)                                                     \
  {.index = INDEX, .name = NAME, .kind = PropKind::Text,                                       \
   .get = [](C& c, int, PropOut& o) { o.Text(c.client().fields().FIELD); return kOk; },        \
   .set = [](C& c, int, const PropIn& in) { c.client().fields().FIELD.assign(in.Text()); return kOk; }}

// Expands to a cookie array element property. Cookies hand every field over as text, so a Bool
// kind reads true only when the stored text is exactly "1" and writes "1" or "0". KIND is a
// constant, so each expansion takes only one branch.
#define CRV_COOKIE_FIELD(INDEX, NAME, KIND, FIELD)                                                 \
  {.index = INDEX, .name = NAME, .kind = KIND,                                                     \
   .get = [](C& c, int i, PropOut& o) {                                                            \
     if (KIND != PropKind::Bool) return GetCookie(c, i, FIELD, o);                                 \
     PropOut text;                                                                                 \
     Rc rc = GetCookie(c, i, FIELD, text);                                                         \
     o.Bool(std::string_view(text.data(), text.size()) == "1");                                    \
     return rc;                                                                                    \
   },                                                                                              \
   .set = [](C& c, int i, const PropIn& in) {                                                      \
     if (KIND == PropKind::Bool) return SetCookie(c, i, FIELD, in.Flag() ? "1" : "0");             \
     return SetCookie(c, i, FIELD, in.Text());                                                     \
   },                                                                                              \
   .hasElement = HasCookie}

// Each index is the number the host uses, running 1 to 60 without gaps. Entries with no set lambda
// cannot be written.
constexpr frame::Property<C> kProperties[] = {
    CRV_TEXT_FIELD(1, "Accept", accept),
    {.index = 2, .name = "AllowHTTPCompression", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().allowCompression()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().set_allowCompression(in.Flag()); return kOk; }},
    CRV_TEXT_FIELD(3, "AttachedFile", attachedFile),
    {.index = 4, .name = "AuthScheme", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(c.client().authScheme())); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetAuthScheme(in.Int()); }},
    {.index = 5, .name = "Connected", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().IsConnected()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetConnectedProperty(in.Flag()); }},
    CRV_TEXT_FIELD(6, "ContentType", contentType),
    {.index = 7, .name = "CookieCount", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(CookieCount(c)); return kOk; },
     .set = [](C& c, int, const PropIn& in) {
       // A negative count is clamped to 0 before the size_t cast. So -3 asks for zero cookies
       // rather than becoming a huge size.
       c.client().cookies().SetCount(in.Int() < 0 ? 0 : static_cast<std::size_t>(in.Int()));
       return kOk;
     }},
    CRV_COOKIE_FIELD(8, "CookieDomain", PropKind::Text, CookieField::kDomain),
    CRV_COOKIE_FIELD(9, "CookieExpiration", PropKind::Text, CookieField::kExpiration),
    CRV_COOKIE_FIELD(10, "CookieName", PropKind::Text, CookieField::kName),
    CRV_COOKIE_FIELD(11, "CookiePath", PropKind::Text, CookieField::kPath),
    CRV_COOKIE_FIELD(12, "CookieSecure", PropKind::Bool, CookieField::kSecure),
    CRV_COOKIE_FIELD(13, "CookieValue", PropKind::Text, CookieField::kValue),
    ClientProperties<C>::FirewallAutoDetect(14),
    ClientProperties<C>::FirewallType(15),
    ClientProperties<C>::FirewallHost(16),
    ClientProperties<C>::FirewallPassword(17),
    ClientProperties<C>::FirewallPort(18),
    ClientProperties<C>::FirewallUser(19),
    {.index = 20, .name = "FollowRedirects", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(c.client().followRedirects())); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().set_followRedirects(in.Int()); return kOk; }},
    CRV_TEXT_FIELD(21, "From", from),
    CRV_TEXT_FIELD(22, "HTTPMethod", httpMethod),
    {.index = 23, .name = "Idle", .kind = PropKind::Bool, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.idle()); return kOk; }},
    CRV_TEXT_FIELD(24, "IfModifiedSince", ifModifiedSince),
    CRV_TEXT_FIELD(25, "LocalFile", localFile),
    {.index = 26, .name = "LocalHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       std::string host;
       // The text is copied out before GetLocalHost's Rc is returned, so a failed lookup still
       // yields whatever host holds.
       Rc rc = c.client().GetLocalHost(host);
       o.TextCopy(host);
       return rc;
     },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetLocalHost(in.Text()); }},
    CRV_TEXT_FIELD(27, "OtherHeaders", otherHeaders),
    {.index = 28, .name = "ParsedHeaderCount", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Int(HeaderCount(c)); return kOk; }},
    {.index = 29, .name = "ParsedHeaderField", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) { return GetHeader(c, i, false, o); }, .hasElement = HasHeader},
    {.index = 30, .name = "ParsedHeaderValue", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) { return GetHeader(c, i, true, o); }, .hasElement = HasHeader},
    {.index = 31, .name = "Password", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().password()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetPassword(in.Text()); }},
    {.index = 32, .name = "PostData", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { o.Bytes(c.client().fields().postData); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().fields().postData.assign(in.Bytes()); return kOk; }},
    CRV_TEXT_FIELD(33, "Pragma", pragma),
    {.index = 34, .name = "ProxyAuthScheme", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(c.client().proxyAuthScheme())); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetProxyAuthScheme(in.Int()); }},
    {.index = 35, .name = "ProxyAutoDetect", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.client().proxyAutoDetect()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetProxyAutoDetect(in.Flag()); return kOk; }},
    {.index = 36, .name = "ProxyPassword", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().proxy().password); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetProxyPassword(in.Text()); }},
    {.index = 37, .name = "ProxyPort", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().proxy().port); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().proxy().port = in.Int(); return kOk; }},
    {.index = 38, .name = "ProxyServer", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().proxy().server); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().proxy().server.assign(in.Text()); return kOk; }},
    {.index = 39, .name = "ProxySSL", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int>(c.client().proxy().ssl)); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetProxySsl(in.Int()); return kOk; }},
    {.index = 40, .name = "ProxyUser", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().proxy().user); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetProxyUser(in.Text()); }},
    CRV_TEXT_FIELD(41, "Range", range),
    CRV_TEXT_FIELD(42, "Referer", referer),
    ClientProperties<C>::SSLAcceptServerCert(43),
    ClientProperties<C>::SSLCertEncoded(44),
    ClientProperties<C>::SSLCertStore(45),
    ClientProperties<C>::SSLCertStorePassword(46),
    ClientProperties<C>::SSLCertStoreType(47),
    ClientProperties<C>::SSLCertSubject(48),
    ClientProperties<C>::SSLServerCert(49),
    {.index = 50, .name = "StatusLine", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().statusLine()); return kOk; }},
    {.index = 51, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().GetTimeout()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().SetTimeout(in.Int()); return kOk; }},
    {.index = 52, .name = "TransferredData", .kind = PropKind::Binary, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Bytes(c.client().transferredData()); return kOk; }},
    {.index = 53, .name = "TransferredDataLimit", .kind = PropKind::Int64,
     .get = [](C& c, int, PropOut& o) { o.Int(static_cast<int64_t>(c.client().transferredDataLimit())); return kOk; },
     .set = [](C& c, int, const PropIn& in) {
       // A negative limit is clamped to 0 before the unsigned cast; -1 would otherwise become
       // 18446744073709551615.
       c.client().set_transferredDataLimit(in.Number() < 0 ? 0 : static_cast<std::uint64_t>(in.Number()));
       return kOk;
     }},
    {.index = 54, .name = "TransferredHeaders", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().response().transferredHeaders()); return kOk; }},
    {.index = 55, .name = "URL", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().url()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetURL(in.Text()); }},
    {.index = 56, .name = "URLPath", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().path()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().target().set_path(std::string(in.Text())); return kOk; }},
    {.index = 57, .name = "URLPort", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.client().target().port()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().target().set_port(in.Int()); return kOk; }},
    {.index = 58, .name = "URLScheme", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().scheme()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().target().set_scheme(std::string(in.Text())); return kOk; }},
    {.index = 59, .name = "URLServer", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().server()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { c.client().target().set_server(std::string(in.Text())); return kOk; }},
    {.index = 60, .name = "User", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.client().target().user()); return kOk; },
     .set = [](C& c, int, const PropIn& in) { return c.client().SetUser(in.Text()); }},
};

#undef CRV_TEXT_FIELD
#undef CRV_COOKIE_FIELD

// Method indices start at 2. textFirst is set on the entries whose argument 0 is text, including
// every URL method.
constexpr frame::Method<C> kMethods[] = {
    {.index = 2, .name = "AddCookie", .call = [](C& c, MethodCall& m) {
       // Argument 0 is the cookie name and argument 1 its value. The lambda returns kOk whatever
       // AddCookie does.
       c.client().AddCookie(m.Text(0), m.Text(1));
       return kOk;
     }, .textFirst = true},
    {.index = 3, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.Core(), m); },
     .textFirst = true},
    {.index = 4, .name = "Delete", .call = [](C& c, MethodCall& m) { return UrlAction(c, m, HttpAction::kDelete); },
     .textFirst = true},
    {.index = 5, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.client().DoEvents(); }},
    {.index = 6, .name = "Get", .call = [](C& c, MethodCall& m) { return UrlAction(c, m, HttpAction::kGet); },
     .textFirst = true},
    {.index = 7, .name = "Head", .call = [](C& c, MethodCall& m) { return UrlAction(c, m, HttpAction::kHead); },
     .textFirst = true},
    {.index = 8, .name = "Interrupt",
     .call = [](C& c, MethodCall&) { return c.Perform(HttpAction::kIdle); }},
    {.index = 9, .name = "Post", .call = [](C& c, MethodCall& m) { return UrlAction(c, m, HttpAction::kPost); },
     .textFirst = true},
    {.index = 10, .name = "Put", .call = [](C& c, MethodCall& m) { return UrlAction(c, m, HttpAction::kPut); },
     .textFirst = true},
    {.index = 11, .name = "Reset",
     .call = [](C& c, MethodCall&) { return c.Perform(HttpAction::kReset); }},
};

}  // namespace

// Binds the host-visible name "HTTPS" to the property, method and event tables above.
const frame::ComponentTable<C> HTTPS::kTable{"HTTPS", kProperties, kMethods, kEvents};

// Members are built in declaration order, so client_ exists before inet_ is constructed from it.
// ConnectionEventNumbers::Of takes the shared connection events' numbers from this component's
// kEvents.
HTTPS::HTTPS() : ConnectionEvents(*this, ConnectionEventNumbers::Of(kEvents)), client_(*this), inet_(client_, *this) {
  client_.SetLifetime(this);
  // Targets default to the https scheme on port 443 until a URL or URL* property changes them.
  client_.SetDefaultTarget("https", 443);
  client_.SetTimeout(kDefaultTimeoutSeconds);
  client_.set_transferredDataLimit(kDefaultDataLimit);
  // The config request is applied at creation; its answer goes to a local buffer that is discarded
  // when the constructor ends.
  std::string buffer;
  ConfigAnswer answer(buffer);
  client_.Config(ParseConfigRequest("UseWinInetCookies=true"), answer);
}

HTTPS::~HTTPS() = default;

Rc HTTPS::Perform(HttpAction action) {
  // inet_ is asked first. Any action it reports as handled goes only to it, and every other action
  // goes to the client's own PerformAction.
  if (inet_.Handles(action)) return inet_.Perform(action);
  return client_.PerformAction(action);
}

void HTTPS::FireEndTransfer(int direction) { Raise(kEventEndTransfer, direction); }

void HTTPS::FireHeader(std::string_view field, std::string_view value) { Raise(kEventHeader, field, value); }

void HTTPS::FireRedirect(std::string_view location, int& accept) {
  // accept is wrapped as InOut so that a handler's change is written back to the caller's int.
  Raise(kEventRedirect, location, frame::InOut{accept});
}

void HTTPS::FireSetCookie(std::string_view name, std::string_view value, std::string_view expires,
                          std::string_view domain, std::string_view path, bool secure) {
  // The arguments are passed in the same order as the SetCookie event's parameters.
  Raise(kEventSetCookie, name, value, expires, domain, path, secure);
}

void HTTPS::FireStartTransfer(int direction) { Raise(kEventStartTransfer, direction); }

void HTTPS::FireStatus(std::string_view version, int statusCode, std::string_view reason) {
  Raise(kEventStatus, version, statusCode, reason);
}

void HTTPS::FireTransfer(int direction, std::int64_t bytes, int percent, std::string_view data) {
  // data is wrapped as Binary so that the event carries raw bytes rather than text.
  Raise(kEventTransfer, direction, bytes, percent, frame::Binary{data});
}

}  // namespace crv::components

CRV_DEFINE_EXPORTS(HTTPS, crv::components::HTTPS)
