// The engine's enumerations, with the numbers hosts see in properties.
#pragma once

#include <cstdint>

namespace crv::http {

// The current action; 0 means idle (and, given to PerformAction, interrupt).
enum class HttpAction : std::uint8_t {
  kIdle = 0,
  kGet = 1,
  kPost = 2,
  kHead = 3,
  kReset = 4,
  kPut = 5,
  kDelete = 6,
};

// Where the response reader stands.
enum class ParseState : std::uint8_t {
  kStatusLine = 0,       // status line expected
  kInterim = 1,          // inside an interim (1xx) response
  kHeaders = 2,          // header lines
  kBody = 3,             // body by length or until the connection closes
  kChunkSize = 4,        // chunk-size line expected
  kChunkData = 5,        // inside chunk data
  kAfterLastChunk = 6,   // trailer lines after the zero-size chunk
  kChunkCrPending = 7,   // a chunk block ended in CR; its LF may follow
};

// `AuthScheme` and `ProxyAuthScheme`.
enum class AuthScheme : std::uint8_t {
  kBasic = 0,
  kDigest = 1,
  kUserSupplied = 2,  // the host sets the header itself; it is never computed or cleared
  kNone = 3,
  kNtlm = 4,
  kNegotiate = 5,
};

// `ProxySSL`.
enum class ProxySsl : std::uint8_t {
  kAutomatic = 0,  // SSL follows the URL scheme
  kAlways = 1,
  kNever = 2,
  kTunnel = 3,     // CONNECT through the proxy; SSL follows the URL scheme
};

// `FollowRedirects`.
enum class FollowRedirects : std::uint8_t {
  kNever = 0,
  kAlways = 1,
  kSameScheme = 2,
  kAsk = 3,  // the host may accept in the Redirect notification
};

}  // namespace crv::http
