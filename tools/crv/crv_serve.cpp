// crv serve: an echo server on the public header alone.
//
//   crv serve PORT [--line] [--tls CERTFILE [--password P]] [--host ADDR] [-v]
//
// Every byte a client sends comes back to it; with --line every line comes
// back followed by CR LF. With --tls the clients talk TLS from their first
// byte, with the certificate and key of CERTFILE (PEM, or PFX for a name
// ending in .pfx or .p12). The server runs until SIGINT or SIGTERM.
#include <corvanessl.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Set by OnSignal and polled by the event loop in Serve; volatile sig_atomic_t lets the handler
// write it safely.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct ServeOptions {
  // -1 means no port was given. 0 is accepted, and Serve then prints the port actually bound, read
  // back after listening starts.
  int port = -1;
  bool line = false;
  bool verbose = false;
  std::string certFile;
  std::string password;
  std::string host;
};

// The event parameter. It carries obj so that the callback can send the echo back on the same
// server.
struct Server {
  void* obj = nullptr;
  const ServeOptions* options = nullptr;
};

// params[0] holds the connection id for the events that use it here.
int Id(void** params) { return static_cast<int>(reinterpret_cast<intptr_t>(params[0])); }

int OnEvent(void* param, int id, int, void** params, int* lengths) {
  auto* s = static_cast<Server*>(param);
  const bool verbose = s->options->verbose;
  switch (id) {
    case IPDAEMONS_EVENT_DATAIN: {
      // Lines end at LF; a client that ends them with CR LF gets its line
      // back without the CR (SendLine adds CR LF).
      std::string text(static_cast<const char*>(params[1]), static_cast<size_t>(lengths[1]));
      if (s->options->line && !text.empty() && text.back() == '\r') text.pop_back();
      // The call takes the connection id and the text; the integer argument has no length, so its
      // size is 0.
      void* call[2] = {params[0], text.data()};
      int sizes[2] = {0, static_cast<int>(text.size())};
      int rc = IPDaemonS_Do(s->obj, s->options->line ? IPDAEMONS_METHOD_SENDLINE : IPDAEMONS_METHOD_SEND, 2, call,
                            sizes);
      if (rc != 0 && verbose)
        std::fprintf(stderr, "crv: connection %d: send failed: %d %s\n", Id(params), rc, IPDaemonS_GetLastError(s->obj));
      break;
    }
    case IPDAEMONS_EVENT_CONNECTED:
      if (verbose)
        std::fprintf(stderr, "crv: connection %d: connected (%d %s)\n", Id(params),
                     static_cast<int>(reinterpret_cast<intptr_t>(params[1])), static_cast<const char*>(params[2]));
      break;
    case IPDAEMONS_EVENT_DISCONNECTED:
      if (verbose)
        std::fprintf(stderr, "crv: connection %d: disconnected (%d %s)\n", Id(params),
                     static_cast<int>(reinterpret_cast<intptr_t>(params[1])), static_cast<const char*>(params[2]));
      break;
    case IPDAEMONS_EVENT_ERROR:
      if (verbose)
        std::fprintf(stderr, "crv: error %d: %s\n", static_cast<int>(reinterpret_cast<intptr_t>(params[0])),
                     static_cast<const char*>(params[1]));
      break;
    case IPDAEMONS_EVENT_SSLSTATUS:
      if (verbose) std::fprintf(stderr, "crv: connection %d: %s\n", Id(params), static_cast<const char*>(params[1]));
      break;
    default:
      break;
  }
  return 0;
}

int ServeUsage() {
  std::fputs("usage: crv serve PORT [--line] [--tls CERTFILE [--password P]] [--host ADDR] [-v]\n", stderr);
  return 2;
}

// Arguments start at argv[2]. The first one that does not start with '-' is the port; a second
// such argument prints the usage. Returns 0, or the 2 from ServeUsage.
int ParseServe(int argc, char** argv, ServeOptions& o) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--line") {
      o.line = true;
    } else if (arg == "-v") {
      o.verbose = true;
    } else if (arg == "--tls") {
      if (!value(o.certFile)) return ServeUsage();
    } else if (arg == "--password") {
      if (!value(o.password)) return ServeUsage();
    } else if (arg == "--host") {
      if (!value(o.host)) return ServeUsage();
    } else if (o.port < 0 && !arg.empty() && arg[0] != '-') {
      char* end = nullptr;
      long port = std::strtol(arg.c_str(), &end, 10);
      // The whole argument must be a number in 0..65535, so "80x" and "70000" print the usage.
      if (*end != '\0' || port < 0 || port > 65535) return ServeUsage();
      o.port = static_cast<int>(port);
    } else {
      return ServeUsage();
    }
  }
  // A port is required, and --password is refused without --tls.
  if (o.port < 0 || (!o.password.empty() && o.certFile.empty())) return ServeUsage();
  return 0;
}

// The comparison is case-sensitive, so "cert.PFX" is loaded as PEM.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int Fail(void* obj, const char* what) {
  std::fprintf(stderr, "crv: %s: %d %s\n", what, IPDaemonS_GetLastErrorCode(obj), IPDaemonS_GetLastError(obj));
  return 1;
}

}  // namespace

int Serve(int argc, char** argv) {
  ServeOptions o;
  if (int rc = ParseServe(argc, argv, o); rc != 0) return rc;
  Server s;
  s.options = &o;
  s.obj = IPDaemonS_Create(&OnEvent, &s, nullptr);
  if (s.obj == nullptr) {
    std::fputs("crv: cannot create the server\n", stderr);
    return 1;
  }
  // setInt carries the integer in the pointer argument; setText passes an explicit length.
  auto setInt = [&](int prop, intptr_t v) { return IPDaemonS_Set(s.obj, prop, 0, reinterpret_cast<void*>(v), 0); };
  auto setText = [&](int prop, const std::string& v) {
    return IPDaemonS_Set(s.obj, prop, 0, v.data(), static_cast<int>(v.size()));
  };
  int rc = 0;
  if (o.line) setText(IPDAEMONS_PROP_DEFAULTEOL, "\n");
  // A send waits for room instead of answering "would block": an echo loses nothing.
  setInt(IPDAEMONS_PROP_DEFAULTTIMEOUT, 30);
  // rc keeps the first failure, and each later step is guarded by rc == 0. The local port is still
  // set either way, but listening never starts after a failure.
  if (!o.host.empty() && setText(IPDAEMONS_PROP_LOCALHOST, o.host) != 0) rc = Fail(s.obj, "local address");
  setInt(IPDAEMONS_PROP_LOCALPORT, o.port);
  // Without --tls, start mode 3 is set, the value --tls none selects in the mail and pop commands.
  if (rc == 0 && o.certFile.empty()) setInt(IPDAEMONS_PROP_SSLSTARTMODE, 3);
  if (rc == 0 && !o.certFile.empty()) {
    bool pfx = EndsWith(o.certFile, ".pfx") || EndsWith(o.certFile, ".p12");
    // Store type 2 is used for names ending in .pfx or .p12, and 6 (PEM) for all others.
    setInt(IPDAEMONS_PROP_SSLCERTSTORETYPE, pfx ? 2 : 6);
    setText(IPDAEMONS_PROP_SSLCERTSTOREPASSWORD, o.password);
    if (setText(IPDAEMONS_PROP_SSLCERTSTORE, o.certFile) != 0) rc = Fail(s.obj, "certificate file");
    // Set last, after the store type, password and file it draws on.
    if (rc == 0 && setText(IPDAEMONS_PROP_SSLCERTSUBJECT, "*") != 0) rc = Fail(s.obj, "certificate");
  }
  if (rc == 0 && setInt(IPDAEMONS_PROP_LISTENING, 1) != 0) rc = Fail(s.obj, "listen");
  if (rc == 0) {
    // Read back after listening starts, so with PORT 0 this prints the port actually bound.
    int port = static_cast<int>(reinterpret_cast<intptr_t>(IPDaemonS_Get(s.obj, IPDAEMONS_PROP_LOCALPORT, 0, nullptr)));
    std::printf("listening on port %d\n", port);
    std::fflush(stdout);
    // The handler only sets g_stop; the loop below sees it after its current DoEvents call
    // returns.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (g_stop == 0) IPDaemonS_Do(s.obj, IPDAEMONS_METHOD_DOEVENTS, 0, nullptr, nullptr);
    // Shutdown runs only when listening started; Destroy below runs on every path after a
    // successful create.
    IPDaemonS_Do(s.obj, IPDAEMONS_METHOD_SHUTDOWN, 0, nullptr, nullptr);
  }
  IPDaemonS_Destroy(s.obj);
  return rc;
}
