/*
 * Checks MaskCredentials on raw request heads. Only the values of Authorization and
 * Proxy-Authorization lines become "********", with the header names matched without case and kept
 * as written. The rebuilt line always has ": " after the name. Lines that merely contain the word,
 * a final line with no CRLF, and empty input are each covered by a row.
 */
#include "http/credential_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace crv::http {
namespace {

TEST(CredentialMask, HidesOnlyTheValuesOfAuthorizationLines) {
  struct Case {
    const char* name;
    std::string head;
    std::string shown;
  };
  // Each row maps a head to its expected masked form; name only labels the row in the trace.
  const Case cases[] = {
      {"no credentials", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"both kinds", "GET / HTTP/1.1\r\nAuthorization: Basic dTpw\r\nProxy-Authorization: NTLM TlRMTVNT\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: ********\r\nProxy-Authorization: ********\r\n\r\n"},
      {"names without case", "GET / HTTP/1.1\r\nauthorization: Digest x\r\nPROXY-AUTHORIZATION:Basic y\r\n\r\n",
       "GET / HTTP/1.1\r\nauthorization: ********\r\nPROXY-AUTHORIZATION: ********\r\n\r\n"},
      {"last line without its end", "GET / HTTP/1.1\r\nAuthorization: Basic dTpw",
       "GET / HTTP/1.1\r\nAuthorization: ********"},
      {"a name that only starts alike stays", "GET / HTTP/1.1\r\nX-Authorization: keep\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Authorization: keep\r\n\r\n"},
      {"a value that only mentions it stays", "GET / HTTP/1.1\r\nReferer: /Authorization: a\r\n\r\n",
       "GET / HTTP/1.1\r\nReferer: /Authorization: a\r\n\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskCredentials(c.head), c.shown);
  }
}

}  // namespace
}  // namespace crv::http
