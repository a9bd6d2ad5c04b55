// The header block of an outgoing mail message, composed from its fields.
#pragma once

#include <string>
#include <vector>

#include "core/error_state.h"

namespace crv::formats {

struct Recipient {
  std::string address;
  std::string name;  // display name, may be empty
  int kind = 0;      // 0 "To", 1 "Cc", 2 blind copy (never written)
  std::string parameters = {};  // ESMTP parameters for the "RCPT TO" line, may be empty
};

struct HeaderField {
  std::string name;
  std::string value;
};

enum Priority : int { kPriorityNone = 0, kPriorityNormal = 1, kPriorityUrgent = 2, kPriorityNonUrgent = 3 };
enum Importance : int { kImportanceNone = 0, kImportanceHigh = 1, kImportanceNormal = 2, kImportanceLow = 3 };
enum Sensitivity : int {
  kSensitivityNone = 0,
  kSensitivityPersonal = 1,
  kSensitivityPrivate = 2,
  kSensitivityCompanyConfidential = 3,
};

// The message fields the header block is made from. An empty text is a field
// that is not set.
struct MessageFields {
  std::vector<Recipient> recipients;
  std::string from;
  std::string subject;
  std::string replyTo;
  // "*": the current time on the next composition, kept as "*" + date and reused.
  std::string date = "*";
  // Starting with "*": a fresh identifier on every composition.
  std::string messageId = "*";
  std::string dispositionNotificationTo;
  std::string returnReceiptTo;
  int priority = kPriorityNone;
  int importance = kImportanceNone;
  int sensitivity = kSensitivityNone;
  // Further header lines separated by CR LF, written after the generated ones.
  // Text that begins with CR LF replaces the generated headers altogether.
  std::string otherHeaders;
};

struct ComposeOptions {
  // Header text outside ASCII is written as ISO-2022-JP encoded words, and a
  // "Content-Type: text/plain; charset=iso-2022-jp" is added when none is given.
  bool charsetMode = false;
  int codePage = 0;  // code page of the field texts
  // Generated header lines longer than this are folded at whitespace (0: never).
  int maxLineLength = 72;
};

// Composes the header block into `fields` (ordered name/value pairs) and
// `text` (each pair as "Name: value" CR LF, then an empty line). The date and
// message identifier fields are updated as their rules say.
//
// Fails with kErrHeaderLineBreak when a field value holds CR or LF, or when a
// line of the other headers is not a header line; with a conversion code when
// charset mode cannot convert a text. Nothing is changed on failure.
int ComposeHeaders(MessageFields& message, const ComposeOptions& options, std::vector<HeaderField>& fields,
                   std::string& text, ErrorState& err);

// Splits header lines ("Name: value", continuation lines starting with a
// space or tab) into pairs; continuation lines stay in the value after CR LF.
// Pairs are appended to `out`; empty lines are skipped. Returns kErrHeaderLineBreak for a line that has no
// name or a stray CR.
int ParseHeaderLines(std::string_view text, std::vector<HeaderField>& out, ErrorState& err);

// The entries of `kind` as the "To" and "Cc" headers write them: "a@b" or
// "\"Name\" <a@b>", joined by ", ".
std::string JoinRecipients(const std::vector<Recipient>& recipients, int kind);

// Reads an address list as a host writes it ("a@b, \"Name, Jr\" <c@d>, e@f (Eve)")
// into entries of `kind` appended to `out`, by the rules of ParseAddressList
// (address_list.h): quoted names, angle brackets, comments and groups.
void ParseRecipientList(std::string_view text, int kind, std::vector<Recipient>& out);

// The domain of an address text: after its "@", up to a space, control or ">".
std::string AddressDomain(std::string_view address);

// "Name: value" folded at whitespace so that lines stay within maxLength where
// whitespace allows (0: unfolded); no CR LF at the end.
std::string FoldHeaderLine(std::string_view name, std::string_view value, int maxLength);

}  // namespace crv::formats
