/*
 * Reads IMAP response text into a tree of ImapValue nodes, then pulls the envelope and body
 * structure out of that tree. The Reader walks the text once with a single position. Quoted
 * strings, literals and atoms each end up as one value, and lists recurse with a depth counter.
 * ImapValue::operator[] returns a shared NIL for any index past a list's end. Because of that, the
 * envelope and body readers index fixed positions without checking list sizes, and short or
 * missing fields read as empty text or NIL.
 */
#include "text/imap_syntax.h"

#include <charconv>

#include "core/ascii.h"

namespace crv::text {

namespace {

// Shared value that operator[] returns for out-of-range indexes; it stays NIL with no text or
// items.
const ImapValue kNil{};

class Reader {
 public:
  Reader(std::string_view text, std::string& error) : text_(text), error_(error) {}

  // Values until the end of the text, or until the ")" closing a list at `depth`.
  bool ReadValues(int depth, std::vector<ImapValue>& out) {
    // Every branch advances pos_ or returns, so the loop ends on any input.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == ')') {
        if (depth == 0) return Fail("unbalanced \")\"");
        ++pos_;
        return true;
      } else if (c == '(') {
        // Example: with kMaxImapDepth 64, the 65th nested "(" fails before recursing.
        if (depth + 1 > kMaxImapDepth) return Fail("lists nested too deeply");
        ++pos_;
        ImapValue list;
        list.kind = ImapValue::Kind::kList;
        const bool ok = ReadValues(depth + 1, list.items);
        // A list is pushed even when its contents failed, so everything read before the error
        // stays in `out`.
        out.push_back(std::move(list));
        if (!ok) return false;
      } else if (c == '"') {
        if (!ReadQuoted(out)) return false;
      } else if (c == '{') {
        if (!ReadLiteral(out)) return false;
      } else {
        ReadAtom(out);
      }
    }
    // Reaching the end inside a list is an error; at depth 0 it is the normal end.
    return depth == 0 || Fail("unclosed \"(\"");
  }

 private:
  bool Fail(const char* what) {
    error_ = what;
    return false;
  }

  bool ReadQuoted(std::vector<ImapValue>& out) {
    ImapValue value;
    value.kind = ImapValue::Kind::kString;
    // The loop starts one past the opening quote.
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        out.push_back(std::move(value));
        return true;
      }
      // A backslash takes the next byte as is; a backslash in the last byte is kept and the loop
      // then ends unterminated.
      if (c == '\\' && pos_ + 1 < text_.size()) c = text_[++pos_];
      value.text.push_back(c);
    }
    return Fail("unterminated quoted string");
  }

  bool ReadLiteral(std::vector<ImapValue>& out) {
    size_t close = text_.find('}', pos_);
    if (close == std::string_view::npos) return Fail("malformed literal");
    // Example: "{12+}" gives digits "12+", and the suffix step leaves "12".
    std::string_view digits = text_.substr(pos_ + 1, close - pos_ - 1);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return Fail("malformed literal");
    pos_ = close + 1;
    // A bare LF is accepted as well as CR LF.
    if (text_.substr(pos_).starts_with("\r\n")) {
      pos_ += 2;
    } else if (text_.substr(pos_).starts_with("\n")) {
      pos_ += 1;
    } else {
      return Fail("literal without its line end");
    }
    // pos_ is at most the text size here, so the subtraction cannot wrap.
    if (length > text_.size() - pos_) return Fail("literal longer than the response");
    ImapValue value;
    value.kind = ImapValue::Kind::kString;
    // The n bytes are copied raw; quotes, parentheses or line breaks inside them are not parsed.
    value.text.assign(text_.substr(pos_, length));
    pos_ += length;
    out.push_back(std::move(value));
    return true;
  }

  // An atom runs to a space, a parenthesis or a line end outside brackets:
  // "BODY[HEADER.FIELDS (DATE FROM)]<0>" is one atom.
  void ReadAtom(std::vector<ImapValue>& out) {
    // The caller never starts an atom on a space, parenthesis, quote, brace or line end, so at
    // least one byte is taken.
    size_t start = pos_;
    int brackets = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n')) break;
      if (brackets > 0 && (c == '\r' || c == '\n')) break;
    }
    ImapValue value;
    value.text.assign(text_.substr(start, pos_ - start));
    // Any casing of "NIL" becomes the NIL kind with empty text; everything else, numbers included,
    // stays an atom.
    value.kind = EqualsNoCase(value.text, "NIL") ? ImapValue::Kind::kNil : ImapValue::Kind::kAtom;
    if (value.IsNil()) value.text.clear();
    out.push_back(std::move(value));
  }

  std::string_view text_;
  std::string& error_;
  size_t pos_ = 0;
};

uint64_t Number(const ImapValue& value) {
  uint64_t n = 0;
  const std::string& t = value.str();
  // Text that does not start with digits leaves n at 0.
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

void ReadAddresses(const ImapValue& list, std::vector<ImapAddress>& out) {
  if (!list.IsList()) return;
  for (const ImapValue& a : list.items) {
    // (name route mailbox host); a group's start and end have no host.
    if (!a.IsList() || a.items.size() < 4 || a[3].IsNil()) continue;
    // Fields 0, 2 and 3 are kept; the route at index 1 is dropped.
    out.push_back({.name = a[0].str(), .mailbox = a[2].str(), .host = a[3].str()});
  }
}

// The "name" parameter is the file name; the others are kept as "k=v; k=v".
void ReadParameters(const ImapValue& list, ImapBodyPart& part) {
  if (!list.IsList()) return;
  // Reads key/value pairs; an odd trailing key is ignored. Example: ("CHARSET" "utf-8" "NAME"
  // "a.txt") gives parameters "charset=utf-8" and fileName "a.txt".
  for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
    const std::string& key = list[i].str();
    const std::string& value = list[i + 1].str();
    if (EqualsNoCase(key, "name")) {
      part.fileName = value;
      continue;
    }
    if (!part.parameters.empty()) part.parameters.append("; ");
    part.parameters.append(AsciiLowerCopy(key)).append("=").append(value);
  }
}

// A disposition ("attachment" ("filename" "x.pdf")) gives the file name when
// the type's parameters did not.
void ReadDisposition(const ImapValue& disposition, ImapBodyPart& part) {
  if (!part.fileName.empty() || !disposition.IsList()) return;
  // Index 1 of the disposition holds its parameter list; if "filename" appears twice, the last one
  // wins.
  const ImapValue& params = disposition[1];
  for (size_t i = 0; params.IsList() && i + 1 < params.items.size(); i += 2)
    if (EqualsNoCase(params[i].str(), "filename")) part.fileName = params[i + 1].str();
}

bool ReadBody(const ImapValue& body, const std::string& id, int depth, bool top, ImapBodyStructure& out) {
  // Depth is checked here as well, because a message/rfc822 part recurses into its enclosed body.
  if (depth > kMaxImapDepth || !body.IsList() || body.items.empty()) return false;
  if (body[0].IsList()) {
    size_t i = 0;
    bool ok = true;
    // Leading list elements are the child bodies, and the first non-list element is the subtype. A
    // child's failure is recorded, but the rest are still read.
    for (; i < body.items.size() && body[i].IsList(); ++i) {
      // Example: the top level numbers its children "1", "2"; under "2" they become "2.1", "2.2".
      const std::string childId = id.empty() ? std::to_string(i + 1) : id + "." + std::to_string(i + 1);
      if (!ReadBody(body[i], childId, depth + 1, false, out)) ok = false;
    }
    // Only the outermost body sets the message type. When every element is a list, body[i] is NIL
    // and the subtype is empty.
    if (top) out.type = "multipart/" + AsciiLowerCopy(body[i].str());
    return ok;
  }
  ImapBodyPart part;
  part.id = id.empty() ? "1" : id;
  part.type = AsciiLowerCopy(body[0].str()) + "/" + AsciiLowerCopy(body[1].str());
  ReadParameters(body[2], part);
  part.contentId = body[3].str();
  part.description = body[4].str();
  part.encoding = AsciiLowerCopy(body[5].str());
  part.size = Number(body[6]);
  // What follows the size depends on the type (RFC 3501 7.4.2).
  size_t extension = 7;
  const bool message = part.type == "message/rfc822";
  if (part.type.starts_with("text/")) extension = 8;
  // For message/rfc822, the envelope, body and line count sit at 7, 8 and 9.
  if (message) extension = 10;
  ReadDisposition(body[extension + 1], part);
  if (top) {
    out.type = part.type;
    out.encoding = part.encoding;
    out.size = part.size;
  }
  // The id is copied before the move, because the recursion below needs it.
  const std::string partId = part.id;
  out.parts.push_back(std::move(part));
  if (!message || !body[8].IsList()) return true;
  const ImapValue& enclosed = body[8];
  // An enclosed multipart reuses the part's id so that its children become "3.1", "3.2"; a single
  // enclosed body becomes "3.1". Both the rfc822 part and the enclosed leaves are added to parts.
  const bool enclosedIsMultipart = !enclosed.items.empty() && enclosed[0].IsList();
  return ReadBody(enclosed, enclosedIsMultipart ? partId : partId + ".1", depth + 1, false, out);
}

}  // namespace

const ImapValue& ImapValue::operator[](std::size_t index) const {
  return index < items.size() ? items[index] : kNil;
}

bool ParseImapResponse(std::string_view response, std::vector<ImapValue>& out, std::string& error) {
  Reader reader(response, error);
  return reader.ReadValues(0, out);
}

std::optional<std::uint64_t> TrailingLiteralLength(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The digits lie between "{" and the final "}". Example: "A1 OK {12+}" gives "12+", then "12".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

std::optional<std::string> QuoteImapString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) > 127) return std::nullopt;
    // Example: a"b becomes "a\"b", with the surrounding quotes added.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool ReadImapEnvelope(const ImapValue& value, ImapEnvelope& out) {
  // Addresses and ids are read only after the list is confirmed to hold all ten fields.
  if (!value.IsList() || value.items.size() < 10) return false;
  out.date = value[0].str();
  out.subject = value[1].str();
  ReadAddresses(value[2], out.from);
  ReadAddresses(value[3], out.sender);
  ReadAddresses(value[4], out.replyTo);
  ReadAddresses(value[5], out.to);
  ReadAddresses(value[6], out.cc);
  ReadAddresses(value[7], out.bcc);
  out.inReplyTo = value[8].str();
  out.messageId = value[9].str();
  return true;
}

bool ReadImapBodyStructure(const ImapValue& value, ImapBodyStructure& out) {
  return ReadBody(value, "", 0, true, out);
}

}  // namespace crv::text
