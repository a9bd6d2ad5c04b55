/*
 * Turns PEM text into the DER bytes of one block, or of every block with a label, and decrypts
 * traditional DEK-Info encrypted keys on the way. Input holding a byte above 127 is taken as DER
 * already and passed through. For text, FindLabel locates the BEGIN line, LineEnd splits lines
 * ending in LF, CRLF or a lone CR, and header lines are set apart from the base64 body. When a
 * DEK-Info header is present, DecryptDek derives the key from the password. PemDecodeAll calls
 * PemDecode once per block, stepping past each END line.
 */
#include "platform/certstore/pem.h"

#include <openssl/evp.h>

#include <cctype>
#include <string>

#include "core/ascii.h"
#include "core/base64.h"
#include "platform/certstore/ossl_ptr.h"
#include "platform/certstore/secret_bytes.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {


// Any byte above 127 marks the input as binary DER; input made only of ASCII bytes takes the PEM
// path.
bool IsBinary(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

// Where the "BEGIN <label>" line holding the label starts its label, or npos.
// The label must be followed by a dash or a blank, so "PRIVATE KEY" does not
// find "RSA PRIVATE KEY" and "CERTIFICATE" does not find "CERTIFICATE REQUEST".
std::size_t FindLabel(std::string_view text, std::string_view label) {
  // Each "BEGIN " is tried in turn, stepping one byte past the last, so a label that only a later
  // block has is still found. A label with nothing after it at the end of the text is not a match.
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find("BEGIN ", from);
    if (at == std::string_view::npos) return at;
    std::size_t start = at + 6;
    if (text.substr(start, label.size()) == label) {
      std::size_t after = start + label.size();
      if (after < text.size() && (text[after] == '-' || text[after] == ' ')) return start;
    }
    from = at + 1;
  }
}

// Lines end at LF, or at a CR not followed by LF.
std::size_t LineEnd(std::string_view text, std::size_t from, std::size_t& next) {
  // Returns where the line's text ends, a CR before LF excluded, and sets `next` to the start of
  // the following line. Example: from 0, "ab\r\ncd" gives 2 with next 4, and "ab\rcd" gives 2 with
  // next 3. A last line with no terminator ends at the end of the text.
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\n') {
      next = i + 1;
      return (i > from && text[i - 1] == '\r') ? i - 1 : i;
    }
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
      next = i + 1;
      return i;
    }
  }
  next = text.size();
  return text.size();
}

// Odd lengths and non-hex digits fail; "0A1B" gives the bytes 0x0A and 0x1B.
int HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return -1;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      int d = HexDigitValue(hex[i + static_cast<std::size_t>(k)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return 0;
}

// Names compare case-insensitively; any other cipher gives null, which DecryptDek reports as a bad
// key.
const EVP_CIPHER* DekCipher(std::string_view name) {
  if (EqualsNoCase(name, "DES-EDE3-CBC") || EqualsNoCase(name, "3des-cbc")) return EVP_des_ede3_cbc();
  if (EqualsNoCase(name, "AES-128-CBC")) return EVP_aes_128_cbc();
  if (EqualsNoCase(name, "AES-192-CBC")) return EVP_aes_192_cbc();
  if (EqualsNoCase(name, "AES-256-CBC")) return EVP_aes_256_cbc();
  return nullptr;
}

// Traditional encrypted PEM: key = EVP_BytesToKey(MD5, salt = first 8 IV
// bytes, one round), CBC with padding.
int DecryptDek(std::string_view dekInfo, std::string_view password, std::string& body) {
  // dekInfo has the form cipher,hex-IV. The IV must have exactly the cipher's IV length and at
  // least the 8 bytes used as salt, so DES-EDE3-CBC takes 8 and the AES ciphers 16. The same IV
  // pointer serves as the salt for the key and as the IV for decryption. The output buffer is one
  // block longer than the input, which the decrypt calls may need. The derived key is cleansed
  // whether decryption succeeded or not.
  std::size_t comma = dekInfo.find(',');
  if (comma == std::string_view::npos) return static_cast<int>(kErrBadKey);
  const EVP_CIPHER* cipher = DekCipher(Trim(dekInfo.substr(0, comma)));
  std::string iv;
  if (cipher == nullptr || HexDecode(Trim(dekInfo.substr(comma + 1)), iv) != 0 ||
      iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)) || iv.size() < 8) {
    return static_cast<int>(kErrBadKey);
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const auto* salt = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key, nullptr) <= 0) {
    return static_cast<int>(kErrBadKey);
  }
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  SecretBytes plain;
  plain.value().resize(body.size() + static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher)));
  int n1 = 0, n2 = 0;
  auto* outp = reinterpret_cast<unsigned char*>(plain.value().data());
  bool ok = ctx && body.size() <= 0x7fffffff &&
            EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, salt) == 1 &&
            EVP_DecryptUpdate(ctx.get(), outp, &n1, reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), outp + n1, &n2) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return static_cast<int>(kErrBadKey);
  plain.value().resize(static_cast<std::size_t>(n1 + n2));
  // The ciphertext moves into a SecretBytes before `body` receives the plaintext.
  SecretBytes old(std::move(body));
  body.assign(plain.value());
  return 0;
}

}  // namespace

bool PemHasLabel(std::string_view text, std::string_view label) {
  return !IsBinary(text) && FindLabel(text, label) != std::string_view::npos;
}

// With no matching BEGIN line, a non-strict call decodes the whole text as base64, so bare base64
// is accepted; a strict call fails with kErrPemLabelMissing.
int PemDecode(std::string_view text, std::string_view label, std::string_view password, bool strict,
              std::string& out) {
  ClearErrorsOnExit clearErrors;
  out.clear();
  if (IsBinary(text)) {
    out.assign(text);
    return 0;
  }
  std::size_t at = FindLabel(text, label);
  if (at == std::string_view::npos && label == "CERTIFICATE") at = FindLabel(text, "X509 CERTIFICATE");
  if (at != std::string_view::npos) {
    std::size_t next = 0;
    // The rest of the BEGIN line is skipped, and the block ends at the first "---", where its END
    // line starts.
    LineEnd(text, at, next);
    text.remove_prefix(next);
    std::size_t dashes = text.find("---");
    if (dashes != std::string_view::npos) text = text.substr(0, dashes);
  } else if (strict) {
    return kErrPemLabelMissing;
  }

  // Header lines, then the base64 body.
  std::string dekInfo;
  SecretBytes bodyText;  // an unencrypted key's base64 is the key
  std::string& body = bodyText.value();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = 0;
    std::size_t end = LineEnd(text, pos, next);
    std::string_view line = text.substr(pos, end - pos);
    pos = next;
    std::size_t colon = line.find(':');
    // Base64 lines never hold a colon, so any line with one is a header. A value ending in a
    // backslash continues on the next line. Only DEK-Info is used.
    if (colon == std::string_view::npos) {
      body.append(line);
      continue;
    }
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    while (!value.empty() && value.back() == '\\' && pos < text.size()) {
      value.pop_back();
      end = LineEnd(text, pos, next);
      value += Trim(text.substr(pos, end - pos));
      pos = next;
    }
    if (EqualsNoCase(name, "DEK-Info")) dekInfo = value;
  }
  if (Base64Decode(body, out) != 0) return static_cast<int>(kErrNoMemory);
  // A DEK-Info header means the body is encrypted, and the given password, even an empty one, is
  // used. On failure the output moves into a SecretBytes, so the caller gets an empty string.
  if (!dekInfo.empty()) {
    int rc = DecryptDek(dekInfo, password, out);
    if (rc != 0) {
      SecretBytes wipe(std::move(out));
      out.clear();
      return rc;
    }
  }
  return 0;
}

}  // namespace crv::platform::certstore

namespace crv::platform::certstore {

// Returns every block with the label, in order; binary input is the single item. PemDecode gets
// the text from the "BEGIN " of the block just found, 6 bytes before the label, so it decodes that
// block strictly and with no password.
int PemDecodeAll(std::string_view text, std::string_view label, std::vector<std::string>& out) {
  out.clear();
  if (IsBinary(text)) {
    out.emplace_back(text);
    return 0;
  }
  for (;;) {
    std::size_t at = FindLabel(text, label);
    if (at == std::string_view::npos) return 0;
    std::string block;
    int rc = PemDecode(text.substr(at - 6), label, {}, true, block);
    if (rc != 0) return rc;
    out.push_back(std::move(block));
    // Past this block's END line.
    std::size_t end = text.find("END ", at);
    // With no END line after this label, no further block is looked for.
    if (end == std::string_view::npos) return 0;
    text.remove_prefix(end + 4);
  }
}

}  // namespace crv::platform::certstore
