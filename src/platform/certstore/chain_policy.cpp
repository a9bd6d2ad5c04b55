#include "platform/certstore/chain_policy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/certstore/body.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// One table from OpenSSL's verification errors to the policy results, in the
// order of seriousness in which they are reported, with the flag bits that
// waive each. Errors not listed report a broken chain that nothing waives.
struct PolicyMapping {
  int error;
  std::uint32_t status;
  std::uint32_t waivedBy;
};

constexpr PolicyMapping kPolicyTable[] = {
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, kPolicyBadSignature, 0},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, kPolicyBadSignature, 0},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, kPolicyBadSignature, 0},
    {X509_V_ERR_CERT_REVOKED, kPolicyRevoked, 0},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kPolicyUntrustedRoot, kAllowUnknownCa},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kPolicyUntrustedRoot, kAllowUnknownCa},
    {X509_V_ERR_CERT_UNTRUSTED, kPolicyUntrustedRoot, kAllowUnknownCa},
    {X509_V_ERR_CERT_REJECTED, kPolicyUntrustedRoot, kAllowUnknownCa},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kPolicyChaining, kAllowUnknownCa},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kPolicyChaining, kAllowUnknownCa},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kPolicyChaining, kAllowUnknownCa},
    {X509_V_ERR_CERT_HAS_EXPIRED, kPolicyExpired, kIgnoreNotTimeValid},
    {X509_V_ERR_CERT_NOT_YET_VALID, kPolicyExpired, kIgnoreNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, kPolicyExpired, kIgnoreNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, kPolicyExpired, kIgnoreNotTimeValid},
    {X509_V_ERR_INVALID_CA, kPolicyBasicConstraints, kIgnoreBasicConstraints},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, kPolicyBasicConstraints, kIgnoreBasicConstraints},
    {X509_V_ERR_INVALID_NON_CA, kPolicyBasicConstraints, kIgnoreBasicConstraints},
    {X509_V_ERR_INVALID_PURPOSE, kPolicyWrongUsage, kIgnoreWrongUsage},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, kPolicyWrongUsage, kIgnoreWrongUsage},
    {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, kPolicyCritical, kIgnoreCriticalExtension},
    {X509_V_ERR_INVALID_POLICY_EXTENSION, kPolicyInvalidPolicy, kIgnoreInvalidPolicy},
    {X509_V_ERR_NO_EXPLICIT_POLICY, kPolicyInvalidPolicy, kIgnoreInvalidPolicy},
    {X509_V_ERR_PERMITTED_VIOLATION, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_ERR_EXCLUDED_VIOLATION, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_ERR_SUBTREE_MINMAX, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, kPolicyInvalidName, kIgnoreInvalidName},
    {X509_V_OK, kPolicyChaining, 0},  // stands for every unlisted error
    {X509_V_ERR_HOSTNAME_MISMATCH, kPolicyNameMismatch, kIgnoreInvalidName},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, kPolicyNameMismatch, kIgnoreInvalidName},
};

bool Listed(int error) {
  for (const auto& m : kPolicyTable) {
    if (m.error == error && error != X509_V_OK) return true;
  }
  return false;
}

std::uint32_t PolicyStatus(const std::set<int>& errors, std::uint32_t flags) {
  bool unlisted = false;
  for (int e : errors) unlisted = unlisted || !Listed(e);
  for (const auto& m : kPolicyTable) {
    bool present = m.error == X509_V_OK ? unlisted : errors.count(m.error) != 0;
    if (present && (m.waivedBy & flags) == 0) return m.status;
  }
  return kPolicyOk;
}

int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    auto* errors = static_cast<std::set<int>*>(X509_STORE_CTX_get_app_data(ctx));
    if (errors != nullptr) errors->insert(X509_STORE_CTX_get_error(ctx));
  }
  return 1;  // go on: every fault is collected and judged afterwards
}

// --- trusted roots ------------------------------------------------------

void StampOf(const std::string& path, std::string& stamp) {
  struct stat st;
  stamp += path;
  if (stat(path.c_str(), &st) == 0) {
    stamp += '@' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  }
  stamp += '|';
}

// A store directory and each of its entries: a file rewritten in place
// changes no time of the directory itself.
void StampOfDirectory(const std::string& path, std::string& stamp) {
  StampOf(path, stamp);
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) StampOf(path + "/" + name, stamp);
}

// The places the trusted roots are read from, as the environment names them
// now (cheap: no file system access): the bundle file, the hashed directory
// (OpenSSL looks into it at each check), the user's and the machine's ROOT
// store directories.
std::vector<std::string> TrustSources() {
  std::string file = EnvValue(X509_get_default_cert_file_env());
  std::string dir = EnvValue(X509_get_default_cert_dir_env());
  return {file.empty() ? X509_get_default_cert_file() : file, dir.empty() ? X509_get_default_cert_dir() : dir,
          CertStore::SystemStorePath(StoreLocation::kCurrentUser, "ROOT"),
          CertStore::SystemStorePath(StoreLocation::kLocalMachine, "ROOT")};
}

// Those places with the times they last changed: the roots are read again
// only when this changes.
std::string TrustStamp(const std::vector<std::string>& sources) {
  std::string stamp;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i < 2) {
      StampOf(sources[i], stamp);
    } else {
      StampOfDirectory(sources[i], stamp);
    }
  }
  return stamp;
}

// The bundle file and the hashed directory (or ':'-separated directories)
// of OpenSSL's default paths, and the ROOT store directories. Not OpenSSL's
// default OSSL_STORE look-up of that directory: it reads the whole directory
// at every issuer look-up the loaded roots do not answer (each intermediate
// a server sends), and finds nothing the hashed names do not.
OsslPtr<X509_STORE> BuildTrustStore(const std::vector<std::string>& sources) {
  OsslPtr<X509_STORE> store(X509_STORE_new());
  if (!store) return nullptr;
  X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
  X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (file == nullptr || dir == nullptr) return nullptr;
  // A missing or empty bundle is no failure: it adds no roots.
  X509_load_cert_crl_file(file, sources[0].c_str(), X509_FILETYPE_PEM);
  if (!sources[1].empty()) X509_LOOKUP_add_dir(dir, sources[1].c_str(), X509_FILETYPE_PEM);
  for (StoreLocation loc : {StoreLocation::kCurrentUser, StoreLocation::kLocalMachine}) {
    std::vector<Certificate> certs;
    std::vector<std::string> files;
    ReadStoreDirectory(CertStore::SystemStorePath(loc, "ROOT"), certs, files);
    for (const auto& c : certs) X509_STORE_add_cert(store.get(), c.body()->x509.get());
  }
  return store;
}

// The trusted roots, shared by every check until their sources change. The
// places are looked at (a stat call each, and one per file of the ROOT
// store directories) at most once per
// kTrustedRootsRecheck; a change of the places themselves (the environment
// naming others) is seen at once.
std::atomic<unsigned> trustGeneration{0};

class TrustCache {
 public:
  OsslPtr<X509_STORE> Get() {
    unsigned generation = trustGeneration.load();
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> sources = TrustSources();
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cached_ || sources != sources_ || now - lastLook_ >= kTrustedRootsRecheck || generation != generation_) {
      generation_ = generation;
      std::string stamp = TrustStamp(sources);
      if (!cached_ || stamp != stamp_) {
        cached_ = BuildTrustStore(sources);
        stamp_ = std::move(stamp);
      }
      sources_ = std::move(sources);
      lastLook_ = now;
    }
    if (!cached_ || X509_STORE_up_ref(cached_.get()) != 1) return nullptr;
    return OsslPtr<X509_STORE>(cached_.get());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sources_;
  std::string stamp_;
  std::chrono::steady_clock::time_point lastLook_;
  unsigned generation_ = 0;
  OsslPtr<X509_STORE> cached_;
};

OsslPtr<X509_STORE> TrustStore() {
  static TrustCache* cache = new TrustCache();  // never destroyed: checks may run during exit
  return cache->Get();
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TrustedRootsChanged() { trustGeneration.fetch_add(1); }

int CheckSslPolicy(const PolicyRequest& request, std::uint32_t& status) {
  ClearErrorsOnExit clearErrors;
  status = kPolicyOk;
  if (!request.cert) return static_cast<int>(kErrBadCertificate);
  OsslPtr<X509_STORE> trust = TrustStore();
  OsslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  OsslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  if (!trust || !ctx || !untrusted) return static_cast<int>(kErrNoMemory);
  for (const auto& x : request.cert.body()->companionCerts) {
    if (X509_up_ref(x.get()) != 1) return static_cast<int>(kErrNoMemory);
    if (sk_X509_push(untrusted.get(), x.get()) == 0) {
      X509_free(x.get());
      return static_cast<int>(kErrNoMemory);
    }
  }
  X509* leaf = request.cert.body()->x509.get();
  if (X509_STORE_CTX_init(ctx.get(), trust.get(), leaf, untrusted.get()) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  int purpose = request.type == AuthType::kClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (X509_STORE_CTX_set_purpose(ctx.get(), purpose) != 1) return static_cast<int>(kErrNoMemory);

  if (!request.host.empty() && (request.flags & kNoHostName) == 0) {
    std::string host(request.host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bool set = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
    // A name OpenSSL cannot even hold (an embedded NUL) matches nothing.
    if (!set) {
      status = (request.flags & kIgnoreInvalidName) ? kPolicyOk : kPolicyNameMismatch;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }

  std::set<int> errors;
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectErrors);
  if (X509_verify_cert(ctx.get()) < 0) return static_cast<int>(kErrNoMemory);
  std::uint32_t chainStatus = PolicyStatus(errors, request.flags);
  if (chainStatus != kPolicyOk || status == kPolicyOk) status = chainStatus;
  return 0;
}

namespace {

struct DepthErrors {
  std::vector<std::pair<int, int>> seen;  // depth, error
};

int CollectDepthErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    auto* errors = static_cast<DepthErrors*>(X509_STORE_CTX_get_app_data(ctx));
    if (errors != nullptr) errors->seen.emplace_back(X509_STORE_CTX_get_error_depth(ctx), X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

std::uint32_t TrustBits(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kTrustNotTimeValid;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return kTrustSignatureInvalid;
    case X509_V_ERR_CERT_REVOKED:
      return kTrustRevoked;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return kTrustUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kTrustPartialChain;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
      return kTrustInvalidBasicConstraints;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return kTrustWrongUsage;
    default:
      return 0;
  }
}

bool PushRef(STACK_OF(X509) * stack, X509* x) {
  if (X509_up_ref(x) != 1) return false;
  if (sk_X509_push(stack, x) == 0) {
    X509_free(x);
    return false;
  }
  return true;
}

}  // namespace

int BuildChain(const Certificate& cert, const std::vector<Certificate>& pool, std::vector<ChainElement>& out) {
  ClearErrorsOnExit clearErrors;
  out.clear();
  if (!cert) return static_cast<int>(kErrBadCertificate);
  OsslPtr<X509_STORE> trust = TrustStore();
  OsslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  OsslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  if (!trust || !ctx || !untrusted) return static_cast<int>(kErrNoMemory);
  for (const auto& x : cert.body()->companionCerts) {
    if (!PushRef(untrusted.get(), x.get())) return static_cast<int>(kErrNoMemory);
  }
  for (const auto& c : pool) {
    if (c && !PushRef(untrusted.get(), c.body()->x509.get())) return static_cast<int>(kErrNoMemory);
  }
  if (X509_STORE_CTX_init(ctx.get(), trust.get(), cert.body()->x509.get(), untrusted.get()) != 1) {
    return static_cast<int>(kErrNoMemory);
  }
  DepthErrors errors;
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectDepthErrors);
  if (X509_verify_cert(ctx.get()) < 0) return static_cast<int>(kErrNoMemory);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  int count = chain == nullptr ? 0 : sk_X509_num(chain);
  for (int i = 0; i < count; ++i) {
    X509* x = sk_X509_value(chain, i);
    ChainElement element;
    if (i == 0) {
      element.cert = cert;  // the caller's, with its key
    } else {
      unsigned char* der = nullptr;
      int len = i2d_X509(x, &der);
      if (len <= 0) return static_cast<int>(kErrNoMemory);
      int rc = Certificate::FromDer(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)),
                                    element.cert);
      OPENSSL_free(der);
      if (rc != 0) return rc;
    }
    for (const auto& [depth, error] : errors.seen) {
      if (depth == i) element.errorStatus |= TrustBits(error);
    }
    bool selfSigned = X509_self_signed(x, 0) == 1;
    bool issuerFound = selfSigned || i + 1 < count;
    if (issuerFound) element.infoStatus |= kTrustHasExactIssuer | kTrustHasPreferredIssuer;
    if (selfSigned) element.infoStatus |= kTrustSelfSigned;
    // A partial chain is a fault of its last element, wherever OpenSSL saw it.
    if (!issuerFound) element.errorStatus |= kTrustPartialChain;
    if (issuerFound) element.errorStatus &= ~kTrustPartialChain;
    out.push_back(std::move(element));
  }
  return 0;
}

}  // namespace crv::platform::certstore
