/*
 * Reads received MIME header blocks: UnfoldHeaders turns the lines into name/value pairs, and
 * MainValue, FindParameter and OtherParameters then take a single field value, such as a
 * Content-Type, apart into its main value and its ";" parameters.
 */
#include "formats/mime_header.h"

#include "core/ascii.h"

namespace crv::formats {
namespace {

// Splits at ";" outside double quotes.
std::vector<std::string_view> SplitParameters(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  // Running to value.size() inclusive emits the last piece: "a;b;" gives "a", "b" and an empty
  // piece, and an empty value gives one empty piece. A ";" inside quotes does not split.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i == value.size() || (value[i] == ';' && !quoted)) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<HeaderField> UnfoldHeaders(std::string_view block) {
  std::vector<HeaderField> out;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::string_view line = block.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (IsBlank(line[0])) {
      // A continuation line before any header is dropped; otherwise it is appended without its
      // line break, leading blank included.
      if (!out.empty()) out.back().value += line;
      continue;
    }
    std::size_t colon = line.find(':');
    // Lines without ":" or with an empty name are skipped rather than refused.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    out.push_back({std::string(name), std::string(value)});
  }
  // Values are trimmed only after all continuation lines are joined, since a continuation may end
  // in blanks.
  for (auto& f : out) {
    std::string_view t = Trim(f.value);
    if (t.size() != f.value.size()) f.value.assign(t);
  }
  return out;
}

std::string_view MainValue(std::string_view value) { return Trim(value.substr(0, value.find(';'))); }

bool FindParameter(std::string_view value, std::string_view key, bool allowSpaces, std::string& out) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = FindNoCase(value, key, from);
    if (at == std::string_view::npos) return false;
    // The search resumes one character after each match, so a rejected match does not stop later
    // ones. Example: key "name" in "filename=a; name=b" first matches after the letter "e" and is
    // skipped; the second match gives "b".
    from = at + 1;
    if (at > 0 && IsAsciiLetter(value[at - 1])) continue;
    std::size_t i = at + key.size();
    if (allowSpaces) {
      while (i < value.size() && value[i] == ' ') ++i;
    }
    if (i >= value.size() || value[i] != '=') continue;
    ++i;
    if (allowSpaces) {
      while (i < value.size() && value[i] == ' ') ++i;
    }
    std::string_view rest = value.substr(i);
    std::string_view v;
    if (!rest.empty() && rest[0] == '"') {
      std::size_t close = rest.find('"', 1);
      // A quoted value without its closing quote runs to the end of the text.
      v = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
    } else {
      v = Trim(rest.substr(0, rest.find(';')));
      // Quotes left after trimming, as when a blank precedes the quote and spaces are not skipped,
      // are removed too.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    }
    out.assign(v);
    return true;
  }
}

std::string OtherParameters(std::string_view value, std::initializer_list<std::string_view> skip) {
  std::vector<std::string_view> params = SplitParameters(value);
  std::string out;
  // Index 0 is the main value and is never copied; a parameter without "=" is compared whole
  // against `skip`.
  for (std::size_t i = 1; i < params.size(); ++i) {
    std::string_view p = Trim(params[i]);
    if (p.empty()) continue;
    std::string_view key = Trim(p.substr(0, p.find('=')));
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || EqualsNoCase(key, s);
    if (skipped) continue;
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace crv::formats
