/*
 * Converts each input piece from the selected encoding into code-page bytes for the tokenizer,
 * carrying partial characters and a possible byte-order mark over to the next call. Decode picks
 * the route per piece. UTF-16 bytes are paired into units and checked for surrogates. UTF-8 and
 * raw bytes first pass the mark check, then either go out unchanged or are decoded to UTF-16 units
 * that the writer turns into code-page bytes. Finish releases whatever was left pending and turns
 * an incomplete character into U+FFFD. Reset must run before a new document, because started_,
 * held_ and the sequence state persist between calls.
 */
#include "xml/xml_input_decoder.h"

namespace crv::xml {
namespace {
constexpr unsigned char kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};
constexpr char16_t kReplacement = 0xFFFD;
}  // namespace

void InputDecoder::Reset() {
  started_ = false;
  held_.clear();
  out_.clear();
  units_.clear();
  seq_ = 0;
  seqNeed_ = 0;
  seqMin_ = 0;
  // -1 marks that no byte is waiting; 0 to 255 would be a real byte.
  oddByte_ = -1;
  high_ = 0;
}

bool InputDecoder::PassesThrough() const {
  // Raw bytes, or UTF-8 input when the writer's code page is UTF-8 as well, already are what the
  // tokenizer needs.
  return encoding_ == XmlEncoding::kBytes || (encoding_ == XmlEncoding::kUtf8 && writer_.utf8());
}

std::string_view InputDecoder::StripUtf8Bom(std::string_view in) {
  if (started_) return in;
  std::size_t i = 0;
  // Each byte is compared with the mark byte at position held_.size(), so a mark split across
  // pieces resumes where the last piece stopped. For example, "\xEF" then "\xBB\xBF<a>": the first
  // call holds one byte and returns empty, and the second returns "<a>".
  while (i < in.size() && held_.size() < 3 && static_cast<unsigned char>(in[i]) == kUtf8Bom[held_.size()])
    held_.push_back(in[i++]);
  if (held_.size() == 3) {
    started_ = true;
    held_.clear();
    return in.substr(i);
  }
  // The whole piece matched a prefix of the mark, so nothing can be released yet.
  if (i == in.size()) return {};  // still a possible mark: wait for more
  started_ = true;
  if (held_.empty()) return in;
  // The held bytes turned out not to be a mark, so they are real input and go back in front of the
  // rest.
  out_.assign(held_);
  out_.append(in.substr(i));
  held_.clear();
  return out_;
}

std::string_view InputDecoder::Decode(std::string_view in) {
  if (encoding_ == XmlEncoding::kUtf16Le || encoding_ == XmlEncoding::kUtf16Be) {
    out_.clear();
    DecodeUtf16(in);
    return out_;
  }
  std::string_view bytes = StripUtf8Bom(in);
  if (PassesThrough()) return bytes;
  // StripUtf8Bom may return a view into out_, which DecodeUtf8's output would overwrite once
  // cleared, so those bytes are copied first.
  if (bytes.data() == out_.data()) {
    std::string copy(bytes);
    out_.clear();
    DecodeUtf8(copy);
  } else {
    out_.clear();
    DecodeUtf8(bytes);
  }
  return out_;
}

std::string_view InputDecoder::Finish() {
  out_.clear();
  if (encoding_ == XmlEncoding::kUtf16Le || encoding_ == XmlEncoding::kUtf16Be) {
    // A trailing odd byte or an unpaired high surrogate at the end of input yields a single
    // replacement.
    if (oddByte_ >= 0 || high_ != 0) units_.push_back(kReplacement);
    oddByte_ = -1;
    high_ = 0;
    EmitUnits();
    return out_;
  }
  std::string pending;
  // A mark prefix still held at the end, such as "\xEF\xBB" alone, is released as ordinary bytes.
  if (!started_) {
    pending.swap(held_);
    started_ = true;
  }
  if (PassesThrough()) {
    out_ = std::move(pending);
    return out_;
  }
  DecodeUtf8(pending);
  if (seqNeed_ > 0) units_.push_back(kReplacement);
  seqNeed_ = 0;
  EmitUnits();
  return out_;
}

void InputDecoder::EmitUnits() {
  if (units_.empty()) return;
  writer_.AppendUtf16(units_, out_);
  units_.clear();
}

void InputDecoder::DecodeUtf8(std::string_view in) {
  for (unsigned char b : in) {
    if (seqNeed_ > 0) {
      if ((b & 0xC0) == 0x80) {
        seq_ = (seq_ << 6) | (b & 0x3F);
        if (--seqNeed_ > 0) continue;
        // Overlong forms (below seqMin_), values past U+10FFFF and surrogate code points are
        // rejected. For example, C0 80 decodes to 0, which is below 0x80, so it yields one U+FFFD.
        if (seq_ < seqMin_ || seq_ > 0x10FFFF || (seq_ >= 0xD800 && seq_ <= 0xDFFF)) {
          units_.push_back(kReplacement);
        } else if (seq_ >= 0x10000) {
          // For example, U+1F600: 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 & 0x3FF is
          // 0x200, giving 0xDE00.
          units_.push_back(static_cast<char16_t>(0xD800 + ((seq_ - 0x10000) >> 10)));
          units_.push_back(static_cast<char16_t>(0xDC00 + ((seq_ - 0x10000) & 0x3FF)));
        } else {
          units_.push_back(static_cast<char16_t>(seq_));
        }
        continue;
      }
      // The byte is not consumed here; it falls through and is read as a new lead byte.
      units_.push_back(kReplacement);  // cut short: the byte starts afresh
      seqNeed_ = 0;
    }
    if (b < 0x80) {
      units_.push_back(b);
    } else if ((b & 0xE0) == 0xC0) {
      seq_ = b & 0x1F, seqNeed_ = 1, seqMin_ = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      seq_ = b & 0x0F, seqNeed_ = 2, seqMin_ = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      seq_ = b & 0x07, seqNeed_ = 3, seqMin_ = 0x10000;
    } else {
      // Stray continuation bytes and bytes F8 to FF.
      units_.push_back(kReplacement);
    }
  }
  EmitUnits();
}

void InputDecoder::DecodeUtf16(std::string_view in) {
  const bool little = encoding_ == XmlEncoding::kUtf16Le;
  for (unsigned char b : in) {
    if (oddByte_ < 0) {
      oddByte_ = b;
      continue;
    }
    // For example, bytes 3C 00 give 0x003C in little-endian and 0x3C00 in big-endian.
    auto unit = static_cast<char16_t>(little ? (oddByte_ | (b << 8)) : ((oddByte_ << 8) | b));
    oddByte_ = -1;
    if (!started_) {
      started_ = true;
      // Only the very first unit may be a mark; a later U+FEFF is kept as text.
      if (unit == 0xFEFF) continue;
    }
    // A held high surrogate joins only an immediately following low one. Otherwise it becomes a
    // replacement, and the current unit is handled afresh.
    if (high_ != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        units_.push_back(high_);
        units_.push_back(unit);
        high_ = 0;
        continue;
      }
      units_.push_back(kReplacement);
      high_ = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      units_.push_back(kReplacement);
    } else {
      units_.push_back(unit);
    }
  }
  EmitUnits();
}

}  // namespace crv::xml
