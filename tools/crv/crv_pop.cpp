// crv pop list / get / delete: a POP3 mailbox through the POPS component, on
// the public header alone.
//
//   crv pop list SERVER[:PORT] [options]          number, size and UID of each message
//   crv pop get SERVER[:PORT] N [-o FILE] [options]
//                                                 message N, whole, to standard output or FILE
//   crv pop delete SERVER[:PORT] N [options]      deletes message N (applied at the log-out)
//
// Options: --user U, --password P or --password-env VAR, --auth user|apop|
// cram-md5|plain|digest-md5|ntlm|kerberos, --tls implicit|explicit|none,
// --insecure, --timeout S, -v. Without --tls the port decides: STLS on 110,
// TLS from the first byte on any other. Each failure prints its code and text.
#include <corvanessl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Filled by ParsePop and read by Run. OnPopEvent reaches it through PopSession::options for the
// insecure and verbose flags.
struct PopOptions {
  std::string verb;
  std::string host;
  // Still 0 after the host is split when no port was given; ParsePop then sets 995 for implicit
  // TLS and 110 otherwise.
  int port = 0;
  // The message number for get and delete; ParsePop rejects anything below 1.
  int number = 0;
  std::string outFile;
  std::string user;
  std::string password;
  // The default 0 is what AuthMethodNamed returns for "user".
  int authMethod = 0;
  // 0 when --tls is not given; otherwise 1 implicit, 2 explicit, 3 none, from TlsModeNamed.
  int sslStartMode = 0;
  bool insecure = false;
  bool verbose = false;
  int timeout = 30;
};

// The event parameter of the POPS object. It gives the callback the options and collects the
// listing across two calls.
struct PopSession {
  const PopOptions* options = nullptr;
  // The map keeps entries sorted by number, so the listing prints in ascending order.
  std::map<int, std::pair<int, std::string>> list;  // number -> size, UID
};

int OnPopEvent(void* param, int id, int, void** params, int*) {
  auto* s = static_cast<PopSession*>(param);
  switch (id) {
    case POPS_EVENT_MESSAGELISTENTRY: {
      // operator[] creates the entry the first time a number is seen, so the sizes pass and the
      // UIDs pass fill the same entry. A non-empty UID in params[1] is stored; otherwise the size
      // in params[2] is. For example, message 3 reads (1200, "") after sizes and (1200, "a1b")
      // after UIDs.
      auto& entry = s->list[static_cast<int>(reinterpret_cast<intptr_t>(params[0]))];
      const std::string uid = params[1] != nullptr ? static_cast<const char*>(params[1]) : "";
      if (!uid.empty()) entry.second = uid;
      else entry.first = static_cast<int>(reinterpret_cast<intptr_t>(params[2]));
      break;
    }
    case POPS_EVENT_SSLSERVERAUTHENTICATION:
      // As in the mail command, --insecure forces the accept flag params[4] to 1 before it is
      // tested.
      if (s->options->insecure) params[4] = reinterpret_cast<void*>(intptr_t{1});
      if (reinterpret_cast<intptr_t>(params[4]) == 0)
        std::fprintf(stderr, "crv: server certificate refused: %s\n", static_cast<const char*>(params[3]));
      break;
    case POPS_EVENT_PROTOCOLTRACE:
      if (s->options->verbose) {
        static const char* const kArrows[] = {"> ", "< ", "* "};
        const auto direction = reinterpret_cast<intptr_t>(params[0]);
        // Clamps the direction so that any value outside 0..2 uses "* " and never indexes past the
        // array.
        std::fprintf(stderr, "%s%s\n", kArrows[direction >= 0 && direction <= 2 ? direction : 2],
                     static_cast<const char*>(params[1]));
      }
      break;
    case POPS_EVENT_SSLSTATUS:
      if (s->options->verbose) std::fprintf(stderr, "* %s\n", static_cast<const char*>(params[0]));
      break;
    default:
      break;
  }
  return 0;
}

int PopUsage() {
  std::fputs("usage: crv pop list SERVER[:PORT] [options]\n"
             "       crv pop get SERVER[:PORT] N [-o FILE] [options]\n"
             "       crv pop delete SERVER[:PORT] N [options]\n"
             "options: --user U  --password P | --password-env VAR\n"
             "         --auth user|apop|cram-md5|plain|digest-md5|ntlm|kerberos\n"
             "         --tls implicit|explicit|none  --insecure  --timeout S  -v\n",
             stderr);
  return 2;
}

// The number is passed unchanged to POPS_PROP_AUTHMETHOD; -1 marks an unknown name.
int AuthMethodNamed(const std::string& name) {
  static const std::map<std::string, int> kMethods = {{"user", 0},  {"cram-md5", 1},   {"ntlm", 2},    {"apop", 3},
                                                      {"plain", 4}, {"digest-md5", 5}, {"kerberos", 6}};
  auto it = kMethods.find(name);
  return it == kMethods.end() ? -1 : it->second;
}

int TlsModeNamed(const std::string& name) {
  if (name == "implicit") return 1;
  if (name == "explicit") return 2;
  if (name == "none") return 3;
  return -1;
}

// Returns 0 on success and otherwise the exit status, 2, that PopCommand returns as is; most
// failures also print the usage.
int ParsePop(int argc, char** argv, PopOptions& o) {
  if (argc < 4) return PopUsage();
  o.verb = argv[2];
  if (o.verb != "list" && o.verb != "get" && o.verb != "delete") return PopUsage();
  std::string server = argv[3];
  auto colon = server.rfind(':');
  // The port is split off only when there is exactly one colon and no ']'. Text like "::1" or
  // "[::1]:995" is kept whole as the host, port included. atoi turns "host:abc" into port 0, which
  // the default below then replaces.
  if (colon != std::string::npos && server.find(']') == std::string::npos && server.find(':') == colon) {
    o.port = std::atoi(server.c_str() + colon + 1);
    server.resize(colon);
  }
  o.host = server;
  int i = 4;
  if (o.verb != "list") {
    if (i >= argc) return PopUsage();
    // atoi gives 0 for text that is not a number, so "abc" is refused just like "0".
    o.number = std::atoi(argv[i++]);
    if (o.number <= 0) {
      std::fprintf(stderr, "crv: the message number must be 1 or more\n");
      return 2;
    }
  }
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails its test and falls through to the
    // unknown-option branch. So does -o for list or delete.
    bool hasValue = i + 1 < argc;
    if (a == "-o" && hasValue && o.verb == "get") {
      o.outFile = argv[++i];
    } else if (a == "--user" && hasValue) {
      o.user = argv[++i];
    } else if (a == "--password" && hasValue) {
      o.password = argv[++i];
    } else if (a == "--password-env" && hasValue) {
      const char* value = std::getenv(argv[++i]);
      if (value == nullptr) {
        std::fprintf(stderr, "crv: the environment has no %s\n", argv[i]);
        return 2;
      }
      o.password = value;
    } else if (a == "--auth" && hasValue) {
      o.authMethod = AuthMethodNamed(argv[++i]);
      if (o.authMethod < 0) {
        std::fprintf(stderr, "crv: unknown log-in method '%s'\n", argv[i]);
        return PopUsage();
      }
    } else if (a == "--tls" && hasValue) {
      o.sslStartMode = TlsModeNamed(argv[++i]);
      if (o.sslStartMode < 0) {
        std::fprintf(stderr, "crv: --tls wants implicit, explicit or none\n");
        return PopUsage();
      }
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--timeout" && hasValue) {
      o.timeout = std::atoi(argv[++i]);
    } else if (a == "-v") {
      o.verbose = true;
    } else {
      std::fprintf(stderr, "crv: unknown option '%s'\n", a.c_str());
      return PopUsage();
    }
  }
  // Only --tls implicit moves the default to 995; explicit, none and no --tls all use 110.
  if (o.port == 0) o.port = o.sslStartMode == 1 ? 995 : 110;
  return 0;
}

// Prints the failure of the last call and returns the exit status.
int Failed(void* obj, int rc) {
  // rc is the code the failed call returned. A null text prints as empty.
  const char* text = POPS_GetLastError(obj);
  std::fprintf(stderr, "crv: error %d: %s\n", rc, text != nullptr ? text : "");
  return 1;
}

// Runs a method that takes no arguments; the one-element arrays are empty placeholders.
int Call(void* obj, int method) {
  void* params[1] = {nullptr};
  int lengths[1] = {0};
  return POPS_Do(obj, method, 0, params, lengths);
}

int SetInt(void* obj, int prop, intptr_t value) { return POPS_Set(obj, prop, 0, reinterpret_cast<void*>(value), 0); }
int SetText(void* obj, int prop, const std::string& value) { return POPS_Set(obj, prop, 0, value.c_str(), 0); }

// The results of the Set calls are not checked; a bad setting shows up as a failure of Connect.
int Run(void* obj, const PopOptions& o, PopSession& s) {
  SetText(obj, POPS_PROP_SERVERHOST, o.host);
  SetInt(obj, POPS_PROP_SERVERPORT, o.port);
  SetInt(obj, POPS_PROP_SSLSTARTMODE, o.sslStartMode);
  SetInt(obj, POPS_PROP_TIMEOUT, o.timeout);
  SetText(obj, POPS_PROP_USER, o.user);
  SetText(obj, POPS_PROP_PASSWORD, o.password);
  SetInt(obj, POPS_PROP_AUTHMETHOD, o.authMethod);
  if (int rc = Call(obj, POPS_METHOD_CONNECT); rc != 0) return Failed(obj, rc);
  int rc = 0;
  if (o.verb == "list") {
    // Each listing call fills s.list through OnPopEvent. The table is printed only when both
    // succeed, and a message without a UID prints an empty UID column.
    rc = Call(obj, POPS_METHOD_LISTMESSAGESIZES);
    if (rc == 0) rc = Call(obj, POPS_METHOD_LISTMESSAGEUIDS);
    if (rc == 0)
      for (const auto& [number, entry] : s.list) std::printf("%d %d %s\n", number, entry.first, entry.second.c_str());
  } else if (o.verb == "get") {
    // The whole message as the server holds it: into the file without a
    // copy in memory, or collected and then printed.
    SetInt(obj, POPS_PROP_INCLUDEHEADERS, 1);
    if (!o.outFile.empty()) {
      SetText(obj, POPS_PROP_LOCALFILE, o.outFile);
      // The result of this configuration call is not checked.
      void* params[2] = {const_cast<char*>("CollectMessageText=false"), nullptr};
      int lengths[2] = {0, 0};
      POPS_Do(obj, POPS_METHOD_CONFIG, 1, params, lengths);
    }
    SetInt(obj, POPS_PROP_MESSAGENUMBER, o.number);
    rc = Call(obj, POPS_METHOD_RETRIEVE);
    if (rc == 0 && o.outFile.empty()) {
      int length = 0;
      // The text is written with the length the component returns rather than up to a terminating
      // NUL.
      const char* text = static_cast<const char*>(POPS_Get(obj, POPS_PROP_MESSAGETEXT, 0, &length));
      if (text != nullptr) std::fwrite(text, 1, static_cast<size_t>(length), stdout);
      std::fflush(stdout);
    }
  } else {
    SetInt(obj, POPS_PROP_MESSAGENUMBER, o.number);
    rc = Call(obj, POPS_METHOD_DELETE);
  }
  if (rc != 0) {
    Failed(obj, rc);
    // On failure the connection is dropped by setting Connected to 0 instead of calling
    // Disconnect, and the status is 1.
    SetInt(obj, POPS_PROP_CONNECTED, 0);
    return 1;
  }
  Call(obj, POPS_METHOD_DISCONNECT);  // a deletion takes effect here
  return 0;
}

}  // namespace

int PopCommand(int argc, char** argv) {
  PopOptions o;
  if (int rc = ParsePop(argc, argv, o); rc != 0) return rc;
  PopSession s;
  s.options = &o;
  // &s is the event parameter and s points to o, so both must outlive obj; obj is destroyed before
  // PopCommand returns.
  void* obj = POPS_Create(&OnPopEvent, &s, nullptr);
  if (obj == nullptr) {
    std::fprintf(stderr, "crv: could not create a POPS object\n");
    return 1;
  }
  int status = Run(obj, o, s);
  POPS_Destroy(obj);
  return status;
}
