/*
 * Reads a received address-list field into ListedAddress entries, handling each piece in stages.
 * SplitEntries cuts at top-level separators, DropGroupName strips a group label, WithoutComments
 * removes parenthesized comments while keeping the first one's text, and ParseAddressList then
 * takes the address from the first unquoted angle brackets and the display name from the text
 * before them. Each stage tracks double quotes itself, so separators and brackets inside a quoted
 * name are not taken for structure.
 */
#include "formats/address_list.h"

#include "core/ascii.h"

namespace crv::formats {
namespace {

// The entry's pieces split at top-level commas (a ";" ending a group counts as one).
std::vector<std::string_view> SplitEntries(std::string_view value) {
  std::vector<std::string_view> entries;
  bool quoted = false;
  int angle = 0;
  int comment = 0;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      // A backslash inside quotes or a comment skips the next character, so an escaped quote or
      // parenthesis does not end them.
      if (c == '\\' && i + 1 < value.size()) ++i;
      else if (c == '"') quoted = false;
    } else if (comment > 0) {
      if (c == '\\' && i + 1 < value.size()) ++i;
      else if (c == '(') ++comment;
      else if (c == ')') --comment;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++comment;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      // A ">" with no open "<" is ignored rather than driving the count negative.
      if (angle > 0) --angle;
    } else if ((c == ',' || c == ';') && angle == 0) {
      // Both "," and ";" separate, so "team: c@x, d@x;" yields "team: c@x", " d@x" and a trailing
      // empty piece that the caller skips.
      entries.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always added, so an empty value still gives one empty piece.
  entries.push_back(value.substr(start));
  return entries;
}

// Drops a leading "group name:" (a ":" outside quotes before any "<" or "@").
std::string_view DropGroupName(std::string_view entry) {
  bool quoted = false;
  for (size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<' || c == '@' || c == '(') {
      // A "<", "@" or "(" before any ":" means a later colon belongs to the address or a comment,
      // not to a group name.
      return entry;
    } else if (c == ':') {
      return entry.substr(i + 1);
    }
  }
  return entry;
}

// Text with comments taken out; the first comment's content goes to `comment`.
std::string WithoutComments(std::string_view text, std::string* comment) {
  std::string out;
  bool quoted = false;
  int depth = 0;
  std::string first;
  bool haveFirst = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (depth > 0) {
      if (c == '\\' && i + 1 < text.size()) {
        // Escapes inside a comment are unescaped into the captured text; nested parentheses are
        // kept in it as written.
        if (!haveFirst) first += text[++i];
        else ++i;
      } else if (c == '(') {
        ++depth;
        if (!haveFirst) first += c;
      } else if (c == ')') {
        // A comment becomes the first only when it closed with some content, so in "a () (Bob)"
        // the empty one is passed over and "Bob" is kept.
        if (--depth == 0) haveFirst = haveFirst || !first.empty();
        else if (!haveFirst) first += c;
      } else if (!haveFirst) {
        first += c;
      }
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
      out += c;
      // Inside quotes a backslash and the character after it are copied unchanged; Unquote does
      // the unescaping later.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
    } else if (c == '"') {
      quoted = true;
      out += c;
    } else if (c == '(') {
      depth = 1;
    } else {
      out += c;
    }
  }
  if (comment != nullptr) *comment = std::string(Trim(first));
  return out;
}

// A display name: surrounding blanks dropped, quoted parts unquoted and unescaped.
std::string Unquote(std::string_view text) {
  text = Trim(text);
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Quote marks are dropped wherever they appear, while backslash escapes are honoured only
      // inside quotes.
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += c;
    }
  }
  return std::string(Trim(out));
}

}  // namespace

std::vector<ListedAddress> ParseAddressList(std::string_view value) {
  std::vector<ListedAddress> out;
  for (std::string_view raw : SplitEntries(value)) {
    std::string_view entry = Trim(DropGroupName(raw));
    if (entry.empty()) continue;
    ListedAddress item;
    std::string comment;
    std::string plain = WithoutComments(entry, &comment);
    // The angle brackets outside quotes, if any.
    size_t open = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < plain.size(); ++i) {
      if (plain[i] == '"') quoted = !quoted;
      else if (quoted && plain[i] == '\\') ++i;
      else if (!quoted && plain[i] == '<') {
        open = i;
        break;
      }
    }
    if (open != std::string::npos) {
      size_t close = plain.find('>', open);
      // With no ">", everything after "<" is taken as the address.
      if (close == std::string::npos) close = plain.size();
      item.address = std::string(Trim(std::string_view(plain).substr(open + 1, close - open - 1)));
      item.name = Unquote(std::string_view(plain).substr(0, open));
      if (close < plain.size()) item.parameters = std::string(Trim(std::string_view(plain).substr(close + 1)));
    } else {
      item.address = std::string(Trim(plain));
    }
    if (item.name.empty()) item.name = comment;
    // Pieces left with neither an address nor a name, such as a lone "()", produce no entry.
    if (item.address.empty() && item.name.empty()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace crv::formats
