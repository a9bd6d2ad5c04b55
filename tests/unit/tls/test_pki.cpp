/*
 * Builds the test certificates with OpenSSL and hands them out as DER and PEM. Issue makes a key
 * and a certificate, signing with the issuer's key, or with its own key when there is no issuer.
 * Describe turns one result into a TestIdentity. Make chains root, intermediate and server, with
 * the RSA server and the client directly under the root. Get keeps Make's result in a
 * function-local static, so keys are generated only on first use. Every failing OpenSSL step
 * throws std::runtime_error through Check.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace crv::test {
namespace {

// Deleters so that unique_ptr releases keys and certificates with OpenSSL's own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Each failure throws with the "test PKI: " prefix and the step's name, so it surfaces in the test
// that first asked for the PKI.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr NewKey(bool rsa) {
  // RSA 2048 only when asked for, used for rsaServer; every other key is EC P-256.
  KeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is used; issuer and subject are set in the context because "hash"
  // and "keyid" compute key identifiers from them.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext keeps its own copy, so the made extension is freed here.
  X509_EXTENSION_free(ext);
}

struct Made {
  KeyPtr key;
  CertPtr cert;
};

// A certificate for `cn` signed by `issuer` (self-signed when null).
Made Issue(const char* cn, bool ca, bool rsa, const Made* issuer, const char* san, const char* eku, long serial) {
  Made m{NewKey(rsa), CertPtr(X509_new())};
  X509* cert = m.cert.get();
  Check(cert != nullptr, "certificate");
  // Version value 2 is X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour before creation to 30 days after it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, making it self-signed.
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert, m.key.get());
  AddExtension(cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert, issuerCert, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  // Only an issued certificate gets an authority key identifier, taken from its issuer.
  if (issuer != nullptr) AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (san != nullptr) AddExtension(cert, issuerCert, NID_subject_alt_name, san);
  if (eku != nullptr) AddExtension(cert, issuerCert, NID_ext_key_usage, eku);
  // The issuer's key signs, or the certificate's own key for the root.
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : m.key.get();
  Check(X509_sign(cert, signer, EVP_sha256()) > 0, "signing");
  return m;
}

std::string CertDer(X509* cert) {
  unsigned char* buffer = nullptr;
  // With a null buffer pointer i2d_X509 allocates the output; it is copied into the string, then
  // freed with OPENSSL_free.
  const int n = i2d_X509(cert, &buffer);
  Check(n > 0, "certificate encoding");
  std::string der(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
  OPENSSL_free(buffer);
  return der;
}

std::string KeyDer(EVP_PKEY* key) {
  // Wraps the key in PKCS#8 so RSA and EC keys come out in the same format.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  Check(p8 != nullptr, "PKCS#8");
  unsigned char* buffer = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buffer);
  PKCS8_PRIV_KEY_INFO_free(p8);
  Check(n > 0, "key encoding");
  std::string der(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
  OPENSSL_free(buffer);
  return der;
}

// write is any callable that writes PEM into the BIO and returns 1 on success; the memory BIO's
// data is copied before the BIO is freed.
template <typename Writer>
std::string Pem(Writer write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

TestIdentity Describe(const Made& m, const std::vector<const Made*>& chain) {
  TestIdentity id;
  id.certDer = CertDer(m.cert.get());
  id.keyDer = KeyDer(m.key.get());
  id.certPem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, m.cert.get()); });
  id.keyPem = Pem([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // chainPem starts with the certificate's own PEM and then adds each chain link, while chainDer
  // holds only the links.
  id.chainPem = id.certPem;
  for (const Made* link : chain) {
    id.chainDer.push_back(CertDer(link->cert.get()));
    id.chainPem += Pem([&](BIO* b) { return PEM_write_bio_X509(b, link->cert.get()); });
  }
  return id;
}

TestPki Make() {
  Made root = Issue("Corvane Test Root", true, false, nullptr, nullptr, nullptr, 1);
  Made intermediate = Issue("Corvane Test Intermediate", true, false, &root, nullptr, nullptr, 2);
  Made server = Issue("localhost", false, false, &intermediate, "DNS:localhost,IP:127.0.0.1", "serverAuth", 3);
  Made rsaServer = Issue("localhost", false, true, &root, "DNS:localhost,IP:127.0.0.1", "serverAuth", 4);
  Made client = Issue("test-client", false, false, &root, nullptr, "clientAuth", 5);
  TestPki pki;
  // Only the server gets a chain, holding the intermediate alone; the others hang directly under
  // the root, and the root is never part of a chain.
  pki.root = Describe(root, {});
  pki.intermediate = Describe(intermediate, {});
  pki.server = Describe(server, {&intermediate});
  pki.rsaServer = Describe(rsaServer, {});
  pki.client = Describe(client, {});
  return pki;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  Check(static_cast<bool>(out), "writing a PEM file");
}

}  // namespace

const TestPki& TestPki::Get() {
  // A function-local static is initialised once even with concurrent callers; if Make throws, the
  // next call tries again.
  static const TestPki pki = Make();
  return pki;
}

void TestPki::WritePem(const std::string& dir) const {
  WriteFile(dir + "/ca.pem", root.certPem);
  WriteFile(dir + "/intermediate.pem", intermediate.certPem);
  // The three leaf identities each get NAME.pem holding the certificate and chain, and NAME.key.
  const std::pair<const char*, const TestIdentity*> files[] = {
      {"server", &server}, {"rsa_server", &rsaServer}, {"client", &client}};
  for (const auto& [name, id] : files) {
    WriteFile(dir + "/" + name + ".pem", id->chainPem);
    WriteFile(dir + "/" + name + ".key", id->keyPem);
  }
}

}  // namespace crv::test
