// The HTTPS component as a host sees it: requests against nginx over plain
// HTTP and TLS, and scripted servers for replies nginx will not produce.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http/https_host.h"
#include "support/http/nginx_peer.h"
#include "support/http/path_cases.h"
#include "support/http/peer_suite.h"
#include "support/http/scripted_http.h"
#include "support/net/one_shot_server.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

std::string TextBody(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of a compressible text body\n";
  return text;
}

// Returns a complete gzip file, so nginx can serve it as a stored .gz copy. Window bits of 15 + 16
// ask zlib for the gzip header and trailer rather than the zlib wrapper, and level 9 compresses
// hardest. The output buffer is compressBound plus 64 bytes of room for the gzip framing, so one
// deflate call with Z_FINISH can finish the stream. The resize to total_out then trims the unused
// tail.
std::string GzipFile(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// True only when stat succeeds; any stat failure, not just a missing path, reads as absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One nginx for the whole suite; each test makes its own objects.
class HttpsNginxTest : public NginxPeerSuite<NginxPeer> {
 protected:
  // Returns before touching host_ when the shared peer is not Ready(). Otherwise it lowers the
  // timeout from the default of 60 that the properties test reads, so a stuck request fails within
  // 15 s.
  void SetUp() override {
    NginxPeerSuite::SetUp();
    if (!Ready()) return;
    host_.SetInt(HTTPS_PROP_TIMEOUT, 15);
  }
};

// One host_ runs both schemes in turn. It clears events and resets the limit on each pass, so the
// TLS pass is not judged by events left from the plain pass. A limit of 0 keeps the whole
// 200000-byte body; the default of 65536 would cut it short.
TEST_F(HttpsNginxTest, GetOverPlainAndTlsStoresTheBodyAndReportsTheTransfer) {
  const std::string body = BinaryBody(200000);
  peer_->WriteDoc("big.bin", body);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    host_.ClearEvents();
    host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
    const std::string url = tls ? peer_->HttpsUrl("/big.bin") : peer_->HttpUrl("/big.bin");
    ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, url), 0) << host_.LastError();
    EXPECT_EQ(host_.GetText(HTTPS_PROP_STATUSLINE), "HTTP/1.1 200 OK");
    EXPECT_TRUE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == body) << "body differs";
    // A certificate that passed the check is shown to the host as accepted.
    auto offered = host_.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    // Only the TLS pass sees a certificate, so plain HTTP must fire no authentication event at
    // all.
    ASSERT_EQ(offered.size(), tls ? 1u : 0u);
    if (tls) {
      EXPECT_EQ(offered[0].texts[3], "OK");
      EXPECT_EQ(offered[0].numbers[0], 1);
    }

    // Status, headers, then the transfer; the last Transfer reports every byte at 100 %.
    auto status = host_.EventsOf(HTTPS_EVENT_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].numbers[0], 200);
    auto transfers = host_.EventsOf(HTTPS_EVENT_TRANSFER);
    ASSERT_FALSE(transfers.empty());
    // numbers[1] is the running byte count and numbers[2] the percentage. The final event must
    // read 200000 and 100.
    EXPECT_EQ(transfers.back().numbers[1], static_cast<int64_t>(body.size()));
    EXPECT_EQ(transfers.back().numbers[2], 100);
    auto start = host_.EventsOf(HTTPS_EVENT_STARTTRANSFER);
    auto end = host_.EventsOf(HTTPS_EVENT_ENDTRANSFER);
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    // The POST test reads 0 here for a request being sent; a GET's only StartTransfer is for the
    // incoming body, so it reads 1.
    EXPECT_EQ(start[0].numbers[0], 1);
    bool sawLength = false;
    // Walks the parsed headers by index. If a Content-Length field appears, it must carry the body
    // size, "200000".
    for (int i = 0; i < host_.GetInt(HTTPS_PROP_PARSEDHEADERCOUNT); ++i) {
      if (host_.GetText(HTTPS_PROP_PARSEDHEADERFIELD, i) == "Content-Length") {
        sawLength = host_.GetText(HTTPS_PROP_PARSEDHEADERVALUE, i) == std::to_string(body.size());
      }
    }
    EXPECT_TRUE(sawLength);
  }
}

// With a limit of 10 on a 100-byte document, TransferredData keeps the first 10 'x' bytes. The
// last Transfer event still counts all 100, so the limit caps what is stored, not what is read.
TEST_F(HttpsNginxTest, TransferredDataKeepsOnlyItsLimitWhileTransferCountsEverything) {
  peer_->WriteDoc("hundred.bin", std::string(100, 'x'));
  host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 10);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hundred.bin")), 0) << host_.LastError();
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), std::string(10, 'x'));
  EXPECT_EQ(host_.EventsOf(HTTPS_EVENT_TRANSFER).back().numbers[1], 100);
}

// TransferredDataLimit is a 64-bit value passed by pointer both ways: a host
// that sets it so gets its cap on a large body (and no cap below a limit
// beyond 32 bits), and reads back the value it set.
TEST_F(HttpsNginxTest, TransferredDataLimitPassesByPointer) {
  // 3 * 1024 * 1024 = 3145728 bytes. The first case keeps exactly 1000000 of them. The second
  // limit, 5 << 30 = 5368709120, needs more than 32 bits and exceeds the body, so all 3145728
  // bytes are kept.
  const std::string body = BinaryBody(3 * 1024 * 1024);
  peer_->WriteDoc("large.bin", body);
  struct Case {
    int64_t limit;
    size_t kept;
  } cases[] = {{1000000, 1000000}, {int64_t{5} << 30, body.size()}};
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::to_string(c.limit) + (tls ? " https" : " http"));
      host_.ClearEvents();
      ASSERT_EQ(host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, c.limit), 0);
      // Reading the limit back checks that the full 64-bit value round-trips, not just that the
      // transfer stopped where expected.
      EXPECT_EQ(host_.GetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT), c.limit);
      ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, tls ? peer_->HttpsUrl("/large.bin") : peer_->HttpUrl("/large.bin")), 0)
          << host_.LastError();
      const std::string kept = host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
      EXPECT_EQ(kept.size(), c.kept);
      EXPECT_TRUE(kept == body.substr(0, c.kept));
      EXPECT_EQ(host_.EventsOf(HTTPS_EVENT_TRANSFER).back().numbers[1], static_cast<intptr_t>(body.size()));
    }
  }
}

// nginx answers HEAD with "Content-Length: 12", the size of "hello there\n", but sends no body. A
// client that waited for 12 body bytes would sit until the 15 s timeout, which the 5 s bound
// catches.
TEST_F(HttpsNginxTest, HeadEndsAtTheBlankLineDespiteContentLength) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(host_.Call(HTTPS_METHOD_HEAD, peer_->HttpUrl("/hello.txt")), 0) << host_.LastError();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "");
  EXPECT_NE(host_.GetText(HTTPS_PROP_TRANSFERREDHEADERS).find("Content-Length: 12\r\n"), std::string::npos);
}

// Each pass sets exactly one upload source, PostData or AttachedFile, and blanks the other. The
// server's copy is read straight from its document root. Both sources are cleared before the GET
// so it carries no body. The limit is set to 0 because 70000 bytes exceed the default 65536. After
// DELETE, the same GET must fail with 151 and the 404 text.
TEST_F(HttpsNginxTest, DavPutFromPostDataAndFileThenGetAndDelete) {
  const std::string body = BinaryBody(70000);
  TempDir local;
  const std::string attached = local.Write("upload.bin", body);
  struct Case {
    const char* name;
    bool fromFile;
  } cases[] = {{"post data", false}, {"attached file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.SetBytes(HTTPS_PROP_POSTDATA, c.fromFile ? "" : body);
    host_.SetText(HTTPS_PROP_ATTACHEDFILE, c.fromFile ? attached : "");
    const std::string url = peer_->HttpsUrl(std::string("/dav/sub/") + (c.fromFile ? "f.bin" : "p.bin"));
    ASSERT_EQ(host_.Call(HTTPS_METHOD_PUT, url), 0) << host_.LastError();
    // Checks the file the server stored on disk, not a response, so a body that nginx accepted but
    // stored wrongly still fails here.
    EXPECT_EQ(ReadFile(peer_->DocPath(std::string("dav/sub/") + (c.fromFile ? "f.bin" : "p.bin"))), body);
    host_.SetBytes(HTTPS_PROP_POSTDATA, "");
    host_.SetText(HTTPS_PROP_ATTACHEDFILE, "");
    host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
    ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, url), 0) << host_.LastError();
    EXPECT_TRUE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == body);
    ASSERT_EQ(host_.Call(HTTPS_METHOD_DELETE, url), 0) << host_.LastError();
    EXPECT_EQ(host_.Call(HTTPS_METHOD_GET, url), 151);
    EXPECT_EQ(host_.LastError(), "HTTP protocol error. 404 Not Found.");
  }
}

// The unreadable AttachedFile gives 302 and its message, and no file appears on the server. The
// file is checked before any request reaches nginx.
TEST_F(HttpsNginxTest, MissingAttachedFileFailsBeforeAnythingIsSent) {
  host_.SetText(HTTPS_PROP_ATTACHEDFILE, "/nonexistent/upload.bin");
  EXPECT_EQ(host_.Call(HTTPS_METHOD_PUT, peer_->HttpUrl("/dav/never.bin")), 302);
  EXPECT_EQ(host_.LastError(), "Can't open AttachedFile.");
  EXPECT_FALSE(FileExists(peer_->DocPath("dav/never.bin")));
}

// As the case table states, the on-the-fly gzip directory answers chunked, and the directory
// holding a stored .gz copy answers with Content-Length. Compression is enabled once for all
// passes, and a limit of 0 keeps the whole inflated text. The body must come back identical either
// way.
TEST_F(HttpsNginxTest, CompressedBodiesAreInflatedWhetherChunkedOrWithLength) {
  const std::string text = TextBody(20000);
  peer_->WriteDoc("gz/text.txt", text);
  peer_->WriteDoc("gzs/text.txt", text);
  peer_->WriteDoc("gzs/text.txt.gz", GzipFile(text));
  struct Case {
    const char* path;
    const char* framing;  // a header the response must carry
  } cases[] = {{"/gz/text.txt", "Transfer-Encoding: chunked"}, {"/gzs/text.txt", "Content-Length: "}};
  host_.SetInt(HTTPS_PROP_ALLOWHTTPCOMPRESSION, 1);
  host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (tls ? " https" : " http"));
      ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, tls ? peer_->HttpsUrl(c.path) : peer_->HttpUrl(c.path)), 0)
          << host_.LastError();
      const std::string headers = host_.GetText(HTTPS_PROP_TRANSFERREDHEADERS);
      EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
      EXPECT_NE(headers.find(c.framing), std::string::npos) << headers;
      EXPECT_TRUE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == text) << "inflated body differs";
    }
  }
}

// The shared check uses the lambda to give the host it configures the same 15 s timeout.
TEST_F(HttpsNginxTest, RedirectsByMode) {
  CheckRedirectsByMode(*peer_, [](HttpsHost& host) { host.SetInt(HTTPS_PROP_TIMEOUT, 15); });
}

// Same shared-check pattern as the redirects test, for Basic credentials.
TEST_F(HttpsNginxTest, BasicCredentialsDecideTheAnswer) {
  CheckBasicCredentials(*peer_, [](HttpsHost& host) { host.SetInt(HTTPS_PROP_TIMEOUT, 15); });
}

// Each pass makes a fresh host, so its Connected events start from zero. The first two GETs share
// one connection: one Connected event, and Connected stays 1. After a 1600 ms pause, longer than
// nginx's idle limit, the third GET must notice the closed socket, connect again (two events in
// total) and still return the body.
TEST_F(HttpsNginxTest, KeptAliveConnectionIsReusedAndReopenedAfterTheServerClosedIt) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  host_.Config("KeepAlive=true");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 15);
    host.Config("KeepAlive=true");
    const std::string url = tls ? peer_->HttpsUrl("/hello.txt") : peer_->HttpUrl("/hello.txt");
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, url), 0) << host.LastError();
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, url), 0) << host.LastError();
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u) << "the second request used the same connection";
    EXPECT_EQ(host.GetInt(HTTPS_PROP_CONNECTED), 1);
    // nginx closes idle connections after one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, url), 0) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "hello there\n");
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_CONNECTED).size(), 2u);
  }
}

// Without KeepAlive, two GETs give two Connected events, and no connection is left open
// afterwards.
TEST_F(HttpsNginxTest, WithoutKeepAliveEveryRequestHasItsOwnConnection) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hello.txt")), 0) << host_.LastError();
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hello.txt")), 0) << host_.LastError();
  EXPECT_EQ(host_.EventsOf(HTTPS_EVENT_CONNECTED).size(), 2u);
  EXPECT_EQ(host_.GetInt(HTTPS_PROP_CONNECTED), 0);
}

// A successful download goes only to the file; TransferredData stays empty. For the 404, the
// target file is never created, and the error page lands in TransferredData instead, hence the
// "404" search.
TEST_F(HttpsNginxTest, LocalFileReceivesOnlySuccessfulBodies) {
  const std::string body = BinaryBody(150000);
  peer_->WriteDoc("dl.bin", body);
  TempDir local;
  const std::string target = local.File("dl.bin");
  host_.SetText(HTTPS_PROP_LOCALFILE, target);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpsUrl("/dl.bin")), 0) << host_.LastError();
  EXPECT_TRUE(ReadFile(target) == body);
  EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "") << "a downloaded body is not kept in memory";

  const std::string missing = local.File("missing.bin");
  host_.SetText(HTTPS_PROP_LOCALFILE, missing);
  EXPECT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/no-such-file")), 151);
  EXPECT_EQ(host_.LastError(), "HTTP protocol error. 404 Not Found.");
  EXPECT_FALSE(FileExists(missing));
  EXPECT_NE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA).find("404"), std::string::npos);
}

// The file is written in blocks gathered from the connection's small pieces:
// bodies that end part way into a block land byte for byte, by length, by
// chunks with gzip on the fly and precompressed, over plain HTTP and TLS, and
// the Transfer events carry the same bytes.
TEST_F(HttpsNginxTest, LocalFileMatchesTheBodyByteForByteOverEveryFraming) {
  // 5 * 32768 + 12345 = 176185 bytes: five whole 32 KiB blocks and a 12345-byte remainder, so the
  // last write is a partial block.
  const std::string binary = BinaryBody(5 * 32768 + 12345);
  const std::string text = TextBody(9000);
  peer_->WriteDoc("blocks.bin", binary);
  peer_->WriteDoc("gz/blocks.txt", text);
  peer_->WriteDoc("gzs/blocks.txt", text);
  peer_->WriteDoc("gzs/blocks.txt.gz", GzipFile(text));
  struct Case {
    const char* path;
    const std::string* body;
  } cases[] = {{"/blocks.bin", &binary}, {"/gz/blocks.txt", &text}, {"/gzs/blocks.txt", &text}};
  TempDir local;
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (tls ? " https" : " http"));
      // A fresh host per pass keeps each pass's Transfer events separate. The same target path is
      // reused and rewritten each time.
      HttpsHost host;
      host.SetInt(HTTPS_PROP_TIMEOUT, 15);
      host.SetInt(HTTPS_PROP_ALLOWHTTPCOMPRESSION, 1);
      const std::string target = local.File("blocks.out");
      host.SetText(HTTPS_PROP_LOCALFILE, target);
      ASSERT_EQ(host.Call(HTTPS_METHOD_GET, tls ? peer_->HttpsUrl(c.path) : peer_->HttpUrl(c.path)), 0)
          << host.LastError();
      const std::string written = ReadFile(target);
      EXPECT_EQ(written.size(), c.body->size());
      EXPECT_TRUE(written == *c.body) << "file differs from the body";
      std::string reported;
      // Concatenating texts[0] of every Transfer event must rebuild the exact body, including the
      // inflated text for the gzip cases.
      for (const HttpsEvent& e : host.EventsOf(HTTPS_EVENT_TRANSFER)) reported += e.texts.at(0);
      EXPECT_TRUE(reported == *c.body) << "Transfer events carried " << reported.size() << " bytes";
    }
  }
}

// A missing directory makes the file fail to open. /dev/full opens but every write fails with
// ENOSPC. Both must end the GET with a nonzero result and at least one Error event.
TEST_F(HttpsNginxTest, LocalFileThatCannotBeWrittenFailsTheActionAndFiresError) {
  peer_->WriteDoc("hello.txt", "hello there\n");
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {{"missing directory", "/nonexistent-dir/x.bin"}, {"full device", "/dev/full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 15);
    host.SetText(HTTPS_PROP_LOCALFILE, c.path);
    EXPECT_NE(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/hello.txt")), 0);
    EXPECT_FALSE(host.EventsOf(HTTPS_EVENT_ERROR).empty());
  }
}

// The first response must set two cookies, one SetCookie event each, and the first is plain=1. The
// second request's body is expected to list the received request headers as name=value lines, so
// it must show that cookie and the Host line with nginx's HTTP port.
TEST_F(HttpsNginxTest, CookiesFromTheServerGoBackOnlyWhereTheirPathAllows) {
  host_.SetInt(HTTPS_PROP_TIMEOUT, 15);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/cookies/set")), 0) << host_.LastError();
  auto set = host_.EventsOf(HTTPS_EVENT_SETCOOKIE);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].texts[0], "plain");
  EXPECT_EQ(set[0].texts[1], "1");
  EXPECT_EQ(host_.GetInt(HTTPS_PROP_COOKIECOUNT), 2);
  ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/headers")), 0) << host_.LastError();
  const std::string seen = host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
  EXPECT_NE(seen.find("cookie=plain=1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("host=localhost:" + std::to_string(peer_->httpPort()) + "\n"), std::string::npos) << seen;
}

TEST_F(HttpsNginxTest, UntrustedServerCertificateIsOfferedToTheHost) {
  // openssl s_server with a self-signed certificate answers GET with a status page.
  for (int accept : {0, 1}) {
    SCOPED_TRACE(accept);
    SServer server;
    ASSERT_TRUE(server.Start({"-cert", pki_->Path("untrusted.pem"), "-key", pki_->Path("untrusted.key"), "-www"}))
        << server.failure();
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 15);
    // params[4] is where the handler writes its answer to the certificate offer: 1 accepts it, 0
    // refuses.
    host.onEvent = [&](int id, void** params, int*) {
      if (id == HTTPS_EVENT_SSLSERVERAUTHENTICATION) params[4] = reinterpret_cast<void*>(intptr_t{accept});
    };
    int rc = host.Call(HTTPS_METHOD_GET, "https://localhost:" + std::to_string(server.port()) + "/");
    auto offered = host.EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    ASSERT_EQ(offered.size(), 1u);
    // A self-signed certificate does not pass the check, so texts[3] is anything but "OK" in both
    // cases.
    EXPECT_NE(offered[0].texts[3], "OK");
    if (accept == 1) {
      EXPECT_EQ(rc, 0) << host.LastError();
      // s_server -www replies with an HTTP/1.0 status line. After acceptance, the server
      // certificate is available as a property.
      EXPECT_EQ(host.GetText(HTTPS_PROP_STATUSLINE).rfind("HTTP/1.0 200", 0), 0u) << host.GetText(HTTPS_PROP_STATUSLINE);
      EXPECT_FALSE(host.GetBytes(HTTPS_PROP_SSLSERVERCERT).empty());
    } else {
      // Refusing the certificate stops the request before any response, so no Status event fires.
      EXPECT_NE(rc, 0);
      EXPECT_TRUE(host.EventsOf(HTTPS_EVENT_STATUS).empty());
    }
  }
}

// --- properties through the C functions ------------------------------------------------

TEST(HttpsProperties, CreationDefaultsAndLinkedProperties) {
  // A fresh object starts with an https URL scheme on port 443, a timeout of 60, a 65536 limit
  // that Config reports as MaxTransferredData, proxy port 80 and Idle 1.
  HttpsHost host;
  EXPECT_EQ(host.GetText(HTTPS_PROP_URLSCHEME), "https");
  EXPECT_EQ(host.GetInt(HTTPS_PROP_URLPORT), 443);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_TIMEOUT), 60);
  EXPECT_EQ(host.GetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT), 65536);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_PROXYPORT), 80);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_IDLE), 1);
  std::string answer;
  ASSERT_EQ(host.Config("MaxTransferredData", &answer), 0);
  EXPECT_EQ(answer, "65536");
  // The engine writes a request as head then body: its connections are no-delay.
  ASSERT_EQ(host.Config("TcpNoDelay", &answer), 0);
  EXPECT_EQ(answer, "True");
  ASSERT_EQ(host.Config("UseWinInetCookies", &answer), 0);
  EXPECT_EQ(answer, "True");

  // ProxySSL 3 selects the tunnel firewall on port 80; any other value none.
  host.SetInt(HTTPS_PROP_PROXYSSL, 3);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_FIREWALLTYPE), 1);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_FIREWALLPORT), 80);
  host.SetInt(HTTPS_PROP_PROXYSSL, 0);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_FIREWALLTYPE), 0);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_FIREWALLPORT), 0);

  // An http URL without a port goes to 80.
  ASSERT_EQ(host.SetText(HTTPS_PROP_URL, "http://localhost/a"), 0);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_URLPORT), 80);
  EXPECT_EQ(host.GetText(HTTPS_PROP_URLPATH), "/a");
}

// Adding "a" twice replaces its value rather than adding a row, so the count stays 1 and index 0
// holds "2". Reading index 1 sets error 156. CheckIndex returns 280 for an index out of range and
// 0 for a valid one. A new object has no parsed headers, so index 0 of those is already out of
// range. Raising CookieCount to 3 creates rows that can be written by index, and an untouched
// row's Secure flag reads 0.
TEST(HttpsProperties, CookieTableByIndex) {
  HttpsHost host;
  ASSERT_EQ(host.AddCookie("a", "1"), 0);
  ASSERT_EQ(host.AddCookie("a", "2"), 0);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_COOKIECOUNT), 1);
  EXPECT_EQ(host.GetText(HTTPS_PROP_COOKIEVALUE, 0), "2");
  host.GetText(HTTPS_PROP_COOKIENAME, 1);
  EXPECT_EQ(host.LastErrorCode(), 156);
  EXPECT_EQ(host.LastError(), "Invalid cookie index (out of range).");
  EXPECT_EQ(HTTPS_CheckIndex(host.obj(), HTTPS_PROP_COOKIENAME, 1), 280);
  EXPECT_EQ(HTTPS_CheckIndex(host.obj(), HTTPS_PROP_COOKIENAME, 0), 0);
  EXPECT_EQ(HTTPS_CheckIndex(host.obj(), HTTPS_PROP_PARSEDHEADERFIELD, 0), 280);
  ASSERT_EQ(host.SetInt(HTTPS_PROP_COOKIECOUNT, 3), 0);
  ASSERT_EQ(host.SetText(HTTPS_PROP_COOKIENAME, "b", 2), 0);
  ASSERT_EQ(host.SetInt(HTTPS_PROP_COOKIESECURE, 1, 2), 0);
  EXPECT_EQ(host.GetText(HTTPS_PROP_COOKIENAME, 2), "b");
  EXPECT_EQ(host.GetInt(HTTPS_PROP_COOKIESECURE, 2), 1);
  EXPECT_EQ(host.GetInt(HTTPS_PROP_COOKIESECURE, 0), 0);
}

TEST(HttpsProperties, ProxyAutoDetectReadsTheEnvironmentForTheUrlScheme) {
  struct Case {
    const char* name;
    const char* httpProxy;
    const char* httpsProxy;
    const char* url;
    const char* server;  // "" when no proxy applies
    int port;
  } cases[] = {
      {"http variable for an http URL", "http://u:p@proxy.local:3128/", nullptr, "http://localhost/", "proxy.local",
       3128},
      {"only an https variable for an http URL", nullptr, "proxy.local:8443", "http://localhost/", "", 80},
      {"https variable for an https URL", nullptr, "proxy.local:8443", "https://localhost/", "proxy.local", 8443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("all_proxy");
    c.httpProxy != nullptr ? ::setenv("http_proxy", c.httpProxy, 1) : ::unsetenv("http_proxy");
    c.httpsProxy != nullptr ? ::setenv("https_proxy", c.httpsProxy, 1) : ::unsetenv("https_proxy");
    HttpsHost host;
    // URL is set before autodetection because the URL's scheme picks which variable is read. With
    // only https_proxy set and an http URL, no proxy applies, and ProxyPort keeps its default of
    // 80. The credentials and trailing slash in http_proxy are dropped, leaving proxy.local and
    // 3128.
    ASSERT_EQ(host.SetText(HTTPS_PROP_URL, c.url), 0);
    ASSERT_EQ(host.SetInt(HTTPS_PROP_PROXYAUTODETECT, 1), 0);
    EXPECT_EQ(host.GetText(HTTPS_PROP_PROXYSERVER), c.server);
    EXPECT_EQ(host.GetInt(HTTPS_PROP_PROXYPORT), c.port);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

TEST(HttpsProperties, WideUrlIsTakenInTheObjectCodePage) {
  HttpsHost host;
  const char16_t wide[] = u"http://localhost:81/caf\u00e9";
  // Passes the char16_t string through the raw HTTPS_Set call, with the property id offset by
  // 10000, as the test name's wide URL.
  ASSERT_EQ(HTTPS_Set(host.obj(), HTTPS_PROP_URL + 10000, 0, wide, 0), 0);
  // UTF-8 bytes, percent-encoded as a request line needs them.
  EXPECT_EQ(host.GetText(HTTPS_PROP_URLPATH), "/caf%C3%A9");
  // The explicit port 81 is parsed from the wide string too.
  EXPECT_EQ(host.GetInt(HTTPS_PROP_URLPORT), 81);
}

// An empty URL fails with 152, and an ftp URL with 153, each with its message.
TEST(HttpsProperties, RequestsWithoutAServerOrWithAnUnknownSchemeFail) {
  HttpsHost host;
  EXPECT_EQ(host.Call(HTTPS_METHOD_GET, ""), 152);
  EXPECT_EQ(host.LastError(), "No server specified in URL");
  EXPECT_EQ(host.Call(HTTPS_METHOD_GET, "ftp://localhost/x"), 153);
  EXPECT_EQ(host.LastError(), "Specified URLScheme is invalid.");
  // A method number the component does not have does nothing.
  EXPECT_EQ(host.Call(1, "http://localhost/"), 0);
  EXPECT_EQ(host.Call(12, "http://localhost/"), 0);
  EXPECT_EQ(host.GetText(HTTPS_PROP_URL), "ftp://localhost/x");
}

// --- scripted servers ----------------------------------------------------------------------

TEST(HttpsScripted, RepliesNginxWillNotProduce) {
  CheckScriptedReplies([](HttpsHost& host) { host.SetInt(HTTPS_PROP_TIMEOUT, 10); });
}

// The request head is compared byte for byte, which fixes the order of lines. The query stays and
// "#frag" is dropped. OtherHeaders' "\n" separators go out as "\r\n". Content-Length is 40000, and
// the body follows the blank line whole. The first StartTransfer reads 0, for the outgoing body.
TEST(HttpsScripted, PostSendsTheHeadInOrderAndTheBodyWhole) {
  RequestCatcher server;
  HttpsHost host;
  host.SetInt(HTTPS_PROP_TIMEOUT, 10);
  const std::string body = BinaryBody(40000);
  host.SetBytes(HTTPS_PROP_POSTDATA, body);
  host.SetText(HTTPS_PROP_CONTENTTYPE, "application/octet-stream");
  host.SetText(HTTPS_PROP_ACCEPT, "*/*");
  host.SetText(HTTPS_PROP_OTHERHEADERS, "X-One: 1\nX-Two: 2");
  host.AddCookie("k", "v");
  const std::string port = std::to_string(server.port());
  ASSERT_EQ(host.Call(HTTPS_METHOD_POST, "http://localhost:" + port + "/form?q=1#frag"), 0) << host.LastError();
  const std::string& request = server.Request();
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  EXPECT_EQ(head,
            "POST /form?q=1 HTTP/1.1\r\nHost: localhost:" + port +
                "\r\nAccept: */*\r\nUser-Agent: Corvane SSL HTTP client\r\nCookie: k=v\r\n"
                "Connection: close\r\nX-One: 1\r\nX-Two: 2\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 40000\r\n\r\n");
  EXPECT_TRUE(request.substr(head.size()) == body);
  auto start = host.EventsOf(HTTPS_EVENT_STARTTRANSFER);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start[0].numbers[0], 0);
}

TEST(HttpsScripted, FieldsWithLineBreaksAreRefusedBeforeConnecting) {
  CheckFieldsRefusedBeforeConnecting([](HttpsHost& host) { host.SetInt(HTTPS_PROP_TIMEOUT, 10); });
}

// The host's extra lines replace our Host line only when they begin with
// their own; one further down goes as given, after ours.
TEST(HttpsScripted, OtherHeadersBringTheHostLineOnlyWhenTheyBeginWithIt) {
  // The match is case-sensitive and only at the start. "host: given.example" does not count, so
  // that case sends our Host line and then the given one.
  struct Case {
    const char* otherHeaders;
    bool ours;  // our Host line comes first
  } cases[] = {{"Host: given.example", false},
               {"Host: given.example\r\nX-A: 1", false},
               {"X-A: 1\r\nHost: given.example", true},
               {"host: given.example", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otherHeaders);
    RequestCatcher server;
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 10);
    host.SetText(HTTPS_PROP_OTHERHEADERS, c.otherHeaders);
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:" + port + "/"), 0) << host.LastError();
    const std::string& request = server.Request();
    std::vector<std::string> expected;
    if (c.ours) expected.push_back("localhost:" + port);
    expected.push_back("given.example");
    EXPECT_EQ(HostLines(request), expected) << request;
    // The host's lines stand after the standard ones, as given.
    const std::string given = std::string(c.otherHeaders) + "\r\n\r\n";
    // 19 is the length of "Connection: close\r\n". The request must end with that line followed
    // directly by the host's lines and the blank line, so the GET carries nothing after them.
    EXPECT_EQ(request.find("Connection: close\r\n" + given), request.size() - given.size() - 19) << request;
  }
}

TEST(HttpsScripted, WaitsEndByTimeoutOrInterruptAndTheObjectStaysUsable) {
  struct Case {
    const char* name;
    bool interrupt;  // from the first Transfer event; otherwise the 1 s timeout ends the wait
    const char* text;
  } cases[] = {{"timeout", false, "Timeout."}, {"interrupt", true, "Interrupted."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server promises 100 bytes, sends the 5 bytes of "first", then waits until the client
    // closes. The request can only end by the 1 s timeout or by the interrupt.
    OneShotServer stalled([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
      ReadUntilClosed(fd);
    });
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 1);
    host.onEvent = [&](int id, void**, int*) {
      // Interrupt is called on the same object from inside its own Transfer event, while Call is
      // still running.
      if (id == HTTPS_EVENT_TRANSFER && c.interrupt) HTTPS_Do(host.obj(), HTTPS_METHOD_INTERRUPT, 0, nullptr, nullptr);
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(stalled.port()) + "/"), 301);
    EXPECT_EQ(host.LastError(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // After either ending, the object reports Idle again. Join returns only once the component has
    // dropped the stalled socket.
    EXPECT_EQ(host.GetInt(HTTPS_PROP_IDLE), 1);
    stalled.Join();

    // The handler is removed so the interrupt case does not cut short the follow-up request. The
    // follow-up shows a failed call leaves the object able to finish a normal GET.
    host.onEvent = nullptr;
    OneShotServer next([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(next.port()) + "/"), 0)
        << host.LastError();
    next.Join();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "ok");
  }
}

TEST(HttpsScripted, ProxyGetsAbsoluteTargetsOrATunnelAndOnlyItGetsItsCredentials) {
  struct Case {
    const char* name;
    int proxySsl;
    bool tunnel;
  } cases[] = {{"plain proxy", 0, false}, {"tunnel", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string connect;
    std::string request;
    // One socket serves as the proxy and, after "200 Connection established", as the origin. The
    // URL is plain http, so the tunnelled request arrives readable.
    OneShotServer proxy([&](int fd) {
      if (c.tunnel) {
        connect = ReadRequest(fd);
        WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      }
      request = ReadRequest(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
    });
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 10);
    host.SetText(HTTPS_PROP_PROXYSERVER, "localhost");
    host.SetInt(HTTPS_PROP_PROXYPORT, proxy.port());
    host.SetInt(HTTPS_PROP_PROXYSSL, c.proxySsl);
    host.SetText(HTTPS_PROP_PROXYUSER, "pu");
    host.SetText(HTTPS_PROP_PROXYPASSWORD, "pp");
    host.SetText(HTTPS_PROP_URL, "http://origin.test:8080/p");
    host.SetText(HTTPS_PROP_USER, "u");
    host.SetText(HTTPS_PROP_PASSWORD, "p");
    // Origin credentials go in Authorization in both cases; proxy credentials go to the proxy
    // only.
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, "http://origin.test:8080/p"), 0) << host.LastError();
    proxy.Join();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "proxy");
    const std::string proxyAuth = "Proxy-Authorization: Basic cHU6cHA=\r\n";  // pu:pp
    EXPECT_NE(request.find("Authorization: Basic dTpw\r\n"), std::string::npos) << request;  // u:p
    if (c.tunnel) {
      // In a tunnel, CONNECT carries the proxy credentials, and the request inside uses the
      // origin-form path "/p". A plain proxy instead gets the absolute URL as the target, with
      // Proxy-Authorization on that same request.
      EXPECT_EQ(connect.rfind("CONNECT origin.test:8080 HTTP/1.", 0), 0u) << connect;
      EXPECT_NE(connect.find(proxyAuth), std::string::npos) << connect;
      EXPECT_EQ(request.rfind("GET /p HTTP/1.1\r\n", 0), 0u) << request;
      EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << "the origin never sees proxy credentials";
    } else {
      EXPECT_EQ(request.rfind("GET http://origin.test:8080/p HTTP/1.1\r\n", 0), 0u) << request;
      EXPECT_NE(request.find(proxyAuth), std::string::npos) << request;
    }
  }
}

// Lowercase hex of an MD5 digest, two characters per byte, high nibble first: byte 0xAB becomes
// "ab". For MD5, length comes back as 16, giving 32 characters.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The value of `name="..."` (or name=value) in an Authorization line.
std::string DigestParam(const std::string& request, const std::string& name) {
  // The search includes the leading space, so " nonce=" does not match inside "cnonce=". Past the
  // space, the name and '=', a quoted value runs to the next quote, and a bare one to the next
  // comma or CR: " nc=00000001," yields "00000001". A missing name gives an empty string.
  auto pos = request.find(" " + name + "=");
  if (pos == std::string::npos) return {};
  pos += name.size() + 2;
  if (request[pos] == '"') return request.substr(pos + 1, request.find('"', pos + 1) - pos - 1);
  return request.substr(pos, request.find_first_of(",\r", pos) - pos);
}

TEST(HttpsScripted, DigestChallengeIsAnsweredOnceOnTheSameConnection) {
  struct Case {
    const char* password;
    int rc;
  } cases[] = {{"Circle Of Life", 0}, {"wrong", 151}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::vector<std::string> requests;
    OneShotServer server([&](int fd) {
      const std::string challenge =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
          "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\nContent-Length: 0\r\n\r\n";
      // Leg 0 always answers with the challenge. Leg 1 recomputes the expected response from the
      // request's own nonce, nc, cnonce and uri with qop auth. A match gets "ok"; otherwise the
      // challenge is sent again. There is no third leg, so a second challenge is never answered.
      for (int leg = 0; leg < 2; ++leg) {
        std::string request = ReadRequest(fd);
        if (request.empty()) return;
        requests.push_back(request);
        if (leg == 0) {
          WriteAll(fd, challenge);
          continue;
        }
        const std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
        const std::string ha2 = Md5Hex("GET:" + DigestParam(request, "uri"));
        const std::string expected = Md5Hex(ha1 + ":" + DigestParam(request, "nonce") + ":" +
                                            DigestParam(request, "nc") + ":" + DigestParam(request, "cnonce") +
                                            ":auth:" + ha2);
        WriteAll(fd, DigestParam(request, "response") == expected
                         ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                         : challenge);
      }
    });
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 10);
    // KeepAlive keeps both legs on one socket, which is why exactly one Connected event is
    // expected.
    host.Config("KeepAlive=true");
    host.SetInt(HTTPS_PROP_AUTHSCHEME, 1);
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/dir/index.html";
    host.SetText(HTTPS_PROP_URL, url);
    host.SetText(HTTPS_PROP_USER, "Mufasa");
    host.SetText(HTTPS_PROP_PASSWORD, c.password);
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, url), c.rc) << host.LastError();
    server.Join();
    ASSERT_EQ(requests.size(), 2u);
    // The first request carries no credentials, and the answer to the challenge uses nc 00000001
    // and echoes the challenge's opaque value. With the wrong password, the second 401 ends the
    // call with 151.
    EXPECT_EQ(requests[0].find("Authorization:"), std::string::npos) << "Digest waits for a challenge";
    EXPECT_EQ(DigestParam(requests[1], "qop"), "auth");
    EXPECT_EQ(DigestParam(requests[1], "nc"), "00000001");
    EXPECT_EQ(DigestParam(requests[1], "uri"), "/dir/index.html");
    EXPECT_EQ(DigestParam(requests[1], "opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
    if (c.rc == 0) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "ok");
    } else {
      EXPECT_EQ(host.LastError(), "HTTP protocol error. 401 Unauthorized.");
    }
  }
}

TEST(HttpsScripted, KeptConnectionIsClosedWhenTheServerSaysItWillNotKeepIt) {
  struct Case {
    const char* head;
    bool kept;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n", false},
      {"HTTP/1.0 200 OK\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // The server holds the socket until the client closes it, so a kept connection remains visible
    // as Connected 1.
    OneShotServer server([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, std::string(c.head) + "Content-Length: 2\r\n\r\nok");
      ReadUntilClosed(fd);
    });
    {
      HttpsHost host;
      host.SetInt(HTTPS_PROP_TIMEOUT, 10);
      host.Config("KeepAlive=true");
      ASSERT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(server.port()) + "/"), 0)
          << host.LastError();
      EXPECT_EQ(host.GetInt(HTTPS_PROP_CONNECTED), c.kept ? 1 : 0);
    }
    server.Join();
  }
}

TEST(HttpsScripted, DebugTraceShowsTheRequestWithoutCredentials) {
  RequestCatcher server;
  HttpsHost host;
  host.SetInt(HTTPS_PROP_TIMEOUT, 10);
  ASSERT_EQ(host.Config("DebugTrace=true"), 0);
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/up";
  host.SetText(HTTPS_PROP_URL, url);
  host.SetText(HTTPS_PROP_USER, "u");
  host.SetText(HTTPS_PROP_PASSWORD, "secret");
  const std::string body = BinaryBody(40000);
  host.SetBytes(HTTPS_PROP_POSTDATA, body);
  // The real Authorization header reaches the server unchanged.
  ASSERT_EQ(host.Call(HTTPS_METHOD_POST, url), 0) << host.LastError();
  const std::string& request = server.Request();
  EXPECT_NE(request.find("Authorization: Basic dTpzZWNyZXQ=\r\n"), std::string::npos) << "the server gets it";
  std::string traced;
  for (const auto& e : host.EventsOf(HTTPS_EVENT_TRANSFER)) {
    // With DebugTrace on, Transfer events with numbers[0] 0 carry the outgoing request bytes.
    // Joined together, they must start with the request line, show Authorization as asterisks
    // only, and end with the whole 40000-byte body.
    if (e.numbers[0] == 0) traced += e.texts[0];
  }
  EXPECT_EQ(traced.find("dTpzZWNyZXQ="), std::string::npos) << "the trace never shows credentials";
  EXPECT_EQ(traced.rfind("POST /up HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(traced.find("Authorization: ********\r\n"), std::string::npos);
  EXPECT_TRUE(traced.size() >= body.size() && traced.substr(traced.size() - body.size()) == body);
}

TEST(HttpsScripted, BusyObjectRefusesANestedAction) {
  OneShotServer server([&](int fd) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpsHost host;
  host.SetInt(HTTPS_PROP_TIMEOUT, 10);
  int nested = -1;
  // The nested Call runs while the outer GET is inside its Status event. It must be refused with
  // 143 before connecting to port 1, and the outer GET must still finish with 0.
  host.onEvent = [&](int id, void**, int*) {
    if (id == HTTPS_EVENT_STATUS) nested = host.Call(HTTPS_METHOD_GET, "http://localhost:1/");
  };
  EXPECT_EQ(host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(server.port()) + "/"), 0)
      << host.LastError();
  server.Join();
  EXPECT_EQ(nested, 143);
}

}  // namespace
}  // namespace crv::test
