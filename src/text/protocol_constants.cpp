#include "text/protocol_constants.h"

#include <array>

namespace crv::text {

namespace {

constexpr std::uint64_t Bit(int action) { return std::uint64_t{1} << action; }

constexpr const char* kMailServerConnecting = "Connecting to mail server.";
constexpr const char* kMailServerForced = "Forcing disconnection from mail server.";

// Indexed by Protocol.
constexpr std::array<ProtocolConstants, 6> kTable = {{
    {Protocol::kSmtp, "SMTP", 161, 166, Bit(kActionInterrupt), false, -1, 162, kMailServerConnecting,
     kMailServerForced, "Disconnected ", "QUIT", 25, "SMTP", ""},
    {Protocol::kFtp, "FTP", 141, 143, Bit(kActionInterrupt) | Bit(kActionFtpAbort), false, -1, 142,
     "Connecting to FTP server.", "Forcing disconnection from FTP server.", "Disconnected: ", "QUIT", 21, "", ""},
    {Protocol::kNntp, "NNTP", 181, 187, Bit(kActionInterrupt), false, -1, 182, "Connecting to news server.",
     "Forcing disconnection from news server.", "Disconnected: ", "QUIT", 119, "", ""},
    {Protocol::kSnpp, "SNPP", 321, 323, Bit(kActionInterrupt), false, -1, 322, "Connecting to SNPP server.",
     "Forcing disconnection from SNPP server.", "Disconnected: ", "QUIT", 0, "", ""},
    {Protocol::kPop3, "POP3", 171, 174, Bit(kActionInterrupt), true, -1, 172, kMailServerConnecting,
     kMailServerForced, "Disconnected: ", "QUIT", 110, "POP3", "pop/"},
    {Protocol::kImap, "IMAP", 311, 312, Bit(kActionInterrupt), false, kActionImapIdle, 0,
     "Connecting to IMAP server.", "Forcing disconnection from IMAP server.", "Disconnected: ", "LOGOUT", 143,
     "IMAP4", "imap/"},
}};

static_assert(kTable[static_cast<int>(Protocol::kSmtp)].protocol == Protocol::kSmtp);
static_assert(kTable[static_cast<int>(Protocol::kFtp)].protocol == Protocol::kFtp);
static_assert(kTable[static_cast<int>(Protocol::kNntp)].protocol == Protocol::kNntp);
static_assert(kTable[static_cast<int>(Protocol::kSnpp)].protocol == Protocol::kSnpp);
static_assert(kTable[static_cast<int>(Protocol::kPop3)].protocol == Protocol::kPop3);
static_assert(kTable[static_cast<int>(Protocol::kImap)].protocol == Protocol::kImap);

}  // namespace

const ProtocolConstants& ConstantsOf(Protocol protocol) { return kTable[static_cast<std::size_t>(protocol)]; }

bool AllowedWhileBusy(Protocol protocol, int action) {
  return action >= 0 && action < 64 && (ConstantsOf(protocol).allowedWhileBusy & Bit(action)) != 0;
}

std::string ConnectFailedText(std::string_view description) {
  std::string text = "Failed to connect: ";
  text.append(description);
  return text;
}

std::string DisconnectedText(Protocol protocol, std::string_view description) {
  std::string text = ConstantsOf(protocol).disconnectedPrefix;
  text.append(description);
  return text;
}

SslStart ChooseSslStart(Protocol protocol, int sslStartMode, int remotePort) {
  switch (sslStartMode) {
    case 1:
      return SslStart::kImplicit;
    case 2:
      return SslStart::kExplicit;
    case 3:
      return SslStart::kNone;
    default: {
      const int plainPort = ConstantsOf(protocol).plainPort;
      return plainPort != 0 && remotePort == plainPort ? SslStart::kExplicit : SslStart::kImplicit;
    }
  }
}

}  // namespace crv::text
