// The listener's deferred handler: a request taken off the listener's thread is answered later
// from another thread, with its own header fields, while the listener keeps serving others.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops/http_server.hpp"
#include "support/http_probe.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(HttpDeferredHandler, AnswersFromAnotherThreadWhileOtherRequestsGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> workers;
  std::vector<std::string> seen;
  ops::HttpServerOptions options;
  options.deferred = [&](const ops::HttpRequestView& r, const ops::HttpRespond& respond) {
    if (r.path != "/slow") return false;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::string(r.query) + "|" + std::string(r.client));
    workers.emplace_back([&, respond] {
      {
        // The answer is owed until the test has had another request answered meanwhile.
        std::unique_lock<std::mutex> wait(mu);
        cv.wait(wait, [&] { return release; });
      }
      ops::HttpReply reply{201, "text/html; charset=utf-8", "late\n"};
      reply.headers.emplace_back("X-Test", "yes");
      reply.headers.emplace_back("Retry-After", "3");
      respond(reply);
      respond(ops::HttpReply{500, "text/plain", "twice\n"});  // ignored
    });
    return true;
  };
  auto server = ops::HttpServer::Start(
      ops::ListenAddress{"127.0.0.1", 0},
      [](std::string_view path) {
        return ops::HttpReply{200, "text/plain", std::string(path)};
      },
      options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::uint16_t port = (*server)->port();

  testsupport::RawReply slow;
  std::thread client([&] { slow = testsupport::HttpGet(port, "/slow?a=1&b=%20"); });
  for (int i = 0; i < 500; ++i) {
    std::lock_guard<std::mutex> lock(mu);
    if (!seen.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  // The plain handler answers although the deferred answer is still owed.
  const auto fast = testsupport::HttpGet(port, "/fast?x=1");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "/fast");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  EXPECT_EQ(slow.status, 201);
  EXPECT_EQ(slow.body, "late\n");
  EXPECT_THAT(slow.headers, HasSubstr("X-Test: yes"));
  EXPECT_THAT(slow.headers, HasSubstr("Retry-After: 3"));
  EXPECT_THAT(slow.headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
  // HEAD goes the same way and gets no body.
  const auto head = testsupport::HttpGet(port, "/slow", "HEAD");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "a=1&b=%20|127.0.0.1");
  }
  for (auto& w : workers) w.join();
}

TEST(HttpDeferredHandler, AnAnswerAfterTheServerStoppedIsDropped) {
  ops::HttpRespond kept;
  std::mutex mu;
  ops::HttpServerOptions options;
  options.deferred = [&](const ops::HttpRequestView&, const ops::HttpRespond& respond) {
    std::lock_guard<std::mutex> lock(mu);
    kept = respond;
    return true;
  };
  auto server = ops::HttpServer::Start(
      ops::ListenAddress{"127.0.0.1", 0}, [](std::string_view) { return ops::HttpReply{}; },
      options);
  ASSERT_TRUE(server.ok());
  const std::uint16_t port = (*server)->port();
  std::thread client(
      [port] { (void)testsupport::RawExchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 2s); });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (kept) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server->reset();
  client.join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_TRUE(kept);
  kept(ops::HttpReply{});  // no crash, no effect: nothing is left to answer
}

}  // namespace
