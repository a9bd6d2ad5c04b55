// Random bytes in random pieces into the record framer and into the first
// handshake steps of a server context (or of a client context after its
// hello), fed the way the SSL layer feeds them: received bytes pile up, each
// step keeps exactly the bytes it reports as extra. No crash, every frame
// inside its input, and the pile never holds a whole record that nobody took.
//
// Input layout: one byte of mode (bit 0: client side), one byte of piece size
// (0: everything at once), the bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tls/record.h"
#include "platform/tls/tls_context.h"

namespace {

using namespace crv::platform::tls;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Der(int (*encode)(const void*, unsigned char**), const void* object) {
  unsigned char* buffer = nullptr;
  const int n = encode(object, &buffer);
  Require(n > 0);
  std::string der(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
  OPENSSL_free(buffer);
  return der;
}

// A self-signed certificate and its key for the server side, made once.
struct Identity {
  std::string cert;
  std::string key;
  Identity() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    Require(pkey != nullptr && x != nullptr);
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, pkey);
    Require(X509_sign(x, pkey, EVP_sha256()) > 0);
    cert = Der([](const void* o, unsigned char** out) { return i2d_X509(static_cast<const X509*>(o), out); }, x);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    key = Der([](const void* o, unsigned char** out) {
      return i2d_PKCS8_PRIV_KEY_INFO(static_cast<const PKCS8_PRIV_KEY_INFO*>(o), out);
    }, p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
};

std::shared_ptr<Credentials> Acquire(bool client) {
  static const Identity identity;
  CredentialOptions options;
  options.use = client ? CredentialUse::kOutbound : CredentialUse::kInboundAskClientCertificate;
  if (!client) {
    options.certificate = identity.cert;
    options.privateKey = identity.key;
  }
  std::shared_ptr<Credentials> creds;
  std::string detail;
  Require(AcquireCredentials(options, creds, detail) == kSecOk);
  return creds;
}

// Every frame lies inside its input; walking the input record by record ends.
void CheckFramer(std::string_view data) {
  while (!data.empty()) {
    const RecordFrame frame = FrameRecord(data);
    if (frame.kind != RecordFrame::Kind::kComplete) return;
    Require(frame.size >= kRecordHeaderSize && frame.size <= kRecordHeaderSize + kMaxRecordBody);
    Require(frame.size <= data.size());
    data.remove_prefix(frame.size);
  }
}

void CheckPileBound(const std::string& pile) {
  // What is kept is at most one unfinished record.
  Require(pile.size() < kRecordHeaderSize + kMaxRecordBody);
  Require(FrameRecord(pile).kind != RecordFrame::Kind::kComplete);
}

void FeedContext(bool client, std::string_view data, std::size_t piece) {
  static const std::shared_ptr<Credentials> clientCreds = Acquire(true);
  static const std::shared_ptr<Credentials> serverCreds = Acquire(false);
  std::unique_ptr<Context> ctx = NewContext(client ? clientCreds : serverCreds, client ? "localhost" : "");
  Require(ctx != nullptr);
  std::string pile, output;
  std::size_t extra = 0;
  if (client) Require(ctx->Handshake("", output, extra) == kSecContinueNeeded);
  bool handshaking = true;
  while (!data.empty()) {
    const std::size_t n = piece == 0 ? data.size() : std::min(piece, data.size());
    pile.append(data.substr(0, n));
    data.remove_prefix(n);
    for (;;) {
      output.clear();
      SecStatus status;
      if (handshaking) {
        status = ctx->Handshake(pile, output, extra);
        Require(extra <= pile.size());
        pile.erase(0, pile.size() - extra);
        if (status == kSecOk) handshaking = false;
      } else {
        DecryptResult result;
        status = ctx->Decrypt(std::span<char>(pile.data(), pile.size()), result, output);
        Require(result.extra <= pile.size() && result.plaintext.size() <= pile.size());
        if (status == kSecIncompleteMessage) break;
        if (!IsFailure(status)) pile.erase(0, pile.size() - result.extra);
        if (status == kSecRenegotiate) handshaking = true;
      }
      if (status == kSecIncompleteMessage) break;
      if (IsFailure(status) || status == kSecContextExpired) return;
      if (status == kSecIncompleteCredentials) continue;
      if (pile.empty() || (status == kSecContinueNeeded && FrameRecord(pile).kind != RecordFrame::Kind::kComplete))
        break;
    }
    CheckPileBound(pile);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool client = (data[0] & 1) != 0;
  const std::size_t piece = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  CheckFramer(bytes);
  FeedContext(client, bytes, piece);
  return 0;
}
