// Text conversion between code pages, as hosts number them.
//
// Code page 0 (the system's ANSI code page) is UTF-8 on Linux, as is 65001.
// UTF-16 text is char16_t (wchar_t is 32 bits here). Every other code page
// goes through iconv by its usual name (1252 -> "CP1252", 932 -> "CP932",
// 50220 -> "ISO-2022-JP", ...).
#pragma once

#include <string>
#include <string_view>

namespace crv::platform {

inline constexpr int kCodePageAnsi = 0;
inline constexpr int kCodePageUtf8 = 65001;
inline constexpr int kCodePageUtf16 = 1200;

// Conversion failures, numbered as the platform numbers them.
inline constexpr int kErrInvalidCodePage = 87;     // no converter for the code page
inline constexpr int kErrNoTranslation = 1113;     // input is not valid in its code page

// The code page that 0 stands for: 65001 unless a test pretends otherwise.
int SystemAnsiCodePage();
void SetSystemAnsiCodePageForTesting(int codePage);  // 0 restores the default

// The iconv name of a code page, or nullptr when we know none.
const char* CodePageCharset(int codePage);

// Multibyte text in codePage to UTF-16 and back. Return 0 or one of the codes above;
// `out` is replaced, not appended to.
int ToUtf16(int codePage, std::string_view in, std::u16string& out);
int FromUtf16(int codePage, std::u16string_view in, std::string& out);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUtf8(char32_t codePoint, std::string& out);

// Between two code pages, or between two charsets named as MIME and iconv name them.
int ConvertCodePage(int fromCodePage, int toCodePage, std::string_view in, std::string& out);
int ConvertCharset(const char* fromCharset, const char* toCharset, std::string_view in, std::string& out);

}  // namespace crv::platform
