// X.500 names as text and back.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "platform/certstore/body.h"

namespace crv::platform::certstore {
namespace {


// Pairs an OpenSSL NID with the short key used for it in text. kKeys is searched by NID when
// writing and by key, case-insensitively, when reading.
struct NameKey {
  int nid;
  const char* key;
};

// The short keys hosts know from the certificate services they used before;
// every other attribute is written as "OID." + its dotted number.
constexpr NameKey kKeys[] = {
    {NID_commonName, "CN"},
    {NID_localityName, "L"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_pkcs9_emailAddress, "E"},
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "S"},
    {NID_streetAddress, "STREET"},
    {NID_title, "T"},
    {NID_givenName, "G"},
    {NID_initials, "I"},
    {NID_surname, "SN"},
    {NID_domainComponent, "DC"},
    {NID_serialNumber, "SERIALNUMBER"},
};

// A value needs quotes when it is non-empty and either begins or ends with a space or tab, or
// holds any listed special character, among them the separators , ; + that TextToNameDer splits
// on.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') return true;
  return v.find_first_of(",+=\"\\<>#;\r\n") != std::string_view::npos;
}

// Inside quotes a quote is doubled, the form TextToNameDer reads back: a"b,c is written as
// "a""b,c".
void AppendValue(std::string_view v, std::string& out) {
  if (!NeedsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Passing 1 to OBJ_obj2txt forces the dotted number. It returns the full length even when the
// buffer was too small, so the append is capped at the 127 bytes actually written.
void AppendKey(const ASN1_OBJECT* obj, std::string& out) {
  int nid = OBJ_obj2nid(obj);
  for (const auto& k : kKeys) {
    if (k.nid == nid) {
      out += k.key;
      return;
    }
  }
  char dotted[128];
  int n = OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
  out += "OID.";
  if (n > 0) out.append(dotted, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof dotted - 1));
}

// A value that is no string is written as "#" and the hex of its encoding.
void AppendEntryValue(const X509_NAME_ENTRY* entry, std::string& out) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  // A negative result means the value has no string form. It then becomes the hex of its DER as a
  // whole ASN.1 element, tag and length included. If that encoding fails, len stays -1 and only
  // "#" is written.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n >= 0) {
    AppendValue(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)), out);
    OPENSSL_free(utf8);
    return;
  }
  ASN1_TYPE* any = ASN1_TYPE_new();
  unsigned char* der = nullptr;
  int len = -1;
  if (any != nullptr && ASN1_TYPE_set1(any, ASN1_STRING_type(data), data) == 1) len = i2d_ASN1_TYPE(any, &der);
  out += '#';
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < len; ++i) {
    out += kHex[der[i] >> 4];
    out += kHex[der[i] & 15];
  }
  OPENSSL_free(der);
  ASN1_TYPE_free(any);
}

// Cuts at most `maxBytes`, never inside a UTF-8 sequence.
void Truncate(std::string& s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the first byte of
  // the character at maxBytes. Example: "café" is 63 61 66 C3 A9; with maxBytes 4, s[4] is A9, so
  // n becomes 3 and the result is "caf".
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Short keys match first, so "cn" is CN. Otherwise an optional "OID." prefix is dropped and the
// rest must start with a digit, because OBJ_txt2obj with 1 accepts only dotted numbers. Objects
// from OBJ_txt2obj are new, and the caller frees them.
ASN1_OBJECT* KeyObject(std::string_view key) {
  for (const auto& k : kKeys) {
    if (EqualsNoCase(key, k.key)) return OBJ_nid2obj(k.nid);
  }
  if (key.size() > 4 && EqualsNoCase(key.substr(0, 4), "OID.")) key.remove_prefix(4);
  if (key.empty() || !IsDigit(key[0])) return nullptr;
  std::string dotted(key);
  return OBJ_txt2obj(dotted.c_str(), 1);
}

}  // namespace

// Entries are written in stored order: entries of one RDN are joined by a space, and a new RDN
// begins with ", ". The loop stops once the text passes maxBytes, and Truncate then cuts it back
// on a character boundary. Example: CN=Ann and then O=R&D in the next RDN give "CN=Ann, O=R&D".
std::string NameToText(const X509_NAME* name, std::size_t maxBytes) {
  std::string out;
  if (name == nullptr) return out;
  int count = X509_NAME_entry_count(name);
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += (set == lastSet) ? " " : ", ";
    lastSet = set;
    AppendKey(X509_NAME_ENTRY_get_object(entry), out);
    out += '=';
    AppendEntryValue(entry, out);
    if (out.size() > maxBytes) break;
  }
  Truncate(out, maxBytes);
  return out;
}

// Reads key=value pairs separated by ',' or ';' (a new RDN) or '+' (the same RDN as the previous
// pair). It refuses blank text, a key without '=', an unknown key, an unterminated quote, anything
// but a separator after a quoted value, and a trailing separator. Example: CN=Ann + OU="Lab, East"
// gives one RDN holding CN=Ann and OU=Lab, East.
bool TextToNameDer(std::string_view text, std::string& der) {
  OsslPtr<X509_NAME> name(X509_NAME_new());
  if (!name) return false;
  std::size_t i = 0;
  bool sameRdn = false;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  skipBlanks();
  if (i == text.size()) return false;
  while (i < text.size()) {
    std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string_view key = Trim(text.substr(i, eq - i));
    ASN1_OBJECT* raw = KeyObject(key);
    if (raw == nullptr) return false;
    i = eq + 1;
    skipBlanks();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;  // unterminated quote
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text[i++];
      }
      skipBlanks();
    } else {
      // An unquoted value runs to the next separator and is trimmed, so it cannot hold , ; or +
      // and loses its outer blanks.
      std::size_t end = text.find_first_of(",;+", i);
      if (end == std::string_view::npos) end = text.size();
      value = Trim(text.substr(i, end - i));
      i = end;
    }
    // Set 0 starts a new RDN and -1 joins the previous entry's RDN; loc -1 appends at the end.
    int ok = X509_NAME_add_entry_by_OBJ(name.get(), raw, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, sameRdn ? -1 : 0);
    ASN1_OBJECT_free(raw);  // dynamic objects only; built-in ones ignore the free
    if (ok != 1) return false;
    if (i >= text.size()) break;
    char sep = text[i++];
    if (sep != ',' && sep != ';' && sep != '+') return false;
    sameRdn = sep == '+';
    skipBlanks();
    if (i == text.size()) return false;  // a separator with nothing after it
  }
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(name.get(), &buf);
  if (len <= 0) return false;
  der.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return true;
}

}  // namespace crv::platform::certstore
