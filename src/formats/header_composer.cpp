/*
 * Builds the header block of an outgoing message. ComposeHeaders checks every field for line
 * breaks, joins the To and Cc recipients and passes each text through EncodeHeaderValue. It then
 * resolves the "*" rules of the date and message identifier and appends the host's own lines,
 * parsed by ParseHeaderLines. Generated lines are folded by FoldHeaderLine, host lines are written
 * as given, and the block ends with an empty line. The date and identifier are worked on in
 * copies, and these are written back to the message together with both outputs only after every
 * step has succeeded.
 */
#include "formats/header_composer.h"

#include <cstdio>
#include <ctime>

#include "core/ascii.h"
#include "formats/address_list.h"
#include "formats/format_codes.h"
#include "formats/header_words.h"
#include "formats/rfc822_date.h"
#include "formats/unique_values.h"

namespace crv::formats {
namespace {

// Indexed by the enum values of header_composer.h; the empty text at index 0 is never returned,
// because EnumText accepts only 1 to 3.
constexpr const char* kPriorityText[] = {"", "Normal", "Urgent", "Non-Urgent"};
constexpr const char* kImportanceText[] = {"", "High", "Normal", "Low"};
constexpr const char* kSensitivityText[] = {"", "Personal", "Private", "Company-Confidential"};
constexpr const char* kJisContentType = "text/plain; charset=iso-2022-jp";

// Values outside 1 to 3, including 0 and negatives, give an empty text, and ComposeHeaders leaves
// out headers whose value is empty.
const char* EnumText(const char* const (&table)[4], int value) {
  return value >= 1 && value <= 3 ? table[value] : "";
}

// The header name goes into the message, so a From value with a line break reports "Header value
// may not contain CR or LF: From".
int LineBreakError(ErrorState& err, std::string_view header) {
  std::string text = "Header value may not contain CR or LF: ";
  text += header;
  return err.Fail(kErrHeaderLineBreak, text);
}


// The identifier for a "*" field: four numbers, each followed by "l".
std::string FreshMessageId(const std::string& domain) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "<%ul.%ul%ul%ul", RandomU32(), TickCount32(),
                static_cast<unsigned>(std::time(nullptr)), NextProcessCounter());
  return std::string(buf) + "@" + domain + ">";
}

// Applies the identifier rule; returns the header value and updates the field.
std::string MessageIdValue(std::string& field, const std::string& domain) {
  // A leading "*" asks for a new identifier on every composition; the field keeps the "*" in front
  // of the new value, so the next composition replaces it again.
  if (!field.empty() && field[0] == '*') {
    std::string id = FreshMessageId(domain);
    field = "*" + id;
    return id;
  }
  std::string id = field;
  if (id[0] != '<') id.insert(0, "<");
  if (id.find('@') != std::string::npos) {
    if (id.back() != '>') id += '>';
  } else {
    id += "@" + domain + ">";
  }
  // The field stores the completed form, so later compositions reuse it unchanged.
  field = id;
  return id;
}

}  // namespace

// Only entries whose kind matches are written, so blind copies (kind 2) never appear when called
// with 0 or 1, as ComposeHeaders does; the name is put in quotes as it stands.
std::string JoinRecipients(const std::vector<Recipient>& recipients, int kind) {
  std::string out;
  for (const auto& r : recipients) {
    if (r.kind != kind) continue;
    if (!out.empty()) out += ", ";
    if (!r.name.empty()) {
      out += '"';
      out += r.name;
      out += "\" <";
      out += r.address;
      out += '>';
    } else {
      out += r.address;
    }
  }
  return out;
}

// Entries are appended after whatever `out` already holds, in the order ParseAddressList returns
// them, all with the same kind.
void ParseRecipientList(std::string_view text, int kind, std::vector<Recipient>& out) {
  for (ListedAddress& entry : ParseAddressList(text)) {
    Recipient r;
    r.address = std::move(entry.address);
    r.name = std::move(entry.name);
    r.kind = kind;
    out.push_back(std::move(r));
  }
}

std::string AddressDomain(std::string_view address) {
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::size_t end = at + 1;
  while (end < address.size()) {
    auto c = static_cast<unsigned char>(address[end]);
    if (c == ' ' || c < 32 || c == 127 || c == '>') break;
    ++end;
  }
  return std::string(address.substr(at + 1, end - at - 1));
}

std::string FoldHeaderLine(std::string_view name, std::string_view value, int maxLength) {
  std::string line(name);
  line += ": ";
  line += value;
  // maxLength 0 or less, or a line already short enough, returns the line unfolded.
  if (maxLength <= 0 || line.size() <= static_cast<std::size_t>(maxLength)) return line;
  const auto limit = static_cast<std::size_t>(maxLength);
  std::string out;
  std::size_t lineStart = 0;
  const std::size_t valueStart = name.size() + 2;
  // Example with maxLength 10: "Subject: aaa bbb ccc" has value blanks at 12 and 16; none lies
  // within 10 of the line start, so the first one beyond, 12, is the cut, giving "Subject: aaa" CR
  // LF, and the rest " bbb ccc" fits.
  while (line.size() - lineStart > limit) {
    // The last blank within the limit, else the first one beyond it.
    std::size_t from = std::max(lineStart + 1, valueStart);
    // Starting at valueStart keeps a line from being cut right after "Name:"; starting after
    // lineStart keeps the blank that opened the current line from being chosen again.
    std::size_t cut = std::string::npos;
    for (std::size_t i = from; i < line.size(); ++i) {
      if (!IsBlank(line[i])) continue;
      if (i - lineStart <= limit || cut == std::string::npos) cut = i;
      if (i - lineStart > limit) break;
    }
    // When no blank follows, the rest cannot be folded and is appended whole, even beyond the
    // limit.
    if (cut == std::string::npos) break;
    out.append(line, lineStart, cut - lineStart);
    out += "\r\n";
    // lineStart points at the blank, so each continuation line begins with whitespace.
    lineStart = cut;
  }
  out.append(line, lineStart, std::string::npos);
  return out;
}

// `first` is the size of `out` on entry, so a continuation line may only extend a pair added by
// this call, never one the caller already had.
int ParseHeaderLines(std::string_view text, std::vector<HeaderField>& out, ErrorState& err) {
  const std::size_t first = out.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Lines may end in LF or CR LF; a CR left anywhere else is refused, since it would end the
    // header when written.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return LineBreakError(err, "OtherHeaders");
    if (line.empty()) continue;
    if (IsBlank(line[0])) {
      if (out.size() == first) return err.Fail(kErrHeaderLineBreak, "Header continuation line without a header.");
      // The continuation keeps its CR LF and leading blank, so the value is written back folded as
      // the host gave it.
      out.back().value += "\r\n";
      out.back().value += line;
      continue;
    }
    std::size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    bool nameOk = !name.empty();
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 32 || u >= 127) nameOk = false;
    }
    // A line without ":" gives an empty name and fails here, as does a name holding a space, a
    // control or a non-ASCII byte.
    if (!nameOk) return err.Fail(kErrHeaderLineBreak, "Invalid header line: " + std::string(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    out.push_back({std::string(name), std::string(value)});
  }
  return kOk;
}

int ComposeHeaders(MessageFields& message, const ComposeOptions& options, std::vector<HeaderField>& fields,
                   std::string& text, ErrorState& err) {
  std::vector<HeaderField> pairs;
  // Copies, so the message stays unchanged if a later step fails; they are written back only at
  // the end.
  std::string dateField = message.date;
  std::string idField = message.messageId;
  // Other headers beginning with CR LF replace the generated ones; ParseHeaderLines then skips the
  // empty first line.
  const bool onlyOther = message.otherHeaders.size() >= 2 && message.otherHeaders.compare(0, 2, "\r\n") == 0;

  if (!onlyOther) {
    // Every value is checked before anything is composed: a line break would
    // end the header and start another one.
    const std::pair<const char*, const std::string*> plain[] = {
        {"From", &message.from},
        {"Subject", &message.subject},
        {"Reply-To", &message.replyTo},
        {"Date", &message.date},
        {"Message-Id", &message.messageId},
        {"Disposition-Notification-To", &message.dispositionNotificationTo},
        {"Return-Receipt-To", &message.returnReceiptTo},
    };
    for (const auto& [name, value] : plain) {
      if (HasLineBreak(*value)) return LineBreakError(err, name);
    }
    for (const auto& r : message.recipients) {
      if (HasLineBreak(r.address) || HasLineBreak(r.name)) return LineBreakError(err, r.kind == 1 ? "Cc" : "To");
    }

    const auto encoded = [&](const std::string& value, std::string& out) {
      return EncodeHeaderValue(value, options.charsetMode, options.codePage, out);
    };
    std::string to, from, subject, replyTo, cc;
    // Each conversion runs only if the previous one succeeded, so rc holds the first failure.
    int rc = encoded(JoinRecipients(message.recipients, 0), to);
    if (rc == 0) rc = encoded(message.from, from);
    if (rc == 0) rc = encoded(message.subject, subject);
    if (rc == 0) rc = encoded(message.replyTo, replyTo);
    if (rc == 0) rc = encoded(JoinRecipients(message.recipients, 1), cc);
    if (rc != 0) return err.Fail(rc, "Cannot convert header text to ISO-2022-JP.");

    std::string date;
    // A bare "*" becomes "*" plus the current GMT date; a field that already starts with "*" keeps
    // its stored date, and the star is stripped from the header value.
    if (dateField == "*") dateField = "*" + FormatRfc822Gmt(std::time(nullptr));
    date = !dateField.empty() && dateField[0] == '*' ? dateField.substr(1) : dateField;
    std::string messageId;
    // The domain comes from the From text, so an identifier without "@" gets the sender's domain;
    // an empty identifier field writes no Message-Id.
    if (!idField.empty()) messageId = MessageIdValue(idField, AddressDomain(message.from));

    const std::pair<const char*, std::string> generated[] = {
        {"To", to},
        {"From", from},
        {"Subject", subject},
        {"Reply-To", replyTo},
        {"Date", date},
        {"Message-Id", messageId},
        {"Cc", cc},
        {"Disposition-Notification-To", message.dispositionNotificationTo},
        {"Return-Receipt-To", message.returnReceiptTo},
        {"Priority", EnumText(kPriorityText, message.priority)},
        {"Importance", EnumText(kImportanceText, message.importance)},
        {"Sensitivity", EnumText(kSensitivityText, message.sensitivity)},
    };
    for (const auto& [name, value] : generated) {
      // Empty values are left out, so unset fields and enum values outside 1 to 3 write no header.
      if (!value.empty()) pairs.push_back({name, value});
    }
  }

  // Pairs before this index are the generated ones; the host's lines are appended after them.
  std::size_t generatedCount = pairs.size();
  int rc = ParseHeaderLines(message.otherHeaders, pairs, err);
  if (rc != 0) return rc;

  if (!onlyOther && options.charsetMode) {
    bool hasType = false;
    // The host's own lines are searched too, so a Content-Type given in the other headers prevents
    // the default one.
    for (const auto& p : pairs) hasType = hasType || EqualsNoCase(p.name, "Content-Type");
    if (!hasType) pairs.push_back({"Content-Type", kJisContentType});
  }

  std::string block;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The host's own lines are written as given; generated ones are folded.
    bool fold = i < generatedCount;
    block += FoldHeaderLine(pairs[i].name, pairs[i].value, fold ? options.maxLineLength : 0);
    block += "\r\n";
  }
  block += "\r\n";

  // Reached only after every step succeeded, so the message and both outputs change together or
  // not at all.
  message.date = std::move(dateField);
  message.messageId = std::move(idField);
  fields = std::move(pairs);
  text = std::move(block);
  return kOk;
}

}  // namespace crv::formats
