// The operator's listener on its own: address parsing, the routes, and what it does with
// requests it must refuse (wrong method, a body, oversized or malformed headers, slow or too many
// clients) while it goes on serving everyone else.

#include "ops/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// A row with a null host must be refused, and the error then has to quote the text it was given.
// Ports 1 and 65535 are the accepted ends, with 0 and 65536 just outside them. An IPv6 literal
// needs its brackets and loses them in the result: "[::1]:9464" yields host "::1" and port 9464,
// while "::1:9464" is refused.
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

// Runs a listener in front of a real Endpoints object. The handler given to the server reaches
// back into the fixture through this, so the fixture's other members must outlive server_.
class HttpServerTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves that helper but not the test that called it, so callers wrap this
  // in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null server_.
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
  // Counts requests that reached the plain handler, which lets a test tell an answered request
  // from one dropped earlier. It is atomic because the handler runs while the test's own thread is
  // blocked in a client call.
  std::atomic<int> calls_{0};
  // Declared last so that it is destroyed first, while endpoints_ and calls_ still exist for a
  // handler that is running.
  std::unique_ptr<ops::HttpServer> server_;
};

TEST_F(HttpServerTest, ServesTheThreePathsAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto health = HttpGet(port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(HttpGet(port(), "/healthz?verbose=1").status, 200);  // a query is not the path

  // With no probe set, readiness is refused with a fixed body.
  auto ready = HttpGet(port(), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "starting\n");
  std::string reason = "gateway: not connected";
  // The probe captures the string by reference, so clearing it below changes the next answer
  // without setting a new probe. An empty reason means ready; any other text becomes the body with
  // a newline added.
  endpoints_.SetReadyProbe([&] { return reason; });
  EXPECT_EQ(HttpGet(port(), "/readyz").body, "gateway: not connected\n");
  reason.clear();
  EXPECT_EQ(HttpGet(port(), "/readyz").status, 200);

  auto metrics = HttpGet(port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.headers, HasSubstr("text/plain; version=0.0.4"));

  // Paths match whole and by case: a trailing slash, a longer path or capitals all give 404.
  for (const char* path : {"/", "/metrics/", "/healthz/x", "/READYZ", "/favicon.ico", "*"}) {
    EXPECT_EQ(HttpGet(port(), path).status, 404) << path;
  }
}

// A readiness probe that waits (on a database that does not answer, say) delays no other
// request, and the probes' checks run in turn until one gives a reason.
TEST_F(HttpServerTest, ASlowReadinessProbeDelaysNoOtherRequest) {
  ops::HttpServerOptions options;
  // Offers requests to Endpoints::Defer first, so that a waiting probe does not occupy the thread
  // that answers the others.
  options.deferred = [this](const ops::HttpRequestView& r, const ops::HttpRespond& respond) {
    return endpoints_.Defer(r, respond);
  };
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  std::mutex mu;
  std::condition_variable cv;
  bool probing = false, released = false;
  int later_checks = 0;
  // The first check passes with an empty reason, the second blocks and then gives one, and the
  // third must not run after that.
  endpoints_.SetReadyProbe(ops::AllReady({
      [] { return std::string(); },
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        probing = true;
        cv.notify_all();
        // The wait is bounded so that a failed assertion elsewhere cannot hang the probe for good.
        // For the HEAD request at the end released is already true, so the wait returns at once.
        cv.wait_for(lock, 10s, [&] { return released; });
        return std::string("database: not answering");
      },
      [&] { return std::to_string(++later_checks); },
  }));
  testsupport::RawReply ready;
  std::thread asker([&] { ready = HttpGet(port(), "/readyz"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the probe is really inside its check; otherwise the two requests below could be
    // answered before it had begun and would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return probing; }));
  }
  EXPECT_EQ(HttpGet(port(), "/metrics").status, 200);
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(released) << "answered only once the probe had finished";
    released = true;
  }
  cv.notify_all();
  asker.join();
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "database: not answering\n");
  // Read without the lock, which is fine here because the only request that ran the checks has
  // been answered and its client joined.
  EXPECT_EQ(later_checks, 0);
  auto head = HttpGet(port(), "/readyz", "HEAD");
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, HeadHasTheHeadersOfGetAndNoBody) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto head = HttpGet(port(), "/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  // Three is the length of "ok\n", the body that GET would have sent.
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: 3"));
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, RefusesWhatItDoesNotServeAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string request;
    int status;
  };
  // Long enough to pass the header limit under the default options, whether it sits in a field or
  // in the request target; both rows expect 431.
  const std::string huge(9000, 'a');
  // A body gives 413 whether it is announced by length or sent chunked. A transfer coding other
  // than plain chunked gives 400, even when chunked is in the list, because the end of such a body
  // cannot be told.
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
    // After a refusal the connection must be closed as well, so that leftover bytes, such as the
    // "hello" of a refused body, are not read as a next request.
    EXPECT_TRUE(reply.closed) << c.request.substr(0, 60);
  }
  auto method = RawExchange(port(), "PUT /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
  EXPECT_THAT(method.headers, HasSubstr("Allow: GET, HEAD"));
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
}

TEST_F(HttpServerTest, KeepsAConnectionAliveForSeveralRequests) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Both requests go out in one write, so the second is already waiting when the first is
  // answered. The reply's status is the first one's 200; the second, a 404, shows up in the
  // handler count. Its Connection: close ends the exchange.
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
  // A close gives 0 and a reset gives -1. Any bytes received would fail the check, so the slow
  // client must be dropped without an answer.
  const ssize_t n = ::recv(slow, buf, sizeof(buf), 0);  // returns once the server closed
  EXPECT_LE(n, 0);
  ::close(slow);
  // The one call is the /healthz request; the half line never reached the handler.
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
  // A connect can succeed before the listener has accepted and counted the connection, so the test
  // polls until all three are counted.
  for (int i = 0; i < 50 && server_->connections() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->connections(), 3u);
  auto refused = HttpGet(port(), "/healthz");
  // Status 0 means the newcomer was closed without any HTTP answer. The held connections have sent
  // nothing, and they are not given up for it.
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.closed);
  for (int fd : held) ::close(fd);
  // The server notices the closed descriptors a little later, and until then a new request could
  // still be refused.
  for (int i = 0; i < 100 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(HttpGet(port(), "/healthz").status, 200);
}

// A keep-alive connection that has had one answer (idle), or one that has sent half a request.
int Hold(std::uint16_t port, bool idle) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return fd;
  // The unfinished request stops at "GET /hea", and Finish sends the "lthz" that completes it; the
  // two strings must be kept in step.
  const std::string request = idle ? "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /hea";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  if (!idle) return fd;
  std::string got;
  char buf[512];
  // Reads the whole answer, body included, so that no bytes are left over for ClosedByServer to
  // mistake for a connection that is still open.
  while (got.find("\r\n\r\nok\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// Sends the (rest of the) next request on a held connection, closing it, and returns the
// status answered (0: none).
int Finish(int fd, bool idle) {
  const std::string rest =
      std::string(idle ? "GET /hea" : "") + "lthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return, where
  // SIGPIPE would end the test program.
  if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) {
    return 0;
  }
  std::string raw;
  char buf[512];
  // Reads to the end of the stream, which comes because the request asked for the connection to be
  // closed. The descriptor stays open for the caller to close.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) raw.append(buf, n);
  return testsupport::ParseRawReply(raw, true).status;
}

// True when the server closed the connection; a guard of 10 s keeps a fault from hanging.
bool ClosedByServer(int fd) {
  timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  // A timeout of the guard gives -1 with another errno and so counts as not closed, as does any
  // data received.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A full listener, or a client at its own cap, makes room for a newcomer by closing the oldest
// idle connection (or, for the client's cap, its oldest one still sending); only a listener
// full of requests under way turns the newcomer away.
TEST_F(HttpServerTest, MakesRoomForANewcomerByClosingTheOldestWaitingConnection) {
  struct Case {
    const char* name;
    std::size_t max_connections;
    std::size_t per_client;
    bool idle;    // the held connections are kept-alive ones between requests
    bool served;  // the newcomer is served, and the oldest held one closed
  };
  // All connections come from loopback and so count as one client. With limits 3 and 16 the three
  // held ones fill the listener; with 64 and 3 they fill the client's own cap while the listener
  // has room.
  const Case cases[] = {
      {"full of idle connections", 3, 16, true, true},
      {"a client at its cap, idle", 64, 3, true, true},
      {"a client at its cap, sending", 64, 3, false, true},
      {"full of requests under way", 3, 16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops::HttpServerOptions options;
    options.max_connections = c.max_connections;
    options.max_connections_per_client = c.per_client;
    // Both timeouts are far longer than the test needs, so a connection found closed was closed to
    // make room and did not expire.
    options.read_timeout = 30s;
    options.idle_timeout = 30s;
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(Hold(port(), c.idle));
      ASSERT_GE(held.back(), 0);
    }
    for (int i = 0; i < 500 && server_->connections() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->connections(), 3u);
    EXPECT_EQ(HttpGet(port(), "/healthz").status, c.served ? 200 : 0);
    if (c.served) {
      // The connections were opened in order, so index 0 is the oldest.
      EXPECT_TRUE(ClosedByServer(held[0]));
    } else {
      EXPECT_EQ(Finish(held[0], c.idle), 200);
    }
    // The second oldest still gets its answer in all four cases: a newcomer costs at most one held
    // connection.
    EXPECT_EQ(Finish(held[1], c.idle), 200);
    for (int fd : held) ::close(fd);
    server_.reset();
  }
}

TEST_F(HttpServerTest, ClosesAKeptAliveConnectionIdlePastTheIdleTimeout) {
  ops::HttpServerOptions options;
  options.read_timeout = 30s;
  // Much shorter than the read timeout, which at 30 s also exceeds the 10 s guard in
  // ClosedByServer, so a close seen by that helper must come from the idle limit.
  options.idle_timeout = 200ms;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const int fd = Hold(port(), true);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
  // A connection that keeps sending is not idle.
  EXPECT_EQ(RawExchange(port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 1s).status, 200);
}

TEST_F(HttpServerTest, ListensOnIPv6Loopback) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, "::1"));
  EXPECT_EQ(HttpGet(port(), "/healthz", "GET", true).status, 200);
}

TEST(HttpServer, ReportsAnAddressInUse) {
  auto first = ops::HttpServer::Start({"127.0.0.1", testsupport::UnusedLocalPort()},
                                      [](std::string_view) { return ops::HttpReply{}; });
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holds the port, so the second bind has to fail and come
  // back as an error.
  auto second = ops::HttpServer::Start({"127.0.0.1", (*first)->port()},
                                       [](std::string_view) { return ops::HttpReply{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("in use"));
}

}  // namespace
