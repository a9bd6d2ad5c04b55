/*
 * Holds one constant row per protocol, in the order of the Protocol enum, and the lookups that
 * read it. ConstantsOf picks a row by the enum's value, and the other functions build on it: the
 * busy-time action check, the connect and disconnect texts, and the choice of TLS start. The
 * static_asserts tie each row's position to its enum value at compile time.
 */
#include "text/protocol_constants.h"

#include <array>

namespace crv::text {

namespace {

// Each action is one bit of the 64-bit allowedWhileBusy mask; callers must keep action below 64.
constexpr std::uint64_t Bit(int action) { return std::uint64_t{1} << action; }

// The mail protocols SMTP and POP3 share this text and the next one.
constexpr const char* kMailServerConnecting = "Connecting to mail server.";
constexpr const char* kMailServerForced = "Forcing disconnection from mail server.";

// Indexed by Protocol.
constexpr std::array<ProtocolConstants, 6> kTable = {{
    {.protocol = Protocol::kSmtp,
     .name = "SMTP",
     .replyFailureCode = 161,
     .busyCode = 166,
     .allowedWhileBusy = Bit(kActionInterrupt),
     .interruptOnlyWhileBusy = false,
     .idleAction = -1,
     .connectFailureCode = 162,
     .connectingText = kMailServerConnecting,
     .forcedDisconnectText = kMailServerForced,
     .disconnectedPrefix = "Disconnected ",
     .logoutCommand = "QUIT",
     .plainPort = 25,
     .gssapiService = "SMTP",
     .digestUriPrefix = ""},
    {.protocol = Protocol::kFtp,
     .name = "FTP",
     .replyFailureCode = 141,
     .busyCode = 143,
     .allowedWhileBusy = Bit(kActionInterrupt) | Bit(kActionFtpAbort),
     .interruptOnlyWhileBusy = false,
     .idleAction = -1,
     .connectFailureCode = 142,
     .connectingText = "Connecting to FTP server.",
     .forcedDisconnectText = "Forcing disconnection from FTP server.",
     .disconnectedPrefix = "Disconnected: ",
     .logoutCommand = "QUIT",
     .plainPort = 21,
     .gssapiService = "",
     .digestUriPrefix = ""},
    {.protocol = Protocol::kNntp,
     .name = "NNTP",
     .replyFailureCode = 181,
     .busyCode = 187,
     .allowedWhileBusy = Bit(kActionInterrupt),
     .interruptOnlyWhileBusy = false,
     .idleAction = -1,
     .connectFailureCode = 182,
     .connectingText = "Connecting to news server.",
     .forcedDisconnectText = "Forcing disconnection from news server.",
     .disconnectedPrefix = "Disconnected: ",
     .logoutCommand = "QUIT",
     .plainPort = 119,
     .gssapiService = "",
     .digestUriPrefix = ""},
    {.protocol = Protocol::kSnpp,
     .name = "SNPP",
     .replyFailureCode = 321,
     .busyCode = 323,
     .allowedWhileBusy = Bit(kActionInterrupt),
     .interruptOnlyWhileBusy = false,
     .idleAction = -1,
     .connectFailureCode = 322,
     .connectingText = "Connecting to SNPP server.",
     .forcedDisconnectText = "Forcing disconnection from SNPP server.",
     .disconnectedPrefix = "Disconnected: ",
     .logoutCommand = "QUIT",
     .plainPort = 0,
     .gssapiService = "",
     .digestUriPrefix = ""},
    {.protocol = Protocol::kPop3,
     .name = "POP3",
     .replyFailureCode = 171,
     .busyCode = 174,
     .allowedWhileBusy = Bit(kActionInterrupt),
     .interruptOnlyWhileBusy = true,
     .idleAction = -1,
     .connectFailureCode = 172,
     .connectingText = kMailServerConnecting,
     .forcedDisconnectText = kMailServerForced,
     .disconnectedPrefix = "Disconnected: ",
     .logoutCommand = "QUIT",
     .plainPort = 110,
     .gssapiService = "POP3",
     .digestUriPrefix = "pop/"},
    {.protocol = Protocol::kImap,
     .name = "IMAP",
     .replyFailureCode = 311,
     .busyCode = 312,
     .allowedWhileBusy = Bit(kActionInterrupt),
     .interruptOnlyWhileBusy = false,
     .idleAction = kActionImapIdle,
     .connectFailureCode = 0,
     .connectingText = "Connecting to IMAP server.",
     .forcedDisconnectText = "Forcing disconnection from IMAP server.",
     .disconnectedPrefix = "Disconnected: ",
     .logoutCommand = "LOGOUT",
     .plainPort = 143,
     .gssapiService = "IMAP4",
     .digestUriPrefix = "imap/"},
}};

// Reordering the table or the enum breaks the build here instead of returning another protocol's
// row.
static_assert(kTable[static_cast<int>(Protocol::kSmtp)].protocol == Protocol::kSmtp);
static_assert(kTable[static_cast<int>(Protocol::kFtp)].protocol == Protocol::kFtp);
static_assert(kTable[static_cast<int>(Protocol::kNntp)].protocol == Protocol::kNntp);
static_assert(kTable[static_cast<int>(Protocol::kSnpp)].protocol == Protocol::kSnpp);
static_assert(kTable[static_cast<int>(Protocol::kPop3)].protocol == Protocol::kPop3);
static_assert(kTable[static_cast<int>(Protocol::kImap)].protocol == Protocol::kImap);

}  // namespace

// The table is indexed directly by the enum's value.
const ProtocolConstants& ConstantsOf(Protocol protocol) { return kTable[static_cast<std::size_t>(protocol)]; }

bool AllowedWhileBusy(Protocol protocol, int action) {
  // The range check keeps Bit from shifting by 64 or more. For example, FTP allows kActionFtpAbort
  // while busy, and the other protocols allow only kActionInterrupt.
  return action >= 0 && action < 64 && (ConstantsOf(protocol).allowedWhileBusy & Bit(action)) != 0;
}

std::string ConnectFailedText(std::string_view description) {
  // The same prefix is used for every protocol.
  std::string text = "Failed to connect: ";
  text.append(description);
  return text;
}

std::string DisconnectedText(Protocol protocol, std::string_view description) {
  // SMTP's prefix has no colon, so DisconnectedText(kFtp, "x") gives "Disconnected: x", while SMTP
  // gives "Disconnected x".
  std::string text = ConstantsOf(protocol).disconnectedPrefix;
  text.append(description);
  return text;
}

SslStart ChooseSslStart(Protocol protocol, int sslStartMode, int remotePort) {
  // Modes 1, 2 and 3 force implicit TLS, TLS by command, or none. Any other mode chooses by port.
  switch (sslStartMode) {
    case 1:
      return SslStart::kImplicit;
    case 2:
      return SslStart::kExplicit;
    case 3:
      return SslStart::kNone;
    default: {
      // For example, POP3 on port 110 starts TLS by command and on port 2000 uses implicit TLS.
      // SNPP's plain port of 0 never matches, so under this rule it is always implicit.
      const int plainPort = ConstantsOf(protocol).plainPort;
      return plainPort != 0 && remotePort == plainPort ? SslStart::kExplicit : SslStart::kImplicit;
    }
  }
}

}  // namespace crv::text
