/*
 * Turns a byte stream that arrives in chunks of any size into text, tags, comments, declarations
 * and processing instructions for an XmlTokenSink. Feed runs a state machine whose state_ and
 * partial buffers carry over between calls, so a construct split across chunks resumes where it
 * stopped. A per-byte class table built from Options drives the fast scans. A nonzero code from
 * the sink, or a strict-mode markup error, stops Feed and is returned at once. Offsets reported
 * with tags count bytes from the last Reset, and Finish must be called after the last chunk to
 * deliver buffered text.
 */
#include "xml/xml_tokenizer.h"

#include "xml/xml_errors.h"

namespace crv::xml {
namespace {

// Bytes are converted to unsigned before indexing the 256-entry class table, so bytes above 0x7F
// do not produce negative indexes.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }

constexpr std::string_view kCdataHead = "CDATA[";

}  // namespace

XmlTokenizer::XmlTokenizer(XmlTokenSink& sink, const CodePageWriter& writer) : sink_(sink), writer_(writer) {
  BuildClasses();
}

// The class table depends on the options, so it is rebuilt on every change.
void XmlTokenizer::SetOptions(const Options& options) {
  options_ = options;
  BuildClasses();
}

void XmlTokenizer::BuildClasses() {
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Bytes above 0x7F are name characters so that names in UTF-8 (or in a
    // double-byte code page) stay whole.
    if (letter || c == '_' || c == ':' || c >= 0x80) bits |= kNameStart | kName;
    // Digits, '.' and '-' can continue a name but never start one.
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') bits |= kName;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') bits |= kBlank;
    // Text scanning stops only at kTextStop bytes. In line-wise mode '\n' is one of them, so each
    // line is delivered separately.
    if (c == '<' || c == '&' || (c == '\n' && options_.lineWiseText)) bits |= kTextStop;
    // Marking lead bytes as text stops lets kText hand the following byte to kTextTrail, which
    // appends it whatever its class.
    if (options_.leadBytes && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF))) bits |= kTextStop | kLead;
    classes_[c] = bits;
  }
  // Extra characters are added after the defaults, so they can extend name or separator classes
  // but not remove existing bits.
  for (char c : options_.extraNameChars) classes_[U(c)] |= kName;
  for (char c : options_.extraSeparators) classes_[U(c)] |= kBlank;
  for (int c = 0; c < 256; ++c) {
    // Entity names take every name byte plus '#', covering numeric references such as "&#65;".
    if ((classes_[c] & kName) || c == '#') classes_[c] |= kEntityName;
    // A separator never continues a name.
    if (classes_[c] & kBlank) classes_[c] &= static_cast<std::uint8_t>(~(kName | kNameStart | kEntityName));
  }
}

// Options and the class table are left as they are, and byte offsets start again from 0.
void XmlTokenizer::Reset() {
  state_ = State::kText;
  entityReturn_ = State::kText;
  consumed_ = 0;
  tagStart_ = 0;
  quote_ = 0;
  match_ = 0;
  text_.clear();
  name_.clear();
  entity_.clear();
  attrBuf_.clear();
  attrs_.clear();
  comment_.clear();
  blanks_.clear();
  special_.clear();
  specialQuote_ = 0;
  specialDepth_ = 0;
  specialCommentStart_ = 0;
  pi_.clear();
}

// True between constructs, although text may still be buffered.
bool XmlTokenizer::AtRest() const { return state_ == State::kText || state_ == State::kTextTrail; }

int XmlTokenizer::FlushText() { return text_.empty() ? 0 : sink_.OnText(text_); }

// Spans hold offsets into attrBuf_ rather than pointers, because the buffer may reallocate while
// values are still being appended. Views are made only when the tag is emitted.
void XmlTokenizer::BeginAttribute() { attrs_.push_back(AttrSpan{attrBuf_.size(), 0, 0, 0}); }

// The name ends exactly where the value begins, so nothing may be appended to attrBuf_ between the
// name and this call.
void XmlTokenizer::StartValue() {
  AttrSpan& a = attrs_.back();
  a.nameLen = attrBuf_.size() - a.nameOff;
  a.valueOff = attrBuf_.size();
}

void XmlTokenizer::EndValue() {
  AttrSpan& a = attrs_.back();
  a.valueLen = attrBuf_.size() - a.valueOff;
}

// entityReturn_ decides both the state to resume in and the buffer that receives the resolved
// text.
void XmlTokenizer::BeginEntity(State returnTo) {
  entityReturn_ = returnTo;
  entity_.clear();
  state_ = State::kEntity;
}

int XmlTokenizer::EndEntity(bool terminated) {
  // Entities in text go to text_; those in quoted or bare attribute values go to attrBuf_.
  std::string& dest = entityReturn_ == State::kText ? text_ : attrBuf_;
  state_ = entityReturn_;
  if (!options_.entityHook) {
    ResolveEntity(entity_, terminated, options_.decodeEntities, writer_, dest);
    return 0;
  }
  // With the hook enabled, the entity is resolved into scratch_ first, so the sink sees the raw
  // name and the result before they are appended.
  scratch_.clear();
  ResolveEntity(entity_, terminated, options_.decodeEntities, writer_, scratch_);
  int rc = sink_.OnEntity(entity_, scratch_);
  dest.append(scratch_);
  return rc;
}

// An overlong name is kept literally as '&' plus the bytes read so far. The byte that hit the
// limit is then scanned again in the returning state.
void XmlTokenizer::AbandonEntity() {
  std::string& dest = entityReturn_ == State::kText ? text_ : attrBuf_;
  dest.push_back('&');
  dest.append(entity_);
  state_ = entityReturn_;
}

// The views point into attrBuf_ and name_, so they are valid only during OnStartTag; the attribute
// buffers are cleared right after it.
int XmlTokenizer::EmitStartTag(bool empty, std::uint64_t contentStart) {
  state_ = State::kText;
  attrViews_.clear();
  for (const AttrSpan& a : attrs_) {
    attrViews_.push_back(RawAttribute{std::string_view(attrBuf_).substr(a.nameOff, a.nameLen),
                                      std::string_view(attrBuf_).substr(a.valueOff, a.valueLen)});
  }
  // tagStart_ is the offset of the '<', and contentStart is the offset just past the '>'.
  int rc = sink_.OnStartTag(RawStartTag{name_, attrViews_, empty, tagStart_, contentStart});
  attrs_.clear();
  attrBuf_.clear();
  return rc;
}

int XmlTokenizer::EmitEndTag(std::uint64_t end) {
  state_ = State::kText;
  return sink_.OnEndTag(name_, tagStart_, end);
}

int XmlTokenizer::EmitComment() {
  state_ = State::kText;
  int rc = sink_.OnComment(comment_);
  comment_.clear();
  return rc;
}

int XmlTokenizer::EmitSpecial() {
  state_ = State::kText;
  int rc = sink_.OnSpecial(special_);
  special_.clear();
  return rc;
}

// Splits at the first blank into target and data, dropping the blanks between them. For "xml
// version='1.0'", target is "xml" and data is "version='1.0'".
int XmlTokenizer::EmitPi() {
  state_ = State::kText;
  std::size_t i = 0;
  while (i < pi_.size() && !IsBlank(U(pi_[i]))) ++i;
  std::size_t j = i;
  while (j < pi_.size() && IsBlank(U(pi_[j]))) ++j;
  int rc = sink_.OnPi(std::string_view(pi_).substr(0, i), std::string_view(pi_).substr(j));
  pi_.clear();
  return rc;
}

void XmlTokenizer::BeginSpecial(std::string_view head) {
  special_.assign(head);
  specialQuote_ = 0;
  specialDepth_ = 0;
  specialCommentStart_ = 0;
  state_ = State::kSpecial;
}

// "<!" declarations run to the '>' that matches their '<', skipping quoted
// literals and comments inside them (an internal DOCTYPE subset).
int XmlTokenizer::SpecialByte(char c) {
  // Inside a comment only "-->" ends it, and it needs at least three bytes after "<!--", so
  // "<!-->" does not close. The '<' that opened the comment raised the depth, and closing the
  // comment lowers it again.
  if (specialCommentStart_ != 0) {
    special_.push_back(c);
    const std::size_t n = special_.size();
    if (c == '>' && n >= specialCommentStart_ + 3 && special_[n - 2] == '-' && special_[n - 3] == '-') {
      specialCommentStart_ = 0;
      if (specialDepth_ > 0) --specialDepth_;
    }
    return 0;
  }
  // Inside a quoted literal, '<' and '>' do not change the depth.
  if (specialQuote_ != 0) {
    special_.push_back(c);
    if (c == specialQuote_) specialQuote_ = 0;
    return 0;
  }
  // A '>' at depth 0 ends the declaration and is not stored in special_.
  if (c == '>') {
    if (specialDepth_ == 0) return EmitSpecial();
    --specialDepth_;
    special_.push_back(c);
    return 0;
  }
  special_.push_back(c);
  if (c == '"' || c == '\'') {
    specialQuote_ = c;
  } else if (c == '<') {
    ++specialDepth_;
  } else if (c == '-' && special_.size() >= 4 && special_.compare(special_.size() - 4, 4, "<!--") == 0) {
    specialCommentStart_ = special_.size();
  }
  return 0;
}

// A nonzero return leaves the state at the point of the stop, and the bytes after it in this chunk
// are not read.
int XmlTokenizer::Feed(std::string_view data) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* p = begin;
  // `base` is the stream offset of data[0], so at() gives offsets that stay correct across chunks.
  const std::uint64_t base = consumed_;
  consumed_ += data.size();
  auto at = [&](const char* q) { return base + static_cast<std::uint64_t>(q - begin); };
  const std::uint8_t* const cls = classes_;
  int rc = 0;

  while (p < end) {
    switch (state_) {
      case State::kText: {
        const char* q = p;
        while (q < end && !(cls[U(*q)] & kTextStop)) ++q;
        text_.append(p, q);
        p = q;
        // The chunk ended inside text, which stays buffered for the next Feed or for Finish.
        if (p == end) break;
        const unsigned char c = U(*p++);
        if (c == '<') {
          tagStart_ = at(p - 1);
          state_ = State::kLt;
        } else if (c == '&') {
          BeginEntity(State::kText);
        } else if (c == '\n') {
          text_.push_back('\n');
          // In line-wise mode each line, including its '\n', is flushed on its own.
          if ((rc = FlushText()) != 0) return rc;
        } else {
          text_.push_back(static_cast<char>(c));  // a lead byte: the next byte is its partner
          state_ = State::kTextTrail;
        }
        break;
      }
      // The partner of a lead byte is taken literally, so a partner such as '<' or '&' never
      // starts markup.
      case State::kTextTrail:
        text_.push_back(*p++);
        state_ = State::kText;
        break;
      case State::kEntity: {
        while (p < end) {
          const unsigned char c = U(*p);
          if (c == ';') {
            ++p;
            if ((rc = EndEntity(true)) != 0) return rc;
            break;
          }
          // A byte that cannot be part of an entity name ends the entity unterminated and is not
          // consumed. For "&amp x", "amp" resolves with terminated=false and the blank goes back
          // to text.
          if (!(cls[c] & kEntityName)) {
            if ((rc = EndEntity(false)) != 0) return rc;
            break;
          }
          if (entity_.size() == kMaxEntityName) {
            AbandonEntity();
            break;
          }
          entity_.push_back(static_cast<char>(c));
          ++p;
        }
        break;
      }
      case State::kLt: {
        const unsigned char c = U(*p);
        // Buffered text is flushed only when a real tag starts, so "a < b" stays one text run.
        if (cls[c] & kNameStart) {
          if ((rc = FlushText()) != 0) return rc;
          name_.clear();
          state_ = State::kStartName;
        } else if (c == '/') {
          ++p;
          state_ = State::kEndTagOpen;
        } else if (c == '!') {
          ++p;
          if ((rc = FlushText()) != 0) return rc;
          state_ = State::kBang;
        } else if (c == '?') {
          ++p;
          if ((rc = FlushText()) != 0) return rc;
          pi_.clear();
          state_ = State::kPi;
        } else {
          // Not markup: "<3" is kept as text and its second byte is taken literally, even if it is
          // '<' or '&'.
          ++p;  // not markup: both bytes are text
          text_.push_back('<');
          text_.push_back(static_cast<char>(c));
          state_ = State::kText;
        }
        break;
      }
      case State::kStartName: {
        const char* q = p;
        while (q < end && (cls[U(*q)] & kName)) ++q;
        name_.append(p, q);
        p = q;
        // The byte that ends the name is left for kTag. If the chunk ends first, the state stays
        // here so the name continues in the next chunk.
        if (p < end) state_ = State::kTag;
        break;
      }
      case State::kTag: {
        const unsigned char c = U(*p);
        if (c == '>') {
          ++p;
          if ((rc = EmitStartTag(false, at(p))) != 0) return rc;
        } else if (c == '/') {
          ++p;
          state_ = State::kTagSlash;
        } else if (cls[c] & kName) {
          BeginAttribute();
          state_ = State::kAttrName;
        } else {
          // Blanks and any other unexpected bytes between attributes, such as a stray quote, are
          // skipped without error.
          ++p;  // blanks, and stray bytes between attributes
        }
        break;
      }
      case State::kTagSlash:
        if (*p == '>') {
          ++p;
          if ((rc = EmitStartTag(true, at(p))) != 0) return rc;
        } else {
          // The byte after a stray slash is not consumed and is read again in kTag.
          state_ = State::kTag;  // a stray slash
        }
        break;
      case State::kAttrName: {
        const char* q = p;
        while (q < end && (cls[U(*q)] & kName)) ++q;
        attrBuf_.append(p, q);
        p = q;
        if (p == end) break;
        if (*p == '=') {
          ++p;
          StartValue();
          state_ = State::kAttrAfterEq;
        } else if (cls[U(*p)] & kBlank) {
          ++p;
          state_ = State::kAttrAfterName;
        } else {
          StartValue();
          EndValue();
          state_ = State::kTag;
        }
        break;
      }
      case State::kAttrAfterName: {
        const unsigned char c = U(*p);
        if (cls[c] & kBlank) {
          ++p;
        } else if (c == '=') {
          ++p;
          StartValue();
          state_ = State::kAttrAfterEq;
        } else {
          StartValue();  // no '=': the empty value
          EndValue();
          state_ = State::kTag;
        }
        break;
      }
      case State::kAttrAfterEq: {
        const unsigned char c = U(*p);
        if (cls[c] & kBlank) {
          ++p;
        } else if (c == '"' || c == '\'') {
          ++p;
          quote_ = static_cast<char>(c);
          attrs_.back().valueOff = attrBuf_.size();
          state_ = State::kAttrValue;
        } else if (c == '>') {
          // In strict mode "a=>" fails without calling the sink; otherwise the attribute gets an
          // empty value and the '>' closes the tag in kTag.
          if (options_.strict) return kXmlErrMarkup;
          EndValue();
          state_ = State::kTag;
        } else {
          // The first byte of a bare value is not consumed here; kAttrValueBare scans it.
          state_ = State::kAttrValueBare;
        }
        break;
      }
      case State::kAttrValue: {
        const char quote = quote_;
        const char* q = p;
        while (q < end && *q != quote && *q != '&') ++q;
        attrBuf_.append(p, q);
        p = q;
        if (p == end) break;
        if (*p++ == quote) {
          EndValue();
          state_ = State::kTag;
        } else {
          BeginEntity(State::kAttrValue);
        }
        break;
      }
      case State::kAttrValueBare: {
        const char* q = p;
        while (q < end && *q != '>' && *q != '&' && !(cls[U(*q)] & kBlank)) ++q;
        attrBuf_.append(p, q);
        p = q;
        if (p == end) break;
        if (*p == '&') {
          ++p;
          BeginEntity(State::kAttrValueBare);
        } else {
          EndValue();
          state_ = State::kTag;
        }
        break;
      }
      case State::kEndTagOpen: {
        const unsigned char c = U(*p);
        if (cls[c] & kNameStart) {
          if ((rc = FlushText()) != 0) return rc;
          name_.clear();
          state_ = State::kEndName;
        } else {
          // "</" not followed by a name is kept as text together with that byte.
          ++p;  // "</" not followed by a name is text
          text_.append("</");
          text_.push_back(static_cast<char>(c));
          state_ = State::kText;
        }
        break;
      }
      case State::kEndName: {
        const char* q = p;
        while (q < end && (cls[U(*q)] & kName)) ++q;
        name_.append(p, q);
        p = q;
        if (p == end) break;
        const unsigned char c = U(*p++);
        if (c == '>') {
          if ((rc = EmitEndTag(at(p))) != 0) return rc;
        } else if (options_.strict && !(cls[c] & kBlank)) {
          return kXmlErrMarkup;
        } else {
          state_ = State::kEndAfterName;
        }
        break;
      }
      case State::kEndAfterName: {
        const unsigned char c = U(*p++);
        if (c == '>') {
          if ((rc = EmitEndTag(at(p))) != 0) return rc;
        } else if (options_.strict && !(cls[c] & kBlank)) {
          return kXmlErrMarkup;
        }
        break;
      }
      case State::kBang: {
        const char c = *p;
        // "<!--" starts a comment, and "<![" is matched byte by byte against "CDATA[".
        if (c == '-') {
          ++p;
          state_ = State::kBangDash;
        } else if (c == '[') {
          ++p;
          match_ = 0;
          state_ = State::kCdataOpen;
        } else {
          // Other declarations, such as DOCTYPE, do not consume this byte; kSpecial collects it.
          // special_ never includes the "<!".
          BeginSpecial({});
        }
        break;
      }
      case State::kBangDash:
        if (*p == '-') {
          ++p;
          comment_.clear();
          state_ = State::kComment;
        } else {
          BeginSpecial("-");
        }
        break;
      case State::kCdataOpen:
        if (*p == kCdataHead[match_]) {
          ++p;
          if (++match_ == kCdataHead.size()) state_ = State::kCdata;
        } else {
          // On a mismatch, the matched part of "CDATA[" is restored into special_, so "<![CD>"
          // gives the declaration "[CD".
          BeginSpecial("[");
          special_.append(kCdataHead.substr(0, match_));
        }
        break;
      case State::kCdata: {
        const char* q = p;
        // CDATA content is appended to text_ without entity handling; in line-wise mode each line
        // is flushed as it ends.
        if (options_.lineWiseText) {
          while (q < end && *q != ']' && *q != '\n') ++q;
        } else {
          while (q < end && *q != ']') ++q;
        }
        text_.append(p, q);
        p = q;
        if (p == end) break;
        if (*p++ == ']') {
          state_ = State::kCdataBracket;
        } else {
          text_.push_back('\n');
          if ((rc = FlushText()) != 0) return rc;
        }
        break;
      }
      case State::kCdataBracket:
        if (*p == ']') {
          ++p;
          state_ = State::kCdataBracket2;
        } else {
          text_.push_back(']');
          state_ = State::kCdata;
        }
        break;
      case State::kCdataBracket2: {
        const char c = *p;
        if (c == '>') {
          ++p;
          state_ = State::kText;
          // Text before the section was flushed at "<!", so a CDATA section reaches the sink in
          // its own OnText call or calls.
          if ((rc = FlushText()) != 0) return rc;
        } else if (c == ']') {
          ++p;
          text_.push_back(']');
        } else {
          text_.append("]]");
          state_ = State::kCdata;
        }
        break;
      }
      case State::kComment: {
        const char* q = p;
        while (q < end && *q != '-') ++q;
        comment_.append(p, q);
        p = q;
        if (p == end) break;
        ++p;
        state_ = State::kCommentDash;
        break;
      }
      case State::kCommentDash:
        if (*p == '-') {
          ++p;
          state_ = State::kCommentDashDash;
        } else {
          comment_.push_back('-');
          state_ = State::kComment;
        }
        break;
      case State::kCommentDashDash: {
        const unsigned char c = U(*p);
        if (c == '>') {
          ++p;
          if ((rc = EmitComment()) != 0) return rc;
        } else if (!options_.htmlComments) {
          return kXmlErrMarkup;
        } else if (cls[c] & kBlank) {
          ++p;
          blanks_.assign(1, static_cast<char>(c));
          // With htmlComments, "-- >" also ends a comment. The blanks are saved so they can be
          // restored if the comment goes on.
          state_ = State::kCommentDashDashBlank;
        } else if (c == '-') {
          ++p;
          comment_.push_back('-');
        } else {
          comment_.append("--");
          state_ = State::kComment;
        }
        break;
      }
      case State::kCommentDashDashBlank: {
        const unsigned char c = U(*p);
        if (cls[c] & kBlank) {
          ++p;
          blanks_.push_back(static_cast<char>(c));
        } else if (c == '>') {
          ++p;
          if ((rc = EmitComment()) != 0) return rc;
        } else {
          comment_.append("--");
          comment_.append(blanks_);
          state_ = State::kComment;
        }
        break;
      }
      case State::kSpecial:
        // Declarations are handled one byte at a time because quotes, nesting and inner comments
        // all change how '>' is read.
        if ((rc = SpecialByte(*p++)) != 0) return rc;
        break;
      case State::kPi: {
        const char* q = p;
        while (q < end && *q != '?') ++q;
        pi_.append(p, q);
        p = q;
        if (p == end) break;
        ++p;
        state_ = State::kPiQuestion;
        break;
      }
      case State::kPiQuestion: {
        const char c = *p;
        if (c == '>') {
          ++p;
          if ((rc = EmitPi()) != 0) return rc;
        } else if (c == '?') {
          ++p;
          pi_.push_back('?');
        } else {
          pi_.push_back('?');
          state_ = State::kPi;
        }
        break;
      }
    }
  }
  return 0;
}

// An entity still open at the end of text is resolved as unterminated. Other unfinished constructs
// are not reported here; only buffered text is flushed.
int XmlTokenizer::Finish() {
  if (state_ == State::kEntity && entityReturn_ == State::kText) {
    if (int rc = EndEntity(false)) return rc;
  }
  return FlushText();
}

}  // namespace crv::xml
