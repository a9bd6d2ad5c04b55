// CertMgr: the certificate manager component (no network): selects a
// certificate and reads its fields, lists stores, keys, certificates and
// chains, creates keys and certificates, makes and signs requests, imports,
// exports and deletes. The work is certs::CertManager's.
#pragma once

#include "certs/cert_manager.h"
#include "frame/component_base.h"
#include "frame/component_table.h"

namespace crv::components {

class CertMgr : public frame::ComponentBase, public certs::CertSink {
 public:
  CertMgr();
  ~CertMgr() override;

  net::SocketBase& Core() override { return manager_; }
  certs::CertManager& manager() { return manager_; }

  static const frame::ComponentTable<CertMgr> kTable;

  // --- CertSink ------------------------------------------------------------------
  void FireCertChain(std::string_view pem, std::string_view subject, std::string_view issuer, std::string_view serial,
                     std::uint32_t errorStatus, std::uint32_t infoStatus) override;
  void FireCertList(std::string_view pem, std::string_view subject, std::string_view issuer, std::string_view serial,
                    bool hasPrivateKey) override;
  void FireError(Rc code, std::string_view description) override;
  void FireKeyList(std::string_view container, int keySpec, std::string_view algorithm, int bits) override;
  void FireStoreList(std::string_view store) override;

 private:
  certs::CertManager manager_;
};

}  // namespace crv::components
