// The fixed facts of each line protocol that the shared command layer needs:
// its codes, which actions may run while another is busy, the texts of its
// connection messages, its log-out command, the port on which SSL starts by
// command, and the service names of its SASL mechanisms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codes.h"

namespace crv::text {

enum class Protocol : std::uint8_t { kSmtp, kFtp, kNntp, kSnpp, kPop3, kImap };

inline constexpr int kActionInterrupt = 0;  // every protocol: sets the interrupt request
inline constexpr int kActionFtpAbort = 1;
inline constexpr int kActionImapIdle = 34;

inline constexpr const char* kTextBusy = "Busy performing current action.";

struct ProtocolConstants {
  Protocol protocol;
  const char* name;                  // "SMTP"
  Rc replyFailureCode;               // a reply the protocol's rule counts as failed
  Rc busyCode;                       // with kTextBusy
  std::uint64_t allowedWhileBusy;    // bit n: action n may start while another runs
  bool interruptOnlyWhileBusy;       // POP3: the interrupt sets the request only while a method runs
  int idleAction;                    // IMAP: while it runs, any request only ends it with "DONE"; else -1
  Rc connectFailureCode;             // error event code for a failed connect or a lost connection; 0 = none
  const char* connectingText;        // trace (information) before connecting
  const char* forcedDisconnectText;  // trace when the log-out command failed
  const char* disconnectedPrefix;    // before the description of a failed disconnect
  const char* logoutCommand;
  int plainPort;                     // automatic SSL start: explicit on this port; 0 = no start-TLS command
  const char* gssapiService;         // GSSAPI service principal prefix; "" = no GSSAPI
  const char* digestUriPrefix;       // DIGEST-MD5 digest-uri prefix; "" = no DIGEST-MD5
};

const ProtocolConstants& ConstantsOf(Protocol protocol);

// Whether `action` may start while another action is in progress.
bool AllowedWhileBusy(Protocol protocol, int action);

// "Failed to connect: " + description.
std::string ConnectFailedText(std::string_view description);
// "Disconnected: " + description ("Disconnected " for SMTP).
std::string DisconnectedText(Protocol protocol, std::string_view description);

// How SSL starts on the control connection, from "SSLStartMode" (0 automatic,
// 1 implicit, 2 explicit, 3 none) and the remote port: automatic is explicit
// on the protocol's plain port and implicit on any other. Unknown modes are
// taken as automatic.
enum class SslStart { kImplicit, kExplicit, kNone };
SslStart ChooseSslStart(Protocol protocol, int sslStartMode, int remotePort);

}  // namespace crv::text
