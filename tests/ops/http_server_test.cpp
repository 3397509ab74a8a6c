// The operator's listener on its own: address parsing, the routes, and what it does with
// requests it must refuse (wrong method, a body, oversized or malformed headers, slow or too many
// clients) while it goes on serving everyone else.

#include "ops/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ops/endpoints.hpp"
#include "support/http_probe.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HttpGet;
using testsupport::RawExchange;

TEST(ParseListenAddress, AcceptsIpLiteralsWithAPortOnly) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:9464", "::1", 9464},
      {"[::]:65535", "::", 65535},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:94x", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {":9464", nullptr, 0},
      {"localhost:9464", nullptr, 0},
      {"::1:9464", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1:9464", nullptr, 0},
      {"[127.0.0.1]:9464", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto got = ops::ParseListenAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got.ok()) << c.text;
      if (!got.ok()) {
        EXPECT_THAT(got.error().message(), HasSubstr(c.text));
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(ops::HttpServerOptions options = {}, const std::string& host = "127.0.0.1") {
    auto s = ops::HttpServer::Start(
        ops::ListenAddress{host, testsupport::UnusedLocalPort()},
        [this](std::string_view path) {
          ++calls_;
          return endpoints_.Handle(path);
        },
        options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  std::uint16_t port() const { return server_->port(); }

  ops::Endpoints endpoints_;
  std::atomic<int> calls_{0};
  std::unique_ptr<ops::HttpServer> server_;
};

TEST_F(HttpServerTest, ServesTheThreePathsAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto health = HttpGet(port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(HttpGet(port(), "/healthz?verbose=1").status, 200);  // a query is not the path

  auto ready = HttpGet(port(), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "starting\n");
  std::string reason = "gateway: not connected";
  endpoints_.SetReadyProbe([&] { return reason; });
  EXPECT_EQ(HttpGet(port(), "/readyz").body, "gateway: not connected\n");
  reason.clear();
  EXPECT_EQ(HttpGet(port(), "/readyz").status, 200);

  auto metrics = HttpGet(port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.headers, HasSubstr("text/plain; version=0.0.4"));

  for (const char* path : {"/", "/metrics/", "/healthz/x", "/READYZ", "/favicon.ico", "*"}) {
    EXPECT_EQ(HttpGet(port(), path).status, 404) << path;
  }
}

TEST_F(HttpServerTest, HeadHasTheHeadersOfGetAndNoBody) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto head = HttpGet(port(), "/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: 3"));
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, RefusesWhatItDoesNotServeAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string request;
    int status;
  };
  const std::string huge(9000, 'a');
  const std::vector<Case> cases = {
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       413},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"HEAD /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n\r\n", 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto reply = RawExchange(port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
    EXPECT_TRUE(reply.closed) << c.request.substr(0, 60);
  }
  auto method = RawExchange(port(), "PUT /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
  EXPECT_THAT(method.headers, HasSubstr("Allow: GET, HEAD"));
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
}

TEST_F(HttpServerTest, KeepsAConnectionAliveForSeveralRequests) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto reply = RawExchange(port(),
                           "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(HttpServerTest, DropsASlowClientAtTheReadDeadlineAndServesOthersMeanwhile) {
  ops::HttpServerOptions options;
  options.read_timeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  // Half a request line, then nothing: the listener must not wait for the rest.
  const int slow = testsupport::ConnectLoopback(port());
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "GET /met", 8, 0), 8);
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
  char buf[64];
  const ssize_t n = ::recv(slow, buf, sizeof(buf), 0);  // returns once the server closed
  EXPECT_LE(n, 0);
  ::close(slow);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(HttpServerTest, ClosesConnectionsOverTheLimitAndRecoversWhenTheyGo) {
  ops::HttpServerOptions options;
  options.max_connections = 3;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(testsupport::ConnectLoopback(port()));
    ASSERT_GE(held.back(), 0);
  }
  for (int i = 0; i < 50 && server_->connections() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->connections(), 3u);
  auto refused = HttpGet(port(), "/healthz");
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.closed);
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 100 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
}

TEST_F(HttpServerTest, ListensOnIPv6Loopback) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, "::1"));
  EXPECT_EQ(HttpGet(port(), "/healthz", "GET", true).status, 200);
}

TEST(HttpServer, ReportsAnAddressInUse) {
  auto first = ops::HttpServer::Start({"127.0.0.1", testsupport::UnusedLocalPort()},
                                      [](std::string_view) { return ops::HttpReply{}; });
  ASSERT_TRUE(first.ok());
  auto second = ops::HttpServer::Start({"127.0.0.1", (*first)->port()},
                                       [](std::string_view) { return ops::HttpReply{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("in use"));
}

}  // namespace
