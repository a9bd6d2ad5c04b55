// A scripted SMTP server whose AUTH step is checked by a real GSSAPI acceptor
// (tests/peers/auth): the NTLM and Kerberos exchanges of SMTPS verified by an
// independent implementation, since exim's light daemon offers neither.
#pragma once

#include <string>

#include "formats/base64.h"
#include "peers/auth/acceptor.h"
#include "support/net/scripted_line_peer.h"

namespace crv::test {

class SmtpAuthServer {
 public:
  // kNtlm: "AUTH NTLM <negotiate>", a challenge, the authenticate message.
  // kDefault (Kerberos): "AUTH GSSAPI <token>", then the security-layer
  // offer (no layer, RFC 4752) and the client's answer with its identity.
  explicit SmtpAuthServer(Acceptor::Mech mech)
      : mech_(mech), acceptor_(mech), peer_([this](const std::string& line) { return Answer(line); }) {}

  int port() const { return peer_.port(); }
  const std::string& Received() { return peer_.Received(); }
  bool authenticated() const { return authenticated_; }
  const std::string& clientName() const { return clientName_; }
  const std::string& authorizationIdentity() const { return authzid_; }
  const std::string& failure() const { return failure_; }

 private:
  enum class Stage { kCommands, kToken, kLayer, kData };

  std::string Answer(const std::string& line) {
    if (stage_ == Stage::kData) {
      if (line == ".") stage_ = Stage::kCommands;
      return line == "." ? "250 queued\r\n" : "";
    }
    if (stage_ == Stage::kToken) return Token(line);
    if (stage_ == Stage::kLayer) return Layer(line);
    const std::string ntlm = "AUTH NTLM ";
    const std::string gssapi = "AUTH GSSAPI ";
    if (line.rfind(mech_ == Acceptor::Mech::kNtlm ? ntlm : gssapi, 0) == 0) {
      return Token(line.substr(mech_ == Acceptor::Mech::kNtlm ? ntlm.size() : gssapi.size()));
    }
    if (line.rfind("MAIL", 0) == 0 && !authenticated_) return "530 5.7.0 Authentication required\r\n";
    if (line == "DATA") {
      stage_ = Stage::kData;
      return "354 go ahead\r\n";
    }
    if (line == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
  }

  std::string Token(const std::string& base64) {
    std::string in, out;
    if (formats::Base64Decode(base64, in) != 0) return Refuse("not base64");
    OM_uint32 major = acceptor_.Step(in, out);
    if (GSS_ERROR(major)) return Refuse(acceptor_.Error());
    if (!acceptor_.Complete()) {
      stage_ = Stage::kToken;
      return "334 " + formats::Base64Encode(out) + "\r\n";
    }
    clientName_ = acceptor_.ClientName();
    if (mech_ == Acceptor::Mech::kNtlm) return Accept();
    // No security layer offered beyond "none"; the largest message 0x001000.
    stage_ = Stage::kLayer;
    return "334 " + formats::Base64Encode(acceptor_.Wrap(std::string("\x01\x00\x10\x00", 4), false)) + "\r\n";
  }

  std::string Layer(const std::string& base64) {
    std::string wrapped, plain;
    bool encrypted = false;
    if (formats::Base64Decode(base64, wrapped) != 0 || !acceptor_.Unwrap(wrapped, plain, encrypted)) {
      return Refuse("bad security-layer answer");
    }
    if (plain.size() < 4 || plain[0] != '\x01') return Refuse("a layer other than none was chosen");
    authzid_ = plain.substr(4);
    return Accept();
  }

  std::string Accept() {
    stage_ = Stage::kCommands;
    authenticated_ = true;
    return "235 2.7.0 Authentication successful\r\n";
  }
  std::string Refuse(const std::string& why) {
    stage_ = Stage::kCommands;
    failure_ = why;
    return "535 5.7.8 Authentication credentials invalid\r\n";
  }

  Acceptor::Mech mech_;
  Acceptor acceptor_;
  Stage stage_ = Stage::kCommands;
  bool authenticated_ = false;
  std::string clientName_;
  std::string authzid_;
  std::string failure_;
  ScriptedLinePeer peer_;
};

}  // namespace crv::test
