// The HTTPS component with "UseWinInet" on: requests run by the system HTTP
// library on a worker thread, checked through the C functions against nginx,
// openssl s_server and scripted servers on loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/proxies/proxy_peers.h"
#include "support/http/nginx_peer.h"
#include "support/http/path_cases.h"
#include "support/http/peer_suite.h"
#include "support/http/scripted_http.h"
#include "support/net/one_shot_server.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// Reports whether stat succeeds on the path. Any stat failure counts as absent, not only a missing
// file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Threads of this process right now.
size_t ThreadCount() {
  size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process. If the directory cannot be
  // opened, the count stays 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // The entries "." and ".." are the only names starting with a dot, so skipping them leaves
      // one entry per thread.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits a little for the thread count to come back (a joined thread leaves
// /proc at once, but give the kernel a moment).
bool ThreadCountReturnsTo(size_t expected) {
  // Polls up to 50 times, 10 ms apart, so it gives up after about half a second. The <= test also
  // accepts a count that fell below the one taken before the request.
  for (int i = 0; i < 50; ++i) {
    if (ThreadCount() <= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Turns an event id into a name so that event lists compare as readable strings. An id outside the
// switch gives "?".
const char* EventName(int id) {
  switch (id) {
    case HTTPS_EVENT_CONNECTED: return "Connected";
    case HTTPS_EVENT_CONNECTIONSTATUS: return "ConnectionStatus";
    case HTTPS_EVENT_DISCONNECTED: return "Disconnected";
    case HTTPS_EVENT_ENDTRANSFER: return "EndTransfer";
    case HTTPS_EVENT_ERROR: return "Error";
    case HTTPS_EVENT_HEADER: return "Header";
    case HTTPS_EVENT_REDIRECT: return "Redirect";
    case HTTPS_EVENT_SETCOOKIE: return "SetCookie";
    case HTTPS_EVENT_SSLSERVERAUTHENTICATION: return "SSLServerAuthentication";
    case HTTPS_EVENT_SSLSTATUS: return "SSLStatus";
    case HTTPS_EVENT_STARTTRANSFER: return "StartTransfer";
    case HTTPS_EVENT_STATUS: return "Status";
    case HTTPS_EVENT_TRANSFER: return "Transfer";
  }
  return "?";
}

// The events both paths raise for the same request, by name (progress texts
// and connection-layer status are each path's own); a run of Transfer
// events counts as one, since the pieces follow the network's timing.
std::vector<std::string> HttpEventNames(const std::vector<HttpsEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) {
    // SSLStatus and ConnectionStatus are dropped because their texts differ between the two paths
    // even for the same request.
    if (e.id == HTTPS_EVENT_SSLSTATUS || e.id == HTTPS_EVENT_CONNECTIONSTATUS) continue;
    std::string name = EventName(e.id);
    // Only the header's field name goes into the entry, not its value. So the order and set of
    // fields are compared, but not their values.
    if (e.id == HTTPS_EVENT_HEADER) name += ":" + e.texts[0];
    if (e.id == HTTPS_EVENT_STARTTRANSFER || e.id == HTTPS_EVENT_ENDTRANSFER || e.id == HTTPS_EVENT_TRANSFER) {
      // numbers[0] of these events is the direction, so the entries read like "Transfer:1" or
      // "StartTransfer:0".
      name += ":" + std::to_string(e.numbers[0]);
    }
    // Only repeated Transfer entries collapse. For example, Transfer:1 three times in a row
    // becomes one entry, but a Transfer:0 between them starts a new one. Two equal Header entries,
    // such as two Set-Cookie fields, both stay.
    if (!names.empty() && names.back() == name && e.id == HTTPS_EVENT_TRANSFER) continue;
    names.push_back(name);
  }
  return names;
}

// Collects texts[0] of each SSLStatus event in order. On the library path these are the progress
// texts listed in the first test.
std::vector<std::string> StatusTexts(const HttpsHost& host) {
  std::vector<std::string> texts;
  for (const auto& e : host.EventsOf(HTTPS_EVENT_SSLSTATUS)) texts.push_back(e.texts[0]);
  return texts;
}

void UseInet(HttpsHost& host, bool on = true) {
  // Config returns 0 on success. A fatal assertion here ends only this helper, and the calling
  // test goes on.
  ASSERT_EQ(host.Config(std::string("UseWinInet=") + (on ? "true" : "false")), 0) << host.LastError();
}

// A fresh object on the library's path with a timeout that ends a stuck test.
void PrepareInet(HttpsHost& host, int timeoutSeconds = 15) {
  // Set before switching the path, so the timeout is already in place for the library path's first
  // request.
  host.SetInt(HTTPS_PROP_TIMEOUT, timeoutSeconds);
  UseInet(host);
}

std::string LocalUrl(int port, const std::string& path = "/") {
  // Uses the name localhost, so the Host line and the trace show "localhost:<port>".
  return "http://localhost:" + std::to_string(port) + path;
}

class InetNginxTest : public NginxPeerSuite<NginxPeer> {
 protected:
  void SetUp() override {
    NginxPeerSuite::SetUp();
    // When the peer suite is not ready, host_ is left on the default path, and the base class
    // decides what happens to the test.
    if (!Ready()) return;
    PrepareInet(host_);
  }
};

TEST_F(InetNginxTest, GetOverPlainAndTlsOnTheCallersThread) {
  // 300000 bytes is enough for several Transfer events. The last of them must report the full size
  // and 100 percent.
  const std::string body = BinaryBody(300000);
  peer_->WriteDoc("inet-big.bin", body);
  // Taken once before both iterations. After each request the worker must be gone, so the count
  // returns to this value.
  const size_t threadsBefore = ThreadCount();
  std::set<std::thread::id> eventThreads;
  // Records the thread of every event. A single id equal to the test's own thread shows the events
  // were passed back to the caller.
  host_.onEvent = [&](int, void**, int*) { eventThreads.insert(std::this_thread::get_id()); };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    host_.ClearEvents();
    eventThreads.clear();
    // 0 removes the memory cap, so the whole body is kept for the comparison below.
    host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
    ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, tls ? peer_->HttpsUrl("/inet-big.bin") : peer_->HttpUrl("/inet-big.bin")), 0)
        << host_.LastError();
    EXPECT_EQ(host_.GetText(HTTPS_PROP_STATUSLINE), "HTTP/1.1 200 OK");
    EXPECT_TRUE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == body) << "body differs";
    EXPECT_EQ(host_.GetInt(HTTPS_PROP_IDLE), 1);

    // Every event reached the host on the thread that called.
    ASSERT_FALSE(eventThreads.empty());
    EXPECT_EQ(eventThreads, std::set<std::thread::id>{std::this_thread::get_id()});
    // The worker must be joined by the time Call returns. Only a short wait is allowed for /proc
    // to catch up.
    EXPECT_TRUE(ThreadCountReturnsTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";

    auto offered = host_.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    // An https request raises exactly one SSLServerAuthentication event, for the origin's
    // certificate, and http raises none.
    ASSERT_EQ(offered.size(), tls ? 1u : 0u);
    if (tls) {
      // texts[3] is the check's status text and texts[0] the certificate's DER bytes. numbers[0]
      // is 1 here because the library accepted the chain, compare the 0 seen for an untrusted
      // certificate.
      EXPECT_EQ(offered[0].texts[3], "OK");
      EXPECT_EQ(offered[0].texts[0], pki_->Read("server.der"));
      EXPECT_EQ(offered[0].numbers[0], 1);
      EXPECT_EQ(host_.GetBytes(HTTPS_PROP_SSLSERVERCERT), pki_->Read("server.der"));
    }
    auto transfers = host_.EventsOf(HTTPS_EVENT_TRANSFER);
    ASSERT_FALSE(transfers.empty());
    // numbers[1] is the running byte count and numbers[2] the percentage. The last event must show
    // all 300000 bytes and 100.
    EXPECT_EQ(transfers.back().numbers[1], static_cast<int64_t>(body.size()));
    EXPECT_EQ(transfers.back().numbers[2], 100);

    // The library's progress, as status texts in the order it happens.
    const std::vector<std::string> expected = {
        "Looking up the IP address",
        "Successfully found the IP address",
        "Connecting to the socket address",
        "Successfully connected to",
        "Sending the information request to the server.",
        "Successfully sent the information request to the server.",
        "Waiting for the server to respond to the request.",
        "Successfully received a response from the server.",
        "Closing the connection to the server.",
        "Successfully closed the connection to the server.",
    };
    // The expected list is the same for http and https, so TLS adds no entries of its own to these
    // status texts.
    EXPECT_EQ(StatusTexts(host_), expected);
  }
}

TEST_F(InetNginxTest, EventsMatchTheEnginesPathForTheSameRequest) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  peer_->WriteDoc("gz/inet.txt", std::string(5000, 'z'));
  // Each case is run once on the engine's path and once on the library's path with the same
  // settings. The two event lists must match.
  struct Case {
    const char* name;
    int method;
    std::string path;
    bool compression;
    int follow;
    const char* verb;  // HTTPMethod
  } cases[] = {
      {"GET with a length", HTTPS_METHOD_GET, "/hello.txt", false, 0, ""},
      {"GET chunked and compressed", HTTPS_METHOD_GET, "/gz/inet.txt", true, 0, ""},
      {"HEAD", HTTPS_METHOD_HEAD, "/hello.txt", false, 0, ""},
      {"GET sent as HEAD by HTTPMethod", HTTPS_METHOD_GET, "/hello.txt", false, 0, "HEAD"},
      {"GET 404", HTTPS_METHOD_GET, "/missing.txt", false, 0, ""},
      {"POST", HTTPS_METHOD_POST, "/echo", false, 0, ""},
      {"redirect followed", HTTPS_METHOD_GET, "/r/one", false, 1, ""},
      {"Set-Cookie", HTTPS_METHOD_GET, "/cookies/set", false, 0, ""},
      {"GET over TLS", HTTPS_METHOD_GET, "tls:/hello.txt", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the engine's run and index 1 the library's, following the inet loop value.
    std::vector<std::string> names[2];
    int rcs[2];
    std::string data[2];
    for (int inet : {0, 1}) {
      // A fresh host for each run, so no cookies, connections or events carry over from the other
      // path.
      HttpsHost host;
      host.SetInt(HTTPS_PROP_TIMEOUT, 15);
      host.SetInt(HTTPS_PROP_ALLOWHTTPCOMPRESSION, c.compression ? 1 : 0);
      host.SetInt(HTTPS_PROP_FOLLOWREDIRECTS, c.follow);
      host.SetText(HTTPS_PROP_HTTPMETHOD, c.verb);
      if (c.method == HTTPS_METHOD_POST) host.SetBytes(HTTPS_PROP_POSTDATA, "a=1&b=2");
      UseInet(host, inet == 1);
      // A "tls:" prefix selects the HTTPS URL. substr(4) strips the prefix, turning
      // "tls:/hello.txt" into "/hello.txt".
      const bool tls = c.path.rfind("tls:", 0) == 0;
      rcs[inet] = host.Call(c.method, tls ? peer_->HttpsUrl(c.path.substr(4)) : peer_->HttpUrl(c.path));
      names[inet] = HttpEventNames(host.events());
      data[inet] = host.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    }
    // The library's return code, body and event names are each checked against the engine's run as
    // the reference.
    EXPECT_EQ(rcs[1], rcs[0]);
    EXPECT_EQ(data[1], data[0]);
    EXPECT_EQ(names[1], names[0]);
    // Guards against both runs producing no events and still comparing equal.
    EXPECT_FALSE(names[1].empty());
  }
}

TEST_F(InetNginxTest, HeadLimitAndLocalFile) {
  peer_->WriteDoc("hundred.bin", std::string(100, 'x'));
  // HEAD: the headers only, though they announce a length.
  ASSERT_EQ(host_.Call(HTTPS_METHOD_HEAD, peer_->HttpUrl("/hundred.bin")), 0) << host_.LastError();
  // HEAD keeps no body even though the response announces Content-Length 100, and it raises no
  // Transfer events.
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "");
  EXPECT_NE(host_.GetText(HTTPS_PROP_TRANSFERREDHEADERS).find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_TRUE(host_.EventsOf(HTTPS_EVENT_TRANSFER).empty());

  // The memory cap keeps the first bytes while Transfer counts them all.
  host_.ClearEvents();
  // A cap of 10 keeps only the first 10 bytes in memory. The last Transfer event still counts all
  // 100 received.
  host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 10);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hundred.bin")), 0) << host_.LastError();
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), std::string(10, 'x'));
  EXPECT_EQ(host_.EventsOf(HTTPS_EVENT_TRANSFER).back().numbers[1], 100);

  // LocalFile takes a 2xx body whole; a 404 creates no file and its body stays in memory.
  TempDir local;
  const std::string target = local.File("download.bin");
  // The cap is reset to 0 so that it does not interfere with the LocalFile checks.
  host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
  host_.SetText(HTTPS_PROP_LOCALFILE, target);
  // With LocalFile set, a 2xx body is written to the file and TransferredData stays empty.
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpsUrl("/hundred.bin")), 0) << host_.LastError();
  EXPECT_EQ(ReadFile(target), std::string(100, 'x'));
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "");
  const std::string missing = local.File("missing.bin");
  host_.SetText(HTTPS_PROP_LOCALFILE, missing);
  // A 404 returns 151 with the status in LastError. The file path is not created, and the error
  // body is kept in memory instead.
  EXPECT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/nothing-here")), 151);
  EXPECT_EQ(host_.LastError(), "HTTP protocol error. 404 Not Found.");
  EXPECT_FALSE(FileExists(missing));
  EXPECT_NE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA).find("404"), std::string::npos);
}

TEST_F(InetNginxTest, PutAndPostSendTheBodyFromMemoryOrFile) {
  const std::string body = BinaryBody(90000);
  TempDir local;
  const std::string attached = local.Write("upload.bin", body);
  struct Case {
    const char* name;
    bool fromFile;
    bool tls;
  } cases[] = {{"post data, http", false, false}, {"attached file, https", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearEvents();
    // Each case clears the other body source, so only PostData or only AttachedFile holds the
    // 90000 bytes.
    host_.SetBytes(HTTPS_PROP_POSTDATA, c.fromFile ? "" : body);
    host_.SetText(HTTPS_PROP_ATTACHEDFILE, c.fromFile ? attached : "");
    // substr(1) later drops the leading slash for DocPath. For example, "/dav/inet/p.bin" becomes
    // "dav/inet/p.bin", which is where nginx stored the PUT body.
    const std::string path = std::string("/dav/inet/") + (c.fromFile ? "f.bin" : "p.bin");
    ASSERT_EQ(host_.Call(HTTPS_METHOD_PUT, c.tls ? peer_->HttpsUrl(path) : peer_->HttpUrl(path)), 0)
        << host_.LastError();
    EXPECT_EQ(ReadFile(peer_->DocPath(path.substr(1))), body);
    // The body's start and end are reported as direction 0.
    auto starts = host_.EventsOf(HTTPS_EVENT_STARTTRANSFER);
    auto ends = host_.EventsOf(HTTPS_EVENT_ENDTRANSFER);
    ASSERT_FALSE(starts.empty());
    ASSERT_FALSE(ends.empty());
    // Checks only the first Start and End events. The request body's pair comes first, before any
    // response pair.
    EXPECT_EQ(starts[0].numbers[0], 0);
    EXPECT_EQ(ends[0].numbers[0], 0);
  }
  // POST with a type: nginx echoes the method; the type went with it.
  host_.SetText(HTTPS_PROP_ATTACHEDFILE, "");
  // AttachedFile was cleared just above, so this PostData is the body the POST sends.
  host_.SetBytes(HTTPS_PROP_POSTDATA, "x=1");
  host_.SetText(HTTPS_PROP_CONTENTTYPE, "application/x-test");
  ASSERT_EQ(host_.Call(HTTPS_METHOD_POST, peer_->HttpUrl("/echo")), 0) << host_.LastError();
  // The echo location answers with the method and path, so this confirms the request went out as
  // POST with the content type set.
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "POST /echo\n");

  // An attached file that cannot be read fails before anything is sent.
  host_.SetText(HTTPS_PROP_ATTACHEDFILE, "/nonexistent/upload.bin");
  // An unreadable AttachedFile returns 302 with that error text. No file appears on the server,
  // which shows the PUT never reached it.
  EXPECT_EQ(host_.Call(HTTPS_METHOD_PUT, peer_->HttpUrl("/dav/inet/never.bin")), 302);
  EXPECT_EQ(host_.LastError(), "Can't open attached file for reading.");
  EXPECT_FALSE(FileExists(peer_->DocPath("dav/inet/never.bin")));
}

TEST_F(InetNginxTest, HeadersEventsAndProperties) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hello.txt")), 0) << host_.LastError();
  auto headers = host_.EventsOf(HTTPS_EVENT_HEADER);
  // Every parsed header raised one Header event. The ParsedHeader properties list them at the same
  // indexes, with texts[0] as the field and texts[1] as the value.
  ASSERT_EQ(static_cast<intptr_t>(headers.size()), host_.GetInt(HTTPS_PROP_PARSEDHEADERCOUNT));
  bool sawLength = false;
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(host_.GetText(HTTPS_PROP_PARSEDHEADERFIELD, static_cast<int>(i)), headers[i].texts[0]);
    EXPECT_EQ(host_.GetText(HTTPS_PROP_PARSEDHEADERVALUE, static_cast<int>(i)), headers[i].texts[1]);
    // "hello there\n" is 12 bytes, so the Content-Length value must be "12". A later
    // Content-Length field would overwrite the flag.
    if (headers[i].texts[0] == "Content-Length") sawLength = headers[i].texts[1] == "12";
  }
  EXPECT_TRUE(sawLength);
  auto status = host_.EventsOf(HTTPS_EVENT_STATUS);
  // Exactly one Status event, split into version ("HTTP/1.1"), code (200) and text ("OK").
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].texts[0], "HTTP/1.1");
  EXPECT_EQ(status[0].numbers[0], 200);
  EXPECT_EQ(status[0].texts[1], "OK");
  // The request's own fields went out as the engine sends them.
  host_.SetText(HTTPS_PROP_OTHERHEADERS, "X-Extra: one");
  host_.AddCookie("sent", "yes");
  // With the library's cookie handling off, the cookie added here goes out from the engine's
  // table, as the echoed "cookie=sent=yes" line shows.
  ASSERT_EQ(host_.Config("UseWinInetCookies=false"), 0);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/headers")), 0) << host_.LastError();
  EXPECT_NE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA).find("cookie=sent=yes\n"), std::string::npos)
      << host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
  // The /headers location echoes the request's fields in the body. The Host line must carry the
  // port.
  EXPECT_NE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA).find("host=localhost:" + std::to_string(peer_->httpPort())),
            std::string::npos);
}

TEST_F(InetNginxTest, ActionFromAnEventIsRefusedWhileTheRequestRuns) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  std::vector<int> nested;
  // On the Status event, GET, DELETE and RESET are each started through the C entry point. Their
  // return codes are recorded, followed by the Idle value seen inside the event.
  host_.onEvent = [&](int id, void**, int*) {
    if (id != HTTPS_EVENT_STATUS) return;
    for (int method : {HTTPS_METHOD_GET, HTTPS_METHOD_DELETE, HTTPS_METHOD_RESET}) {
      std::string url = peer_->HttpUrl("/hello.txt");
      void* params[] = {url.data()};
      int lengths[] = {0};
      nested.push_back(HTTPS_Do(host_.obj(), method, 1, params, lengths));
    }
    nested.push_back(static_cast<int>(host_.GetInt(HTTPS_PROP_IDLE)));
  };
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hello.txt")), 0) << host_.LastError();
  // Each nested call returns 143 and Idle reads 0 while the request runs. The outer request still
  // completes with its own body and ends idle.
  EXPECT_EQ(nested, (std::vector<int>{143, 143, 143, 0}));
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "hello there\n");
  EXPECT_EQ(host_.GetInt(HTTPS_PROP_IDLE), 1);
}

TEST_F(InetNginxTest, RedirectsByModeAndOnlyToHttp) {
  // Runs the shared redirect checks with each host switched to the library's path.
  CheckRedirectsByMode(*peer_, [](HttpsHost& host) { PrepareInet(host); });

  // A redirect to another scheme is refused before any connection is tried.
  int connections = 0;
  // Counts the connections made to this server. The handler replies with a redirect to an ftp URL.
  OneShotServer server([&](int fd) {
    ++connections;
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://localhost:1/file\r\nContent-Length: 0\r\n\r\n");
  });
  HttpsHost host;
  PrepareInet(host, 10);
  host.SetInt(HTTPS_PROP_FOLLOWREDIRECTS, 1);
  EXPECT_EQ(host.Call(HTTPS_METHOD_GET, LocalUrl(server.port(), "/to-ftp")), 153);
  EXPECT_EQ(host.LastError(), "Specified URLScheme is invalid.");
  server.Join();
  // Join waits for the handler. The count shows the host made exactly one connection to this
  // server.
  EXPECT_EQ(connections, 1);
}

TEST_F(InetNginxTest, BasicCredentialsDecideTheAnswer) {
  CheckBasicCredentials(*peer_, [](HttpsHost& host) { PrepareInet(host); });
}

TEST_F(InetNginxTest, LibraryCookiesLiveInTheObjectUntilReset) {
  struct Case {
    const char* name;
    bool libraryCookies;
    // Shows what remains in the Cookie header after CookieCount is set to 0, for each cookie mode.
    const char* afterTableCleared;  // the Cookie header once CookieCount is 0
  } cases[] = {{"library keeps cookies", true, "cookie=plain=1\n"}, {"engine's table only", false, "cookie=\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    PrepareInet(host);
    ASSERT_EQ(host.Config(std::string("UseWinInetCookies=") + (c.libraryCookies ? "true" : "false")), 0);
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/cookies/set")), 0) << host.LastError();
    // The /cookies/set location sets two cookies, each reported by its own SetCookie event.
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_SETCOOKIE).size(), 2u);
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/headers")), 0) << host.LastError();
    // rfind(x, 0) == 0 tests that the echoed body begins with x. Here it must begin with the
    // "plain" cookie from the previous response.
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA).rfind("cookie=plain=1\n", 0), 0u)
        << host.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    // Setting CookieCount to 0 empties the engine's table. With library cookies on, the library
    // still sends "plain=1"; with them off, the Cookie line is empty.
    host.SetInt(HTTPS_PROP_COOKIECOUNT, 0);
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/headers")), 0) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA).rfind(c.afterTableCleared, 0), 0u)
        << host.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    // Reset forgets the library's cookies too.
    ASSERT_EQ(host.Call(HTTPS_METHOD_RESET, ""), 0);
    // After Reset, both modes send no cookie, so Reset also cleared whatever the library held.
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/headers")), 0) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA).rfind("cookie=\n", 0), 0u)
        << host.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
  }
}

TEST_F(InetNginxTest, PinnedServerCertificateIsAcceptedWithoutACheck) {
  SServer server;
  // An openssl s_server with a certificate that does not chain to the test CA, answering with its
  // -www page.
  ASSERT_TRUE(server.Start({"-cert", pki_->Path("untrusted.pem"), "-key", pki_->Path("untrusted.key"), "-www"}))
      << server.failure();
  for (const char* pin : {"untrusted.der", "other.der"}) {
    SCOPED_TRACE(pin);
    HttpsHost host;
    PrepareInet(host);
    // A pin equal to the server's DER certificate skips the check entirely: no
    // SSLServerAuthentication event is raised.
    ASSERT_EQ(host.SetBytes(HTTPS_PROP_SSLACCEPTSERVERCERT, pki_->Read(pin)), 0) << host.LastError();
    int rc = host.Call(HTTPS_METHOD_GET, "https://localhost:" + std::to_string(server.port()) + "/");
    if (std::string(pin) == "untrusted.der") {
      EXPECT_EQ(rc, 0) << host.LastError();
      EXPECT_TRUE(host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).empty());
    } else {
      // Another pin is no pass: the chain is checked and fails.
      EXPECT_EQ(rc, 276);
      EXPECT_EQ(host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).size(), 1u);
    }
  }
}

TEST_F(InetNginxTest, UntrustedServerCertificateIsRefusedUnlessTheHostAccepts) {
  for (int accept : {0, 1}) {
    SCOPED_TRACE(accept);
    // A new s_server for each iteration, so each request starts a fresh handshake.
    SServer server;
    ASSERT_TRUE(server.Start({"-cert", pki_->Path("untrusted.pem"), "-key", pki_->Path("untrusted.key"), "-www"}))
        << server.failure();
    HttpsHost host;
    PrepareInet(host);
    host.onEvent = [&](int id, void** params, int*) {
      // Writing 1 into params[4] is the host's answer that accepts the certificate. Writing 0
      // keeps the refusal.
      if (id == HTTPS_EVENT_SSLSERVERAUTHENTICATION) params[4] = reinterpret_cast<void*>(intptr_t{accept});
    };
    int rc = host.Call(HTTPS_METHOD_GET, "https://localhost:" + std::to_string(server.port()) + "/");
    auto offered = host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    ASSERT_EQ(offered.size(), 1u);
    // texts[3] carries the library's complaint about the chain rather than "OK".
    EXPECT_NE(offered[0].texts[3], "OK");
    // The library's own verdict, before the host's answer.
    EXPECT_EQ(offered[0].numbers[0], 0);
    EXPECT_EQ(offered[0].texts[0], pki_->Read("untrusted.der"));
    if (accept == 1) {
      EXPECT_EQ(rc, 0) << host.LastError();
      // s_server with -www answers with an HTTP/1.0 status line, hence the prefix check.
      EXPECT_EQ(host.GetText(HTTPS_PROP_STATUSLINE).rfind("HTTP/1.0 200", 0), 0u) << host.GetText(HTTPS_PROP_STATUSLINE);
    } else {
      EXPECT_EQ(rc, 276);
      EXPECT_EQ(host.LastError(), "Server certificate verification failed. Connection aborted.");
      // When refused, the connection ends before any response, so no Status event is raised.
      EXPECT_TRUE(host.EventsOf(HTTPS_EVENT_STATUS).empty());
    }
  }
}

TEST_F(InetNginxTest, ProxyWithBasicCredentialsForPlainAndTunnelledRequests) {
  CRV_REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
  Tinyproxy proxy;
  // Starts tinyproxy with Basic credentials required, as the wrong-password cases show.
  ASSERT_TRUE(proxy.Start(true)) << proxy.failure();
  peer_->WriteDoc("via-proxy.txt", "through the proxy\n");
  struct Case {
    const char* name;
    bool tls;
    const char* password;
    bool ok;
  } cases[] = {
      {"http, absolute target", false, kHttpPassword, true},
      {"https, tunnel", true, kHttpPassword, true},
      {"http, wrong password", false, "wrong", false},
      {"https, wrong password", true, "wrong", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    PrepareInet(host);
    host.SetText(HTTPS_PROP_PROXYSERVER, "127.0.0.1");
    host.SetInt(HTTPS_PROP_PROXYPORT, proxy.port());
    host.SetText(HTTPS_PROP_PROXYUSER, kHttpUser);
    host.SetText(HTTPS_PROP_PROXYPASSWORD, c.password);
    // A query tail such as "?tlsok" makes each case's line in nginx's access log unique.
    const std::string path = std::string("/via-proxy.txt?") + (c.tls ? "tls" : "plain") + (c.ok ? "ok" : "bad");
    int rc = host.Call(HTTPS_METHOD_GET, c.tls ? peer_->HttpsUrl(path) : peer_->HttpUrl(path));
    // Cases expected to succeed read the log through AccessLogHolding with the path. Failing cases
    // read it as it stands.
    const std::string log = c.ok ? peer_->AccessLogHolding(path) : peer_->AccessLog();
    if (c.ok) {
      EXPECT_EQ(rc, 0) << host.LastError() << "\n" << proxy.Logs();
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "through the proxy\n");
      // nginx saw the request coming from the proxy's address.
      const size_t line = log.find(path);
      // The request must appear in nginx's access log for the origin check that follows.
      ASSERT_NE(line, std::string::npos) << log;
      // Walks back to the start of the request's log line. npos means the line is the log's first.
      const size_t start = log.rfind('\n', line);
      // The log line must begin with kProxyAddress, meaning nginx took the connection from the
      // proxy rather than from the test.
      EXPECT_EQ(log.compare(start == std::string::npos ? 0 : start + 1, std::string(kProxyAddress).size(),
                            kProxyAddress),
                0)
          << log;
      // Through the tunnel, the origin's certificate is still checked, raising one event. Plain
      // http through the proxy raises none.
      EXPECT_EQ(host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).size(), c.tls ? 1u : 0u);
    } else {
      EXPECT_NE(rc, 0);
      // With the wrong password, the proxy refuses the request, so the path never reaches nginx's
      // log.
      EXPECT_EQ(log.find(path), std::string::npos) << log;
    }
  }
}

TEST_F(InetNginxTest, NtlmProxyExchangeRunsInsideTheLibrary) {
  CRV_REQUIRE_PROGRAM(squid, "squid");
  Squid proxy;
  // Starts squid configured for NTLM on ntlmPort.
  ASSERT_TRUE(proxy.StartNtlm()) << proxy.failure();
  peer_->WriteDoc("via-ntlm.txt", "through squid\n");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https, tunnel" : "http, absolute target");
    HttpsHost host;
    PrepareInet(host);
    host.SetText(HTTPS_PROP_PROXYSERVER, "127.0.0.1");
    host.SetInt(HTTPS_PROP_PROXYPORT, proxy.ntlmPort());
    host.SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 4);
    host.SetText(HTTPS_PROP_PROXYUSER, "DOMAIN\\someone");
    host.SetText(HTTPS_PROP_PROXYPASSWORD, "anything");
    const std::string path = std::string("/via-ntlm.txt?") + (tls ? "tls" : "plain");
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, tls ? peer_->HttpsUrl(path) : peer_->HttpUrl(path)), 0)
        << host.LastError() << "\n" << proxy.Logs();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "through squid\n");
    // The request reached nginx through squid for both the absolute-target and tunnel forms.
    EXPECT_NE(peer_->AccessLogHolding(path).find(path), std::string::npos);
  }
  // The same proxy refuses Basic credentials: the exchange above was NTLM's.
  HttpsHost basic;
  // The same proxy with the default scheme and a plain user name returns 151 with a 407 in
  // LastError.
  PrepareInet(basic);
  basic.SetText(HTTPS_PROP_PROXYSERVER, "127.0.0.1");
  basic.SetInt(HTTPS_PROP_PROXYPORT, proxy.ntlmPort());
  basic.SetText(HTTPS_PROP_PROXYUSER, "someone");
  basic.SetText(HTTPS_PROP_PROXYPASSWORD, "anything");
  EXPECT_EQ(basic.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/via-ntlm.txt?basic")), 151);
  EXPECT_EQ(basic.LastError().rfind("HTTP protocol error. 407", 0), 0u) << basic.LastError();
}

TEST_F(InetNginxTest, TlsToTheProxyChecksTheProxysCertificateForItsOwnName) {
  CRV_REQUIRE_PROGRAM(squid, "squid");
  // One proxy whose certificate names localhost and 127.0.0.1, one whose names other.example.
  Squid proxy;
  // Both proxies use certificates signed by the test CA and differ only in the names they carry.
  ASSERT_TRUE(proxy.StartTls(pki_->Path("server.pem"), pki_->Path("server.key"), pki_->Path("ca.pem")))
      << proxy.failure();
  Squid misnamed;
  ASSERT_TRUE(misnamed.StartTls(pki_->Path("other.pem"), pki_->Path("other.key"), pki_->Path("ca.pem")))
      << misnamed.failure();
  peer_->WriteDoc("via-tls-proxy.txt", "over TLS to the proxy\n");
  struct Case {
    const char* name;
    const char* proxyHost;
    int proxyPort;
    bool tls;        // the origin over TLS too (inside the tunnel)
    bool blocked;    // an origin the proxy refuses by rule (403), whose address no certificate names
    int rc;
    size_t offered;  // SSLServerAuthentication events
  } cases[] = {
      {"http origin", "127.0.0.1", proxy.tlsPort(), false, false, 0, 1},
      {"https origin through the TLS proxy", "localhost", proxy.tlsPort(), true, false, 0, 2},
      {"proxy certificate for another name", "127.0.0.1", misnamed.tlsPort(), false, false, 276, 1},
      {"the origin's name does not matter to the proxy's check", "127.0.0.1", proxy.tlsPort(), false, true, 151, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    PrepareInet(host);
    host.SetText(HTTPS_PROP_PROXYSERVER, c.proxyHost);
    host.SetInt(HTTPS_PROP_PROXYPORT, c.proxyPort);
    // ProxySSL 1 makes the connection to the proxy itself a TLS connection, which raises its own
    // SSLServerAuthentication event.
    host.SetInt(HTTPS_PROP_PROXYSSL, 1);
    // The blocked case sends kBlockedAddress to the proxy. The proxy refuses it with 403, after
    // its own certificate was checked against the proxy's host name.
    const std::string url = c.blocked ? std::string("http://") + kBlockedAddress + ":1/via-tls-proxy.txt"
                            : c.tls   ? peer_->HttpsUrl("/via-tls-proxy.txt")
                                      : peer_->HttpUrl("/via-tls-proxy.txt");
    int rc = host.Call(HTTPS_METHOD_GET, url);
    EXPECT_EQ(rc, c.rc) << host.LastError() << "\n" << proxy.Logs();
    auto offered = host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    // One event is raised for the proxy's certificate, plus one for the origin when the origin is
    // https inside the tunnel, for 2 in total.
    ASSERT_EQ(offered.size(), c.offered);
    // The first event is always the proxy's certificate. Its status is "OK" in every case except
    // the misnamed proxy, whose 276 comes from that check.
    EXPECT_EQ(offered[0].texts[3] == "OK", c.rc != 276) << offered[0].texts[3];
    if (c.blocked) {
      EXPECT_EQ(host.LastError().rfind("HTTP protocol error. 403", 0), 0u) << host.LastError();
    }
    if (c.rc == 0) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "over TLS to the proxy\n");
    }
  }
}

// --- scripted servers ----------------------------------------------------------------------

TEST(InetScripted, RepliesReachTheReaderAsTheyCame) {
  // Runs the shared scripted-reply checks on the library's path with a 10-second timeout.
  CheckScriptedReplies([](HttpsHost& host) { PrepareInet(host, 10); });
}

TEST(InetScripted, TimeoutAndInterruptEndTheWaitAndTheWorker) {
  struct Case {
    const char* name;
    bool interrupt;  // from the first Transfer event; otherwise the timeout ends the wait
    const char* reply;
    const char* text;
  } cases[] = {
      {"silent server times out", false, "", "Timeout."},
      {"stalled body times out", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", "Timeout."},
      {"interrupt from an event", true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", "Interrupted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threadsBefore = ThreadCount();
    // The handler sends the scripted reply and then keeps the socket open until the client closes
    // it. Only the timeout or an interrupt can end the wait.
    OneShotServer stalled([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, c.reply);
      ReadUntilClosed(fd);
    });
    HttpsHost host;
    // A 1-second timeout, so the 5-second bound below holds only if the timeout is honoured.
    PrepareInet(host, 1);
    host.onEvent = [&](int id, void**, int*) {
      // The interrupt is issued from within the event, on the calling thread, while the worker
      // still waits on the socket.
      if (id == HTTPS_EVENT_TRANSFER && c.interrupt) HTTPS_Do(host.obj(), HTTPS_METHOD_INTERRUPT, 0, nullptr, nullptr);
    };
    auto started = std::chrono::steady_clock::now();
    // Timeout and interrupt both return 301. LastError tells them apart.
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, LocalUrl(stalled.port())), 301);
    EXPECT_EQ(host.LastError(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(host.GetInt(HTTPS_PROP_IDLE), 1);
    // The server is joined before counting threads, so its thread no longer adds to the count.
    stalled.Join();
    // The worker was joined: the only extra thread was the server's, now gone too.
    EXPECT_TRUE(ThreadCountReturnsTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
    if (c.interrupt) {
      // Only the "first" piece arrived before the interrupt, so exactly one Transfer event was
      // raised.
      EXPECT_EQ(host.EventsOf(HTTPS_EVENT_TRANSFER).size(), 1u);
    }

    // The object goes on working.
    host.onEvent = nullptr;
    OneShotServer next([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // Reusing the same object shows the timeout or interrupt left it able to run a new request.
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, LocalUrl(next.port())), 0) << host.LastError();
    next.Join();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "ok");
  }
}

TEST(InetScripted, DigestChallengeIsAnsweredOnTheSameConnectionWithTheBodyAgain) {
  for (int method : {HTTPS_METHOD_GET, HTTPS_METHOD_POST}) {
    SCOPED_TRACE(method == HTTPS_METHOD_GET ? "GET" : "POST");
    std::string first;
    std::string second;
    // The server handles one connection and reads both requests from it. A second request
    // therefore arrives only if the connection stays open after the 401.
    OneShotServer server([&](int fd) {
      first = ReadRequest(fd);
      WriteAll(fd,
               "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"area\", nonce=\"n0nce\", "
               "qop=\"auth\"\r\nContent-Length: 6\r\n\r\ndenied");
      second = ReadRequest(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    HttpsHost host;
    PrepareInet(host, 10);
    // KeepAlive keeps the connection open after the challenge, so the answer can follow on it.
    ASSERT_EQ(host.Config("KeepAlive=true"), 0);
    // AuthScheme 1 with User and Password. The server's challenge is Digest, and the answer must
    // echo its realm and nonce.
    host.SetInt(HTTPS_PROP_AUTHSCHEME, 1);
    host.SetText(HTTPS_PROP_USER, "user");
    host.SetText(HTTPS_PROP_PASSWORD, "pass");
    if (method == HTTPS_METHOD_POST) host.SetBytes(HTTPS_PROP_POSTDATA, "field=value");
    EXPECT_EQ(host.Call(method, LocalUrl(server.port(), "/dg")), 0) << host.LastError();
    server.Join();
    // The first request carries no Authorization. Credentials are sent only after the challenge.
    EXPECT_EQ(first.find("Authorization:"), std::string::npos) << first;
    EXPECT_NE(second.find("Authorization: Digest username=\"user\", realm=\"area\", nonce=\"n0nce\""),
              std::string::npos)
        << second;
    if (method == HTTPS_METHOD_POST) {
      // "field=value" is 11 bytes, so the last 11 bytes of the second request show the POST body
      // was sent again.
      EXPECT_EQ(second.substr(second.size() - 11), "field=value") << second;
    }
    // Both responses were reported; the properties show the final one.
    std::vector<int> statuses;
    for (const auto& e : host.EventsOf(HTTPS_EVENT_STATUS)) statuses.push_back(static_cast<int>(e.numbers[0]));
    // Both the 401 and the 200 raised Status events in order. The status line and body properties
    // reflect only the 200.
    EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
    EXPECT_EQ(host.GetText(HTTPS_PROP_STATUSLINE), "HTTP/1.1 200 OK");
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "ok");
  }
}

TEST(InetScripted, RequestCarriesTheEnginesFieldsAndNothingOfItsOwn) {
  // Captures one request and answers it, so the exact bytes sent can be inspected.
  RequestCatcher server;
  HttpsHost host;
  PrepareInet(host, 10);
  host.SetText(HTTPS_PROP_REFERER, "http://localhost/from");
  // The two extra lines are separated by a bare "\n" but must arrive on the wire as separate
  // CRLF-terminated lines.
  host.SetText(HTTPS_PROP_OTHERHEADERS, "X-One: 1\nX-Two: 2");
  host.SetBytes(HTTPS_PROP_POSTDATA, "k=v");
  ASSERT_EQ(host.Call(HTTPS_METHOD_POST, LocalUrl(server.port(), "/form")), 0) << host.LastError();
  const std::string& request = server.Request();
  EXPECT_EQ(request.rfind("POST /form HTTP/1.1\r\n", 0), 0u) << request;
  // "User-Agent: " is matched only as a prefix, so any agent value passes.
  for (const std::string line : {"Referer: http://localhost/from\r\n", "X-One: 1\r\n", "X-Two: 2\r\n",
                                 "Connection: close\r\n", "Content-Length: 3\r\n", "User-Agent: "}) {
    EXPECT_NE(request.find(line), std::string::npos) << line << " missing from\n" << request;
  }
  // No type, no Accept and no Expect unless the host asked for them.
  for (const std::string name : {"Content-Type:", "Accept:", "Expect:", "Authorization:"}) {
    // None of these fields is set on the host, so none may appear in the request.
    EXPECT_EQ(request.find(name), std::string::npos) << name << " in\n" << request;
  }
  // The last 7 bytes are the blank line's CRLFs followed by the 3-byte body "k=v", so the body
  // directly follows the headers.
  EXPECT_EQ(request.substr(request.size() - 7), "\r\n\r\nk=v");

  // A field with a line break is refused as the engine refuses it.
  host.SetText(HTTPS_PROP_REFERER, "http://localhost/\r\nX-Injected: 1");
  // A Referer containing CRLF returns 155. Port 1 in the URL is not served by any server in this
  // test.
  EXPECT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:1/"), 155);
}

TEST(InetScripted, FieldsWithLineBreaksAreRefusedBeforeConnecting) {
  // Runs the shared line-break checks on the library's path.
  CheckFieldsRefusedBeforeConnecting([](HttpsHost& host) { PrepareInet(host, 10); });
}

// Our Host line is left out only when the host's extra lines begin with
// theirs. The library sends one Host line: a Host line further down in the
// host's lines gives way to ours.
TEST(InetScripted, OtherHeadersBringTheHostLineOnlyWhenTheyBeginWithIt) {
  struct Case {
    const char* otherHeaders;
    // The last case shows the match is case-sensitive: "host:" in lower case does not count, so
    // the host's own Host line is replaced by ours.
    bool ours;  // the Host line is ours rather than the host's
  } cases[] = {{"Host: given.example", false},
               {"Host: given.example\r\nX-A: 1", false},
               {"X-A: 1\r\nHost: given.example", true},
               {"host: given.example", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otherHeaders);
    RequestCatcher server;
    HttpsHost host;
    PrepareInet(host, 10);
    host.SetText(HTTPS_PROP_OTHERHEADERS, c.otherHeaders);
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, LocalUrl(server.port())), 0) << host.LastError();
    const std::string& request = server.Request();
    const std::string expected = c.ours ? "localhost:" + std::to_string(server.port()) : "given.example";
    // HostLines must find exactly one Host line, with the value the case expects.
    EXPECT_EQ(HostLines(request), std::vector<std::string>{expected}) << request;
    // A Host line that gives way still leaves the other extra lines in place.
    if (std::string(c.otherHeaders).find("X-A: 1") != std::string::npos) {
      EXPECT_NE(request.find("\r\nX-A: 1\r\n"), std::string::npos) << request;
    }
  }
}

// What the sent side shows of a request: the trace's head (before the body
// starts), the body's pieces with the bytes sent so far, and whether the
// body started and ended.
struct SentSide {
  // The request head as assembled from direction-0 Transfer events seen before StartTransfer.
  std::string head;
  std::vector<std::string> pieces;
  // Cumulative byte counts taken from each body piece's event, not piece sizes.
  std::vector<int64_t> sentSoFar;
  bool started = false;
  bool ended = false;
};

// Goes through the events in order, splitting direction-0 Transfer events at the first
// StartTransfer(0) into head text and body pieces.
SentSide SentSideOf(const HttpsHost& host) {
  SentSide side;
  for (const auto& e : host.events()) {
    if (e.id == HTTPS_EVENT_STARTTRANSFER && e.numbers[0] == 0) side.started = true;
    // ended is set only if the start was already seen. An End arriving without a Start leaves it
    // false.
    if (e.id == HTTPS_EVENT_ENDTRANSFER && e.numbers[0] == 0) side.ended = side.started;
    if (e.id != HTTPS_EVENT_TRANSFER || e.numbers[0] != 0) continue;
    if (!side.started) {
      // A head event's numbers[1] equals its own text length, while body pieces carry the running
      // total instead.
      EXPECT_EQ(e.numbers[1], static_cast<int64_t>(e.texts[0].size())) << "a head reports its own length";
      side.head += e.texts[0];
    } else {
      side.pieces.push_back(e.texts[0]);
      side.sentSoFar.push_back(e.numbers[1]);
    }
  }
  return side;
}

TEST(InetScripted, DebugTraceAndRequestCopyAsOnTheEnginesTransport) {
  std::string body;
  // 40000 bytes cycling through a to z, so any misordered or missing piece changes the comparison.
  for (size_t i = 0; i < 40000; ++i) body += static_cast<char>('a' + i % 26);
  for (bool inet : {false, true}) {
    SCOPED_TRACE(inet ? "UseWinInet" : "engine");
    RequestCatcher server;
    HttpsHost host;
    PrepareInet(host, 10);
    // PrepareInet always switches the library path on; this line then sets the path for the run,
    // so the engine's run also gets the 10-second timeout.
    UseInet(host, inet);
    ASSERT_EQ(host.Config("DebugTrace=true"), 0);
    ASSERT_EQ(host.Config("TransferredRequest=on"), 0);
    const std::string url = LocalUrl(server.port(), "/up");
    host.SetText(HTTPS_PROP_URL, url);
    host.SetText(HTTPS_PROP_USER, "u");
    host.SetText(HTTPS_PROP_PASSWORD, "secret");
    host.SetBytes(HTTPS_PROP_POSTDATA, body);
    ASSERT_EQ(host.Call(HTTPS_METHOD_POST, url), 0) << host.LastError();
    // The server receives the real Basic credentials built from User and Password.
    EXPECT_NE(server.Request().find("Authorization: Basic dTpzZWNyZXQ=\r\n"), std::string::npos) << "the server gets it";

    const SentSide sent = SentSideOf(host);
    EXPECT_EQ(sent.head.rfind("POST /up HTTP/1.1\r\n", 0), 0u) << sent.head;
    // The trace shows the Authorization value as asterisks, and the encoded credentials must not
    // appear anywhere in the head.
    EXPECT_NE(sent.head.find("Authorization: ********\r\n"), std::string::npos) << sent.head;
    EXPECT_EQ(sent.head.find("dTpzZWNyZXQ="), std::string::npos) << "the trace never shows credentials";
    EXPECT_NE(sent.head.find("Content-Length: 40000\r\n"), std::string::npos) << sent.head;
    EXPECT_TRUE(sent.head.ends_with("\r\n\r\n")) << sent.head;
    EXPECT_TRUE(sent.ended);
    // The body is reported in 16384-byte steps. 40000 bytes give two full pieces and a final
    // 7232-byte piece.
    EXPECT_EQ(sent.sentSoFar, (std::vector<int64_t>{16384, 32768, 40000}));
    std::string traced;
    for (const auto& piece : sent.pieces) traced += piece;
    EXPECT_TRUE(traced == body) << "the body in the trace differs";

    std::string copy;
    // The TransferredRequest copy holds only the body, without the head, and must equal the bytes
    // sent.
    ASSERT_EQ(host.Config("TransferredRequest", &copy), 0);
    EXPECT_TRUE(copy == body) << "the request copy differs (" << copy.size() << " bytes)";
  }
}

// Without DebugTrace nothing of the request is reported and no copy is kept.
TEST(InetScripted, NoTraceAndNoCopyUnlessAsked) {
  RequestCatcher server;
  HttpsHost host;
  PrepareInet(host, 10);
  host.SetBytes(HTTPS_PROP_POSTDATA, "k=v");
  ASSERT_EQ(host.Call(HTTPS_METHOD_POST, LocalUrl(server.port(), "/form")), 0) << host.LastError();
  EXPECT_EQ(server.Request().rfind("POST /form HTTP/1.1\r\n", 0), 0u);
  const SentSide sent = SentSideOf(host);
  // Start and End for the request body are still raised without DebugTrace; only the Transfer
  // events for the head and body are missing.
  EXPECT_TRUE(sent.started && sent.ended);
  EXPECT_EQ(sent.head, "");
  EXPECT_TRUE(sent.pieces.empty());
  // The "unset" value shows that Config actually overwrote the string with an empty copy.
  std::string copy = "unset";
  ASSERT_EQ(host.Config("TransferredRequest", &copy), 0);
  EXPECT_EQ(copy, "");
}

}  // namespace
}  // namespace crv::test
