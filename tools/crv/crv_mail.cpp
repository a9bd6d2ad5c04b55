// crv mail: sending mail through the SMTPS component, on the public header alone.
//
//   crv mail send [options] SERVER[:PORT]   sends one message
//   crv mail queue DIR [options]            writes it into a new queue file of DIR and prints its name
//   crv mail flush DIR SERVER[:PORT] [options]
//                                           sends every queue file of DIR
//
// Message: --from A, --to LIST, --cc LIST, --bcc LIST (comma-separated),
// --subject S, --body TEXT or --file FILE (the text; "-" reads standard input).
// Server: --user U with --password P or --password-env VAR, --auth
// login|cram-md5|ntlm|kerberos, --tls implicit|explicit|none (default: explicit
// on port 25, implicit on any other), --insecure, --hello NAME, --timeout S,
// -v (the protocol trace on standard error, secrets masked).
// Each failure prints its code and text; the exit status is then 1.
#include <corvanessl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Filled by ParseMailOptions from the command line, then read by Run to set up the component. Mail
// also passes it to SMTPS_Create as the event parameter, so OnMailEvent reads insecure and verbose
// from the same object.
struct MailOptions {
  std::string verb;  // send, queue, flush
  // The queue directory, taken from the first positional argument for queue and flush; it stays
  // empty for send.
  std::string folder;
  std::string server;
  // 0 means no port was given; Run then picks 465 when --tls implicit was chosen and 25 in every
  // other case.
  int port = 0;
  std::string from, to, cc, bcc, subject, body, file;
  std::string user, password;
  // -1 means --auth was not given. Otherwise it holds the number --auth maps to: login 0, cram-md5
  // 1, ntlm 2, kerberos 6.
  int auth = -1;
  int tls = 0;  // SSLStartMode: 0 automatic, 1 implicit, 2 explicit, 3 none
  bool insecure = false;
  bool verbose = false;
  std::string hello;
  // In seconds; --timeout is read with atoi, so a value that is not a number becomes 0.
  int timeout = 60;
};

int MailUsage() {
  std::fputs(
      "usage: crv mail send [options] SERVER[:PORT]\n"
      "       crv mail queue DIR [options]\n"
      "       crv mail flush DIR SERVER[:PORT] [options]\n"
      "  --from ADDR --to LIST --cc LIST --bcc LIST --subject TEXT\n"
      "  --body TEXT | --file FILE (- for standard input)\n"
      "  --user U --password P | --password-env VAR\n"
      "  --auth login|cram-md5|ntlm|kerberos   --tls implicit|explicit|none   --insecure\n"
      "  --hello NAME   --timeout S   -v\n",
      stderr);
  // Status 2 marks a usage error, apart from the 1 that Fail returns for a failed component call.
  return 2;
}

// Called by the component for each event, with the MailOptions given to SMTPS_Create as param. It
// only prints and adjusts the accept flag, and returns 0 for every event.
int OnMailEvent(void* param, int id, int, void** params, int*) {
  const auto* o = static_cast<const MailOptions*>(param);
  switch (id) {
    case SMTPS_EVENT_SSLSERVERAUTHENTICATION:
      // params[4] is the accept flag for the server certificate. --insecure sets it to 1 before
      // the test, so the refusal line (status text from params[3]) is printed only when the flag
      // is still 0.
      if (o->insecure) params[4] = reinterpret_cast<void*>(intptr_t{1});
      if (reinterpret_cast<intptr_t>(params[4]) == 0) {
        std::fprintf(stderr, "crv: server certificate refused: %s\n", static_cast<const char*>(params[3]));
      }
      break;
    case SMTPS_EVENT_ERROR:
      std::fprintf(stderr, "crv: %d: %s\n", static_cast<int>(reinterpret_cast<intptr_t>(params[0])),
                   static_cast<const char*>(params[1]));
      break;
    case SMTPS_EVENT_PROTOCOLTRACE:
      if (o->verbose) {
        const auto direction = reinterpret_cast<intptr_t>(params[0]);
        // Direction 0 prints as ">", 1 as "<", and any other value as "*".
        std::fprintf(stderr, "%s %s\n", direction == 0 ? ">" : direction == 1 ? "<" : "*",
                     static_cast<const char*>(params[1]));
      }
      break;
    default:
      break;
  }
  return 0;
}

// Appends to out without clearing it. Given --body "Hi" and --file note.txt, the body becomes "Hi"
// followed by the file's text. "-" reads standard input, which is left open. On a read error, text
// already read stays in out.
bool ReadText(const std::string& path, std::string& out) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  // Reads 64 KiB at a time until fread returns 0, which happens at end of file or on error; ferror
  // below tells the two apart.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// Splits at the last colon, so "smtp.local:587" gives host "smtp.local" and port 587. Text without
// a colon is all host and leaves port at 0. The port must be only digits in 1..65535, so "host:"
// (port 0) and "host:25x" fail; ":25" fails because the host is empty.
bool SplitServer(const std::string& text, MailOptions& o) {
  const size_t colon = text.rfind(':');
  o.server = text.substr(0, colon);
  if (colon != std::string::npos) {
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return false;
    o.port = static_cast<int>(port);
  }
  return !o.server.empty();
}

bool ParseMailOptions(int argc, char** argv, MailOptions& o) {
  std::vector<std::string> positional;
  // Options start after the verb, which Mail has already read from argv[2].
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as the option's value; returns false when the option is the last
    // argument.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--from") { if (!value(o.from)) return false; }
    else if (a == "--to") { if (!value(o.to)) return false; }
    else if (a == "--cc") { if (!value(o.cc)) return false; }
    else if (a == "--bcc") { if (!value(o.bcc)) return false; }
    else if (a == "--subject") { if (!value(o.subject)) return false; }
    else if (a == "--body") { if (!value(o.body)) return false; }
    else if (a == "--file") { if (!value(o.file)) return false; }
    else if (a == "--user") { if (!value(o.user)) return false; }
    else if (a == "--password") { if (!value(o.password)) return false; }
    else if (a == "--password-env") {
      if (!value(v)) return false;
      const char* p = std::getenv(v.c_str());
      if (p == nullptr) {
        std::fprintf(stderr, "crv: %s is not set\n", v.c_str());
        return false;
      }
      o.password = p;
    } else if (a == "--auth") {
      if (!value(v)) return false;
      if (v == "login") o.auth = 0;
      else if (v == "cram-md5") o.auth = 1;
      else if (v == "ntlm") o.auth = 2;
      else if (v == "kerberos") o.auth = 6;
      else return false;
    } else if (a == "--tls") {
      if (!value(v)) return false;
      if (v == "implicit") o.tls = 1;
      else if (v == "explicit") o.tls = 2;
      else if (v == "none") o.tls = 3;
      else return false;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--hello") {
      if (!value(o.hello)) return false;
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      o.timeout = std::atoi(v.c_str());
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--attach") {
      std::fputs("crv: --attach is not available: the public interface offers no MIME composer\n", stderr);
      return false;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "crv: unknown option %s\n", a.c_str());
      return false;
    } else {
      positional.push_back(a);
    }
  }
  // send wants SERVER, queue wants DIR, flush wants DIR then SERVER. For "flush q smtp.local:25",
  // positional[0] is the folder and back() is the server.
  const size_t wanted = o.verb == "send" ? 1 : o.verb == "queue" ? 1 : 2;
  if (positional.size() != wanted) return false;
  if (o.verb != "send") o.folder = positional[0];
  // queue takes no server, so o.server stays empty; Run checks this to skip all server settings.
  if (o.verb != "queue" && !SplitServer(positional.back(), o)) return false;
  // The file is read only after every option is parsed, so --file may come before or after --body.
  if (!o.file.empty() && !ReadText(o.file, o.body)) {
    std::fprintf(stderr, "crv: cannot read %s\n", o.file.c_str());
    return false;
  }
  return true;
}

int Fail(void* obj) {
  std::fprintf(stderr, "crv: %d: %s\n", SMTPS_GetLastErrorCode(obj), SMTPS_GetLastError(obj));
  return 1;
}

int SetText(void* obj, int prop, const std::string& value) { return SMTPS_Set(obj, prop, 0, value.c_str(), 0); }
// The integer is carried in the pointer argument itself, not pointed to.
int SetInt(void* obj, int prop, intptr_t value) { return SMTPS_Set(obj, prop, 0, reinterpret_cast<void*>(value), 0); }

// Sets the shared settings first: hello, timeout, server and credentials. It then either flushes
// the queue, or sets the message fields and queues or sends. It returns 0 on success and Fail's 1
// otherwise.
int Run(void* obj, const MailOptions& o) {
  if (!o.hello.empty()) {
    std::string setting = "Hello=" + o.hello;
    void* params[2] = {const_cast<char*>(setting.c_str()), nullptr};
    // The result of this configuration call is not checked.
    SMTPS_Do(obj, SMTPS_METHOD_CONFIG, 1, params, nullptr);
  }
  if (SetInt(obj, SMTPS_PROP_TIMEOUT, o.timeout) != 0) return Fail(obj);
  if (!o.server.empty()) {
    if (SetText(obj, SMTPS_PROP_SERVERHOST, o.server) != 0) return Fail(obj);
    // With no port given, --tls implicit gives 465; explicit, none or the automatic default 0
    // gives 25.
    int port = o.port != 0 ? o.port : o.tls == 1 ? 465 : 25;
    if (SetInt(obj, SMTPS_PROP_SERVERPORT, port) != 0) return Fail(obj);
    SetInt(obj, SMTPS_PROP_SSLSTARTMODE, o.tls);
  }
  SetText(obj, SMTPS_PROP_USER, o.user);
  SetText(obj, SMTPS_PROP_PASSWORD, o.password);
  // An explicit --auth wins. With --user but no --auth the method is 0 (login), and with neither
  // it is -1.
  SetInt(obj, SMTPS_PROP_AUTHMETHOD, o.auth >= 0 ? o.auth : o.user.empty() ? -1 : 0);
  if (o.verb == "flush") {
    std::string folder = o.folder;
    // Flush uses only the server and credential settings; the message fields below are never set
    // on this path.
    void* params[1] = {const_cast<char*>(folder.c_str())};
    return SMTPS_Do(obj, SMTPS_METHOD_PROCESSQUEUE, 1, params, nullptr) == 0 ? 0 : Fail(obj);
  }
  SetText(obj, SMTPS_PROP_FROM, o.from);
  SetText(obj, SMTPS_PROP_TOLIST, o.to);
  SetText(obj, SMTPS_PROP_CCLIST, o.cc);
  SetText(obj, SMTPS_PROP_BCCLIST, o.bcc);
  SetText(obj, SMTPS_PROP_SUBJECT, o.subject);
  SetText(obj, SMTPS_PROP_MESSAGETEXT, o.body);
  if (o.verb == "queue") {
    // params[1] starts null and is expected back holding the new queue file's name, which is
    // printed only when the call succeeds.
    void* params[2] = {const_cast<char*>(o.folder.c_str()), nullptr};
    if (SMTPS_Do(obj, SMTPS_METHOD_QUEUE, 1, params, nullptr) != 0) return Fail(obj);
    std::printf("%s\n", static_cast<const char*>(params[1]));
    return 0;
  }
  return SMTPS_Do(obj, SMTPS_METHOD_SEND, 0, nullptr, nullptr) == 0 ? 0 : Fail(obj);
}

}  // namespace

int Mail(int argc, char** argv) {
  MailOptions o;
  if (argc < 3) return MailUsage();
  o.verb = argv[2];
  if ((o.verb != "send" && o.verb != "queue" && o.verb != "flush") || !ParseMailOptions(argc, argv, o)) {
    return MailUsage();
  }
  // &o is the event parameter, so o must outlive obj; obj is destroyed before Mail returns.
  void* obj = SMTPS_Create(&OnMailEvent, &o, nullptr);
  if (obj == nullptr) {
    std::fputs("crv: could not create an SMTPS object\n", stderr);
    return 1;
  }
  int rc = Run(obj, o);
  SMTPS_Destroy(obj);
  return rc;
}
