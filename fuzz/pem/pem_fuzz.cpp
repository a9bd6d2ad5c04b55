// Fuzz entry for the certificate and key readers. The first byte picks the
// reader and whether a password is given; the rest is its input. Besides
// memory errors it checks what every reader promises: binary input passes
// the PEM reader unchanged, a decoded certificate re-encodes to the same
// bytes, and name texts stay within their limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/cert_store.h"
#include "platform/certstore/certificate.h"
#include "platform/certstore/pem.h"

namespace {

using namespace crv::platform::certstore;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Inspect(const Certificate& cert) {
  if (!cert) return;
  Check(cert.SubjectText().size() <= kMaxNameText);
  Check(cert.IssuerText().size() <= kMaxNameText);
  Certificate again;
  Check(Certificate::FromDer(cert.Der(), again) == 0 && again.Der() == cert.Der());
  SecretBytes key;
  Check((cert.PrivateKeyPkcs8(key) == 0) == cert.HasPrivateKey());
  cert.ChainDer();
}

void Inspect(const CertStore& store) {
  for (const auto& c : store.certificates()) Inspect(c);
  if (!store.empty()) {
    Check(static_cast<bool>(store.SelectBySubject("*")));
    store.SelectBySubject("CN=x, O=\"y\"");
    store.SelectBySubject("x");
  }
}

constexpr const char* kLabels[] = {"CERTIFICATE", "RSA PRIVATE KEY", "SSH2 PUBLIC KEY", "PRIVATE KEY"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned selector = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view password = (selector & 0x80) ? "pem-pass" : "";
  switch (selector & 0x7) {
    case 0: {
      std::string out;
      const char* label = kLabels[(selector >> 3) & 3];
      int rc = PemDecode(input, label, password, (selector & 0x40) != 0, out);
      bool binary = false;
      for (char c : input) binary = binary || static_cast<unsigned char>(c) > 127;
      if (binary) Check(rc == 0 && out == input);
      std::vector<std::string> all;
      PemDecodeAll(input, label, all);
      break;
    }
    case 1: {
      Certificate cert;
      CertificateFromBytes(input, (selector & 0x40) != 0, cert);
      Inspect(cert);
      break;
    }
    case 2: {
      CertStore store;
      if (CertStore::OpenPem(input, password, store) == 0) Inspect(store);
      break;
    }
    case 3: {
      CertStore store;
      if (CertStore::OpenPfx(input, password, store) == 0) Inspect(store);
      break;
    }
    case 4:
    case 5: {
      CertStore store;
      auto form = (selector & 0x7) == 4 ? PublicKeyForm::kPem : PublicKeyForm::kSsh2;
      if (CertStore::OpenPublicKey(input, form, store) == 0) Inspect(store);
      break;
    }
    default: {
      // Subject matching parses the subject as a distinguished name.
      static const CertStore empty;
      empty.SelectBySubject(input);
      break;
    }
  }
  return 0;
}
