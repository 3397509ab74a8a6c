// The REST client's background queue, its deadline, its budgets and its refusals against the
// Discord emulator: what was sent, in which order, and what every `done` was handed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "discord/rest.hpp"
#include "discord/rest_options.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace discord {
namespace {

using fakediscord::Fault;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace ex = fakediscord::example;

// An upper bound for waits that are expected to succeed. They return as soon as their condition
// holds, so the ten seconds are spent only when a test fails. Tests that expect nothing to happen
// pass a shorter time of their own, such as 300 or 800 ms.
constexpr milliseconds kWait{10000};

// What each `done` was handed, by tag, for the test thread to wait on.
class Outcomes {
 public:
  // The callback keeps a pointer to this object and its own copy of the tag, so the Outcomes must
  // still exist whenever the client runs it. Use a different tag for each request: a repeated tag
  // adds another entry to `order_` but overwrites its text in `errors_`.
  RestClient::Done Expect(std::string tag) {
    return [this, tag](common::Result<HttpResponse> r) {
      std::lock_guard<std::mutex> lock(mu_);
      order_.push_back(tag);
      errors_[tag] = r.ok() ? "" : r.error().message();
      if (!r.ok()) ++failed_;
      // Notified with the lock held, so a waiter cannot see the new state, return and destroy
      // `cv_` before this call is made.
      cv_.notify_all();
    };
  }
  // Counts callbacks that have run, successes and failures alike. The condition is tested before
  // sleeping, so outcomes that arrived earlier are not missed; false means that the timeout came
  // first.
  bool WaitFor(std::size_t n, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return order_.size() >= n; });
  }
  bool WaitForTag(const std::string& tag, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return errors_.count(tag) > 0; });
  }
  // Returns a copy taken under the lock, so a test can walk it while further callbacks are still
  // being recorded.
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  // "" for a success; the error text otherwise; "(pending)" when `done` has not run.
  std::string error(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = errors_.find(tag);
    return it == errors_.end() ? "(pending)" : it->second;
  }
  std::size_t failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> errors_;
  std::size_t failed_ = 0;
};

// The text goes into the JSON as it is, without escaping, so it must hold no quotes, backslashes
// or control characters. The path has no "/api/v10" prefix; the emulator records it with one,
// which is why `Posts` and the fault patterns spell it out.
HttpRequest Message(const std::string& channel, const std::string& text) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/channels/" + channel + "/messages";
  r.json = "{\"content\":\"" + text + "\"}";
  return r;
}

HttpRequest GetUser(const std::string& id) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/users/" + id;
  return r;
}

std::vector<std::string> Contents(const std::vector<fakediscord::SentMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The default of 50 messages a second in each bucket keeps the emulator's channel limit out of the
// way of tests that send only a few. A test about that limit passes a smaller number.
fakediscord::Options EmulatorOptions(int bucket_limit = 50) {
  fakediscord::Options o;
  o.bucket_limit = bucket_limit;
  o.bucket_window = milliseconds(1000);
  return o;
}

// Each test gets its own emulator, seeded before it starts serving. The constructor's default
// argument lets the test framework build the fixture without arguments, while a derived fixture
// can pass other options. Whatever the test itself checks, a warning from the emulator fails it in
// `TearDown`.
class RestBackground : public ::testing::Test {
 protected:
  explicit RestBackground(fakediscord::Options o = EmulatorOptions()) : server_(o) {
    server_.SeedExample();
    server_.Start();
  }

  void TearDown() override {
    for (const std::string& w : server_.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }

  RestOptions Options() { return resttest::OptionsFor(server_); }

  // Makes the limiter believe the channel's message bucket is spent for `wait`.
  static void Exhaust(RestClient& client, const std::string& channel, double wait_seconds) {
    // Hands the limiter made-up response headers instead of sending anything: none of five
    // requests left and a reset in `wait_seconds`. Only the client believes the bucket is spent.
    // The emulator would still accept a message, so an empty channel afterwards shows that the
    // client held back.
    RateLimitHeaders h;
    h.limit = 5;
    h.remaining = 0;
    h.reset_after = wait_seconds;
    // The method and path must be the ones `Message` builds, or the wait would be recorded for a
    // different route from the one the test then uses.
    client.limiter().Update(ClassifyRoute("POST", "/channels/" + channel + "/messages"), 200, h);
  }

  // Selects by method and path only, so attempts answered with 429 are included. Three messages
  // with one refusal give four entries.
  std::vector<fakediscord::RestRequest> Posts(const std::string& channel) {
    std::vector<fakediscord::RestRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == "POST" && r.path == "/api/v10/channels/" + channel + "/messages") {
        out.push_back(r);
      }
    }
    return out;
  }

  fakediscord::Server server_;
};

class RestBackgroundSlowChannel : public RestBackground {
 protected:
  RestBackgroundSlowChannel() : RestBackground(EmulatorOptions(2)) {}
};

// A channel allowed 2 messages a second with six waiting: another channel's request goes
// through at once, even with a single sender thread, and the backlog obeys the limit exactly.
TEST_F(RestBackgroundSlowChannel, AWaitingQueueHoldsNoThread) {
  RestOptions o = Options();
  // With a single sender, a thread that slept out the slow channel's wait would leave nobody to
  // send "a1".
  o.background_senders = 1;
  RestClient client(o);
  Outcomes out;
  // At two a second the six messages need three windows: g1 and g2, then g3 and g4, then g5 and
  // g6. All are queued ahead of "a1", so "a1" can finish early only by passing those that wait.
  for (int i = 1; i <= 6; ++i) {
    client.Submit(Message(ex::kGeneral, "g" + std::to_string(i)),
                  out.Expect("g" + std::to_string(i)));
  }
  client.Submit(Message(ex::kAnnounce, "a1"), out.Expect("a1"));
  ASSERT_TRUE(out.WaitForTag("a1"));
  std::size_t general_done = 0;
  // Adds 1 for each tag that starts with 'g'. Two is the most the bucket lets through before its
  // first reset, so a third would mean that "a1" had to sit out a whole window.
  for (const std::string& tag : out.order()) general_done += tag[0] == 'g';
  EXPECT_LE(general_done, 2u) << "the other channel waited behind the slow one";

  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + kWait));
  EXPECT_EQ(client.BackgroundDepth(), 0u);
  EXPECT_EQ(out.failed(), 0u) << out.error("g6");
  EXPECT_EQ(Contents(server_.MessagesIn(ex::kGeneral)),
            (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "g6"}));
  // Arriving complete and in order is not enough, since retries after a 429 could achieve that
  // too. A 200 on each attempt shows that the client paced itself.
  for (const auto& r : Posts(ex::kGeneral)) EXPECT_EQ(r.status, 200) << "no 429 was provoked";
}

TEST_F(RestBackground, A429PutsTheRequestBackAtTheHeadOfItsQueue) {
  RestClient client(Options());
  // The fault meets the first POST, which is m1 because the queue keeps its order. The expected
  // attempts are therefore m1 (429), m1, m2, m3.
  server_.QueueFault("POST", "/api/v10/channels/*/messages", Fault::Bucket429(0.3));
  Outcomes out;
  for (const char* t : {"m1", "m2", "m3"}) client.Submit(Message(ex::kGeneral, t), out.Expect(t));
  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + kWait));
  EXPECT_EQ(out.failed(), 0u) << out.error("m1");
  EXPECT_EQ(Contents(server_.MessagesIn(ex::kGeneral)),
            (std::vector<std::string>{"m1", "m2", "m3"}));
  auto posts = Posts(ex::kGeneral);
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].status, 429);
  // Had the refused request gone to the back of its queue, this second attempt would carry m2.
  EXPECT_EQ(posts[1].json.value_or(nullptr).value("content", ""), "m1");
  // The advised wait is 0.3 s; 10 ms of slack allows for timing differences between the two sides.
  EXPECT_GE(posts[1].time - posts[0].time, milliseconds(290)) << "the advised wait was kept";
}

TEST_F(RestBackground, AFullBacklogRefusesAtOnceWithOneLogLineAndStopFailsTheRest) {
  RestOptions o = Options();
  o.max_background = 3;
  RestClient client(o);
  // A wait of 60 s keeps q1 to q3 in the queue for the whole test, so the backlog stays at its
  // limit of three and no sender drains it meanwhile.
  Exhaust(client, ex::kGeneral, 60);
  Outcomes out;
  for (const char* t : {"q1", "q2", "q3"}) client.Submit(Message(ex::kGeneral, t), out.Expect(t));
  EXPECT_EQ(client.BackgroundDepth(), 3u);

  ::testing::internal::CaptureStderr();
  // This goes to a channel that has no wait of its own, so the refusal can only come from the
  // total backlog. The error is read straight after `Submit`, without waiting, which holds only if
  // `done` has run by the time `Submit` returns.
  client.Submit(Message(ex::kAnnounce, "x1"), out.Expect("x1"));
  EXPECT_EQ(out.error("x1"), "POST not sent: the background queue is full") << "at once";
  client.Submit(Message(ex::kAnnounce, "x2"), out.Expect("x2"));
  EXPECT_EQ(out.error("x2"), "POST not sent: the background queue is full");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "discord: background queue full; dropped 1 request in the last minute"))
      << log;
  // Both x1 and x2 were dropped inside the captured stretch, yet one newline is expected: the
  // second drop must not log a line of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(client.BackgroundDepth(), 3u);

  // The depth and the three errors are read with no wait in between, so `StopBackground` must have
  // run every queued `done` before it returns.
  client.StopBackground();
  EXPECT_EQ(client.BackgroundDepth(), 0u);
  for (const char* t : {"q1", "q2", "q3"}) {
    EXPECT_EQ(out.error(t), "POST not sent: the REST client has stopped") << t;
  }
  // A stopped client still calls `done` for a new request, at once and with the same text as for
  // those it dropped from the queue.
  client.Submit(Message(ex::kGeneral, "late"), out.Expect("late"));
  EXPECT_EQ(out.error("late"), "POST not sent: the REST client has stopped");
  EXPECT_TRUE(server_.MessagesIn(ex::kGeneral).empty());
  EXPECT_TRUE(server_.MessagesIn(ex::kAnnounce).empty());
}

TEST_F(RestBackground, DestructionAbandonsTheExchangeInFlight) {
  // Declared outside the block so that it outlives the client, whose destructor runs the `done`
  // that writes to it.
  Outcomes out;
  {
    RestClient client(Options());
    server_.QueueFault("GET", "/api/v10/users/*", Fault::DelayHeaders(milliseconds(20000)));
    client.Submit(GetUser(ex::kBob), out.Expect("slow"));
    // The request has to reach the emulator before the client goes away. Destroyed earlier, it
    // could still be in the queue and would fail as "not sent" instead of as an exchange that was
    // broken off.
    ASSERT_TRUE(server_.WaitForRequests("GET", "/api/v10/users/*", 1, kWait));
  }
  EXPECT_EQ(out.error("slow"), "GET request failed: the REST client stopped");
}

TEST_F(RestBackground, WaitBackgroundIdleReturnsOnceEveryDoneHasRun) {
  RestClient client(Options());
  Outcomes out;
  client.Submit(GetUser(ex::kAlice), out.Expect("alice"));
  client.Submit(GetUser(ex::kBob), out.Expect("bob"));
  for (const char* t : {"m1", "m2", "m3"}) client.Submit(Message(ex::kGeneral, t), out.Expect(t));
  // The five outcomes are counted right after this returns, so idle has to mean that the callbacks
  // have finished, not just that the queues are empty.
  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + kWait));
  EXPECT_EQ(out.order().size(), 5u);
  EXPECT_EQ(out.failed(), 0u);
  EXPECT_EQ(client.BackgroundDepth(), 0u);
}

// Waits that cannot end before the deadline fail at once, in the queue and in Do alike.
TEST_F(RestBackground, ADeadlineFailsWaitsThatWouldOutlastItAtOnce) {
  RestClient client(Options());
  Exhaust(client, ex::kGeneral, 20);
  Outcomes out;
  client.Submit(Message(ex::kGeneral, "w1"), out.Expect("w1"));
  client.Submit(Message(ex::kGeneral, "w2"), out.Expect("w2"));
  // The wait of 20 s ends before this deadline, so both requests stay queued and the idle wait
  // below runs out after its 300 ms.
  client.SetDeadline(Clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(client.WaitBackgroundIdle(Clock::now() + milliseconds(300))) << "20 s < 30 s";
  // Now the same wait would end after the deadline. Setting a nearer deadline has to reach
  // requests that are already waiting, not only those submitted later.
  client.SetDeadline(Clock::now() + std::chrono::seconds(10));
  // The limit of 5 s is shorter than the 10 s deadline, so success here rules out a client that
  // holds the requests until the deadline and fails them then.
  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + std::chrono::seconds(5)))
      << "failed at once, not at the deadline";
  EXPECT_TRUE(Contains(out.error("w1"), "past the shutdown deadline")) << out.error("w1");
  EXPECT_TRUE(Contains(out.error("w2"), "past the shutdown deadline")) << out.error("w2");

  auto r = client.Do(Message(ex::kGeneral, "sync"));
  ASSERT_FALSE(r.ok());
  // At least 300 ms have passed since `Exhaust`, so less than 20 s remain; the text still says 20
  // because the figure is not cut down to whole seconds.
  EXPECT_EQ(r.error().message(), "rate limited: 20 s to wait, past the shutdown deadline");
  EXPECT_TRUE(server_.MessagesIn(ex::kGeneral).empty());
}

TEST_F(RestBackground, TheDeadlineCutsAnExchangeShortAndEndsTheQueue) {
  RestClient client(Options());
  server_.QueueFault("GET", "/api/v10/users/*", Fault::DelayHeaders(milliseconds(4000)), 2);
  Outcomes out;
  client.Submit(GetUser(ex::kAlice), out.Expect("inflight"));
  client.Submit(GetUser(ex::kAlice), out.Expect("queued"));  // same queue: waits behind it
  // Makes sure that the first lookup is in flight when the deadline is set. Otherwise both could
  // fail as unsent, and the exchange that is cut short would go untested.
  ASSERT_TRUE(server_.WaitForRequests("GET", "/api/v10/users/*", 1, kWait));
  client.SetDeadline(Clock::now() + milliseconds(300));
  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + kWait));
  // Only a failure is required here, not its wording. An outcome that is still "(pending)" would
  // pass this check as well, but the idle wait above has already shown that `done` ran.
  EXPECT_NE(out.error("inflight"), "");
  EXPECT_EQ(out.error("queued"), "GET not sent: the shutdown deadline has passed");
  client.Submit(GetUser(ex::kAlice), out.Expect("late"));
  EXPECT_EQ(out.error("late"), "GET not sent: the shutdown deadline has passed");
}

TEST_F(RestBackground, DoStopsAtTheDeadlineWithoutRetrying) {
  RestClient client(Options());
  server_.QueueFault("GET", "/api/v10/users/*", Fault::DelayHeaders(milliseconds(3000)), 4);
  // The deadline of 300 ms falls well inside the 3 s for which the headers are held back, so it
  // must interrupt an exchange that has already begun.
  client.SetDeadline(Clock::now() + milliseconds(300));
  auto r = client.Do(GetUser(ex::kBob));
  ASSERT_FALSE(r.ok()) << "the exchange outlived the deadline";
  // `rfind` with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with". The rest of the message is left open.
  EXPECT_EQ(r.error().message().rfind("GET request failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(server_.Requests().size(), 1u) << "no retry past the deadline";
}

// A rate-limit wait longer than max_wait is refused rather than slept through: the 429 that names
// it comes back without a retry, and the next call on that route fails at once, unsent.
TEST_F(RestBackground, ARateLimitWaitBeyondTheLimitIsRefusedInsteadOfSlept) {
  RestOptions o = Options();
  o.max_wait = milliseconds(2000);
  // The sleep function needs the client, but the options must be complete before the client is
  // built. The lambda captures this pointer by reference, and it is filled in before the first
  // call to `Do`.
  RestClient* client_ptr = nullptr;
  std::vector<Clock::duration> slept;
  o.sleep = [&](Clock::duration d) {
    slept.push_back(d);
    // A client that sleeps here would wait half a minute; end it instead (the sleep reports the
    // deadline as passed), so that the test fails fast on the error text and `slept`.
    client_ptr->SetDeadline(Clock::now());
  };
  RestClient client(o);
  client_ptr = &client;
  // The advised 30 s is far above the `max_wait` of 2 s set above, so neither call may sleep.
  server_.QueueFault("POST", "/api/v10/channels/*/messages", Fault::Bucket429(30));

  auto limited = client.Do(Message(ex::kGeneral, "one"));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message().rfind("HTTP 429 Too Many Requests", 0), 0u)
      << limited.error().message();
  auto refused = client.Do(Message(ex::kGeneral, "two"));
  ASSERT_FALSE(refused.ok());
  // The wait was learnt from the first response and comes back as an error of the client's own.
  // The single POST counted below shows that no second request asked the server again.
  EXPECT_EQ(refused.error().message(), "rate limited: 30 s to wait");
  EXPECT_TRUE(slept.empty()) << slept.size() << " sleeps";
  EXPECT_EQ(Posts(ex::kGeneral).size(), 1u) << "the refused call went out";
  EXPECT_TRUE(server_.MessagesIn(ex::kGeneral).empty());
}

// A 401 marks the bot token refused: what needs it fails from then on without being sent, in Do
// and in the background alike, but an interaction callback, authorised by the interaction's own
// token, still goes out.
TEST_F(RestBackground, AfterARefusedTokenInteractionCallbacksAreStillSent) {
  RestOptions o = Options();
  o.authorization = "Bot not-the-token";
  RestClient client(o);
  fakediscord::InteractionSpec ping;
  ping.guild_id = ex::kGuild;
  ping.channel_id = ex::kGeneral;
  ping.user_id = ex::kAlice;
  ping.command_name = "ping";
  // Created before the token is refused, so that a valid interaction is at hand for the callback
  // at the end.
  auto interaction = server_.InjectInteraction(ping);

  auto unauthorized = client.Do(GetUser(ex::kAlice));
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message().rfind("HTTP 401 Unauthorized", 0), 0u)
      << unauthorized.error().message();
  // The baseline after the 401. Neither the `Do` nor the `Submit` that follows may raise this
  // count.
  const std::size_t sent = server_.Requests().size();
  const std::string not_sent =
      "HTTP 401 Unauthorized: not sent, Discord refused the bot token on an earlier request";
  auto again = client.Do(GetUser(ex::kBob));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), not_sent);
  Outcomes out;
  client.Submit(Message(ex::kGeneral, "queued"), out.Expect("queued"));
  ASSERT_TRUE(out.WaitForTag("queued"));
  EXPECT_EQ(out.error("queued"), not_sent);
  EXPECT_EQ(server_.Requests().size(), sent) << "sent with a refused token";

  HttpRequest callback;
  callback.method = "POST";
  callback.path = "/interactions/" + interaction.id + "/" + interaction.token + "/callback";
  callback.json = R"({"type":4,"data":{"content":"pong"}})";
  // The interaction's token is part of the path and is unknown to the client's options. Listing it
  // here lets the client keep it out of error texts.
  callback.secrets = {interaction.token};
  auto answered = client.Do(callback);
  EXPECT_TRUE(answered.ok()) << answered.error().message();
  auto reply = server_.ReplyTo(interaction.id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.value("content", ""), "pong");
}

// A settable clock for the invalid-request count.
class TestClock {
 public:
  // Follows the real clock plus an offset that starts at zero, so time keeps running between calls
  // to `Advance`.
  Clock::time_point Now() const { return Clock::now() + Clock::duration(offset_.load()); }
  void Advance(Clock::duration d) { offset_ += d.count(); }

 private:
  // Atomic because the client may read the clock from its background threads while the test thread
  // moves it.
  std::atomic<Clock::rep> offset_{0};
};

TEST_F(RestBackground, CloseToTheInvalidRequestLimitBackgroundRequestsWait) {
  TestClock clock;
  RestOptions o = Options();
  o.invalid_request_hold = 3;
  // Captured by reference, so `clock` is declared before the client and outlives it.
  o.invalid_request_clock = [&clock] { return clock.Now(); };
  RestClient client(o);
  // Each failed post counts as one invalid request, on the client's side and on the emulator's,
  // which brings the count exactly to the hold of 3.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.Do(Message(ex::kReadOnly, "no")).ok());
  EXPECT_EQ(client.InvalidRequestCount(), 3u);
  EXPECT_EQ(server_.InvalidRequestCount(), 3);

  ::testing::internal::CaptureStderr();
  Outcomes out;
  client.Submit(Message(ex::kGeneral, "held"), out.Expect("held"));
  // The bucket of this channel is free, so only the hold can keep the message back. The depth of 1
  // checked below shows that it is waiting and was not refused.
  EXPECT_FALSE(server_.WaitForMessages(1, milliseconds(800))) << "sent while close to a ban";
  EXPECT_TRUE(client.Do(GetUser(ex::kAlice)).ok()) << "what cannot wait still goes";
  EXPECT_EQ(client.BackgroundDepth(), 1u);

  // Ten minutes move all three failures out of the counted window, so the count falls to 0 and the
  // message goes out. The idle deadline on the next line still uses the real clock.
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(client.WaitBackgroundIdle(Clock::now() + kWait));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.error("held"), "");
  EXPECT_EQ(Contents(server_.MessagesIn(ex::kGeneral)), std::vector<std::string>{"held"});
  EXPECT_EQ(client.InvalidRequestCount(), 0u);
  EXPECT_TRUE(Contains(log,
                       "discord: 3 invalid requests (401, 403, 429) in the last ten minutes; "
                       "holding back background requests"))
      << log;
  EXPECT_TRUE(Contains(log,
                       "discord: invalid requests in the last ten minutes down to 0; sending "
                       "background requests again"))
      << log;
  // Two lines in all, one when the hold begins and one when it ends, however often the waiting
  // request is looked at in between. The capture starts after the three failures, so nothing they
  // log is counted.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// An edge's 429 (HTML, Retry-After, no rate-limit headers) bans the address: a message on
// another route and an interaction callback both wait it out.
TEST_F(RestBackground, ANonJSON429BlocksEveryRouteCallbacksIncluded) {
  RestOptions o = Options();
  // Without retries the lookup returns the 429 itself. The two later requests can still succeed,
  // because waiting before the first attempt is not a retry.
  o.max_retries = 0;
  RestClient client(o);
  fakediscord::InteractionSpec ping;
  ping.guild_id = ex::kGuild;
  ping.channel_id = ex::kGeneral;
  ping.user_id = ex::kAlice;
  ping.command_name = "ping";
  auto interaction = server_.InjectInteraction(ping);
  server_.QueueFault("GET", "/api/v10/users/*", Fault::EdgeBan429(1));
  auto banned = client.Do(GetUser(ex::kBob));
  ASSERT_FALSE(banned.ok());
  EXPECT_EQ(banned.error().message().rfind("HTTP 429 Too Many Requests, <!DOCTYPE html>", 0), 0u)
      << banned.error().message();

  HttpRequest callback;
  callback.method = "POST";
  callback.path = "/interactions/" + interaction.id + "/" + interaction.token + "/callback";
  callback.json = R"({"type":4,"data":{"content":"pong"}})";
  callback.secrets = {interaction.token};
  std::atomic<bool> message_ok{false}, callback_ok{false};
  // Both calls start while the ban is running, each on its own thread. Made one after the other,
  // the second would begin when the first had already waited the ban out, and would prove nothing
  // about its own route.
  std::thread a([&] { message_ok = client.Do(Message(ex::kGeneral, "after")).ok(); });
  std::thread b([&] { callback_ok = client.Do(callback).ok(); });
  a.join();
  b.join();
  EXPECT_TRUE(message_ok);
  EXPECT_TRUE(callback_ok);

  // Stays at the clock's epoch until the loop meets the 429, which was received before either
  // POST.
  Clock::time_point ban{};
  for (const auto& r : server_.Requests()) {
    if (r.status == 429) {
      ban = r.time;
    } else if (r.method == "POST") {
      // The ban lasts 1 s; 100 ms of slack allows for timing differences.
      EXPECT_GE(r.time - ban, milliseconds(900)) << r.path << " did not wait for Retry-After";
    }
  }
  // Without a recorded 429 the comparisons above would have been made against the epoch and passed
  // for no reason.
  EXPECT_NE(ban, Clock::time_point{});
}

// Lookups nobody waits on (the web board's) go last and take a small share of the global limit:
// announcements queued beside them keep its pace. Counted on the emulator's side: the lookups it
// answered before the last announcement arrived, against what the share allows over the time
// the announcements took.
TEST_F(RestBackground, LowPriorityLookupsGiveWayToAnnouncementsAndKeepToTheirShare) {
  constexpr int kAnnouncements = 150;
  constexpr int kLookups = 30;
  const RestOptions o = Options();
  RestClient client(o);
  Outcomes outcomes;
  // The lookups first: queued earlier, they still must not go first.
  const char* const users[] = {ex::kAlice, ex::kBob, ex::kCarol, ex::kDave};
  for (int n = 0; n < kLookups; ++n) {
    client.Submit(GetUser(users[n % 4]), outcomes.Expect("user" + std::to_string(n)),
                  RestClient::Priority::kLow);
  }
  // Two channels, so that the global limit, not a channel's, sets the announcements' pace.
  for (int n = 0; n < kAnnouncements; ++n) {
    // Even numbers go to one channel and odd ones to the other, 75 each.
    client.Submit(Message(n % 2 == 0 ? ex::kGeneral : ex::kAnnounce, "a" + std::to_string(n)),
                  outcomes.Expect("msg" + std::to_string(n)));
  }
  ASSERT_TRUE(outcomes.WaitFor(kAnnouncements + kLookups, milliseconds(60000)));
  EXPECT_EQ(outcomes.failed(), 0u);

  std::vector<Clock::time_point> announced;
  std::vector<Clock::time_point> looked_up;
  for (const auto& r : server_.Requests()) {
    if (r.status / 100 != 2) continue;  // a 429 is tried again
    if (r.method == "POST") announced.push_back(r.time);
    if (r.method == "GET") looked_up.push_back(r.time);
  }
  // Besides checking that each request succeeded exactly once, the two size checks make `front()`
  // and `back()` valid below.
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(kAnnouncements));
  ASSERT_EQ(looked_up.size(), static_cast<std::size_t>(kLookups));
  // In any stretch of T seconds a share of N a second sends at most N * (ceil(T) + 1).
  const auto took = std::chrono::ceil<std::chrono::seconds>(
      announced.back() - std::min(announced.front(), looked_up.front()));
  // Lookups answered after the last announcement are left out, since by then they had nothing to
  // give way to.
  const auto before_last = std::count_if(looked_up.begin(), looked_up.end(),
                                         [&](Clock::time_point t) { return t < announced.back(); });
  // For example, 2.3 s of announcements round up to 3 and allow four seconds' worth of lookups: a
  // stretch from 0.9 to 3.2 touches four one-second windows.
  const long allowed = static_cast<long>(o.low_priority_per_second) * (took.count() + 1);
  EXPECT_LE(before_last, allowed) << "in " << took.count() << " s of announcements";
}

}  // namespace
}  // namespace discord
