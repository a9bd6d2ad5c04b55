// A plain OpenSSL endpoint on memory BIOs: the independent side of the unit
// tests (a server offering one chosen suite, a server that reports the name
// the client asked for) and the baseline of the benchmark.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace crv::test {

struct TestIdentity;

class RawPeer {
 public:
  // A server with `identity`'s certificate, or a client when null.
  explicit RawPeer(const TestIdentity* identity);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Configure the SSL_CTX before the first call below; the SSL object is made
  // on first use.
  SSL_CTX* ctx() const { return ctx_; }
  SSL* ssl();

  void Feed(std::string_view bytes);
  std::string Take();
  // SSL_do_handshake's result.
  int Handshake();
  bool Write(std::string_view data);
  // Everything readable now.
  std::string Read();

 private:
  bool server_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace crv::test
