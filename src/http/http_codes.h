// Result codes and texts of the HTTP engine. Codes 143 and 151-156 and 102
// are the engine's long-standing numbers; 154, 155, 157 and 158 name faults
// that earlier releases let pass silently.
#pragma once

#include "core/codes.h"

namespace crv::http {

inline constexpr Rc kErrGzipHeader = 102;         // "The GZIP header is invalid."
inline constexpr Rc kErrBusy = 143;               // "Busy performing current action."
inline constexpr Rc kErrHttpProtocol = 151;       // "HTTP protocol error. <status> <reason>."
inline constexpr Rc kErrNoServer = 152;           // "No server specified in URL"
inline constexpr Rc kErrBadScheme = 153;          // "Specified URLScheme is invalid." / proxy scheme
inline constexpr Rc kErrBadResponse = 154;        // the response broke off or its framing is broken
inline constexpr Rc kErrBadRequestField = 155;    // CR, LF or NUL in a request field
inline constexpr Rc kErrCookieIndex = 156;        // "Invalid cookie index (out of range)."
inline constexpr Rc kErrBadUrl = 157;             // a URL that cannot be parsed (bad port)
inline constexpr Rc kErrDecompress = 158;         // the inflater could not set up or inflate
inline constexpr Rc kErrDigest = 159;             // "Digest authentication error: unknown qop value."
inline constexpr Rc kErrAttachedFile = 302;       // "Can't open AttachedFile."

inline constexpr const char* kTextBusy = "Busy performing current action.";
inline constexpr const char* kTextNoServer = "No server specified in URL";
inline constexpr const char* kTextBadScheme = "Specified URLScheme is invalid.";
inline constexpr const char* kTextBadProxyScheme = "Unknown proxy authentication scheme.";
inline constexpr const char* kTextCookieIndex = "Invalid cookie index (out of range).";
inline constexpr const char* kTextGzipHeader = "The GZIP header is invalid.";
inline constexpr const char* kTextDecompressInit = "Could not initialize decompressor.";
inline constexpr const char* kTextDecompress = "Could not decompress content.";
inline constexpr const char* kTextIdenticalRedirect = "Attempting to redirect to identical URL.  Aborting connection.";
inline constexpr const char* kTextAttachedFile = "Can't open AttachedFile.";
inline constexpr const char* kTextDigestQop = "Digest authentication error: unknown qop value.";

// Texts of the Error notification for body storage failures.
inline constexpr const char* kTextLocalFileOpen = "Can't open local file for writing.";
inline constexpr const char* kTextLocalFileWrite = "Error writing to LocalFile.";
inline constexpr const char* kTextAppendData = "Error appending to TransferredData.";

// Texts of kErrBadResponse.
inline constexpr const char* kTextNoStatusLine = "The connection closed before a response was received.";
inline constexpr const char* kTextHeadersCut = "The connection closed before the end of the response headers.";
inline constexpr const char* kTextBadStatusLine = "The response has an invalid status line.";
inline constexpr const char* kTextBodyCut = "The connection closed before the end of the response body.";
inline constexpr const char* kTextChunkCut = "The connection closed before the last chunk of the response body.";
inline constexpr const char* kTextBadChunkSize = "Invalid chunk size in the response body.";
inline constexpr const char* kTextBadChunkEnd = "A chunk of the response body does not end where its size says.";
inline constexpr const char* kTextBadContentLength = "Invalid Content-Length in the response.";
inline constexpr const char* kTextHeadersTooLarge = "The response headers are too large.";
inline constexpr const char* kTextCompressedCut = "The compressed response body ended early.";
inline constexpr const char* kTextGzipTrailer = "The GZIP trailer does not match the content.";

}  // namespace crv::http
