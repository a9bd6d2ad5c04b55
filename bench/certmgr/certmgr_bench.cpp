// The certificate manager (through its C functions) next to the same work
// written directly on the OpenSSL API, in one run:
//
//   request:  a new 2048-bit RSA key, a certificate request for it (PEM), and
//             a certificate for the request signed by an authority (PEM):
//             ours GenerateCSR + SignCSR (the key is also kept in its key
//             container file, as the method does); OpenSSL's EVP keygen,
//             X509_REQ, PEM, reading the request back, X509 with the same
//             extensions, signature and PEM. Operations per second and ratio.
//             Key generation dominates and varies a lot from key to key, so
//             both sides run CRV_BENCH_REQUESTS (100) operations interleaved in
//             rounds of 5, and the totals are compared (with 40 the ratio still
//             swung between 0.8x and 1.1x from run to run). A second figure
//             signs one request 200 times, without the key generation.
//             CRV_BENCH_PART=request or =listing runs that part only.
//   listing:  a store folder of 1,000 certificates (PEM files): ours
//             ListStoreCertificates with its CertList events (PEM, subject,
//             issuer, serial) and the listing text (with both dates in local
//             time); OpenSSL's loop over the files with PEM_read_X509 and the
//             same fields (names as one-line text, serial in hex, both dates,
//             PEM). Best of 5 runs each, interleaved; listings per second and ratio.
//
// Nothing here passes or fails; the figures go to standard output.
#include <corvanessl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/thread_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
using crv::bench::ThreadCpuSeconds;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "certmgr_bench: %s\n", what);
  std::exit(1);
}

// --- ours ------------------------------------------------------------------------

struct Counter {
  int events = 0;
  size_t bytes = 0;
};

int OnEvent(void* param, int id, int, void** params, int* lengths) {
  auto* c = static_cast<Counter*>(param);
  ++c->events;
  if (id == CERTMGR_EVENT_CERTLIST) c->bytes += static_cast<size_t>(lengths[0]) + std::strlen(static_cast<char*>(params[1]));
  return 0;
}

int Do(void* obj, int method, std::vector<void*> params, std::string* result = nullptr) {
  std::vector<int> lengths(params.size() + 1, 0);
  params.push_back(nullptr);
  int rc = CertMgr_Do(obj, method, static_cast<int>(params.size() - 1), params.data(), lengths.data());
  if (result != nullptr && params.back() != nullptr) *result = static_cast<const char*>(params.back());
  return rc;
}
void* T(const std::string& s) { return const_cast<char*>(s.c_str()); }
void* N(long long n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// --- OpenSSL directly ----------------------------------------------------------------

struct Authority {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

EVP_PKEY* NewKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1) {
    Die("keygen");
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("extension");
  X509_EXTENSION_free(ext);
}

X509* Sign(const Authority& ca, X509_NAME* subject, EVP_PKEY* pub, long serial, bool authority) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_time_adj_ex(X509_getm_notAfter(cert), 365, 0, nullptr);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, ca.cert != nullptr ? X509_get_subject_name(ca.cert) : subject);
  X509_set_pubkey(cert, pub);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca.cert != nullptr ? ca.cert : cert, cert, nullptr, nullptr, 0);
  if (authority) {
    AddExt(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign");
  } else {
    AddExt(cert, &ctx, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExt(cert, &ctx, NID_subject_key_identifier, "hash");
  AddExt(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, ca.key, EVP_sha256()) <= 0) Die("sign");
  return cert;
}

// One operation: key, request, certificate; returns the certificate PEM's size.
size_t OpensslRequest(const Authority& ca, long serial) {
  EVP_PKEY* key = NewKey();
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_REQ_set_version(req, X509_REQ_VERSION_1);
  X509_REQ_set_subject_name(req, name);
  X509_REQ_set_pubkey(req, key);
  if (X509_REQ_sign(req, key, EVP_sha256()) <= 0) Die("request");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ_NEW(out, req);
  std::string pem = BioText(out);
  // The signer's side: read the request back and check it.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* read = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  EVP_PKEY* pub = read != nullptr ? X509_REQ_get_pubkey(read) : nullptr;
  if (pub == nullptr || X509_REQ_verify(read, pub) != 1) Die("verify request");
  X509* cert = Sign(ca, X509_REQ_get_subject_name(read), pub, serial, false);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  size_t size = BioText(out).size();
  X509_free(cert);
  EVP_PKEY_free(pub);
  X509_REQ_free(read);
  X509_NAME_free(name);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return size;
}

std::string Hex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, t);
  return BioText(bio);
}

// Reads every file of the folder as ours does, with the same fields.
size_t OpensslListing(const std::string& dir, const std::vector<std::string>& files, int& count) {
  size_t bytes = 0;
  count = 0;
  for (const auto& f : files) {
    FILE* fp = std::fopen((dir + "/" + f).c_str(), "r");
    if (fp == nullptr) Die("open");
    while (X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr)) {
      char subject[1024];
      char issuer[1024];
      X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
      X509_NAME_oneline(X509_get_issuer_name(x), issuer, sizeof issuer);
      std::string line = std::string(subject) + "\t" + issuer + "\t" + Hex(X509_get0_serialNumber(x)) + "\t" +
                         TimeText(X509_get0_notBefore(x)) + "\t" + TimeText(X509_get0_notAfter(x)) + "\t0\r\n";
      BIO* pem = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(pem, x);
      bytes += BioText(pem).size() + line.size();
      X509_free(x);
      ++count;
    }
    std::fclose(fp);
  }
  return bytes;
}

std::vector<std::string> FilesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::string list;
  FILE* p = popen(("ls " + dir).c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string name = buf;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crt") == 0) out.push_back(name);
  }
  if (p != nullptr) pclose(p);
  return out;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/certmgr_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("temp dir");
  std::string home = tmpl;
  setenv("CORVANE_CERT_HOME", home.c_str(), 1);
  const int requests = std::getenv("CRV_BENCH_REQUESTS") ? std::atoi(std::getenv("CRV_BENCH_REQUESTS")) : 100;
  const char* part = std::getenv("CRV_BENCH_PART");  // "request" or "listing": that part only
  const bool runRequests = part == nullptr || std::string(part) == "request";
  const bool runListing = part == nullptr || std::string(part) == "listing";

  Counter counter;
  void* obj = CertMgr_Create(&OnEvent, &counter, nullptr);
  CertMgr_Set(obj, CERTMGR_PROP_CERTSTORE, 0, "MY", 2);
  if (Do(obj, CERTMGR_METHOD_CREATECERTIFICATE, {T("CN=Bench CA"), N(1)}) != 0) Die(CertMgr_GetLastError(obj));

  Authority ca;
  ca.key = NewKey();
  X509_NAME* caName = X509_NAME_new();
  X509_NAME_add_entry_by_txt(caName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
  ca.cert = Sign(ca, caName, ca.key, 1, true);

  // --- request: key + CSR + sign -------------------------------------------------
  double ours = 0;
  double theirs = 0;
  double oursCpu = 0;
  double theirsCpu = 0;
  size_t sink = 0;
  int done = 0;
  for (int round = 0; runRequests && done < requests; ++round) {
    int n = std::min(5, requests - done);
    std::vector<std::string> names;
    auto start = Clock::now();
    double cpu = ThreadCpuSeconds();
    for (int i = 0; i < n; ++i) {
      names.push_back("bench_" + std::to_string(done + i));
      std::string csr;
      std::string cert;
      if (Do(obj, CERTMGR_METHOD_GENERATECSR, {T(names.back()), T("CN=bench.test")}, &csr) != 0 ||
          Do(obj, CERTMGR_METHOD_SIGNCSR, {T(csr), N(done + i + 2)}, &cert) != 0) {
        Die(CertMgr_GetLastError(obj));
      }
      sink += cert.size();
    }
    ours += Since(start);
    oursCpu += ThreadCpuSeconds() - cpu;
    for (const auto& name : names) Do(obj, CERTMGR_METHOD_DELETEKEY, {T(name)});
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    for (int i = 0; i < n; ++i) sink += OpensslRequest(ca, done + i + 2);
    theirs += Since(start);
    theirsCpu += ThreadCpuSeconds() - cpu;
    done += n;
  }
  if (runRequests) {
    std::printf("key (RSA 2048) + CSR + sign, %d each, interleaved:\n", requests);
    std::printf("  OpenSSL API                          %8.2f ops/s   (CPU %.1f ms/op)\n", requests / theirs,
                theirsCpu * 1000 / requests);
    std::printf("  CertMgr GenerateCSR + SignCSR        %8.2f ops/s   (CPU %.1f ms/op)   ratio %.2fx (CPU %.2fx)\n",
                requests / ours, oursCpu * 1000 / requests, theirs / ours, theirsCpu / oursCpu);

    // The same without the key generation, whose time varies from key to
    // key: signing one request (read, check, certificate, PEM), 200 each.
    std::string csr;
    if (Do(obj, CERTMGR_METHOD_GENERATECSR, {T("bench_sign"), T("CN=bench.test")}, &csr) != 0) {
      Die(CertMgr_GetLastError(obj));
    }
    Do(obj, CERTMGR_METHOD_DELETEKEY, {T("bench_sign")});
    double signOurs = 1e9;
    double signTheirs = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      for (int i = 0; i < 200; ++i) {
        std::string cert;
        if (Do(obj, CERTMGR_METHOD_SIGNCSR, {T(csr), N(i + 5)}, &cert) != 0) Die(CertMgr_GetLastError(obj));
        sink += cert.size();
      }
      signOurs = std::min(signOurs, Since(start));
      start = Clock::now();
      for (int i = 0; i < 200; ++i) {
        BIO* in = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
        X509_REQ* read = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        EVP_PKEY* pub = read != nullptr ? X509_REQ_get_pubkey(read) : nullptr;
        if (pub == nullptr || X509_REQ_verify(read, pub) != 1) Die("verify request");
        X509* cert = Sign(ca, X509_REQ_get_subject_name(read), pub, i + 5, false);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, cert);
        sink += BioText(out).size();
        X509_free(cert);
        EVP_PKEY_free(pub);
        X509_REQ_free(read);
      }
      signTheirs = std::min(signTheirs, Since(start));
    }
    std::printf("sign a request (no key generation), 200 each, best of 3:\n");
    std::printf("  OpenSSL API                          %8.1f ops/s\n", 200 / signTheirs);
    std::printf("  CertMgr SignCSR                      %8.1f ops/s   ratio %.2fx\n", 200 / signOurs,
                signTheirs / signOurs);
  }
  if (!runListing) return 0;

  // --- listing: 1,000 certificates -------------------------------------------------
  std::string store = home + "/LIST";
  mkdir(store.c_str(), 0700);
  EVP_PKEY* leafKey = NewKey();
  for (int i = 0; i < 1000; ++i) {
    X509_NAME* name = X509_NAME_new();
    std::string cn = "listed " + std::to_string(i);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509* x = Sign(ca, name, leafKey, 100000 + i, false);
    char file[64];
    std::snprintf(file, sizeof file, "/%06d.crt", i);
    FILE* fp = std::fopen((store + file).c_str(), "w");
    PEM_write_X509(fp, x);
    std::fclose(fp);
    X509_free(x);
    X509_NAME_free(name);
  }
  std::vector<std::string> files = FilesOf(store);
  CertMgr_Set(obj, CERTMGR_PROP_CERTSTORE, 0, "LIST", 4);
  double bestOurs = 1e9;
  double bestTheirs = 1e9;
  double bestOursCpu = 1e9;
  double bestTheirsCpu = 1e9;
  int count = 0;
  for (int run = 0; run < 5; ++run) {
    counter = Counter();
    auto start = Clock::now();
    double cpu = ThreadCpuSeconds();
    if (Do(obj, CERTMGR_METHOD_LISTSTORECERTIFICATES, {}) != 0) Die(CertMgr_GetLastError(obj));
    bestOurs = std::min(bestOurs, Since(start));
    bestOursCpu = std::min(bestOursCpu, ThreadCpuSeconds() - cpu);
    if (counter.events != 1000) Die("ours listed a different number");
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    sink += OpensslListing(store, files, count);
    bestTheirs = std::min(bestTheirs, Since(start));
    bestTheirsCpu = std::min(bestTheirsCpu, ThreadCpuSeconds() - cpu);
    if (count != 1000) Die("the loop listed a different number");
  }
  std::printf("listing a store of 1,000 certificates with their fields (best of 5):\n");
  std::printf("  OpenSSL PEM_read_X509 loop           %8.1f ms   (%.0f certificates/s, CPU %.1f ms)\n",
              bestTheirs * 1000, 1000 / bestTheirs, bestTheirsCpu * 1000);
  std::printf("  CertMgr ListStoreCertificates        %8.1f ms   (%.0f certificates/s, CPU %.1f ms)   ratio %.2fx (CPU %.2fx)\n",
              bestOurs * 1000, 1000 / bestOurs, bestOursCpu * 1000, bestTheirs / bestOurs, bestTheirsCpu / bestOursCpu);
  std::printf("(%zu bytes produced)\n", sink);

  CertMgr_Destroy(obj);
  X509_free(ca.cert);
  EVP_PKEY_free(ca.key);
  EVP_PKEY_free(leafKey);
  X509_NAME_free(caName);
  std::system(("rm -rf " + home).c_str());
  return 0;
}
