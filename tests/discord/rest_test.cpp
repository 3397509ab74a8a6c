// REST calls made through the session against the Discord emulator: rate-limit answers (a
// bucket's, the global one, an edge's), server errors and their retries, Discord's error bodies,
// and interaction replies as JSON and as multipart.

#include "discord/rest.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "discord/session.hpp"
#include "discord/session_fixture.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/inbox.hpp"

namespace discord {
namespace {

using testsupport::Inbox;

using fakediscord::Fault;
using std::chrono::milliseconds;
namespace ex = fakediscord::example;

using session_testing::EmulatorOptions;
using session_testing::kWait;

// gtest builds a new fixture for each test, so faults queued and requests recorded by one test are
// not seen by the next. Tests reach the emulator through a Session from NewSession or a bare
// RestClient from NewClient.
class RestAnswers : public ::testing::Test {
 protected:
  RestAnswers() : server_(EmulatorOptions()) {
    server_.SeedExample();
    server_.Start();
  }

  // Whatever a test did, the emulator saw no protocol mistake of ours.
  void TearDown() override {
    for (const std::string& w : server_.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }

  // The session comes back unopened: REST calls need no Gateway connection, and only the
  // interaction test goes on to call Open.
  std::unique_ptr<Session> NewSession() {
    SessionOptions o;
    o.api_base = server_.api_base();
    o.cdn_base = server_.cdn_base();
    o.worker_threads = 4;
    o.open_timeout = milliseconds(8000);
    auto s = Session::New(server_.auth_header(), o);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  // A loopback address where nothing listens: a port the system handed out, then closed.
  static std::string ClosedAPIBase() {
    // The zeroed address carries port 0, which asks the system for a free port; getsockname then
    // reads back the one chosen. The socket is bound but listen is not called, and it is closed
    // before the address is returned, so a connection attempt finds no listener.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v10";
  }

  // A client of its own for each call: what one call teaches the limiter stays with it.
  std::unique_ptr<RestClient> NewClient(std::string authorization = "", std::string api_base = "") {
    // An empty argument picks the emulator's own value, so a case overrides only the setting it is
    // about.
    RestOptions o;
    o.api_base = api_base.empty() ? server_.api_base() : std::move(api_base);
    o.authorization = authorization.empty() ? server_.auth_header() : std::move(authorization);
    o.user_agent = "DiscordBot (https://example.invalid, 1.0)";
    // This limit has to stay well below the 1500 ms for which the delayed case holds back its
    // headers; otherwise that row would get an answer instead of kDeadlineExceeded.
    o.timeout = milliseconds(300);
    return std::make_unique<RestClient>(std::move(o));
  }

  // Turns the callback style of Submit into a blocking call. The callback refers to the local
  // promise, which works because get() returns only once the value has been set. A callback that
  // did not come would block the test here.
  static common::Result<HttpResponse> SubmitAndWait(RestClient& client, HttpRequest request) {
    std::promise<common::Result<HttpResponse>> done;
    auto result = done.get_future();
    client.Submit(std::move(request),
                  [&done](common::Result<HttpResponse> r) { done.set_value(std::move(r)); });
    return result.get();
  }

  // Declared before session_, so it is destroyed after it: a session still held at the end of a
  // test shuts down while its emulator is running.
  fakediscord::Server server_;
  std::unique_ptr<Session> session_;
};

// A caller decides on fields, never on the text: every way a call fails carries its kind, the
// HTTP status and Discord's error code, the same through Do and through Submit.
TEST_F(RestAnswers, EveryFailureCarriesItsKindStatusAndCodeAsFields) {
  using common::ErrorKind;
  // The emulator accepts posts to this channel, so failures here come from a queued fault or the
  // client's setup. The read-only channel needs no fault, as the emulator itself answers 403 with
  // code 50013.
  const std::string general = std::string("/channels/") + ex::kGeneral + "/messages";
  const std::string read_only = std::string("/channels/") + ex::kReadOnly + "/messages";
  // How the client is made before its call.
  enum Setup { kPlain, kNobodyListens, kPastDeadline, kStopped, kWrongToken };
  struct Case {
    const char* name;
    std::string path;
    std::optional<Fault> fault;
    Setup setup;
    // The last row makes two calls on one client: the first earns the 401, the second must report
    // the same 401 from what the client remembers.
    int calls;  // the last one's error is checked
    ErrorKind kind;
    // Zero when the call ended without an HTTP answer, as with a refused connection, a timeout or
    // a cancellation.
    int status;
    // Zero when no Discord error code came back: the 502 page gives status 502 and code 0, while
    // the rejected form gives 400 and 50035.
    int code;
  };
  const Case cases[] = {
      {"Discord's refusal", read_only, {}, kPlain, 1, ErrorKind::kOther, 403, 50013},
      {"a rejected form", general, Fault::Status(400, 50035, "Invalid Form Body"), kPlain, 1,
       ErrorKind::kOther, 400, 50035},
      {"an edge's 429 page", general, Fault::Cloudflare429(), kPlain, 1, ErrorKind::kOther, 429, 0},
      {"a proxy's 502 page", general, Fault::ServerError(502), kPlain, 1, ErrorKind::kOther, 502,
       0},
      {"nobody listening", general, {}, kNobodyListens, 1, ErrorKind::kUnavailable, 0, 0},
      {"no answer in time", general, Fault::DelayHeaders(milliseconds(1500)), kPlain, 1,
       ErrorKind::kDeadlineExceeded, 0, 0},
      {"the shutdown deadline", general, {}, kPastDeadline, 1, ErrorKind::kCancelled, 0, 0},
      {"a stopped background", general, {}, kStopped, 1, ErrorKind::kCancelled, 0, 0},
      {"a refused token", general, {}, kWrongToken, 1, ErrorKind::kOther, 401, 0},
      {"not sent after a refused token", general, {}, kWrongToken, 2, ErrorKind::kOther, 401, 0},
  };
  // Ten rows run through both Do and Submit, less the stopped row's Do, make 19 passes, each with
  // a client of its own.
  for (const Case& c : cases) {
    for (bool queued : {false, true}) {
      // A stopped background refuses what is queued; Do does not queue.
      if (c.setup == kStopped && !queued) continue;
      SCOPED_TRACE(std::string(c.name) + (queued ? " (Submit)" : " (Do)"));
      auto client = NewClient(c.setup == kWrongToken ? "Bot not-the-token" : "",
                              c.setup == kNobodyListens ? ClosedAPIBase() : "");
      // A deadline of now has passed by the time the request is made. The expected kind is
      // kCancelled, which keeps a shutdown apart from the kDeadlineExceeded of a slow server.
      if (c.setup == kPastDeadline) client->SetDeadline(std::chrono::steady_clock::now());
      if (c.setup == kStopped) client->StopBackground();
      common::Result<HttpResponse> r = HttpResponse{};
      for (int n = 0; n < c.calls; ++n) {
        // Queued again before each call because one queued fault spoils one request; left over
        // from an earlier pass it would not be there for the next.
        if (c.fault) server_.QueueFault("POST", "/api/v10/channels/*/messages", *c.fault);
        // Built inside the loop since Submit takes the request by move and leaves nothing to send
        // a second time.
        HttpRequest req{"POST", c.path, R"({"content":"x"})", {}, {}};
        r = queued ? SubmitAndWait(*client, std::move(req)) : client->Do(req);
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      EXPECT_EQ(r.error().http_status(), c.status) << r.error().message();
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    }
  }
}

TEST_F(RestAnswers, RateLimitedCallIsWaitedOutAndSentTwice) {
  auto s = NewSession();
  // The fault answers the first POST with a retry_after of 0.3 seconds. The repeat finds no fault
  // queued and goes through, so the caller sees only success.
  server_.QueueFault("POST", "/api/v10/channels/*/messages", Fault::Bucket429(0.3));
  auto st = s->SendMessage(ex::kGeneral, "hello");
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::vector<fakediscord::RestRequest> posts;
  for (auto& r : server_.Requests()) {
    if (r.method == "POST" &&
        r.path == std::string("/api/v10/channels/") + ex::kGeneral + "/messages") {
      posts.push_back(r);
    }
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].status, 429);
  // Integer division accepts any 2xx status: both 200 / 100 and 204 / 100 give 2.
  EXPECT_EQ(posts[1].status / 100, 2);
  // The bound sits 10 ms under the 300 ms asked for, to allow for timing slack. Reading 0.3 as
  // milliseconds would bring the second POST almost at once and fail here.
  EXPECT_GE(posts[1].time - posts[0].time, milliseconds(290)) << "retry_after is in seconds";
  // One stored message for two POSTs shows that the limited attempt left nothing behind.
  ASSERT_EQ(server_.MessagesIn(ex::kGeneral).size(), 1u);
  EXPECT_EQ(server_.MessagesIn(ex::kGeneral)[0].content, "hello");
}

TEST_F(RestAnswers, GlobalAndCloudflare429sDoNotCrash) {
  auto s = NewSession();
  // Discord's global limit is waited out like a bucket's, so the call succeeds. The edge's page
  // further down is instead handed to the caller as an error.
  server_.QueueFault("GET", "/api/v10/users/*", Fault::Global429(0.2));
  auto u = s->GetUser(ex::kBob);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->username, "bob");
  server_.QueueFault("GET", "/api/v10/users/*", Fault::Cloudflare429());
  auto cf = s->GetUser(ex::kBob);
  ASSERT_FALSE(cf.ok());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the text free.
  EXPECT_EQ(cf.error().message().rfind("HTTP 429 Too Many Requests", 0), 0u)
      << cf.error().message();
}

TEST_F(RestAnswers, DiscordsErrorBodyBecomesTheErrorText) {
  auto s = NewSession();
  auto st = s->SendMessage(ex::kReadOnly, "x");
  ASSERT_FALSE(st.ok());
  // The text is the status line, a comma and the body as Discord wrote it, compared in full.
  EXPECT_EQ(st.error().message(),
            R"(HTTP 403 Forbidden, {"message": "Missing Permissions", "code": 50013})");
  server_.QueueFault("POST", "/api/v10/channels/*/messages",
                     Fault::Status(400, 50035, "Invalid Form Body"));
  st = s->SendMessage(ex::kGeneral, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            R"(HTTP 400 Bad Request, {"message": "Invalid Form Body", "code": 50035})");
  // A 403 is not repeated.
  server_.ClearRecords();
  // The records were cleared just before, so the count of one below belongs to this call alone.
  EXPECT_FALSE(s->SendMessage(ex::kReadOnly, "x").ok());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(RestAnswers, ServerErrorsRetryIdempotentCallsOnly) {
  auto s = NewSession();
  // One fault spoils only the first attempt, so a successful result can come only from a second
  // one.
  server_.QueueFault("GET", "/api/v10/users/*", Fault::ServerError(502));
  EXPECT_TRUE(s->GetUser(ex::kAlice).ok());
  server_.QueueFault("GET", "/api/v10/users/*", Fault::Drop());
  EXPECT_TRUE(s->GetUser(ex::kAlice).ok()) << "a dropped connection is retried for a GET";
  server_.QueueFault("POST", "/api/v10/channels/*/messages", Fault::ServerError(500));
  // Drops the GET attempts above from the records, leaving the POST as the only request counted.
  server_.ClearRecords();
  EXPECT_FALSE(s->SendMessage(ex::kGeneral, "once").ok());
  EXPECT_EQ(server_.Requests().size(), 1u) << "a POST might duplicate: not retried";
}

TEST_F(RestAnswers, InteractionRepliesAsJSONAndAsMultipart) {
  Inbox<Status> results;
  session_ = NewSession();
  session_->AddHandler([&](Session& s, const InteractionCreate& ev) {
    InteractionResponse r;
    if (ev.interaction.data.name == "rank") {
      // The explicit length of 14 keeps the bytes after the embedded zero; built from the literal
      // alone, the string would end after 8. The empty content type is what the octet-stream check
      // below relies on.
      r.data.files.push_back({"levelcard.png", "", std::string("\x89PNG\r\n\x1a\n\0bytes", 14)});
    } else {
      r.data.content = "Only you can see this.";
      r.data.flags = kMessageFlagEphemeral;
    }
    // The emulator may have the reply before the handler has its status, so the outcome goes to
    // the inbox and is waited for separately.
    results.Put(s.RespondInteraction(ev.interaction, r));
  });
  ASSERT_TRUE(session_->Open().ok());

  auto ping =
      server_.InjectInteraction({ex::kGuild, ex::kGeneral, ex::kAlice, "ping", {}, {}, "", 2});
  auto reply = server_.WaitForReply(ping.id, kWait);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->multipart);
  // Parsed values are compared, so key order does not matter. The handler leaves the type alone,
  // yet 4 is expected; 64 is the ephemeral flag.
  EXPECT_EQ(reply->payload,
            fakediscord::Json::parse(
                R"({"type":4,"data":{"content":"Only you can see this.","flags":64}})"));

  auto rank =
      server_.InjectInteraction({ex::kGuild, ex::kGeneral, ex::kAlice, "rank", {}, {}, "", 2});
  reply = server_.WaitForReply(rank.id, kWait);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->multipart);
  EXPECT_FALSE(reply->legacy_file_names);
  // Attachment id 0 pairs with the part named files[0]. Content and flags were not set, so they
  // must be missing rather than sent empty.
  EXPECT_EQ(reply->payload,
            fakediscord::Json::parse(
                R"({"type":4,"data":{"attachments":[{"id":0,"filename":"levelcard.png"}]}})"));
  ASSERT_EQ(reply->files.size(), 1u);
  EXPECT_EQ(reply->files[0].part_name, "files[0]");
  EXPECT_EQ(reply->files[0].filename, "levelcard.png");
  EXPECT_EQ(reply->files[0].content_type, "application/octet-stream");
  EXPECT_EQ(reply->files[0].bytes, std::string("\x89PNG\r\n\x1a\n\0bytes", 14));
  ASSERT_TRUE(results.WaitFor(2));
  for (auto& r : results.items()) EXPECT_TRUE(r.ok()) << r.error().message();
  for (auto& req : server_.Requests()) {
    // Only callbacks sent as multipart have parts to check; the ping's plain JSON reply is passed
    // over by the next condition.
    if (req.path.find("/callback") == std::string::npos) continue;
    if (req.parts.empty()) continue;
    EXPECT_EQ(req.parts[0].name, "payload_json");
    EXPECT_EQ(req.parts[0].content_type, "application/json");
  }

  // A second answer is refused; the error names neither token.
  auto again = session_->RespondInteraction(
      Interaction{ping.id, "", 2, ping.token, ex::kGuild, ex::kGeneral, {}, {}, {}},
      InteractionResponse{});
  ASSERT_FALSE(again.ok());
  // The ping was answered by the handler, so a second reply with the same id and token earns
  // Discord's code 40060, which must reach the error text.
  EXPECT_NE(again.error().message().find("40060"), std::string::npos) << again.error().message();
  EXPECT_EQ(again.error().message().find(ping.token), std::string::npos);
  EXPECT_EQ(again.error().message().find(server_.token()), std::string::npos);
  session_.reset();  // before the inbox its handler fills
}

}  // namespace
}  // namespace discord
