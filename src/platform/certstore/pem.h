// The PEM reader shared by every certificate and key source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crv::platform::certstore {

// Decodes the block labelled `label` ("CERTIFICATE", "RSA PRIVATE KEY",
// "SSH2 PUBLIC KEY", ...):
//  - input with any byte above 127 is binary (DER) and comes back unchanged;
//  - the block starts on the line "BEGIN <label>" (the label followed by a
//    dash or a blank, so "PRIVATE KEY" does not find "RSA PRIVATE KEY");
//    without one, strict mode fails with kErrPemLabelMissing and otherwise
//    the whole input is the body;
//  - the body ends at the next "---"; header lines ("Name: value", a value
//    continued after a trailing "\") are read, the rest is base64;
//  - a "DEK-Info: ALGORITHM,IV" header decrypts the body with `password`,
//    key and IV derived as traditional encrypted PEM defines it (MD5, the
//    first 8 IV bytes as salt). DES-EDE3-CBC (also written "3des-cbc") and
//    AES-128/192/256-CBC are understood.
// Returns 0, kErrPemLabelMissing, kErrBadKey (unknown algorithm, bad IV, or
// a wrong password that breaks the padding) or kErrBadData. `out` is
// replaced; callers reading keys keep it in a SecretBytes.
int PemDecode(std::string_view text, std::string_view label, std::string_view password, bool strict,
              std::string& out);

// Decodes every unencrypted block labelled `label`, in order, into `out`
// (binary input is one block). Returns 0 or kErrNoMemory.
int PemDecodeAll(std::string_view text, std::string_view label, std::vector<std::string>& out);

// True when the text holds a "BEGIN <label>" line as PemDecode looks for it.
bool PemHasLabel(std::string_view text, std::string_view label);

}  // namespace crv::platform::certstore
