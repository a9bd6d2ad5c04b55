// Encoded words (RFC 2047) for header text outside ASCII, in the ISO-2022-JP
// form Japanese mail uses, and their decoding.
//
// `codePage` is the host's code page of the text (0 = the system code page,
// UTF-8 here; 932 = Shift_JIS). Functions returning int return 0 or the code
// of a failed conversion (platform::kErrInvalidCodePage, kErrNoTranslation).
#pragma once

#include <string>
#include <string_view>

namespace crv::formats {

// "=?ISO-2022-JP?B?" + base64 of the text converted to ISO-2022-JP + "?=".
// `lineBreaks` is the base64 line-break flag.
int EncodeHeaderWord(std::string_view text, bool lineBreaks, int codePage, std::string& out);

// With charsetMode off or an all-ASCII value, `out` is the value unchanged.
// Otherwise each run of non-ASCII characters becomes encoded words, a quoted
// string holding any such character is encoded whole (quotes included), and
// other ASCII text is copied. Runs that only whitespace separates are encoded
// together, so readers (which drop whitespace between encoded words) keep it;
// a long run is split into several words of at most 75 characters, separated by
// a space.
int EncodeHeaderValue(std::string_view value, bool charsetMode, int codePage, std::string& out);

// A "name" or "filename" parameter value: unchanged when charsetMode is off or
// the value is ASCII; otherwise encoded words of at most 36 bytes of source text
// for the first and 46 for each further one, joined by CR LF and a tab. A
// character is never split.
int EncodeParameterValue(std::string_view value, bool charsetMode, int codePage, std::string& out);

// Decodes every well-formed encoded word (any charset iconv knows, B or Q
// form) into `codePage`; whitespace between two adjacent encoded words is
// dropped. A word that cannot be decoded or converted is left as it stands.
std::string DecodeHeaderValue(std::string_view value, int codePage);

// True when the value holds an ISO-2022-JP encoded word (either letter case of
// the charset name as mail clients write it).
bool HasJisEncodedWord(std::string_view value);

}  // namespace crv::formats
