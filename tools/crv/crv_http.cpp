// crv get / head / post / put / delete: HTTP and HTTPS requests through the
// HTTPS component, on the public header alone.
//
//   crv get URL [-o FILE] [-H 'Name: value']... [--user U:P] [--auth SCHEME] [--proxy HOST:PORT] [--proxy-user U:P] [-L]
//   crv head URL [options]       prints the status line and headers
//   crv post URL DATA [options]  DATA is sent as the body (form type unless -H sets one)
//   crv put URL FILE [options]   the file is the body
//   crv delete URL [options]
//
// --auth basic|digest|ntlm|negotiate picks how --user is presented (basic by
// default). NTLM users may be written DOMAIN\user. negotiate without --user
// uses the Kerberos ticket in the credentials cache (KRB5CCNAME, as kinit left it).
#include <corvanessl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct HttpOptions {
  std::string verb;
  std::string url;
  std::string data;        // post: the body
  std::string uploadFile;  // put: the file sent
  std::string outFile;
  std::string headers;     // extra header lines, each ended with CR LF
  std::string user;
  std::string password;
  int authScheme = -1;  // -1: the component's default (Basic)
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyUser;  // U:P for the proxy's Basic credentials
  bool follow = false;
  bool insecure = false;
  bool verbose = false;
  int timeout = 30;
};

struct HttpSession {
  const HttpOptions* options = nullptr;
  bool printBody = true;
  // The body of a 401 or 407 is held back: when the component answers the
  // challenge another response follows and that body is not the result.
  bool holding = false;
  std::string held;

  void Release() {
    if (!held.empty()) std::fwrite(held.data(), 1, held.size(), stdout);
    held.clear();
    holding = false;
  }
};

int OnHttpEvent(void* param, int id, int, void** params, int* lengths) {
  auto* s = static_cast<HttpSession*>(param);
  switch (id) {
    case HTTPS_EVENT_TRANSFER:
      // Direction 1: received body bytes, written as they arrive.
      if (reinterpret_cast<intptr_t>(params[0]) == 1 && s->printBody && lengths[3] > 0) {
        if (s->holding)
          s->held.append(static_cast<const char*>(params[3]), static_cast<size_t>(lengths[3]));
        else
          std::fwrite(params[3], 1, static_cast<size_t>(lengths[3]), stdout);
      }
      break;
    case HTTPS_EVENT_SSLSERVERAUTHENTICATION:
      if (s->options->insecure) params[4] = reinterpret_cast<void*>(intptr_t{1});
      if (reinterpret_cast<intptr_t>(params[4]) == 0) {
        std::fprintf(stderr, "crv: server certificate refused: %s\n", static_cast<const char*>(params[3]));
      }
      break;
    case HTTPS_EVENT_REDIRECT:
      if (s->options->verbose) std::fprintf(stderr, "crv: redirected to %s\n", static_cast<const char*>(params[0]));
      break;
    case HTTPS_EVENT_STATUS: {
      const auto code = reinterpret_cast<intptr_t>(params[1]);
      s->held.clear();  // a challenge that was answered
      s->holding = code == 401 || code == 407;
      if (s->options->verbose) {
        std::fprintf(stderr, "crv: %s %d %s\n", static_cast<const char*>(params[0]),
                     static_cast<int>(code), static_cast<const char*>(params[2]));
      }
      break;
    }
    case HTTPS_EVENT_ERROR:
      std::fprintf(stderr, "crv: %s\n", static_cast<const char*>(params[1]));
      break;
    default:
      break;
  }
  return 0;
}

int HttpUsage() {
  std::fputs("usage: crv get|head|delete URL [options]\n"
             "       crv post URL DATA [options]\n"
             "       crv put URL FILE [options]\n",
             stderr);
  return 2;
}

// The AuthScheme value of a scheme name; -1 when there is none.
int AuthSchemeNamed(const std::string& name) {
  if (name == "basic") return 0;
  if (name == "digest") return 1;
  if (name == "ntlm") return 4;
  if (name == "negotiate") return 5;
  return -1;
}

int ParseHttp(int argc, char** argv, HttpOptions& o) {
  o.verb = argv[1];
  int i = 2;
  if (i >= argc) return HttpUsage();
  o.url = argv[i++];
  if (o.verb == "post" || o.verb == "put") {
    if (i >= argc) return HttpUsage();
    (o.verb == "post" ? o.data : o.uploadFile) = argv[i++];
  }
  for (; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "-o" && hasValue) {
      o.outFile = argv[++i];
    } else if (a == "-H" && hasValue) {
      o.headers.append(argv[++i]).append("\r\n");
    } else if (a == "--user" && hasValue) {
      std::string v = argv[++i];
      auto colon = v.find(':');
      o.user = v.substr(0, colon);
      if (colon != std::string::npos) o.password = v.substr(colon + 1);
    } else if (a == "--auth" && hasValue) {
      o.authScheme = AuthSchemeNamed(argv[++i]);
      if (o.authScheme < 0) {
        std::fprintf(stderr, "crv: unknown authentication scheme '%s' (basic, digest, ntlm, negotiate)\n", argv[i]);
        return HttpUsage();
      }
    } else if (a == "--proxy" && hasValue) {
      std::string v = argv[++i];
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return HttpUsage();
      o.proxyHost = v.substr(0, colon);
      o.proxyPort = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--proxy-user" && hasValue) {
      o.proxyUser = argv[++i];
    } else if (a == "--timeout" && hasValue) {
      o.timeout = std::atoi(argv[++i]);
    } else if (a == "-L") {
      o.follow = true;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "-v") {
      o.verbose = true;
    } else {
      std::fprintf(stderr, "crv: unknown option '%s'\n", a.c_str());
      return HttpUsage();
    }
  }
  return 0;
}

int SetText(void* obj, int prop, const std::string& value) { return HTTPS_Set(obj, prop, 0, value.c_str(), 0); }
int SetInt(void* obj, int prop, intptr_t value) { return HTTPS_Set(obj, prop, 0, reinterpret_cast<void*>(value), 0); }
// 64-bit properties take a pointer to the value.
int SetInt64(void* obj, int prop, int64_t value) { return HTTPS_Set(obj, prop, 0, &value, 0); }

int MethodFor(const std::string& verb) {
  if (verb == "head") return HTTPS_METHOD_HEAD;
  if (verb == "post") return HTTPS_METHOD_POST;
  if (verb == "put") return HTTPS_METHOD_PUT;
  if (verb == "delete") return HTTPS_METHOD_DELETE;
  return HTTPS_METHOD_GET;
}

}  // namespace

bool IsHttpVerb(const std::string& command) {
  return command == "get" || command == "head" || command == "post" || command == "put" || command == "delete";
}

int HttpRequest(int argc, char** argv) {
  HttpOptions o;
  if (int rc = ParseHttp(argc, argv, o); rc != 0) return rc;
  HttpSession session;
  session.options = &o;
  session.printBody = o.outFile.empty() && o.verb != "head";
  void* obj = HTTPS_Create(&OnHttpEvent, &session, nullptr);
  if (obj == nullptr) {
    std::fputs("crv: could not create an HTTPS object\n", stderr);
    return 1;
  }
  SetInt(obj, HTTPS_PROP_TIMEOUT, o.timeout);
  // The body is printed as it arrives, so nothing needs to be kept in memory.
  SetInt64(obj, HTTPS_PROP_TRANSFERREDDATALIMIT, 1);
  SetInt(obj, HTTPS_PROP_FOLLOWREDIRECTS, o.follow ? 1 : 0);
  if (!o.outFile.empty()) SetText(obj, HTTPS_PROP_LOCALFILE, o.outFile);
  if (!o.headers.empty()) SetText(obj, HTTPS_PROP_OTHERHEADERS, o.headers);
  if (!o.proxyHost.empty()) {
    SetText(obj, HTTPS_PROP_PROXYSERVER, o.proxyHost);
    SetInt(obj, HTTPS_PROP_PROXYPORT, o.proxyPort);
    const auto colon = o.proxyUser.find(':');
    if (!o.proxyUser.empty()) SetText(obj, HTTPS_PROP_PROXYUSER, o.proxyUser.substr(0, colon));
    if (colon != std::string::npos) SetText(obj, HTTPS_PROP_PROXYPASSWORD, o.proxyUser.substr(colon + 1));
  }
  if (o.verb == "post") {
    HTTPS_Set(obj, HTTPS_PROP_POSTDATA, 0, o.data.data(), static_cast<int>(o.data.size()));
    if (o.headers.find("Content-Type:") == std::string::npos) {
      SetText(obj, HTTPS_PROP_CONTENTTYPE, "application/x-www-form-urlencoded");
    }
  }
  if (o.verb == "put") SetText(obj, HTTPS_PROP_ATTACHEDFILE, o.uploadFile);
  // The scheme first, since choosing one clears the credentials; then the
  // credentials, since setting the URL starts an NTLM or Negotiate exchange
  // with them (a user and password written in the URL take their place).
  int rc = o.authScheme >= 0 ? SetInt(obj, HTTPS_PROP_AUTHSCHEME, o.authScheme) : 0;
  if (rc == 0 && o.authScheme > 0) {
    // The answer to a challenge goes over the connection the challenge came on.
    char keepAlive[] = "KeepAlive=true";
    void* params[2] = {keepAlive, nullptr};
    int lengths[2] = {0, 0};
    rc = HTTPS_Do(obj, HTTPS_METHOD_CONFIG, 1, params, lengths);
  }
  if (rc == 0 && !o.user.empty()) {
    SetText(obj, HTTPS_PROP_USER, o.user);
    SetText(obj, HTTPS_PROP_PASSWORD, o.password);
  }
  if (rc == 0) rc = SetText(obj, HTTPS_PROP_URL, o.url);
  if (rc == 0) {
    void* params[2] = {const_cast<char*>(o.url.c_str()), nullptr};
    int lengths[2] = {0, 0};
    rc = HTTPS_Do(obj, MethodFor(o.verb), 1, params, lengths);
  }
  if (o.verb == "head" || (o.verbose && o.verb != "head")) {
    std::FILE* to = o.verb == "head" ? stdout : stderr;
    std::fprintf(to, "%s\r\n%s", static_cast<const char*>(HTTPS_Get(obj, HTTPS_PROP_STATUSLINE, 0, nullptr)),
                 static_cast<const char*>(HTTPS_Get(obj, HTTPS_PROP_TRANSFERREDHEADERS, 0, nullptr)));
  }
  session.Release();  // the last response was a challenge nobody answered
  std::fflush(stdout);
  if (rc != 0) std::fprintf(stderr, "crv: %s\n", HTTPS_GetLastError(obj));
  HTTPS_Destroy(obj);
  return rc == 0 ? 0 : 1;
}
