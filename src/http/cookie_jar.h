// The cookie table: filled from Set-Cookie lines and by the host, sent back in
// the Cookie header of requests whose host, path and scheme the cookie allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_state.h"

namespace crv::http {

// One Set-Cookie line as the server wrote it (the SetCookie notification's values).
struct SetCookieLine {
  std::string name;
  std::string value;
  std::string expires;  // the Expires attribute as received
  std::string domain;   // the Domain attribute as received
  std::string path;     // the Path attribute as received
  bool secure = false;
  std::optional<std::int64_t> maxAge;  // seconds, when a valid Max-Age was given
};

// Reads a Set-Cookie value. False for a line that carries no acceptable
// cookie: no "=", an empty name, control characters in the name or value,
// or a name and value longer than kMaxCookieBytes together.
bool ParseSetCookie(std::string_view text, SetCookieLine& out);

inline constexpr std::size_t kMaxCookieBytes = 4096;
// Records kept at most; the oldest server-set record goes first.
inline constexpr std::size_t kMaxCookies = 3000;

// The request a cookie comes from or would go with.
struct CookieTarget {
  std::string_view host;
  std::string_view path;  // request path, a query allowed
  bool secure = false;    // sent over SSL/TLS
};

// The six fields of a record, as hosts see them.
enum class CookieField { kDomain, kExpiration, kName, kPath, kSecure, kValue };

class CookieJar {
 public:
  // A record: the host-visible fields plus what decides where it may go.
  struct Record {
    std::string domain;      // empty: any host (only the host can add such a record)
    std::string expiration;  // text as received or written by the host
    std::string name;
    std::string path;        // empty: any path
    bool secure = false;
    std::string value;
    bool hostOnly = false;   // set without Domain: only for the host that set it
    std::optional<std::int64_t> maxAgeExpiry;  // from Max-Age; overrides `expiration`
  };

  // Inserts, or updates the expiration, secure flag and value of the record
  // with the same name, domain and path (ASCII case ignored). No rules apply:
  // the host decides.
  void AddCookie(std::string_view name, std::string_view value, std::string_view expires,
                 std::string_view domain, std::string_view path, bool secure);

  // Stores a cookie a server set while answering `from`, at time `now`
  // (seconds since 1970 UTC). A Domain that does not cover the host is
  // refused; without Domain the cookie goes back only to that host; without
  // Path it takes the directory of the request path. A cookie that is already
  // expired removes its record instead. Returns whether the cookie was stored.
  bool Store(const SetCookieLine& cookie, const CookieTarget& from, std::int64_t now);

  // The Cookie header value for a request ("a=1; b=2"), in table order, of
  // every unexpired record whose domain, path and secure flag allow it.
  // Expired records are dropped from the table.
  std::string HeaderFor(const CookieTarget& to, std::int64_t now);

  std::size_t count() const { return records_.size(); }
  // Resizes the table: new records are empty, surplus records are dropped.
  void SetCount(std::size_t n) { records_.resize(n); }
  void Clear() { records_.clear(); }
  const std::vector<Record>& records() const { return records_; }

  // Host access by index; an index outside the table fails with kErrCookieIndex.
  Rc GetField(std::size_t index, CookieField field, std::string& out, ErrorState& err) const;
  Rc SetField(std::size_t index, CookieField field, std::string_view value, ErrorState& err);

 private:
  Record* Find(std::string_view name, std::string_view domain, std::string_view path);
  void DropExpired(std::int64_t now);

  std::vector<Record> records_;
};

}  // namespace crv::http
