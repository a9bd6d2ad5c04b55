/*
 * Turns header text outside ASCII into ISO-2022-JP encoded words and decodes encoded words back.
 * Encoding walks the source one character at a time, with CharLength deciding how many bytes form
 * a character in the host's code page, so no word is split inside a character. Each piece is
 * converted to ISO-2022-JP, base64 encoded and wrapped as "=?ISO-2022-JP?B?...?=". Decoding parses
 * each "=?charset?B-or-Q?text?=" with ParseWord, decodes it with DecodeWord into the target
 * charset and joins adjacent words without the whitespace between them.
 */
#include "formats/header_words.h"

#include "core/ascii.h"
#include "formats/base64.h"
#include "platform/codepage.h"

namespace crv::formats {
namespace {

constexpr int kCodePageJis = 50220;  // ISO-2022-JP
constexpr const char* kWordPrefix = "=?ISO-2022-JP?B?";
// ISO-2022-JP bytes per encoded word: 42 bytes make 56 base64 characters,
// so a word stays within the 75 characters readers accept.
constexpr std::size_t kMaxJisBytesPerWord = 42;
// Limits in source bytes for the first word of EncodeParameterValue and for each later one, unlike
// kMaxJisBytesPerWord, which counts converted bytes.
constexpr std::size_t kFirstParamChunk = 36;
constexpr std::size_t kNextParamChunk = 46;

bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool HasHighByte(std::string_view s) {
  for (char c : s) {
    if (IsHigh(c)) return true;
  }
  return false;
}

// kCodePageAnsi stands for the system code page and is resolved before any lead-byte test.
int ResolveCodePage(int codePage) {
  return codePage == platform::kCodePageAnsi ? platform::SystemAnsiCodePage() : codePage;
}

// Bytes of the character at p[0] in the code page, never beyond n.
std::size_t CharLength(const char* p, std::size_t n, int codePage) {
  auto b = static_cast<unsigned char>(p[0]);
  // An ASCII byte, or a high byte in the last position, counts as one byte, so the result never
  // exceeds n.
  if (b < 0x80 || n < 2) return 1;
  int cp = ResolveCodePage(codePage);
  if (cp == platform::kCodePageUtf8) {
    // The lead byte gives the expected length, but only continuation bytes actually present are
    // counted: a lead byte 0xE3 followed by one continuation byte and then a letter gives 2.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    std::size_t k = 1;
    while (k < len && k < n && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k;
    return k;
  }
  bool lead = false;
  // In these double-byte code pages a lead byte always takes two bytes; every other code page is
  // read as one byte per character.
  if (cp == 932) {
    lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  } else if (cp == 936 || cp == 949 || cp == 950) {
    lead = b >= 0x81 && b <= 0xFE;
  }
  return lead ? 2 : 1;
}

int ToJis(std::string_view text, int codePage, std::string& out) {
  return platform::ConvertCodePage(codePage, kCodePageJis, text, out);
}

void AppendWord(std::string_view jis, bool lineBreaks, std::string& out) {
  out += kWordPrefix;
  out += Base64Encode(jis, lineBreaks);
  out += "?=";
}

// Encodes a run as one or more words, each at most kMaxJisBytesPerWord of
// ISO-2022-JP, split between characters.
int EncodeRun(std::string_view run, int codePage, std::string& out) {
  std::size_t start = 0;
  bool first = true;
  std::string jis, candidate;
  while (start < run.size()) {
    std::size_t end = start;
    jis.clear();
    while (end < run.size()) {
      std::size_t next = end + CharLength(run.data() + end, run.size() - end, codePage);
      // The whole prefix from start to the next character is converted each time, so the word is
      // measured by its real converted size.
      int rc = ToJis(run.substr(start, next - start), codePage, candidate);
      if (rc != 0) return rc;
      // A single character is always taken (end > start), so no word is empty and the outer loop
      // always moves forward.
      if (candidate.size() > kMaxJisBytesPerWord && end > start) break;
      jis.swap(candidate);
      end = next;
    }
    // Words of one run are separated by a space, which readers drop between encoded words.
    if (!first) out.push_back(' ');
    AppendWord(jis, false, out);
    first = false;
    start = end;
  }
  return 0;
}

}  // namespace

// Only these two exact spellings are found; a charset name in mixed case is not matched.
bool HasJisEncodedWord(std::string_view value) {
  return value.find("=?ISO-2022-JP?") != std::string_view::npos ||
         value.find("=?iso-2022-jp?") != std::string_view::npos;
}

int EncodeHeaderWord(std::string_view text, bool lineBreaks, int codePage, std::string& out) {
  out.clear();
  std::string jis;
  int rc = ToJis(text, codePage, jis);
  if (rc != 0) return rc;
  AppendWord(jis, lineBreaks, out);
  return 0;
}

int EncodeHeaderValue(std::string_view value, bool charsetMode, int codePage, std::string& out) {
  out.clear();
  // Without charset mode, or with ASCII only, the value is copied unchanged and nothing can fail.
  if (!charsetMode || !HasHighByte(value)) {
    out.assign(value);
    return 0;
  }
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    char c = value[i];
    // A quoted string with a closing quote is handled whole; a quote without one falls through and
    // is copied as an ASCII character.
    if (c == '"') {
      std::size_t close = value.find('"', i + 1);
      if (close != std::string_view::npos) {
        std::string_view quoted = value.substr(i, close - i + 1);
        if (HasHighByte(quoted)) {
          int rc = EncodeRun(quoted, codePage, out);
          if (rc != 0) return rc;
        } else {
          out += quoted;
        }
        i = close + 1;
        continue;
      }
    }
    if (!IsHigh(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Example: for non-ASCII characters A, B and C, the text "AB C xyz" gives one run "AB C",
    // because that blank lies between two non-ASCII characters; the blank before "xyz" ends the
    // run and is copied as ASCII.
    std::size_t start = i;
    while (i < n) {
      if (IsHigh(value[i])) {
        i += CharLength(value.data() + i, n - i, codePage);
        continue;
      }
      // Whitespace between two non-ASCII characters stays inside the run.
      std::size_t j = i;
      while (j < n && IsBlank(value[j])) ++j;
      // j == i means a non-blank ASCII byte follows, j == n means only trailing blanks remain; in
      // these cases and before ASCII text, the run ends before the blanks, which are then copied.
      if (j == i || j == n || !IsHigh(value[j])) break;
      i = j;
    }
    int rc = EncodeRun(value.substr(start, i - start), codePage, out);
    if (rc != 0) return rc;
  }
  return 0;
}

int EncodeParameterValue(std::string_view value, bool charsetMode, int codePage, std::string& out) {
  out.clear();
  if (!charsetMode || !HasHighByte(value)) {
    out.assign(value);
    return 0;
  }
  // Each word takes whole characters while the source bytes stay within the limit, always at least
  // one. Example: with 3-byte UTF-8 characters, the first word takes 12 characters (36 bytes) and
  // each later one 15 (45 bytes).
  std::size_t start = 0;
  std::size_t limit = kFirstParamChunk;
  std::string word;
  while (start < value.size()) {
    std::size_t end = start;
    while (end < value.size()) {
      std::size_t next = end + CharLength(value.data() + end, value.size() - end, codePage);
      if (next - start > limit && end > start) break;
      end = next;
    }
    int rc = EncodeHeaderWord(value.substr(start, end - start), false, codePage, word);
    if (rc != 0) return rc;
    // Each later word starts a continuation line with CR LF and a tab.
    if (start > 0) out += "\r\n\t";
    out += word;
    start = end;
    limit = kNextParamChunk;
  }
  return 0;
}

namespace {

// One parsed encoded word: =?charset?X?text?=
struct EncodedWord {
  std::size_t length = 0;  // characters of the word in the input
  std::string charset;
  char form = 0;
  std::string_view text;
};

bool ParseWord(std::string_view s, EncodedWord& w) {
  // Eight characters is the shortest form: "=?", a one-letter charset, "?B?", an empty text and
  // "?=".
  if (s.size() < 8 || s[0] != '=' || s[1] != '?') return false;
  std::size_t q1 = s.find('?', 2);
  // q1 == 2 means an empty charset; the character after the form letter must be "?".
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  char form = static_cast<char>(AsciiLower(s[q1 + 1]));
  if (form != 'b' && form != 'q') return false;
  std::size_t textStart = q1 + 3;
  std::size_t close = s.find("?=", textStart);
  if (close == std::string_view::npos) return false;
  std::string_view text = s.substr(textStart, close - textStart);
  // A word with whitespace in its text or charset is not taken as an encoded word.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string_view charset = s.substr(2, q1 - 2);
  if (charset.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::size_t star = charset.find('*');  // RFC 2231 language suffix
  // A charset starting with "*" leaves an empty name, and the final check refuses the word.
  w.charset.assign(charset.substr(0, star));
  w.form = form;
  w.text = text;
  // length runs through the closing "?=", so the caller resumes right after the word.
  w.length = close + 2;
  return !w.charset.empty();
}

std::string DecodeQ(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool DecodeWord(const EncodedWord& w, const char* target, std::string& out) {
  std::string bytes;
  if (w.form == 'b') {
    // A base64 error refuses the word; the Q form never fails.
    if (Base64Decode(w.text, bytes) != 0) return false;
  } else {
    bytes = DecodeQ(w.text);
  }
  return platform::ConvertCharset(w.charset.c_str(), target, bytes, out) == 0;
}

}  // namespace

std::string DecodeHeaderValue(std::string_view value, int codePage) {
  const char* target = platform::CodePageCharset(codePage);
  // A code page without a charset name falls back to UTF-8.
  if (target == nullptr) target = "UTF-8";
  std::string out;
  std::size_t i = 0;
  std::size_t pendingGap = std::string::npos;  // where whitespace after a decoded word began in `out`
  while (i < value.size()) {
    EncodedWord w;
    std::string decoded;
    // When parsing or decoding fails, only the "=" is copied and scanning resumes at the next
    // character, so a later word in the same text is still found.
    if (value[i] == '=' && ParseWord(value.substr(i), w) && DecodeWord(w, target, decoded)) {
      // pendingGap marks the end of the previous decoded word; the whitespace since then is cut so
      // adjacent words join. Any other character clears it, so whitespace before ordinary text is
      // kept.
      if (pendingGap != std::string::npos) out.resize(pendingGap);
      out += decoded;
      i += w.length;
      pendingGap = out.size();
      continue;
    }
    char c = value[i];
    out.push_back(c);
    ++i;
    if (!(IsBlank(c) || c == '\r' || c == '\n')) pendingGap = std::string::npos;
  }
  return out;
}

}  // namespace crv::formats
