/*
 * Keeps the cookie table. ParseSetCookie splits a Set-Cookie value into a SetCookieLine. Store
 * checks that line's Domain against the answering host, fills in a default domain and path, turns
 * Max-Age into an absolute time, and then inserts, updates or deletes a record. HeaderFor later
 * drops expired records and joins the matching ones into a Cookie header. A record is identified
 * by its name, its domain without a leading dot and its path, with ASCII case ignored; AddCookie
 * and SetField let the host write records without the Domain and Path rules. Times are whole
 * seconds passed in by the caller, so expiry depends on the `now` each call gets.
 */
#include "http/cookie_jar.h"

#include <algorithm>

#include "core/ascii.h"
#include "http/cookie_date.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {


// Control characters other than tab may not stand in a stored cookie: they
// could end or split the Cookie header it goes back in.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7F) counts as a control character too; bytes above it pass, so UTF-8 text in a value
    // is kept.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Drops at most one dot, so ".example.com" and "example.com" compare equal in Find and
// DomainMatches.
std::string_view WithoutLeadingDot(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  return d;
}

bool IsIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; });
}

// The host is the domain or lies below it (never below an IP address).
bool DomainMatches(std::string_view host, std::string_view domain) {
  domain = WithoutLeadingDot(domain);
  if (EqualsNoCase(host, domain)) return true;
  // An IP host must equal the domain exactly. The size test leaves room for at least one label and
  // a dot: host "a.example.com" (13 bytes) against "example.com" (11) passes because 13 > 12.
  if (IsIpAddress(host) || domain.empty() || host.size() <= domain.size() + 1) return false;
  // The character just before the suffix must be a dot, so "badexample.com" does not match
  // "example.com".
  return host[host.size() - domain.size() - 1] == '.' && EqualsNoCase(host.substr(host.size() - domain.size()), domain);
}

// Cuts at the first '?', so "/a/b?x=/c" gives "/a/b"; without a query the whole string is
// returned.
std::string_view PathOnly(std::string_view requestPath) { return requestPath.substr(0, requestPath.find('?')); }

// The request path's directory, the path a cookie without Path gets.
std::string DefaultPath(std::string_view requestPath) {
  std::string_view p = PathOnly(requestPath);
  // An empty or relative path has no directory to take.
  if (p.empty() || p.front() != '/') return "/";
  std::size_t slash = p.rfind('/');
  // Everything before the last slash: "/docs/a/page.html" gives "/docs/a", and "/page", whose
  // slash is at 0, gives "/".
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
  // An empty cookie path is the host-written "any path" case; a request with no path is matched as
  // "/".
  if (cookiePath.empty()) return true;
  std::string_view p = PathOnly(requestPath);
  if (p.empty()) p = "/";
  // The cookie path must be a prefix of the request path, compared with case.
  if (p.substr(0, cookiePath.size()) != cookiePath) return false;
  // A prefix counts only at a segment boundary. "/docs" matches "/docs" and "/docs/x" but not
  // "/docsx"; a cookie path ending in '/', such as "/docs/", matches "/docs/x" directly.
  return p.size() == cookiePath.size() || cookiePath.back() == '/' || p[cookiePath.size()] == '/';
}

std::optional<std::int64_t> ParseMaxAge(std::string_view v) {
  bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  // An empty value or a bare "-" gives no age, and the caller then ignores the attribute.
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    // Any non-digit, including a '+' or an inner space, makes the whole value invalid.
    if (!IsDigit(c)) return std::nullopt;
    // Far-future ages are held at about 300 years rather than overflowing.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), 10'000'000'000LL);
  }
  // The magnitude is capped at ten billion seconds, so "99999999999999999999" gives 10000000000
  // and "-5" gives -5. Store treats zero and negative ages as already expired.
  return negative ? -n : n;
}

std::optional<std::int64_t> ExpiryOf(const CookieJar::Record& r) {
  // An absolute Max-Age time wins over the Expires text whenever both are held.
  if (r.maxAgeExpiry) return r.maxAgeExpiry;
  if (r.expiration.empty()) return std::nullopt;  // a session cookie
  // The Expires text is parsed again on every check; it is not stored as a time.
  return ParseCookieDate(r.expiration);
}

bool Expired(const CookieJar::Record& r, std::int64_t now) {
  auto at = ExpiryOf(r);
  // A cookie whose expiry equals `now` already counts as expired; a record with no expiry never
  // does.
  return at && *at <= now;
}

}  // namespace

// Only the part before the first ';' is the name=value pair. For example, "id=7; Path=/; Secure"
// gives name "id", value "7", path "/" and the secure flag.
bool ParseSetCookie(std::string_view text, SetCookieLine& out) {
  // Reset first, so a refused line or a missing attribute leaves no values behind from an earlier
  // line.
  out = SetCookieLine{};
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  // A pair without '=', such as "flag", is refused outright.
  if (eq == std::string_view::npos) return false;
  std::string_view name = TrimBlanks(pair.substr(0, eq));
  std::string_view value = TrimBlanks(pair.substr(eq + 1));
  // The limit counts name plus value after trimming: 4096 bytes in total pass, 4097 fail.
  if (name.empty() || HasControl(name) || HasControl(value) || name.size() + value.size() > kMaxCookieBytes) {
    return false;
  }
  out.name.assign(name);
  out.value.assign(value);
  while (semi != std::string_view::npos) {
    std::size_t start = semi + 1;
    semi = text.find(';', start);
    // Each attribute runs to the next ';' or to the end of the text.
    std::string_view attr = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::size_t aeq = attr.find('=');
    std::string_view key = TrimBlanks(attr.substr(0, aeq));
    // A key without '=' gets an empty value, which is all the Secure flag needs.
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : TrimBlanks(attr.substr(aeq + 1));
    if (val.size() > 1024) continue;  // an attribute this long is ignored
    // Attribute names ignore case. A repeated attribute overwrites the earlier one, and any other
    // attribute, such as HttpOnly, is skipped.
    if (EqualsNoCase(key, "Expires")) {
      out.expires.assign(val);
    } else if (EqualsNoCase(key, "Max-Age")) {
      // An invalid Max-Age leaves an earlier valid one in place.
      if (auto age = ParseMaxAge(val)) out.maxAge = age;
    } else if (EqualsNoCase(key, "Domain")) {
      out.domain.assign(val);
    } else if (EqualsNoCase(key, "Path")) {
      out.path.assign(val);
    } else if (EqualsNoCase(key, "Secure")) {
      out.secure = true;
    }
  }
  return true;
}

// Linear scan that returns a pointer into records_; the pointer is usable only until records_ is
// resized or a record is erased.
CookieJar::Record* CookieJar::Find(std::string_view name, std::string_view domain, std::string_view path) {
  for (Record& r : records_) {
    if (EqualsNoCase(r.name, name) && EqualsNoCase(WithoutLeadingDot(r.domain), WithoutLeadingDot(domain)) &&
        EqualsNoCase(r.path, path)) {
      return &r;
    }
  }
  return nullptr;
}

void CookieJar::AddCookie(std::string_view name, std::string_view value, std::string_view expires,
                          std::string_view domain, std::string_view path, bool secure) {
  // An existing record keeps its domain text, path and hostOnly flag. A Max-Age time set by Store
  // is dropped, so the new Expires text decides expiry.
  if (Record* r = Find(name, domain, path)) {
    r->expiration.assign(expires);
    r->maxAgeExpiry.reset();
    r->secure = secure;
    r->value.assign(value);
    return;
  }
  // A new record is appended without domain or expiry checks, with hostOnly false.
  Record r;
  r.domain.assign(domain);
  r.expiration.assign(expires);
  r.name.assign(name);
  r.path.assign(path);
  r.secure = secure;
  r.value.assign(value);
  records_.push_back(std::move(r));
}

bool CookieJar::Store(const SetCookieLine& c, const CookieTarget& from, std::int64_t now) {
  Record r;
  const std::string_view domainAttr = WithoutLeadingDot(c.domain);
  // Without a Domain attribute the cookie belongs to the answering host alone, stored in lower
  // case.
  if (domainAttr.empty()) {
    r.domain = AsciiLowerCopy(from.host);
    r.hostOnly = true;
  } else {
    if (!DomainMatches(from.host, domainAttr)) return false;
    // Without a list of public suffixes, a one-label domain ("com") is only
    // accepted when it is the host itself.
    const bool oneLabel = domainAttr.find('.') == std::string_view::npos;
    if (oneLabel && !EqualsNoCase(from.host, domainAttr)) return false;
    // One-label and IP domains become host-only, so they are never sent to subdomains.
    r.hostOnly = oneLabel || IsIpAddress(from.host);
    r.domain = AsciiLowerCopy(domainAttr);
  }
  // A Path that does not start with '/' is replaced by the request's directory.
  r.path = !c.path.empty() && c.path.front() == '/' ? c.path : DefaultPath(from.path);
  r.name = c.name;
  r.value = c.value;
  r.secure = c.secure;
  r.expiration = c.expires;
  // A Max-Age of 0 or less sets an expiry one second in the past; otherwise it is now plus the
  // age, e.g. now 1000 and Max-Age 60 give 1060.
  if (c.maxAge) r.maxAgeExpiry = *c.maxAge <= 0 ? now - 1 : now + *c.maxAge;

  if (Expired(r, now)) {
    // An expiry in the past is how a server deletes a cookie.
    if (Record* old = Find(r.name, r.domain, r.path)) records_.erase(records_.begin() + (old - records_.data()));
    // An expired cookie is reported as not stored even when it removed a record.
    return false;
  }
  // A record with the same name, domain and path is updated in place and keeps its position in
  // table order.
  if (Record* old = Find(r.name, r.domain, r.path)) {
    old->expiration = std::move(r.expiration);
    old->maxAgeExpiry = r.maxAgeExpiry;
    old->secure = r.secure;
    old->value = std::move(r.value);
    old->hostOnly = r.hostOnly;
    return true;
  }
  // At the limit the first record in the table is removed; updates never move records, so that is
  // the longest-held entry.
  if (records_.size() >= kMaxCookies) records_.erase(records_.begin());
  records_.push_back(std::move(r));
  return true;
}

void CookieJar::DropExpired(std::int64_t now) {
  // Erase-remove keeps the surviving records in their order.
  records_.erase(std::remove_if(records_.begin(), records_.end(), [now](const Record& r) { return Expired(r, now); }),
                 records_.end());
}

std::string CookieJar::HeaderFor(const CookieTarget& to, std::int64_t now) {
  // Dropping first means building a header also removes expired records from the table and lowers
  // count().
  DropExpired(now);
  std::string header;
  for (const Record& r : records_) {
    // Nameless records, such as those SetCount adds, are never sent.
    if (r.name.empty()) continue;
    // An empty domain, which only the host can write, matches any host.
    if (!r.domain.empty()) {
      // A host-only record needs an exact host match; other records also match subdomains.
      const bool ok = r.hostOnly ? EqualsNoCase(to.host, WithoutLeadingDot(r.domain)) : DomainMatches(to.host, r.domain);
      if (!ok) continue;
    }
    if (!PathMatches(to.path, r.path)) continue;
    // Secure records go only with requests marked secure.
    if (r.secure && !to.secure) continue;
    if (!header.empty()) header.append("; ");
    // Values are sent as stored, without quoting or escaping.
    header.append(r.name).append("=").append(r.value);
  }
  return header;
}

Rc CookieJar::GetField(std::size_t index, CookieField field, std::string& out, ErrorState& err) const {
  // An index out of range also clears `out` before failing.
  if (index >= records_.size()) {
    out.clear();
    return err.Fail(kErrCookieIndex, kTextCookieIndex);
  }
  const Record& r = records_[index];
  switch (field) {
    case CookieField::kDomain: out = r.domain; break;
    case CookieField::kExpiration: out = r.expiration; break;
    case CookieField::kName: out = r.name; break;
    case CookieField::kPath: out = r.path; break;
    case CookieField::kSecure: out = r.secure ? "1" : "0"; break;
    case CookieField::kValue: out = r.value; break;
  }
  return kOk;
}

Rc CookieJar::SetField(std::size_t index, CookieField field, std::string_view value, ErrorState& err) {
  if (index >= records_.size()) return err.Fail(kErrCookieIndex, kTextCookieIndex);
  Record& r = records_[index];
  switch (field) {
    case CookieField::kDomain:
      r.domain.assign(value);
      // A domain written by the host also matches subdomains.
      r.hostOnly = false;
      break;
    case CookieField::kExpiration:
      r.expiration.assign(value);
      // New Expires text replaces any Max-Age expiry.
      r.maxAgeExpiry.reset();
      break;
    case CookieField::kName: r.name.assign(value); break;
    case CookieField::kPath: r.path.assign(value); break;
    // An empty value and "0" give false; any other text gives true.
    case CookieField::kSecure: r.secure = !value.empty() && value != "0"; break;
    case CookieField::kValue: r.value.assign(value); break;
  }
  return kOk;
}

}  // namespace crv::http
