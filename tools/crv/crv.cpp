// crv: a command-line host for the library, built on the public header alone.
//
//   crv components        the components this build offers, with their version text
//   crv connect HOST PORT [options]
//                         sends the lines read from stdin and prints what arrives
//   crv serve PORT [options]
//                         an echo (or line-echo) server
//   crv get|head|delete URL, crv post URL DATA, crv put URL FILE
//                         HTTP and HTTPS requests (crv_http.cpp)
//   crv mail send|queue|flush ...
//                         sends mail, writes or replays a queue folder (crv_mail.cpp)
//   crv pop list|get|delete SERVER[:PORT] ...
//                         a POP3 mailbox (crv_pop.cpp)
//   crv cert VERB ...     certificates, keys and stores (crv_cert.cpp)
//   crv help              this text
#include <corvanessl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// One component: its name and the create, property-read and destroy entry points used for the
// listing.
struct ComponentEntry {
  const char* name;
  void* (*create)(crv_event_callback, void*, void*);
  void* (*get)(void*, int, int, int*);
  int (*destroy)(void*);
};

// Each CRV_COMPONENT(N) line of components.def expands to {"N", N_Create, N_Get, N_Destroy}. The
// null entry ends the list, and it also keeps the array non-empty when the file lists nothing.
constexpr ComponentEntry kComponents[] = {
#define CRV_COMPONENT(N) {#N, N##_Create, N##_Get, N##_Destroy},
#include <corvanessl/components.def>
#undef CRV_COMPONENT
    {nullptr, nullptr, nullptr, nullptr},
};

// Each component is created without an event callback, asked for its version text, and destroyed.
// The first failed creation stops the listing with 1, after the earlier lines are already printed.
int ListComponents() {
  int count = 0;
  for (const ComponentEntry* c = kComponents; c->name != nullptr; ++c) {
    void* obj = c->create(nullptr, nullptr, nullptr);
    if (obj == nullptr) {
      std::fprintf(stderr, "crv: %s: could not create an object\n", c->name);
      return 1;
    }
    // CRV_PROP_VERSION read through the component's own Get function. The text is printed before
    // the object is destroyed.
    const char* version = static_cast<const char*>(c->get(obj, CRV_PROP_VERSION, 0, nullptr));
    std::printf("%-14s %s\n", c->name, version);
    c->destroy(obj);
    ++count;
  }
  if (count == 0) std::printf("libcorvanessl: this build offers no components yet\n");
  return 0;
}

// The same text serves both uses: exit 0 when help is asked for on stdout, 2 for a usage error on
// stderr.
int Usage(FILE* to) {
  std::fputs(
      "usage: crv COMMAND\n"
      "  components   list the components this build offers, with their version text\n"
      "  connect HOST PORT [options]\n"
      "               connect, send the lines read from standard input (each ended\n"
      "               with CR LF) and print what arrives until input ends\n"
      "      --tls          TLS from the first byte\n"
      "      --starttls     plain first: print the greeting (if any), send the\n"
      "                     first input line (the start command), print its\n"
      "                     reply, then start TLS for the rest\n"
      "      --insecure     accept a server certificate that fails the check\n"
      "      --proxy TYPE:HOST:PORT[:USER:PASS]\n"
      "                     through a proxy; TYPE is http, socks4 or socks5\n"
      "      --timeout S    seconds to wait for the connection and each reply (10)\n"
      "      --line         request/response: after each line sent, print one\n"
      "                     reply line\n"
      "      -v             print connection and TLS progress on standard error\n"
      "  serve PORT [options]\n"
      "               echo server: sends back what each client sends (PORT 0\n"
      "               picks a free port; the port is printed); ends on Ctrl-C\n"
      "      --line         line echo: each line comes back ended with CR LF\n"
      "      --tls CERTFILE TLS with the certificate and key in CERTFILE (PEM, or\n"
      "                     PFX when it ends in .pfx or .p12)\n"
      "      --password P   the password of CERTFILE\n"
      "      --host ADDR    listen on this local address only (default: all)\n"
      "      -v             print connections and TLS progress on standard error\n"
      "  get URL [options]     print the body of URL (http or https)\n"
      "  head URL [options]    print the status line and headers\n"
      "  post URL DATA [options]\n"
      "                        send DATA as the body (form type unless -H names one)\n"
      "  put URL FILE [options]\n"
      "                        send FILE as the body\n"
      "  delete URL [options]\n"
      "      -o FILE            write a successful body to FILE\n"
      "      -H 'Name: value'   an extra header line (repeatable)\n"
      "      --user U:P         credentials (Basic)\n"
      "      --proxy HOST:PORT  through an HTTP proxy (https goes through a tunnel)\n"
      "      --proxy-user U:P   the proxy's credentials (Basic)\n"
      "      -L                 follow redirects (up to 20)\n"
      "      --insecure         accept a server certificate that fails the check\n"
      "      --timeout S        seconds without progress before giving up (30)\n"
      "      -v                 print status, redirects and headers on standard error\n"
      "  mail send [options] SERVER[:PORT]\n"
      "               send one message\n"
      "  mail queue DIR [options]\n"
      "               write the message into a new queue file of DIR; prints its name\n"
      "  mail flush DIR SERVER[:PORT] [options]\n"
      "               send every queue file of DIR\n"
      "      --from ADDR --to LIST --cc LIST --bcc LIST (comma-separated) --subject TEXT\n"
      "      --body TEXT | --file FILE   the message text (- reads standard input)\n"
      "      --user U --password P | --password-env VAR\n"
      "      --auth login|cram-md5|ntlm|kerberos   (login when --user is given)\n"
      "      --tls implicit|explicit|none   default: STARTTLS on port 25, TLS at once\n"
      "                     on any other (the port is 25, or 465 with implicit)\n"
      "      --insecure     accept a server certificate that fails the check\n"
      "      --hello NAME   the EHLO name   --timeout S (60)   -v  the protocol trace\n"
      "  pop list SERVER[:PORT] [options]\n"
      "               number, size and UID of each message in the mailbox\n"
      "  pop get SERVER[:PORT] N [-o FILE] [options]\n"
      "               message N, whole, to standard output or FILE\n"
      "  pop delete SERVER[:PORT] N [options]\n"
      "               delete message N (the server applies it at the log-out)\n"
      "      --user U           the mailbox's user\n"
      "      --password P       its password (or --password-env VAR to read it from VAR)\n"
      "      --auth M           user (USER/PASS, the default), apop, cram-md5, plain,\n"
      "                         digest-md5, ntlm or kerberos\n"
      "      --tls MODE         implicit (TLS from the first byte), explicit (STLS) or\n"
      "                         none; without it STLS on port 110, implicit elsewhere\n"
      "      --insecure         accept a server certificate that fails the check\n"
      "      --timeout S        seconds without progress before giving up (30)\n"
      "      -v                 print the protocol trace on standard error\n"
      "  cert VERB [options]   certificates and keys in the stores ($CORVANE_CERT_HOME)\n"
      "      stores             the store names (--machine: the machine's)\n"
      "      list STORE         each certificate: serial, key flag, subject\n"
      "      create SUBJECT     a self-signed certificate (an authority) with a new key\n"
      "      issue SUBJECT --by ISSUER\n"
      "                         a certificate with a new key, signed by ISSUER\n"
      "      csr SUBJECT [--key NAME]\n"
      "                         a new key (in container NAME) and its request, PEM\n"
      "      sign CSRFILE [--by ISSUER]\n"
      "                         the certificate for the request, PEM (ISSUER: the\n"
      "                         store's first certificate when not given)\n"
      "      export SUBJECT FILE [--password P]\n"
      "                         certificate and key as a PFX file (mode 0600)\n"
      "      import FILE [--password P] [--subject S]\n"
      "                         from a PFX file, or a PEM or DER certificate\n"
      "      chain SUBJECT      the chain to its root with the trust bits\n"
      "      delete SUBJECT     remove the certificate and its key\n"
      "      --store S          the store (MY); --machine: the machine's stores\n"
      "      --serial N         serial number of create, issue, sign (now in seconds)\n"
      "  help         show this text\n",
      to);
  // Only stdout gets 0; any other stream counts as misuse.
  return to == stdout ? 0 : 2;
}

// --- connect ---------------------------------------------------------------------------------

struct ConnectOptions {
  std::string host;
  int port = 0;
  bool tls = false;
  bool startTls = false;
  bool insecure = false;
  bool lineMode = false;
  bool verbose = false;
  // Seconds, used for the connection and for each blocking send or reply. PrintLinesUntilQuiet and
  // the stream pump change it for a time.
  int timeout = 10;
  // 0 means no proxy. ParseProxy sets 1 for http, 2 for socks4 and 3 for socks5.
  int proxyType = 0;
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
};

// The session's view of the events it cares about.
struct Session {
  // The connection object. It is destroyed by the guard in Connect.
  void* obj = nullptr;
  const ConnectOptions* options = nullptr;
  bool printData = true;  // off while replies are read line by line
  bool disconnected = false;
  int disconnectCode = 0;
  std::string disconnectText;
  // Set on each arriving piece of data. Stream mode waits until this has been still for a moment
  // after input ends.
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
};

// The one event callback. It reads each event's params at the positions used below, records what
// the session needs and returns 0 for every event.
int OnEvent(void* param, int id, int, void** params, int* lengths) {
  auto* s = static_cast<Session*>(param);
  switch (id) {
    case IPPORTS_EVENT_DATAIN:
      if (s->printData) {
        // Written by length, not as a C string, so received zero bytes come through. The flush
        // makes output appear as it arrives.
        std::fwrite(params[0], 1, static_cast<size_t>(lengths[0]), stdout);
        std::fflush(stdout);
      }
      s->lastData = std::chrono::steady_clock::now();
      break;
    case IPPORTS_EVENT_DISCONNECTED:
      s->disconnected = true;
      // The code arrives as an integer stored in the pointer slot.
      s->disconnectCode = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
      s->disconnectText = static_cast<const char*>(params[1]);
      break;
    case IPPORTS_EVENT_ERROR:
      std::fprintf(stderr, "crv: error %d: %s\n", static_cast<int>(reinterpret_cast<intptr_t>(params[0])),
                   static_cast<const char*>(params[1]));
      break;
    case IPPORTS_EVENT_CONNECTIONSTATUS:
      if (s->options->verbose) std::fprintf(stderr, "crv: %s\n", static_cast<const char*>(params[0]));
      break;
    case IPPORTS_EVENT_SSLSTATUS:
      if (s->options->verbose) std::fprintf(stderr, "crv: %s\n", static_cast<const char*>(params[0]));
      break;
    case IPPORTS_EVENT_SSLSERVERAUTHENTICATION: {
      const char* status = static_cast<const char*>(params[3]);
      // params[4] holds the library's accept decision.
      bool accepted = reinterpret_cast<intptr_t>(params[4]) != 0;
      if (!accepted && s->options->insecure) {
        // Writing 1 into params[4] changes the decision the library reads back.
        params[4] = reinterpret_cast<void*>(intptr_t{1});
        std::fprintf(stderr, "crv: accepting the server certificate despite: %s\n", status);
      } else if (!accepted) {
        std::fprintf(stderr, "crv: server certificate refused: %s (--insecure accepts it)\n", status);
      } else if (s->options->verbose) {
        std::fprintf(stderr, "crv: server certificate: %s\n", static_cast<const char*>(params[1]));
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// Prints the last error of the connection and returns 1. A text like "[7] something" is printed as
// it stands; otherwise the code is added in front.
int Fail(const Session& s, const char* what) {
  // Texts derived from a code already start with "[code] ".
  const char* text = IPPortS_GetLastError(s.obj);
  if (text[0] == '[')
    std::fprintf(stderr, "crv: %s failed: %s\n", what, text);
  else
    std::fprintf(stderr, "crv: %s failed: [%d] %s\n", what, IPPortS_GetLastErrorCode(s.obj), text);
  return 1;
}

// The integer travels in the pointer argument itself.
int SetInt(void* obj, int prop, intptr_t value) { return IPPortS_Set(obj, prop, 0, reinterpret_cast<void*>(value), 0); }

int SetText(void* obj, int prop, const std::string& value) { return IPPortS_Set(obj, prop, 0, value.c_str(), 0); }

// Passes one text argument. The second slot stays null.
int CallText(void* obj, int method, const std::string& text) {
  void* params[2] = {const_cast<char*>(text.c_str()), nullptr};
  int lengths[2] = {0, 0};
  return IPPortS_Do(obj, method, 1, params, lengths);
}

int Call(void* obj, int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return IPPortS_Do(obj, method, 0, params, lengths);
}

// The line arrives in params[0]. A null result gives an empty line, and the call's code is
// returned either way.
int GetLine(void* obj, std::string& line) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  int rc = IPPortS_Do(obj, IPPORTS_METHOD_GETLINE, 0, params, lengths);
  line = params[0] != nullptr ? static_cast<const char*>(params[0]) : "";
  return rc;
}

// Standard input, read without stdio so that waiting for it can be mixed
// with handling the connection's events.
class Input {
 public:
  // Whether bytes (or the end) can be read now without blocking.
  static bool Ready() {
    // A zero timeout makes poll return at once. Any returned event counts, so the end of input or
    // a hang-up also reports ready.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, 0) > 0;
  }
  // Reads what is there (blocking until something is); false at the end.
  bool Fill() {
    // Once the end is seen, no more reads are tried.
    if (ended_) return false;
    char buffer[4096];
    ssize_t n;
    do {
      // Retries reads cut short by a signal. Zero bytes (end of input) and any other read error
      // both mark the end.
      n = read(STDIN_FILENO, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // The next complete line without its line break; at the end of input also
  // an unterminated last line.
  bool TakeLine(std::string& line) {
    // Example: with "ab\r\ncd" pending and input still open, this returns "ab" and keeps "cd".
    // Once input has ended, the next call returns "cd" as the last line.
    size_t eol = pending_.find('\n');
    if (eol == std::string::npos) {
      if (!ended_ || pending_.empty()) return false;
      eol = pending_.size();
    }
    line = pending_.substr(0, eol);
    // For an unterminated last line, eol equals the size, and the min stops the erase from going
    // past the end.
    pending_.erase(0, std::min(eol + 1, pending_.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  // Blocks until a line is there; false when input ended without one.
  bool ReadLine(std::string& line) {
    // When the end arrives without a line break, the one more TakeLine returns the unterminated
    // tail, or false if nothing is left.
    while (!TakeLine(line))
      if (!Fill()) return TakeLine(line);
    return true;
  }
  bool ended() const { return ended_; }

 private:
  std::string pending_;
  bool ended_ = false;
};

// Sends a line with the blocking send (Timeout > 0 while it runs).
int SendLine(Session& s, const std::string& line) {
  // Set before every send, because PrintLinesUntilQuiet and the stream pump leave other values in
  // the timeout.
  SetInt(s.obj, IPPORTS_PROP_TIMEOUT, s.options->timeout);
  int rc = CallText(s.obj, IPPORTS_METHOD_SENDLINE, line);
  return rc;
}

// Prints the lines that arrive until none has come for a moment (a greeting,
// a reply of one or more lines). False when the wait failed otherwise.
bool PrintLinesUntilQuiet(Session& s) {
  constexpr int kQuietMs = 700;
  // The timeout is read as milliseconds only while this setting is on. It is switched back before
  // returning.
  CallText(s.obj, IPPORTS_METHOD_CONFIG, "TimeoutInMilliseconds=true");
  SetInt(s.obj, IPPORTS_PROP_TIMEOUT, kQuietMs);
  std::string line;
  int rc;
  while ((rc = GetLine(s.obj, line)) == 0) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // A quiet connection ends the loop with the specific code 301 and exactly the text "Timeout.";
  // only that counts as success. Any other failure, such as a disconnect, returns false.
  bool quiet = rc == 301 && std::strcmp(IPPortS_GetLastError(s.obj), "Timeout.") == 0;
  CallText(s.obj, IPPORTS_METHOD_CONFIG, "TimeoutInMilliseconds=false");
  SetInt(s.obj, IPPORTS_PROP_TIMEOUT, s.options->timeout);
  return quiet;
}

// One reply line is read after each line sent, using the single-line mode and the timeout in
// seconds that SendLine restores.
int RunLineMode(Session& s, Input& input) {
  std::string line;
  while (input.ReadLine(line)) {
    if (SendLine(s, line) != 0) return Fail(s, "send");
    std::string reply;
    if (GetLine(s.obj, reply) != 0) return Fail(s, "waiting for a reply line");
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Stream mode: input lines go out as they are read, arriving data is printed
// as it comes; at the end of input, what is still on its way is awaited
// until the connection has been quiet for a moment.
int RunStreamMode(Session& s, Input& input) {
  // The quiet wait is the timeout capped at two seconds. A timeout of 10 gives 2000 ms, and a
  // timeout of 1 gives 1000 ms.
  auto quietLimit = std::chrono::milliseconds(std::min(s.options->timeout, 2) * 1000);
  std::chrono::steady_clock::time_point inputEnded;
  SetInt(s.obj, IPPORTS_PROP_ACCEPTDATA, 1);
  while (!s.disconnected) {
    if (!input.ended()) {
      // Fill runs only when Ready says it will not block. A false Fill marks the moment input
      // ended; all complete lines are then sent.
      if (Input::Ready() && !input.Fill()) inputEnded = std::chrono::steady_clock::now();
      std::string line;
      while (input.TakeLine(line))
        if (SendLine(s, line) != 0) return Fail(s, "send");
    } else if (std::chrono::steady_clock::now() - std::max(inputEnded, s.lastData) > quietLimit) {
      // Quiet counts from the later of input's end and the last data. If data arrives 1.5 s after
      // the input ends, the wait starts again from that data.
      break;
    }
    // Pumping without a timeout: data is handed up as it arrives, never held.
    SetInt(s.obj, IPPORTS_PROP_TIMEOUT, 0);
    Call(s.obj, IPPORTS_METHOD_DOEVENTS);
  }
  // A disconnect with code 0 is a normal close, not an error.
  if (s.disconnected && s.disconnectCode != 0) {
    std::fprintf(stderr, "crv: disconnected: [%d] %s\n", s.disconnectCode, s.disconnectText.c_str());
    return 1;
  }
  return 0;
}

// Splits on every colon. For example, "socks5:h:1080:u:p" gives 5 parts, while a host or password
// that contains a colon gives too many parts and is rejected. atoi gives 0 for a port that is not
// a number, and that fails the last check.
bool ParseProxy(const std::string& spec, ConnectOptions& o) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = spec.find(':', start);
    parts.push_back(spec.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3 && parts.size() != 5) return false;
  if (parts[0] == "http") {
    o.proxyType = 1;
  } else if (parts[0] == "socks4") {
    o.proxyType = 2;
  } else if (parts[0] == "socks5") {
    o.proxyType = 3;
  } else {
    return false;
  }
  o.proxyHost = parts[1];
  o.proxyPort = std::atoi(parts[2].c_str());
  if (parts.size() == 5) {
    o.proxyUser = parts[3];
    o.proxyPassword = parts[4];
  }
  return !o.proxyHost.empty() && o.proxyPort > 0;
}

// Starts at argv[2], after the program and the command. An option that needs a value but comes
// last fails the i + 1 < argc test and lands in the unknown-option branch.
int ParseConnect(int argc, char** argv, ConnectOptions& o) {
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--starttls") {
      o.startTls = true;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--line") {
      o.lineMode = true;
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--timeout" && i + 1 < argc) {
      o.timeout = std::atoi(argv[++i]);
      if (o.timeout <= 0) {
        std::fprintf(stderr, "crv: --timeout needs a positive number of seconds\n");
        return 2;
      }
    } else if (a == "--proxy" && i + 1 < argc) {
      if (!ParseProxy(argv[++i], o)) {
        std::fprintf(stderr, "crv: --proxy wants TYPE:HOST:PORT[:USER:PASS] with TYPE http, socks4 or socks5\n");
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "crv: unknown option '%s'\n", a.c_str());
      return Usage(stderr);
    } else {
      positional.push_back(a);
    }
  }
  // Exactly HOST and PORT, in that order.
  if (positional.size() != 2) return Usage(stderr);
  o.host = positional[0];
  // atoi gives 0 for text that is not a number, so the range check below catches it.
  o.port = std::atoi(positional[1].c_str());
  if (o.port <= 0 || o.port > 65535) {
    std::fprintf(stderr, "crv: '%s' is not a port number\n", positional[1].c_str());
    return 2;
  }
  if (o.tls && o.startTls) {
    std::fprintf(stderr, "crv: choose one of --tls and --starttls\n");
    return 2;
  }
  return 0;
}

int Connect(int argc, char** argv) {
  ConnectOptions o;
  if (int rc = ParseConnect(argc, argv, o); rc != 0) return rc;
  Session s;
  s.options = &o;
  s.obj = IPPortS_Create(&OnEvent, &s, nullptr);
  if (s.obj == nullptr) {
    std::fprintf(stderr, "crv: could not create a connection object\n");
    return 1;
  }
  // Destroys the object on every return path after creation, including the early Fail returns.
  struct Destroy {
    void* obj;
    ~Destroy() { IPPortS_Destroy(obj); }
  } destroy{s.obj};

  // Mapped from the options: 1 with --tls, 2 with --starttls, 3 otherwise.
  SetInt(s.obj, IPPORTS_PROP_SSLSTARTMODE, o.tls ? 1 : o.startTls ? 2 : 3);
  SetInt(s.obj, IPPORTS_PROP_TIMEOUT, o.timeout);
  if (o.proxyType != 0) {
    SetInt(s.obj, IPPORTS_PROP_FIREWALLTYPE, o.proxyType);
    // Only the host setting is checked. The others are set as given, with empty user and password
    // when none are given.
    if (SetText(s.obj, IPPORTS_PROP_FIREWALLHOST, o.proxyHost) != 0) return Fail(s, "setting the proxy host");
    SetInt(s.obj, IPPORTS_PROP_FIREWALLPORT, o.proxyPort);
    SetText(s.obj, IPPORTS_PROP_FIREWALLUSER, o.proxyUser);
    SetText(s.obj, IPPORTS_PROP_FIREWALLPASSWORD, o.proxyPassword);
  }
  // Replies are read line by line by GetLine here, so DATAIN must not print them as well.
  if (o.lineMode || o.startTls) {
    SetInt(s.obj, IPPORTS_PROP_SINGLELINEMODE, 1);
    s.printData = false;
  }

  // The port travels as an integer in the second pointer slot.
  void* params[2] = {const_cast<char*>(o.host.c_str()), reinterpret_cast<void*>(static_cast<intptr_t>(o.port))};
  int lengths[2] = {0, 0};
  if (IPPortS_Do(s.obj, IPPORTS_METHOD_CONNECT, 2, params, lengths) != 0) return Fail(s, "connect");
  if (o.verbose) std::fprintf(stderr, "crv: connected to %s port %d\n", o.host.c_str(), o.port);

  Input input;
  if (o.startTls) {
    std::string command;
    // The start command is read from input before the greeting is awaited, so a missing command
    // fails before anything is sent.
    if (!input.ReadLine(command)) {
      std::fprintf(stderr, "crv: --starttls needs the start command as the first input line\n");
      return 2;
    }
    // A greeting, if the server sends one, comes before the command goes out.
    if (!PrintLinesUntilQuiet(s)) return Fail(s, "waiting for the greeting");
    if (SendLine(s, command) != 0) return Fail(s, "sending the start command");
    if (!PrintLinesUntilQuiet(s)) return Fail(s, "waiting for the reply to the start command");
    if (Call(s.obj, IPPORTS_METHOD_STARTSSL) != 0) return Fail(s, "starting TLS");
    // Stream mode goes back to raw data that is printed as it arrives. Line mode keeps single
    // lines for RunLineMode.
    if (!o.lineMode) {
      SetInt(s.obj, IPPORTS_PROP_SINGLELINEMODE, 0);
      s.printData = true;
    }
  }

  int rc = o.lineMode ? RunLineMode(s, input) : RunStreamMode(s, input);
  // The seconds timeout is restored, because the stream pump leaves it at 0, and the disconnect
  // below uses it.
  SetInt(s.obj, IPPORTS_PROP_TIMEOUT, o.timeout);
  // Disconnects only a connection that is still open. A disconnect failure is reported only when
  // the run itself succeeded, so an earlier error code is kept.
  if (!s.disconnected && Call(s.obj, IPPORTS_METHOD_DISCONNECT) != 0 && rc == 0) return Fail(s, "disconnect");
  return rc;
}

}  // namespace

int Serve(int argc, char** argv);  // crv_serve.cpp
bool IsHttpVerb(const std::string& command);  // crv_http.cpp
int HttpRequest(int argc, char** argv);       // crv_http.cpp
int Mail(int argc, char** argv);              // crv_mail.cpp
int PopCommand(int argc, char** argv);        // crv_pop.cpp
int Cert(int argc, char** argv);              // crv_cert.cpp

// Dispatch on the first argument. Without one, usage goes to stderr with exit 2. The help forms
// print to stdout and exit 0.
int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  std::string command = argv[1];
  if (command == "components") return ListComponents();
  if (command == "connect") return Connect(argc, argv);
  if (command == "serve") return Serve(argc, argv);
  if (command == "cert") return Cert(argc, argv);
  // Other files decide which words are HTTP verbs. Earlier commands are matched before this check,
  // later ones after it.
  if (IsHttpVerb(command)) return HttpRequest(argc, argv);
  if (command == "mail") return Mail(argc, argv);
  if (command == "pop") return PopCommand(argc, argv);
  if (command == "help" || command == "--help" || command == "-h") return Usage(stdout);
  std::fprintf(stderr, "crv: unknown command '%s'\n", argv[1]);
  return Usage(stderr);
}
