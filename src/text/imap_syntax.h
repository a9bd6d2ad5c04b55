// IMAP response syntax (RFC 3501 section 9): a response is a sequence of
// values — atoms (numbers and flags included), quoted strings, literals, NIL
// and parenthesised lists of them — and this file reads it into a tree, then
// reads the two structured values the client needs out of that tree: the
// message envelope and the body structure with its numbered parts.
//
// A literal "{n}" CR LF is followed by exactly n raw bytes, whatever they
// hold (a line "x0005 OK" inside a mailed body is data). The client collects
// a response as its lines with the literals between them and hands the whole
// text here:
//
//     * 1 FETCH (FLAGS (\Seen) BODY[HEADER] {23}\r\nSubject: hi\r\n...\r\n)
//
// Nesting deeper than kMaxImapDepth is refused: a hostile server cannot make
// the reader recurse without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crv::text {

inline constexpr int kMaxImapDepth = 64;

struct ImapValue {
  enum class Kind { kAtom, kString, kNil, kList };
  Kind kind = Kind::kNil;
  std::string text;                // atom or string (a literal is a string)
  std::vector<ImapValue> items;    // a list's elements

  bool IsNil() const { return kind == Kind::kNil; }
  bool IsList() const { return kind == Kind::kList; }
  // The text of an atom or string; empty for NIL and lists.
  const std::string& str() const { return text; }
  // An element of a list, or a NIL value when there is none.
  const ImapValue& operator[](std::size_t index) const;
};

// Reads `response` into its top-level values. Returns false (with `error`
// set) for unbalanced parentheses, an unterminated quoted string, a literal
// longer than the text left, or nesting deeper than kMaxImapDepth; the values
// read until then stay in `out`. Brackets in section names ("BODY[HEADER]",
// "[UIDVALIDITY 3]") are part of atoms.
bool ParseImapResponse(std::string_view response, std::vector<ImapValue>& out, std::string& error);

// The length of the literal a response line announces at its end ("{123}" or
// the non-synchronising "{123+}"); none when the line ends otherwise.
std::optional<std::uint64_t> TrailingLiteralLength(std::string_view line);

// A quoted string for a command argument: backslash and double quote escaped.
// Text holding CR, LF, NUL or bytes above 127 cannot be quoted (it must go as
// a literal); then the result is empty.
std::optional<std::string> QuoteImapString(std::string_view text);

// --- the envelope ------------------------------------------------------------------

struct ImapAddress {
  std::string name;     // personal name, may be empty
  std::string mailbox;  // local part
  std::string host;
  std::string Address() const { return host.empty() ? mailbox : mailbox + "@" + host; }
};

struct ImapEnvelope {
  std::string date;
  std::string subject;
  std::vector<ImapAddress> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;
  std::string messageId;
};

// Reads an ENVELOPE value (a list of ten fields). False when it is not one.
// Group markers (an address with no host) are skipped.
bool ReadImapEnvelope(const ImapValue& value, ImapEnvelope& out);

// --- the body structure --------------------------------------------------------------

struct ImapBodyPart {
  std::string id;           // "1", "2.1", ... (a single-part message's body is "1")
  std::string type;         // "text/plain", "multipart/mixed" (lower case)
  std::string parameters;   // the other Content-Type parameters: "charset=utf-8; format=flowed"
  std::string fileName;     // the "name" parameter (or the disposition's "filename"): reported only, never a path
  std::string contentId;
  std::string description;
  std::string encoding;     // "7bit", "base64", ... (lower case)
  std::uint64_t size = 0;   // octets as the server counts them
};

struct ImapBodyStructure {
  std::string type;                 // of the whole message: "text/plain" or "multipart/mixed"
  std::string encoding;             // of a single-part message
  std::uint64_t size = 0;           // of a single-part message
  std::vector<ImapBodyPart> parts;  // the leaf parts in order (one, id "1", for a single-part message)
};

// Reads a BODY or BODYSTRUCTURE value. Parts are numbered as FETCH BODY[...]
// names them (RFC 3501 6.4.5): a multipart body's parts from 1, nested ones
// as "parent.n"; under a message/rfc822 part "3", its enclosed body is "3.1"
// when single-part and its parts are "3.1", "3.2", ... when multipart. False,
// with what was read kept, for a value that is not a body or nests deeper
// than kMaxImapDepth.
bool ReadImapBodyStructure(const ImapValue& value, ImapBodyStructure& out);

}  // namespace crv::text
