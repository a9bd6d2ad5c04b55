// crv cert: the certificate manager from the command line, on the public
// header only. Stores are the system stores of the user ($CORVANE_CERT_HOME
// when set); --machine uses the machine's.
//
//   crv cert stores                                 the store names
//   crv cert list STORE                             serial, key flag and subject of each certificate
//   crv cert create SUBJECT [--store S]             a self-signed certificate (an authority) with a new key
//   crv cert issue SUBJECT --by SUBJECT [--store S] a certificate issued by another of the store
//   crv cert csr SUBJECT [--key NAME]               a new key and its request (PEM on standard output)
//   crv cert sign CSRFILE [--by SUBJECT] [--store S]
//                                                   the certificate for a request (PEM on standard output)
//   crv cert export SUBJECT FILE [--password P] [--store S]
//                                                   certificate and key as a PFX file (mode 0600)
//   crv cert import FILE [--password P] [--subject S] [--store S]
//                                                   from a PFX file, or a PEM or DER certificate
//   crv cert chain SUBJECT [--store S]              the chain with its trust bits
//   crv cert delete SUBJECT [--store S]             removes the certificate and its key file
// --serial N sets the serial number of create, issue and sign (default: the time in seconds).
#include <corvanessl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct CertOptions {
  std::vector<std::string> args;  // the operands, in order
  std::string store = "MY";
  std::string by;
  std::string password;
  std::string subject;
  std::string key;
  bool machine = false;
  long long serial = static_cast<long long>(std::time(nullptr));
};

int CertUsage() {
  std::fputs(
      "usage: crv cert stores | list STORE | create SUBJECT | issue SUBJECT --by SUBJECT | csr SUBJECT\n"
      "                | sign CSRFILE | export SUBJECT FILE | import FILE | chain SUBJECT | delete SUBJECT\n"
      "  options: --store S (MY), --machine, --by SUBJECT, --password P, --subject S (import),\n"
      "           --key NAME (csr), --serial N (create, issue, sign)\n",
      stderr);
  return 2;
}

struct Listing {
  std::vector<std::string> lines;
};

std::string Text(void** params, int slot) { return params[slot] != nullptr ? static_cast<const char*>(params[slot]) : ""; }
long long Number(void** params, int slot) { return static_cast<long long>(reinterpret_cast<intptr_t>(params[slot])); }

int OnEvent(void* param, int id, int, void** params, int*) {
  auto* out = static_cast<Listing*>(param);
  char line[4096];
  switch (id) {
    case CERTMGR_EVENT_STORELIST:
      out->lines.push_back(Text(params, 0));
      break;
    case CERTMGR_EVENT_CERTLIST:
      std::snprintf(line, sizeof line, "%-40s %s  %s", Text(params, 3).c_str(), Number(params, 4) ? "key" : "   ",
                    Text(params, 1).c_str());
      out->lines.push_back(line);
      break;
    case CERTMGR_EVENT_CERTCHAIN:
      std::snprintf(line, sizeof line, "%s\n    issuer %s  serial %s  errors 0x%llx  info 0x%llx", Text(params, 1).c_str(),
                    Text(params, 2).c_str(), Text(params, 3).c_str(), Number(params, 4), Number(params, 5));
      out->lines.push_back(line);
      break;
    case CERTMGR_EVENT_ERROR:
      std::fprintf(stderr, "crv: error %lld: %s\n", Number(params, 0), Text(params, 1).c_str());
      break;
    default:
      break;
  }
  return 0;
}

class Manager {
 public:
  explicit Manager(Listing& listing) : obj_(CertMgr_Create(&OnEvent, &listing, nullptr)) {}
  ~Manager() {
    if (obj_ != nullptr) CertMgr_Destroy(obj_);
  }
  bool ok() const { return obj_ != nullptr; }

  int SetText(int prop, const std::string& value) {
    return CertMgr_Set(obj_, prop, 0, value.c_str(), static_cast<int>(value.size()));
  }
  int SetInt(int prop, intptr_t value) { return CertMgr_Set(obj_, prop, 0, reinterpret_cast<void*>(value), 0); }
  std::string GetText(int prop) {
    const char* v = static_cast<const char*>(CertMgr_Get(obj_, prop, 0, nullptr));
    return v != nullptr ? v : "";
  }
  // Calls a method with text and number arguments; `result` receives the text in the slot after them.
  int Do(int method, std::vector<void*> params, std::string* result = nullptr) {
    std::vector<int> lengths(params.size() + 1, 0);
    params.push_back(nullptr);
    int rc = CertMgr_Do(obj_, method, static_cast<int>(params.size() - 1), params.data(), lengths.data());
    if (result != nullptr && params.back() != nullptr) *result = static_cast<const char*>(params.back());
    return rc;
  }
  int DoBytes(int method, const std::string& bytes) {
    void* params[2] = {const_cast<char*>(bytes.data()), nullptr};
    int lengths[2] = {static_cast<int>(bytes.size()), 0};
    return CertMgr_Do(obj_, method, 1, params, lengths);
  }
  int Fail(const char* what) {
    const char* text = CertMgr_GetLastError(obj_);
    std::fprintf(stderr, "crv: %s failed: [%d] %s\n", what, CertMgr_GetLastErrorCode(obj_), text);
    return 1;
  }
  // Opens the store and selects SUBJECT in it (an error when nothing matches).
  int Select(const CertOptions& o, const std::string& subject) {
    SetInt(CERTMGR_PROP_CERTSTORETYPE, o.machine ? 1 : 0);
    if (SetText(CERTMGR_PROP_CERTSTORE, o.store) != 0) return Fail("opening the store");
    if (subject.empty()) return 0;
    if (SetText(CERTMGR_PROP_CERTSUBJECT, subject) != 0) return Fail("selecting the certificate");
    if (GetText(CERTMGR_PROP_CERTSUBJECT).empty()) {
      std::fprintf(stderr, "crv: no certificate matches '%s' in store %s\n", subject.c_str(), o.store.c_str());
      return 1;
    }
    return 0;
  }

 private:
  void* obj_;
};

void* TextArg(const std::string& s) { return const_cast<char*>(s.c_str()); }
void* NumberArg(long long n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int ParseCert(int argc, char** argv, CertOptions& o) {
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--store") {
      ok = value(o.store);
    } else if (a == "--by") {
      ok = value(o.by);
    } else if (a == "--password") {
      ok = value(o.password);
    } else if (a == "--subject") {
      ok = value(o.subject);
    } else if (a == "--key") {
      ok = value(o.key);
    } else if (a == "--machine") {
      o.machine = true;
    } else if (a == "--serial") {
      std::string n;
      ok = value(n);
      o.serial = std::atoll(n.c_str());
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "crv: unknown option '%s'\n", a.c_str());
      return CertUsage();
    } else {
      o.args.push_back(a);
    }
    if (!ok) {
      std::fprintf(stderr, "crv: %s needs a value\n", a.c_str());
      return CertUsage();
    }
  }
  return 0;
}

}  // namespace

int Cert(int argc, char** argv) {
  if (argc < 3) return CertUsage();
  std::string verb = argv[2];
  CertOptions o;
  if (int rc = ParseCert(argc, argv, o); rc != 0) return rc;
  auto need = [&](std::size_t n) {
    if (o.args.size() == n) return true;
    CertUsage();
    return false;
  };
  Listing listing;
  Manager m(listing);
  if (!m.ok()) {
    std::fprintf(stderr, "crv: could not create a certificate manager\n");
    return 1;
  }
  auto printListing = [&] {
    for (const auto& line : listing.lines) std::printf("%s\n", line.c_str());
    return 0;
  };

  if (verb == "stores") {
    if (!need(0)) return 2;
    if (m.Do(o.machine ? CERTMGR_METHOD_LISTMACHINESTORES : CERTMGR_METHOD_LISTSTORES, {}) != 0) {
      return m.Fail("listing the stores");
    }
    return printListing();
  }
  if (verb == "list") {
    if (!need(1)) return 2;
    o.store = o.args[0];
    if (int rc = m.Select(o, ""); rc != 0) return rc;
    if (m.Do(CERTMGR_METHOD_LISTSTORECERTIFICATES, {}) != 0) return m.Fail("listing the store");
    return printListing();
  }
  if (verb == "create" || verb == "issue") {
    if (!need(1)) return 2;
    bool issue = verb == "issue";
    if (issue && o.by.empty()) {
      std::fprintf(stderr, "crv: issue needs --by SUBJECT (the issuer)\n");
      return 2;
    }
    if (int rc = m.Select(o, issue ? o.by : ""); rc != 0) return rc;
    int method = issue ? CERTMGR_METHOD_ISSUECERTIFICATE : CERTMGR_METHOD_CREATECERTIFICATE;
    if (m.Do(method, {TextArg(o.args[0]), NumberArg(o.serial)}) != 0) return m.Fail(verb.c_str());
    std::printf("%s\n  serial %s, valid %s to %s, in store %s\n", m.GetText(CERTMGR_PROP_CERTSUBJECT).c_str(),
                m.GetText(CERTMGR_PROP_CERTSERIALNUMBER).c_str(), m.GetText(CERTMGR_PROP_CERTEFFECTIVEDATE).c_str(),
                m.GetText(CERTMGR_PROP_CERTEXPIRATIONDATE).c_str(), o.store.c_str());
    return 0;
  }
  if (verb == "csr") {
    if (!need(1)) return 2;
    if (o.key.empty()) o.key = "crv_csr_" + std::to_string(o.serial);
    m.SetInt(CERTMGR_PROP_CERTSTORETYPE, o.machine ? 1 : 0);
    std::string pem;
    if (m.Do(CERTMGR_METHOD_GENERATECSR, {TextArg(o.key), TextArg(o.args[0])}, &pem) != 0) return m.Fail("csr");
    std::fputs(pem.c_str(), stdout);
    std::fprintf(stderr, "crv: the key is in container %s\n", o.key.c_str());
    return 0;
  }
  if (verb == "sign") {
    if (!need(1)) return 2;
    std::string request;
    if (!ReadWhole(o.args[0], request)) {
      std::fprintf(stderr, "crv: cannot read %s\n", o.args[0].c_str());
      return 1;
    }
    if (int rc = m.Select(o, o.by.empty() ? "*" : o.by); rc != 0) return rc;
    std::string pem;
    if (m.Do(CERTMGR_METHOD_SIGNCSR, {TextArg(request), NumberArg(o.serial)}, &pem) != 0) return m.Fail("sign");
    std::fputs(pem.c_str(), stdout);
    return 0;
  }
  if (verb == "export") {
    if (!need(2)) return 2;
    if (int rc = m.Select(o, o.args[0]); rc != 0) return rc;
    if (m.Do(CERTMGR_METHOD_EXPORTCERTIFICATE, {TextArg(o.args[1]), TextArg(o.password)}) != 0) return m.Fail("export");
    std::printf("%s written to %s\n", m.GetText(CERTMGR_PROP_CERTSUBJECT).c_str(), o.args[1].c_str());
    return 0;
  }
  if (verb == "import") {
    if (!need(1)) return 2;
    if (int rc = m.Select(o, ""); rc != 0) return rc;
    std::string subject = o.subject.empty() ? "*" : o.subject;
    if (m.Do(CERTMGR_METHOD_IMPORTCERTIFICATE, {TextArg(o.args[0]), TextArg(o.password), TextArg(subject)}) == 0) {
      std::printf("imported from %s into %s\n", o.args[0].c_str(), o.store.c_str());
      return 0;
    }
    // Not a PFX file: a certificate in PEM or DER.
    std::string bytes;
    if (!ReadWhole(o.args[0], bytes)) return m.Fail("import");
    if (m.DoBytes(CERTMGR_METHOD_IMPORTFROMBYTES, bytes) != 0) return m.Fail("import");
    std::printf("%s imported into %s\n", m.GetText(CERTMGR_PROP_CERTSUBJECT).c_str(), o.store.c_str());
    return 0;
  }
  if (verb == "chain") {
    if (!need(1)) return 2;
    if (int rc = m.Select(o, o.args[0]); rc != 0) return rc;
    if (m.Do(CERTMGR_METHOD_LISTCERTIFICATECHAIN, {}) != 0) return m.Fail("chain");
    return printListing();
  }
  if (verb == "delete") {
    if (!need(1)) return 2;
    if (int rc = m.Select(o, o.args[0]); rc != 0) return rc;
    std::string subject = m.GetText(CERTMGR_PROP_CERTSUBJECT);
    if (m.Do(CERTMGR_METHOD_DELETECERTIFICATE, {}) != 0) return m.Fail("delete");
    std::printf("%s deleted from %s\n", subject.c_str(), o.store.c_str());
    return 0;
  }
  std::fprintf(stderr, "crv: unknown cert verb '%s'\n", verb.c_str());
  return CertUsage();
}
