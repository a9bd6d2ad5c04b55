// CertMgr end to end through the C functions. What it writes is read back by
// the openssl command (x509, req -verify, verify, pkcs12, pkey), what openssl
// writes (PFX with today's defaults and -legacy, requests) is read by it, and
// an exported key and certificate serve TLS to our client. Stores live under
// a temporary $CORVANE_CERT_HOME.
#include <corvanessl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/host_event.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

// Runs a shell command; its standard output (and error, with `withErrors`).
int Shell(const std::string& command, std::string* output = nullptr, bool withErrors = true) {
  std::string full = command + (withErrors ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

int FileMode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class CertHost {
 public:
  CertHost() : obj_(CertMgr_Create(&Callback, this, nullptr)) {}
  ~CertHost() { CertMgr_Destroy(obj_); }
  CertHost(const CertHost&) = delete;
  CertHost& operator=(const CertHost&) = delete;

  int SetText(int prop, const std::string& v) {
    return CertMgr_Set(obj_, prop, 0, v.data(), static_cast<int>(v.size()));
  }
  int SetInt(int prop, intptr_t v) { return CertMgr_Set(obj_, prop, 0, reinterpret_cast<void*>(v), 0); }
  std::string Text(int prop) {
    int len = 0;
    const char* v = static_cast<const char*>(CertMgr_Get(obj_, prop, 0, &len));
    return v == nullptr ? "" : std::string(v, static_cast<size_t>(len));
  }
  intptr_t Int(int prop) { return reinterpret_cast<intptr_t>(CertMgr_Get(obj_, prop, 0, nullptr)); }
  int Config(const std::string& request, std::string* answer = nullptr) {
    void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
    int lengths[2] = {0, 0};
    int rc = CertMgr_Do(obj_, CERTMGR_METHOD_CONFIG, 1, params, lengths);
    if (answer != nullptr) *answer = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
    return rc;
  }
  // Text and number arguments; `result` is the text in the slot after them.
  int Do(int method, std::vector<void*> params = {}, std::string* result = nullptr) {
    std::vector<int> lengths(params.size() + 1, 0);
    params.push_back(nullptr);
    int rc = CertMgr_Do(obj_, method, static_cast<int>(params.size() - 1), params.data(), lengths.data());
    if (result != nullptr) *result = params.back() != nullptr ? static_cast<const char*>(params.back()) : "";
    return rc;
  }
  int DoBytes(int method, const std::string& bytes) {
    void* params[2] = {const_cast<char*>(bytes.data()), nullptr};
    int lengths[2] = {static_cast<int>(bytes.size()), 0};
    return CertMgr_Do(obj_, method, 1, params, lengths);
  }
  int Create(const std::string& subject, long long serial) {
    return Do(CERTMGR_METHOD_CREATECERTIFICATE, {T(subject), N(serial)});
  }
  int Issue(const std::string& subject, long long serial) {
    return Do(CERTMGR_METHOD_ISSUECERTIFICATE, {T(subject), N(serial)});
  }
  int Select(const std::string& store, const std::string& subject, int type = 0) {
    SetInt(CERTMGR_PROP_CERTSTORETYPE, type);
    int rc = SetText(CERTMGR_PROP_CERTSTORE, store);
    return rc != 0 ? rc : SetText(CERTMGR_PROP_CERTSUBJECT, subject);
  }
  std::string Error() const { return CertMgr_GetLastError(obj_); }
  int ErrorCode() const { return CertMgr_GetLastErrorCode(obj_); }

  static void* T(const std::string& s) { return const_cast<char*>(s.c_str()); }
  static void* N(long long n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

  std::vector<HostEvent> events;
  std::function<void(int id)> onEvent;
  void* obj() const { return obj_; }

 private:
  static int Callback(void* param, int id, int count, void** params, int* lengths) {
    auto* self = static_cast<CertHost*>(param);
    static const char* const kKinds[] = {"", "btttnn", "btttn", "nt", "tntn", "t"};
    if (id >= 1 && id <= 5) self->events.push_back(ReadHostEvent(id, kKinds[id], count, params, lengths));
    if (self->onEvent) self->onEvent(id);
    return 0;
  }
  void* obj_;
};

class CertMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = FindProgram("openssl");
    if (openssl_.empty()) {
      if (InCI()) FAIL() << "required program not installed: openssl";
      GTEST_SKIP() << "SKIPPED LOUDLY: openssl is not installed";
    }
    setenv("CORVANE_CERT_HOME", dir_.File("stores").c_str(), 1);
    setenv("CORVANE_MACHINE_CERT_HOME", dir_.File("machine").c_str(), 1);
    // Only what the tests put into ROOT is trusted.
    setenv("SSL_CERT_FILE", dir_.Write("empty-bundle.pem", "").c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.File("no-such-dir").c_str(), 1);
  }

  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // The openssl command's output; the test fails when it exits with an error.
  std::string Openssl(const std::string& args) {
    std::string out;
    int rc = Shell(openssl_ + " " + args, &out);
    EXPECT_EQ(rc, 0) << "openssl " << args << "\n" << out;
    return out;
  }

  // A self-signed authority "CN=Test CA" in MY, selected.
  void MakeCa(CertHost& host, long long serial = 1) {
    ASSERT_EQ(host.Select("MY", ""), 0);
    ASSERT_EQ(host.Create("CN=Test CA, O=Corvane Tests", serial), 0) << host.Error();
  }

  std::string openssl_;
  TempDir dir_;
};

TEST_F(CertMgrTest, NothingSelectedReadsEmptyAndRefusesWhatNeedsACertificate) {
  CertHost host;
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTSTORE), "MY");
  EXPECT_EQ(host.Int(CERTMGR_PROP_CERTSTORETYPE), 0);
  for (int prop : {CERTMGR_PROP_CERTSUBJECT, CERTMGR_PROP_CERTISSUER, CERTMGR_PROP_CERTSERIALNUMBER,
                   CERTMGR_PROP_CERTEFFECTIVEDATE, CERTMGR_PROP_CERTEXPIRATIONDATE, CERTMGR_PROP_CERTPUBLICKEY,
                   CERTMGR_PROP_CERTPRIVATEKEY, CERTMGR_PROP_CERTENCODED}) {
    EXPECT_EQ(host.Text(prop), "") << "property " << prop;
  }
  EXPECT_EQ(host.Issue("CN=x", 1), 281);
  EXPECT_EQ(host.Error(), "Can't issue certificate: no (Issuer) Certificate selected.");
  EXPECT_EQ(host.Do(CERTMGR_METHOD_EXPORTCERTIFICATE, {CertHost::T(Path("x.pfx")), CertHost::T("pw")}), 144);
  EXPECT_EQ(host.Error(), "No certificate selected.  Please select a certificate first.");
  EXPECT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(Path("x.der"))}), 144);
  EXPECT_EQ(host.Do(CERTMGR_METHOD_LISTCERTIFICATECHAIN), 144);
  EXPECT_EQ(host.Error(), "A certificate must be specified prior to this operation.");
  EXPECT_EQ(host.Do(CERTMGR_METHOD_DELETECERTIFICATE), 272);
  std::string out;
  EXPECT_EQ(host.Do(CERTMGR_METHOD_SIGNCSR, {CertHost::T("x"), CertHost::N(1)}, &out), 281);

  // A listing that cannot open its store fails and says so in an Error event too.
  host.SetInt(CERTMGR_PROP_CERTSTORETYPE, 2);
  ASSERT_EQ(host.SetText(CERTMGR_PROP_CERTSTORE, Path("missing.pfx")), 0);
  host.events.clear();
  EXPECT_EQ(host.Do(CERTMGR_METHOD_LISTSTORECERTIFICATES), 271);
  EXPECT_EQ(host.Error(), "The certificate store could not be opened.");
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].id, CERTMGR_EVENT_ERROR);
  EXPECT_EQ(host.events[0].numbers[0], 271);
}

TEST_F(CertMgrTest, SelfSignedIsAnAuthorityWithA2048BitKeyAndHexSerialAsOpensslPrintsIt) {
  CertHost host;
  MakeCa(host, 0x12345);
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTSUBJECT), "CN=Test CA, O=Corvane Tests");
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTISSUER), "CN=Test CA, O=Corvane Tests");
  EXPECT_EQ(host.Int(CERTMGR_PROP_CERTPUBLICKEYLENGTH), 2048);
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTPUBLICKEYALGORITHM), "RSA_RSA");
  EXPECT_NE(host.Text(CERTMGR_PROP_CERTPUBLICKEY).find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
  EXPECT_NE(host.Text(CERTMGR_PROP_CERTPRIVATEKEY).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTKEYUSAGE), "digitalSignature, keyEncipherment, keyCertSign, cRLSign");

  std::string der = Path("ca.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(der)}), 0) << host.Error();
  EXPECT_EQ(FileMode(der), 0600);
  std::string text = Openssl("x509 -inform DER -in " + der + " -noout -text -serial");
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("serial=" + host.Text(CERTMGR_PROP_CERTSERIALNUMBER) + "\n"), std::string::npos) << text;
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTSERIALNUMBER), "012345");

  // The private key property is the certificate's key.
  std::string key = Write("ca.key", host.Text(CERTMGR_PROP_CERTPRIVATEKEY));
  EXPECT_EQ(Openssl("pkey -in " + key + " -pubout"), Openssl("x509 -inform DER -in " + der + " -noout -pubkey"));

  // The key length setting is honoured.
  ASSERT_EQ(host.Config("CertKeyLength=3072"), 0);
  ASSERT_EQ(host.Create("CN=Bigger", 2), 0) << host.Error();
  EXPECT_EQ(host.Int(CERTMGR_PROP_CERTPUBLICKEYLENGTH), 3072);
}

TEST_F(CertMgrTest, IssuedCertificateVerifiesAgainstItsAuthorityAndItsChainShowsTheTrust) {
  CertHost host;
  MakeCa(host);
  std::string caPem = Path("ca.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(caPem)}), 0);
  ASSERT_EQ(host.Issue("CN=leaf.test", 77), 0) << host.Error();
  EXPECT_EQ(host.Text(CERTMGR_PROP_CERTISSUER), "CN=Test CA, O=Corvane Tests");
  std::string leaf = Path("leaf.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(leaf)}), 0);
  Openssl("x509 -inform DER -in " + caPem + " -out " + Path("ca.pem"));
  Openssl("x509 -inform DER -in " + leaf + " -out " + Path("leaf.pem"));
  std::string verified = Openssl("verify -CAfile " + Path("ca.pem") + " " + Path("leaf.pem"));
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
  EXPECT_NE(Openssl("x509 -in " + Path("leaf.pem") + " -noout -text").find("CA:FALSE"), std::string::npos);

  // Not trusted yet: the root of the chain is an untrusted self-signed one.
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTCERTIFICATECHAIN), 0) << host.Error();
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].texts[1], "CN=leaf.test");
  EXPECT_EQ(host.events[0].texts[3], "4D");
  EXPECT_EQ(host.events[0].numbers[0], 0);
  EXPECT_EQ(host.events[1].texts[1], "CN=Test CA, O=Corvane Tests");
  EXPECT_EQ(host.events[1].numbers[0], 0x20);        // untrusted root
  EXPECT_EQ(host.events[1].numbers[1] & 0x8, 0x8);   // self-signed
  EXPECT_NE(host.events[1].texts[0].find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  // Alone (its issuer in no store it can reach) the leaf is a partial chain.
  CertHost alone;
  ASSERT_EQ(alone.Select("EMPTY", ""), 0);
  ASSERT_EQ(alone.Do(CERTMGR_METHOD_LOADCERTIFICATEFROMFILE, {CertHost::T(leaf)}), 0) << alone.Error();
  ASSERT_EQ(alone.Do(CERTMGR_METHOD_LISTCERTIFICATECHAIN), 0) << alone.Error();
  ASSERT_EQ(alone.events.size(), 1u);
  EXPECT_EQ(alone.events[0].numbers[0], 0x10000);
  EXPECT_EQ(alone.events[0].numbers[1], 0);

  // Once the authority is in ROOT the chain is clean.
  CertHost root;
  ASSERT_EQ(root.Select("ROOT", ""), 0);
  ASSERT_EQ(root.DoBytes(CERTMGR_METHOD_IMPORTFROMBYTES, ReadFile(Path("ca.pem"))), 0) << root.Error();
  host.events.clear();
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTCERTIFICATECHAIN), 0) << host.Error();
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].numbers[0], 0);
  EXPECT_EQ(host.events[1].numbers[0], 0);
}

TEST_F(CertMgrTest, RequestsWeMakeVerifyAndRequestsOpensslMakesAreSignedWithoutTheirExtensions) {
  CertHost host;
  std::string csr;
  ASSERT_EQ(host.Do(CERTMGR_METHOD_GENERATECSR, {CertHost::T("csrkey"), CertHost::T("CN=req.test, O=Req")}, &csr), 0)
      << host.Error();
  EXPECT_EQ(csr.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----", 0), 0u) << csr;
  std::string ours = Write("ours.csr", csr);
  std::string checked = Openssl("req -in " + ours + " -noout -verify -subject");
  EXPECT_NE(checked.find("verify OK"), std::string::npos) << checked;
  EXPECT_NE(checked.find("CN = req.test, O = Req"), std::string::npos) << checked;

  // A request asking for an authority, in the label the openssl command writes.
  Openssl("req -new -newkey rsa:2048 -nodes -keyout " + Path("theirs.key") + " -subj /CN=theirs.test -addext " +
          Quote("basicConstraints=critical,CA:TRUE") + " -addext " + Quote("keyUsage=keyCertSign") + " -out " +
          Path("theirs.csr"));
  MakeCa(host);
  std::string caPem = Write("ca.pem", "");
  {
    CertHost reader;
    ASSERT_EQ(reader.Select("MY", "CN=Test CA"), 0);
    ASSERT_EQ(reader.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(Path("ca.der"))}), 0);
    Openssl("x509 -inform DER -in " + Path("ca.der") + " -out " + caPem);
  }
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {{"ours", csr}, {"openssl's", ReadFile(Path("theirs.csr"))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pem;
    ASSERT_EQ(host.Do(CERTMGR_METHOD_SIGNCSR, {CertHost::T(c.request), CertHost::N(1000)}, &pem), 0) << host.Error();
    std::string file = Write("signed.pem", pem);
    std::string verified = Openssl("verify -CAfile " + caPem + " " + file);
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
    std::string text = Openssl("x509 -in " + file + " -noout -text -serial");
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
    EXPECT_NE(text.find("serial=03E8"), std::string::npos) << text;
  }
  // The key of openssl's request is the key of the certificate we signed for it.
  EXPECT_EQ(Openssl("pkey -in " + Path("theirs.key") + " -pubout"),
            Openssl("x509 -in " + Path("signed.pem") + " -noout -pubkey"));

  std::string pem;
  EXPECT_EQ(host.Do(CERTMGR_METHOD_SIGNCSR, {CertHost::T("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END"),
                                              CertHost::N(1)},
                    &pem),
            280);
  EXPECT_EQ(host.Error(), "The CSR could not be decoded");
}

TEST_F(CertMgrTest, ExportedPfxOpensWithItsPasswordIsPrivateAndReplacesASymbolicLink) {
  CertHost host;
  MakeCa(host);
  ASSERT_EQ(host.Issue("CN=pfx.test", 5), 0) << host.Error();
  std::string victim = Write("victim.txt", "untouched");
  std::string pfx = Path("out.pfx");
  ASSERT_EQ(symlink(victim.c_str(), pfx.c_str()), 0);
  ASSERT_EQ(host.Do(CERTMGR_METHOD_EXPORTCERTIFICATE, {CertHost::T(pfx), CertHost::T("s3cret")}), 0) << host.Error();
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(FileMode(pfx), 0600);

  std::string info = Openssl("pkcs12 -in " + pfx + " -passin pass:s3cret -info -noout");
  EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
  std::string both = Openssl("pkcs12 -in " + pfx + " -passin pass:s3cret -nodes");
  std::string all = Write("all.pem", both);
  // Certificate and key match; the issuer travelled along.
  EXPECT_EQ(Openssl("pkey -in " + all + " -pubout"), Openssl("x509 -in " + all + " -noout -pubkey"));
  EXPECT_NE(both.find("subject=CN = Test CA"), std::string::npos) << both;
  std::string wrong;
  EXPECT_NE(Shell(openssl_ + " pkcs12 -in " + pfx + " -passin pass:wrong -noout", &wrong), 0);
}

TEST_F(CertMgrTest, ImportsPfxFilesOpensslWritesWithTodaysDefaultsAndLegacyEncryption) {
  Openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=imported.test -keyout " + Path("k.pem") + " -out " +
          Path("c.pem"));
  struct Case {
    const char* what;
    const char* flags;
  } cases[] = {{"defaults", ""}, {"legacy", "-legacy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pfx = Path(std::string(c.what) + ".pfx");
    std::string out;
    int rc = Shell(openssl_ + " pkcs12 -export " + c.flags + " -inkey " + Path("k.pem") + " -in " + Path("c.pem") +
                     " -passout pass:pw -out " + pfx,
                 &out);
    if (rc != 0 && std::string(c.flags) == "-legacy") GTEST_SKIP() << "openssl has no legacy provider: " << out;
    ASSERT_EQ(rc, 0) << out;
    std::string store = std::string("IMPORT_") + c.what;
    CertHost host;
    ASSERT_EQ(host.Select(store, ""), 0);
    ASSERT_EQ(host.Do(CERTMGR_METHOD_IMPORTCERTIFICATE, {CertHost::T(pfx), CertHost::T("pw"), CertHost::T("imported")}),
              0)
        << host.Error();
    ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTSTORECERTIFICATES), 0) << host.Error();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].texts[1], "CN=imported.test");
    EXPECT_EQ(host.events[0].numbers[0], 1) << "the key came along";
    EXPECT_EQ(host.Text(CERTMGR_PROP_CERTIFICATELIST).rfind("CN=imported.test\tCN=imported.test\t", 0), 0u);
    EXPECT_EQ(host.Do(CERTMGR_METHOD_IMPORTCERTIFICATE, {CertHost::T(pfx), CertHost::T("nope"), CertHost::T("*")}), 271);
    EXPECT_EQ(host.Error(), "Can't open PFX store");
  }
  // A PFX store is no target.
  CertHost host;
  host.SetInt(CERTMGR_PROP_CERTSTORETYPE, 2);
  EXPECT_EQ(host.Do(CERTMGR_METHOD_IMPORTCERTIFICATE,
                    {CertHost::T(Path("defaults.pfx")), CertHost::T("pw"), CertHost::T("*")}),
            282);
  EXPECT_EQ(host.Error(), "Cannot import certificates into a PFX store.");
}

TEST_F(CertMgrTest, KeyContainerNamesStayInTheirFolderAndDuplicatesAreRefused) {
  CertHost host;
  std::string outside = Write("outside.key", "keep me");
  std::string longName(255, 'k');
  for (const std::string& name : {std::string("plain"), std::string("../outside"), std::string("a/b"), longName}) {
    SCOPED_TRACE(name.substr(0, 20));
    ASSERT_EQ(host.Do(CERTMGR_METHOD_CREATEKEY, {CertHost::T(name)}), 0) << host.Error();
    EXPECT_EQ(host.Do(CERTMGR_METHOD_CREATEKEY, {CertHost::T(name)}), 222);
    EXPECT_EQ(host.Error(), "Could not create new key: a key with the same name already exists");
  }
  EXPECT_EQ(FileMode(Path("stores/keys")), 0700);
  std::string listing;
  ASSERT_EQ(Shell("ls " + Path("stores/keys"), &listing), 0);
  for (const auto& file : {"plain.key", "%2E%2E%2Foutside.key", "a%2Fb.key"}) {
    EXPECT_NE(listing.find(file), std::string::npos) << listing;
    EXPECT_EQ(FileMode(Path("stores/keys/") + file), 0600);
  }
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTKEYS), 0) << host.Error();
  std::vector<std::string> names;
  for (const auto& e : host.events) {
    names.push_back(e.texts[0]);
    EXPECT_EQ(e.numbers[0], 1);
    EXPECT_EQ(e.texts[1], "RSA_RSA");
    EXPECT_EQ(e.numbers[1], 2048);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"../outside", "a/b", longName, "plain"}));

  // A symbolic link planted where a container's file would go is not written through.
  std::string target = Path("planted-target");
  ASSERT_EQ(symlink(target.c_str(), Path("stores/keys/planted.key").c_str()), 0);
  EXPECT_EQ(host.Do(CERTMGR_METHOD_CREATEKEY, {CertHost::T("planted")}), 222);
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was created through the link";

  ASSERT_EQ(host.Do(CERTMGR_METHOD_DELETEKEY, {CertHost::T("../outside")}), 0);
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_EQ(host.Do(CERTMGR_METHOD_DELETEKEY, {CertHost::T("../outside")}), 222);
  EXPECT_EQ(host.Error(), "Could not delete key");
}

TEST_F(CertMgrTest, ValidityDatesReadBackInLocalTime) {
  CertHost host;
  ASSERT_EQ(host.Config("CertValidityTime=10"), 0);
  MakeCa(host);
  std::string der = Path("ca.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(der)}), 0);
  // openssl prints "notBefore=Mar  7 14:05:09 2027 GMT" in UTC.
  std::string dates = Openssl("x509 -inform DER -in " + der + " -noout -startdate -enddate -dateopt iso_8601");
  struct tm start {};
  struct tm end {};
  ASSERT_NE(strptime(dates.c_str(), "notBefore=%Y-%m-%d %H:%M:%SZ", &start), nullptr) << dates;
  ASSERT_NE(strptime(dates.substr(dates.find("notAfter=")).c_str(), "notAfter=%Y-%m-%d %H:%M:%SZ", &end), nullptr);
  time_t startUtc = timegm(&start);
  time_t endUtc = timegm(&end);
  EXPECT_EQ(endUtc - startUtc, 10 * 86400);

  auto expected = [](time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &local);
    return std::string(buf);
  };
  for (const char* tz : {"UTC0", "<+0530>-5:30", "<-10>10"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    EXPECT_EQ(host.Text(CERTMGR_PROP_CERTEFFECTIVEDATE), expected(startUtc));
    EXPECT_EQ(host.Text(CERTMGR_PROP_CERTEXPIRATIONDATE), expected(endUtc));
  }
}

TEST_F(CertMgrTest, ListingsAreOneActionAtATimeAndListTheStoresThatExist) {
  CertHost host;
  MakeCa(host);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(host.Create("CN=item " + std::to_string(i), 10 + i), 0) << host.Error();
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTSTORECERTIFICATES), 0);
  ASSERT_EQ(host.events.size(), 4u);
  std::string list = host.Text(CERTMGR_PROP_CERTIFICATELIST);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4);
  EXPECT_NE(list.find("\t1\r\n"), std::string::npos) << list;

  int nestedRc = -100;
  host.events.clear();
  host.onEvent = [&](int id) {
    if (id == CERTMGR_EVENT_CERTLIST && nestedRc == -100) nestedRc = host.Do(CERTMGR_METHOD_LISTSTORES);
  };
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTSTORECERTIFICATES), 0);
  EXPECT_EQ(nestedRc, 143);
  EXPECT_EQ(host.events.size(), 4u) << "the nested listing raised nothing";
  host.onEvent = nullptr;

  host.events.clear();
  ASSERT_EQ(host.Do(CERTMGR_METHOD_LISTSTORES), 0);
  std::vector<std::string> stores;
  for (const auto& e : host.events) {
    if (e.id == CERTMGR_EVENT_STORELIST) stores.push_back(e.texts[0]);
  }
  EXPECT_EQ(stores, (std::vector<std::string>{"MY", "ROOT"}));
}

TEST_F(CertMgrTest, SelectionByStoreSubjectAndFileAndDeletion) {
  CertHost host;
  MakeCa(host);
  ASSERT_EQ(host.Issue("CN=pick me, O=Deletion", 9), 0) << host.Error();
  std::string der = Path("pick.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(der)}), 0);

  CertHost other;
  ASSERT_EQ(other.Select("MY", "no such subject"), 0);
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTSUBJECT), "");
  EXPECT_EQ(other.Error(), "The certificate could not be found (0x80092004).");
  ASSERT_EQ(other.Select("MY", "pick me"), 0);
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTSUBJECT), "CN=pick me, O=Deletion");
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTENCODED), ReadFile(der));

  CertHost loader;
  ASSERT_EQ(loader.Do(CERTMGR_METHOD_LOADCERTIFICATEFROMFILE, {CertHost::T(der)}), 0) << loader.Error();
  EXPECT_EQ(loader.Text(CERTMGR_PROP_CERTSERIALNUMBER), "09");
  EXPECT_NE(loader.Do(CERTMGR_METHOD_LOADCERTIFICATEFROMFILE, {CertHost::T(Path("missing.der"))}), 0);
  EXPECT_EQ(loader.Error(), "Can't open certificate file.");

  ASSERT_EQ(other.Do(CERTMGR_METHOD_DELETECERTIFICATE), 0) << other.Error();
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTSUBJECT), "");
  ASSERT_EQ(other.Select("MY", "pick me"), 0);
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTSUBJECT), "") << "deleted from the store";
  ASSERT_EQ(other.Select("MY", "Test CA"), 0);
  EXPECT_EQ(other.Text(CERTMGR_PROP_CERTSUBJECT), "CN=Test CA, O=Corvane Tests") << "the rest stays";
}

// Our TLS client (the TCP client component) connects to `port` on localhost
// with the certificate check on. Returns Connect's result.
int ConnectTls(int port, std::string* error) {
  void* obj = IPPortS_Create(nullptr, nullptr, nullptr);
  IPPortS_Set(obj, IPPORTS_PROP_SSLSTARTMODE, 0, reinterpret_cast<void*>(intptr_t{1}), 0);
  IPPortS_Set(obj, IPPORTS_PROP_TIMEOUT, 0, reinterpret_cast<void*>(intptr_t{10}), 0);
  std::string host = "localhost";
  void* params[2] = {host.data(), reinterpret_cast<void*>(static_cast<intptr_t>(port))};
  int lengths[2] = {0, 0};
  int rc = IPPortS_Do(obj, IPPORTS_METHOD_CONNECT, 2, params, lengths);
  if (error != nullptr) *error = IPPortS_GetLastError(obj);
  IPPortS_Destroy(obj);
  return rc;
}

TEST_F(CertMgrTest, OpensslServerServesAnExportedKeyAndCertificateThatOurClientTrustsOnceItsRootIsInRoot) {
  CertHost host;
  MakeCa(host);
  std::string caDer = Path("ca.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(caDer)}), 0);
  ASSERT_EQ(host.Issue("CN=localhost", 42), 0) << host.Error();
  std::string leafDer = Path("leaf.der");
  ASSERT_EQ(host.Do(CERTMGR_METHOD_SAVECERTIFICATE, {CertHost::T(leafDer)}), 0);
  std::string key = Write("leaf.key", host.Text(CERTMGR_PROP_CERTPRIVATEKEY));

  int port = FreeLoopbackPort();
  PeerProcess server;
  ASSERT_TRUE(server.Start({openssl_, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", leafDer,
                            "-certform", "DER", "-key", key, "-quiet"},
                           Path("s_server.log")));
  ASSERT_TRUE(WaitForPort(port)) << ReadFile(Path("s_server.log"));

  std::string error;
  EXPECT_NE(ConnectTls(port, &error), 0) << "the authority is not trusted yet";
  CertHost root;
  ASSERT_EQ(root.Select("ROOT", ""), 0);
  ASSERT_EQ(root.DoBytes(CERTMGR_METHOD_IMPORTFROMBYTES, ReadFile(caDer)), 0) << root.Error();
  EXPECT_EQ(ConnectTls(port, &error), 0) << error << "\n" << ReadFile(Path("s_server.log"));
}

TEST_F(CertMgrTest, CrvCreatedCertificateServesTlsAndCrvConnectTrustsItOnceInRoot) {
  const std::string crv = CRV_TOOL_PATH;
  std::string out;
  ASSERT_EQ(Shell(crv + " cert create 'CN=localhost, O=Crv' --serial 99", &out), 0) << out;
  EXPECT_NE(out.find("serial 63"), std::string::npos) << out;
  std::string pfx = Path("served.pfx");
  ASSERT_EQ(Shell(crv + " cert export localhost " + pfx + " --password pw", &out), 0) << out;

  PeerProcess server;
  std::string log = Path("serve.log");
  ASSERT_TRUE(server.Start({crv, "serve", "0", "--tls", pfx, "--password", "pw", "--host", "127.0.0.1"}, log));
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::string text = ReadFile(log);
    if (auto at = text.find("listening on port "); at != std::string::npos) port = std::atoi(text.c_str() + at + 18);
    if (port == 0) usleep(50 * 1000);
  }
  ASSERT_NE(port, 0) << ReadFile(log);
  std::string connect = "echo hello | " + crv + " connect localhost " + std::to_string(port) + " --tls --timeout 5";
  EXPECT_NE(Shell(connect, &out), 0) << "not trusted before it is in ROOT: " << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;

  ASSERT_EQ(Shell(crv + " cert import " + pfx + " --password pw --store ROOT", &out), 0) << out;
  ASSERT_EQ(Shell(crv + " cert list ROOT", &out), 0) << out;
  EXPECT_NE(out.find("CN=localhost, O=Crv"), std::string::npos) << out;
  ASSERT_EQ(Shell(connect, &out), 0) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
}

}  // namespace
}  // namespace crv::test
