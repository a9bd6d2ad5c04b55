#include "support/http/path_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http/scripted_http.h"
#include "support/net/one_shot_server.h"

namespace crv::test {

void CheckScriptedReplies(const PrepareHost& prepare) {
  struct Case {
    const char* name;
    const char* reply;  // sent after the request was read; then the server closes
    int rc;
    const char* data;
    std::vector<int> statuses;  // Status events
  };
  const Case cases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 154, "0123456789",
       {200}},
      {"close before the status line", "", 154, "", {}},
      {"interim replies before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, "ok", {200}},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, there\r\n0\r\n\r\n", 0,
       "hello, there", {200}},
      {"chunked body with line breaks in a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nhe\r\nllo\r\n7\r\n, there\r\n0\r\n\r\n", 0,
       "he\r\nllo, there", {200}},
      {"chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       154, "hello", {200}},
      {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nall of it\nuntil the end", 0, "all of it\nuntil the end",
       {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, c.reply);
    });
    HttpsHost host;
    prepare(host);
    int rc = host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(server.port()) + "/x");
    server.Join();
    EXPECT_EQ(rc, c.rc) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), c.data);
    std::vector<int> statuses;
    for (const auto& e : host.EventsOf(HTTPS_EVENT_STATUS)) statuses.push_back(static_cast<int>(e.numbers[0]));
    EXPECT_EQ(statuses, c.statuses);
  }
}

void CheckRedirectsByMode(NginxPeer& peer, const PrepareHost& prepare) {
  peer.WriteDoc("hello.txt", "hello there\n");
  struct Case {
    const char* name;
    int mode;
    const char* path;
    int hostAccept;  // written into Redirect's accept; -1 leaves it
    int rc;
    const char* data;  // body on success
    size_t redirects;
  } cases[] = {
      {"never", 0, "/r/one", -1, 151, nullptr, 0},
      {"always", 1, "/r/one", -1, 0, "hello there\n", 1},
      {"ask, host declines", 3, "/r/one", -1, 151, nullptr, 1},
      {"ask, host accepts", 3, "/r/one", 1, 0, "hello there\n", 1},
      {"303 turns POST into GET", 1, "/r/see", -1, 0, "GET /echo\n", 1},
      {"a loop stops after twenty", 1, "/r/a", -1, 151, nullptr, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    prepare(host);
    host.SetInt(HTTPS_PROP_FOLLOWREDIRECTS, c.mode);
    host.onEvent = [&](int id, void** params, int*) {
      if (id == HTTPS_EVENT_REDIRECT && c.hostAccept >= 0) params[1] = reinterpret_cast<void*>(intptr_t{c.hostAccept});
    };
    const bool post = std::string(c.path) == "/r/see";
    int rc = host.Call(post ? HTTPS_METHOD_POST : HTTPS_METHOD_GET, peer.HttpUrl(c.path));
    EXPECT_EQ(rc, c.rc) << host.LastError();
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_REDIRECT).size(), c.redirects);
    if (c.data != nullptr) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), c.data);
    }
    if (rc == 151) {
      EXPECT_EQ(host.LastError().rfind("HTTP protocol error. 30", 0), 0u) << host.LastError();
    }
  }
}

void CheckBasicCredentials(NginxPeer& peer, const PrepareHost& prepare) {
  peer.WriteDoc("basic/secret.txt", "the secret\n");
  struct Case {
    const char* user;
    const char* password;
    int rc;
  } cases[] = {{NginxPeer::kBasicUser, NginxPeer::kBasicPassword, 0},
               {NginxPeer::kBasicUser, "wrong", 151},
               {"", "", 151}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    HttpsHost host;
    prepare(host);
    host.SetText(HTTPS_PROP_URL, peer.HttpsUrl("/basic/secret.txt"));
    host.SetText(HTTPS_PROP_USER, c.user);
    host.SetText(HTTPS_PROP_PASSWORD, c.password);
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, peer.HttpsUrl("/basic/secret.txt")), c.rc) << host.LastError();
    if (c.rc == 0) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "the secret\n");
    } else {
      EXPECT_EQ(host.LastError(), "HTTP protocol error. 401 Unauthorized.");
    }
  }
}

}  // namespace crv::test
