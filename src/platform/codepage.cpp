/*
 * Converts text between numbered code pages, UTF-16 and named charsets. A code page number goes
 * through Resolve first (0 becomes the ANSI page, UTF-8 unless a test override is set) and then
 * through a fixed table to an iconv charset name. UTF-8 to and from UTF-16 is done by hand with
 * strict checks. Every other pair goes through the Iconv wrapper in 4 KiB chunks, with UTF-16
 * handed to iconv as little-endian bytes. Failures are kErrInvalidCodePage when no converter
 * exists and kErrNoTranslation when the input does not convert.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace crv::platform {
namespace {

// 0 means no override; a stored value is not checked against the table.
std::atomic<int> g_ansiOverride{0};

struct CodePageName {
  int codePage;
  const char* charset;
};

// The code pages hosts actually pass, by the names iconv knows them by.
constexpr CodePageName kCodePages[] = {
    {37, "IBM037"},          {437, "CP437"},          {850, "CP850"},
    {852, "CP852"},          {866, "CP866"},          {874, "CP874"},
    {932, "CP932"},          {936, "GBK"},            {949, "CP949"},
    {950, "BIG5"},           {1200, "UTF-16LE"},      {1201, "UTF-16BE"},
    {1250, "CP1250"},        {1251, "CP1251"},        {1252, "CP1252"},
    {1253, "CP1253"},        {1254, "CP1254"},        {1255, "CP1255"},
    {1256, "CP1256"},        {1257, "CP1257"},        {1258, "CP1258"},
    {10000, "MACINTOSH"},    {12000, "UTF-32LE"},     {12001, "UTF-32BE"},
    {20127, "US-ASCII"},     {20866, "KOI8-R"},       {20932, "EUC-JP"},
    {21866, "KOI8-U"},       {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"},  {50221, "ISO-2022-JP"},  {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},  {51932, "EUC-JP"},       {51936, "GB2312"},
    {51949, "EUC-KR"},       {52936, "HZ"},           {54936, "GB18030"},
    {65000, "UTF-7"},        {65001, "UTF-8"},
};

int Resolve(int codePage) { return codePage == kCodePageAnsi ? SystemAnsiCodePage() : codePage; }

bool IsUtf8(int codePage) { return Resolve(codePage) == kCodePageUtf8; }

// Owns one iconv descriptor.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as (iconv_t)-1; ok() tests for it, and the destructor closes only a
  // real descriptor.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`, appending to `out`. Returns 0 or kErrNoTranslation.
  int Run(const char* in, size_t inLen, std::string& out) {
    char buf[4096];
    // iconv takes a non-const char**, but it only advances the pointer over the input.
    char* src = const_cast<char*>(in);
    size_t left = inLen;
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      // Output produced before an error is kept, so `out` can hold a partial conversion when
      // kErrNoTranslation is returned.
      out.append(buf, static_cast<size_t>(dst - buf));
      // E2BIG only means the 4096-byte buffer filled: the loop appends it and continues with the
      // rest of the input. An invalid or incomplete sequence stops the conversion.
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return kErrNoTranslation;
    }
    for (;;) {  // flush the shift state (ISO-2022-JP must end in ASCII)
      char* dst = buf;
      size_t room = sizeof buf;
      // Null input asks iconv to emit the bytes that return it to the initial shift state.
      size_t r = iconv(cd_, nullptr, nullptr, &dst, &room);
      out.append(buf, static_cast<size_t>(dst - buf));
      if (r != static_cast<size_t>(-1)) return 0;
      if (errno != E2BIG) return kErrNoTranslation;
    }
  }

 private:
  iconv_t cd_;
};

// Strict UTF-8 decoding: overlong forms, surrogates and values above U+10FFFF fail.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  // UTF-16 never needs more units than UTF-8 has bytes, so in.size() is enough.
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      continue;
    }
    int extra;
    unsigned min;
    // The lead byte picks the sequence length and the smallest value that length may encode; C0 80
    // decodes to 0, below min 0x80, and is rejected as overlong.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p < extra) return false;
    for (int i = 0; i < extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += extra;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    // Example: U+1F600 minus 0x10000 is 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and
    // the low unit 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one; a lone low surrogate fails in the branch
      // below.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

}  // namespace

// The byte count follows the thresholds 0x80, 0x800 and 0x10000; U+00E9 becomes C3 A9.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int SystemAnsiCodePage() {
  int cp = g_ansiOverride.load(std::memory_order_relaxed);
  return cp != 0 ? cp : kCodePageUtf8;
}

void SetSystemAnsiCodePageForTesting(int codePage) { g_ansiOverride.store(codePage, std::memory_order_relaxed); }

const char* CodePageCharset(int codePage) {
  // Code page 0 is resolved first, so by default it finds the UTF-8 entry.
  int cp = Resolve(codePage);
  for (const auto& entry : kCodePages)
    if (entry.codePage == cp) return entry.charset;
  return nullptr;
}

int ConvertCharset(const char* fromCharset, const char* toCharset, std::string_view in, std::string& out) {
  out.clear();
  Iconv cd(toCharset, fromCharset);
  if (!cd.ok()) return kErrInvalidCodePage;
  return cd.Run(in.data(), in.size(), out);
}

int ToUtf16(int codePage, std::string_view in, std::u16string& out) {
  // UTF-8 skips iconv entirely and uses the strict decoder above.
  if (IsUtf8(codePage)) return Utf8ToUtf16(in, out) ? 0 : kErrNoTranslation;
  const char* charset = CodePageCharset(codePage);
  if (charset == nullptr) return kErrInvalidCodePage;
  std::string bytes;
  int rc = ConvertCharset(charset, "UTF-16LE", in, bytes);
  if (rc != 0) return rc;
  // Two bytes make one unit, low byte first; the division drops any odd trailing byte.
  out.resize(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return 0;
}

int FromUtf16(int codePage, std::u16string_view in, std::string& out) {
  if (IsUtf8(codePage)) return Utf16ToUtf8(in, out) ? 0 : kErrNoTranslation;
  const char* charset = CodePageCharset(codePage);
  if (charset == nullptr) return kErrInvalidCodePage;
  // Each unit is split into its low byte and then its high byte, matching "UTF-16LE".
  std::string bytes(in.size() * 2, '\0');
  for (size_t i = 0; i < in.size(); ++i) {
    bytes[2 * i] = static_cast<char>(in[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(in[i] >> 8);
  }
  return ConvertCharset("UTF-16LE", charset, bytes, out);
}

int ConvertCodePage(int fromCodePage, int toCodePage, std::string_view in, std::string& out) {
  const char* from = CodePageCharset(fromCodePage);
  const char* to = CodePageCharset(toCodePage);
  if (from == nullptr || to == nullptr) return kErrInvalidCodePage;
  // An identical charset name means no conversion: the input is copied unchanged and unchecked.
  if (std::strcmp(from, to) == 0) {
    out.assign(in);
    return 0;
  }
  return ConvertCharset(from, to, in, out);
}

}  // namespace crv::platform
