// The session's two lanes, its queued REST calls and the edit of a deferred answer, against the
// Discord emulator.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discord/session.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/inbox.hpp"

namespace discord {
namespace {

using testsupport::Inbox;

using std::chrono::milliseconds;
namespace ex = fakediscord::example;

// An upper limit, not a delay: WaitEntered returns as soon as its count is reached, so a passing
// run does not spend the ten seconds there.
constexpr milliseconds kWait{10000};

// Handlers that hold their thread until the test opens the gate, counting who got in.
class Gate {
 public:
  // Counts the caller before it waits, so a test can see that a handler arrived while it is still
  // held. Once the gate is open the wait ends at once, and later callers are counted but pass
  // straight through.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Opening is one-way, as nothing sets the flag back. A second call changes nothing, so the
  // fixture's destructor can open gates that a test has already opened.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts arrivals since the gate was made, not the threads inside it now, and n is a minimum.
  // Returns false if the timeout ends first.
  bool WaitEntered(int n, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  // Guards both the count and the flag. Handlers waiting for the flag and tests waiting for the
  // count share one condition variable, hence notify_all: notify_one might wake a waiter whose own
  // condition does not hold yet.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Owns the emulator, the session under test and what the handlers write to. A test calls Open with
// its thread counts and queue bound, adds handlers, then injects events through the server and
// waits on an inbox or a gate.
class LanesTest : public ::testing::Test {
 protected:
  // The example data is seeded before the server starts, so a session finds the guild, channels
  // and members in place. Derived fixtures pass their own options here, as the server is built
  // from them.
  explicit LanesTest(fakediscord::Options o = EmulatorOptions()) : server_(o) {
    server_.SeedExample();
    server_.Start();
  }

  ~LanesTest() override {
    // Handlers may still sit at a gate: open them all before the session waits for them.
    for (auto& g : gates_) g->Open();
    // Handlers that captured the fixture write to its inboxes, so the session has to end while
    // those members still exist. Where a test has already reset it, or Open failed early, this
    // does nothing.
    session_.reset();
  }

  // The fixture keeps a reference of its own, so the destructor can still open the gate after a
  // failed ASSERT has left the test body. Handlers hold theirs by value.
  std::shared_ptr<Gate> NewGate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  // Runs before the destructor, so the session is usually still connected here. Any warning the
  // emulator collected fails the test, even if its own checks passed.
  void TearDown() override {
    for (const std::string& w : server_.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }

  // Static because the constructor's default argument calls it before the fixture exists. The
  // short heartbeat also keeps the reader's pauses short, since they are measured in parts of that
  // interval.
  static fakediscord::Options EmulatorOptions() {
    fakediscord::Options o;
    o.heartbeat_interval = milliseconds(400);
    o.identify_interval = milliseconds(0);
    return o;
  }

  // Returns void because the ASSERT macros need it. A failure in here only leaves this method, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE; without that they would go on and use a null
  // session_.
  void Open(std::size_t message_threads, std::size_t interaction_threads,
            std::size_t message_bytes = SessionOptions().message_queue_bytes) {
    SessionOptions o;
    o.api_base = server_.api_base();
    o.cdn_base = server_.cdn_base();
    o.worker_threads = message_threads;
    o.interaction_threads = interaction_threads;
    o.message_queue_bytes = message_bytes;
    o.open_timeout = milliseconds(8000);
    auto s = Session::New(server_.auth_header(), o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(s).value();
    ASSERT_TRUE(session_->Open().ok());
  }

  std::string InjectMessage() {
    return server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  }
  fakediscord::InjectedInteraction InjectPing() {
    return server_.InjectInteraction({ex::kGuild, ex::kGeneral, ex::kAlice, "ping", {}, {}, "", 2});
  }

  // Members are destroyed in reverse order, so the session, declared last, goes before the
  // inboxes, the gates and the server it talks to. Keep that order when adding fields.
  fakediscord::Server server_;
  std::vector<std::shared_ptr<Gate>> gates_;
  Inbox<std::string> messages_, interactions_;
  std::unique_ptr<Session> session_;
};

TEST_F(LanesTest, AnInteractionRunsWhileEveryMessageWorkerIsBusyAndMoreMessagesWait) {
  ASSERT_NO_FATAL_FAILURE(Open(2, 2));
  auto gate = NewGate();
  session_->AddHandler([this, gate](Session&, const MessageCreate& m) {
    // The id is recorded after the gate, so an empty messages_ means that no message handler has
    // finished.
    gate->Enter();
    messages_.Put(m.message.id);
  });
  session_->AddHandler(
      [this](Session&, const InteractionCreate& i) { interactions_.Put(i.interaction.id); });
  for (int i = 0; i < 6; ++i) InjectMessage();
  // Both workers must be held before the ping is sent. Otherwise a free worker could run it, and
  // the test would prove nothing about separate lanes. Of the six messages, four have then not
  // reached a handler.
  ASSERT_TRUE(gate->WaitEntered(2));

  auto ping = InjectPing();
  ASSERT_TRUE(interactions_.WaitFor(1)) << "the interaction waited behind message work";
  EXPECT_EQ(interactions_.items(), std::vector<std::string>{ping.id});
  // Still two: the interaction ran without any of the other four messages getting a worker first.
  EXPECT_EQ(gate->entered(), 2);
  EXPECT_TRUE(messages_.items().empty());

  gate->Open();
  EXPECT_TRUE(messages_.WaitFor(6));
}

TEST_F(LanesTest, EventsBeyondTheQueueBoundAreDeliveredAllInOrder) {
  // One queued event fills the bound.
  ASSERT_NO_FATAL_FAILURE(Open(1, 1, 1));
  auto gate = NewGate();
  session_->AddHandler([this, gate](Session&, const MessageCreate& m) {
    gate->Enter();
    messages_.Put(m.message.id);
  });
  std::vector<std::string> ids;
  // Twelve events against a bound that one fills, with a single worker that stops at the first:
  // the rest cannot all sit in the queue, so the reader has to hold back without losing any.
  for (int i = 0; i < 12; ++i) ids.push_back(InjectMessage());
  ASSERT_TRUE(gate->WaitEntered(1));
  gate->Open();
  ASSERT_TRUE(messages_.WaitFor(ids.size()));
  // One worker takes the queue front to back, so the order shows that none was skipped.
  EXPECT_EQ(messages_.items(), ids);
}

TEST_F(LanesTest, DrainWaitsForTheWorkOfEitherLane) {
  struct Case {
    const char* name;
    bool block_messages;
  } cases[] = {{"a message handler still runs", true},
               {"an interaction handler still runs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own gate and session, because a gate stays open once opened and the
    // session is closed at the end of the loop.
    auto gate = NewGate();
    ASSERT_NO_FATAL_FAILURE(Open(2, 2));
    if (c.block_messages) {
      session_->AddHandler([gate](Session&, const MessageCreate&) { gate->Enter(); });
      InjectMessage();
    } else {
      session_->AddHandler([gate](Session&, const InteractionCreate&) { gate->Enter(); });
      InjectPing();
    }
    // Without this wait Drain could run before the event arrived, find no work and return true.
    ASSERT_TRUE(gate->WaitEntered(1));
    // The handler cannot leave the gate within the 300 ms, so the deadline has to pass. The later
    // call on the same session shows that a Drain that timed out can be repeated.
    EXPECT_FALSE(session_->Drain(std::chrono::steady_clock::now() + milliseconds(300)));
    gate->Open();
    EXPECT_TRUE(session_->Drain(std::chrono::steady_clock::now() + kWait));
    EXPECT_TRUE(session_->CloseWithCode(1000).ok());  // so that the next case may identify
    session_.reset();
  }
}

TEST_F(LanesTest, QueuedSendsAndGrantsReportTheirOutcomeOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1));
  struct Case {
    const char* name;
    // The cases are generic lambdas. Stored in this type, their "auto done" parameter becomes
    // std::function<void(Status)>, which each moves on into the queued call.
    std::function<void(Session&, std::function<void(Status)>)> call;
    const char* want_error;  // "" = success
  } cases[] = {
      {"message",
       [](Session& s, auto done) { s.SendMessageQueued(ex::kGeneral, "GG", std::move(done)); }, ""},
      {"message refused",
       [](Session& s, auto done) { s.SendMessageQueued(ex::kReadOnly, "GG", std::move(done)); },
       "50013"},
      {"message to a malformed id",
       [](Session& s, auto done) { s.SendMessageQueued("../1", "GG", std::move(done)); },
       "invalid snowflake"},
      {"grant",
       [](Session& s, auto done) {
         s.AddMemberRoleQueued(ex::kGuild, ex::kBob, ex::kRoleVeteran, std::move(done));
       },
       ""},
      {"grant above the bot's role",
       [](Session& s, auto done) {
         s.AddMemberRoleQueued(ex::kGuild, ex::kBob, ex::kRoleAdmin, std::move(done));
       },
       "50013"},
      {"grant to a malformed id",
       [](Session& s, auto done) {
         s.AddMemberRoleQueued(ex::kGuild, "bob", ex::kRoleVeteran, std::move(done));
       },
       "invalid snowflake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox<Status> outcomes;
    // The callback writes to an inbox local to this iteration, so the outcome has to be in before
    // the loop goes on.
    c.call(*session_, [&outcomes](Status s) { outcomes.Put(std::move(s)); });
    ASSERT_TRUE(outcomes.WaitFor(1));
    // The first outcome is already there. Draining as well gives a wrongly repeated callback time
    // to show up, so that the size check below means exactly once and not at least once.
    ASSERT_TRUE(session_->Drain(std::chrono::steady_clock::now() + kWait));
    auto got = outcomes.items();
    ASSERT_EQ(got.size(), 1u);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(got[0].ok()) << got[0].error().message();
    } else {
      ASSERT_FALSE(got[0].ok());
      EXPECT_NE(got[0].error().message().find(c.want_error), std::string::npos)
          << got[0].error().message();
    }
  }
  // Three sends were queued, but one went to the read-only channel and one had a malformed id, so
  // a single message may be here. The grants below follow the same pattern: of three, just the
  // veteran role is recorded.
  auto sent = server_.MessagesIn(ex::kGeneral);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, fakediscord::Json::parse(R"({"content":"GG"})"));
  auto grants = server_.RoleGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].role_id, ex::kRoleVeteran);
}

TEST_F(LanesTest, AnEditReplacesTheDeferredAnswerWithTheFileAsMultipart) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1));
  // The length is given because the data holds a zero byte: 8 signature bytes, the zero and
  // "bytes" make 14. Without it the string would end after the first 8, and the upload would not
  // be tested with embedded zeros.
  const std::string png("\x89PNG\r\n\x1a\n\0bytes", 14);
  Inbox<Status> edits;
  // One handler walks through the whole order: an edit that comes too early and is refused, the
  // deferred answer of type 5, then the same edit again, which has to succeed. It captures locals
  // by reference, so the test waits on the inbox before reading results.
  session_->AddHandler([&](Session& s, const InteractionCreate& ev) {
    // Before any answer there is nothing to edit.
    InteractionResponseData data;
    data.files.push_back({"levelcard.png", "", png});
    auto early = s.EditInteractionResponse(ev.interaction, data);
    EXPECT_FALSE(early.ok());
    if (!early.ok()) {
      EXPECT_NE(early.error().message().find("10008"), std::string::npos)
          << early.error().message();
      // The token is part of the request path, so an error text that quoted the path would leak it
      // into logs.
      EXPECT_EQ(early.error().message().find(ev.interaction.token), std::string::npos);
    }
    InteractionResponse deferred;
    deferred.type = 5;
    EXPECT_TRUE(s.RespondInteraction(ev.interaction, deferred).ok());
    edits.Put(s.EditInteractionResponse(ev.interaction, data));
  });
  auto rank =
      server_.InjectInteraction({ex::kGuild, ex::kGeneral, ex::kAlice, "rank", {}, {}, "", 2});
  ASSERT_TRUE(edits.WaitFor(1));
  EXPECT_TRUE(edits.items()[0].ok()) << edits.items()[0].error().message();

  auto reply = server_.ReplyTo(rank.id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, fakediscord::Json::parse(R"({"type":5,"data":{}})"));
  auto edit = server_.WaitForEdit(rank.id, kWait);
  ASSERT_TRUE(edit);
  EXPECT_TRUE(edit->multipart);
  // The attachment's id 0 ties this entry to the part named "files[0]" checked below.
  EXPECT_EQ(edit->payload,
            fakediscord::Json::parse(R"({"attachments":[{"id":0,"filename":"levelcard.png"}]})"));
  ASSERT_EQ(edit->files.size(), 1u);
  EXPECT_EQ(edit->files[0].part_name, "files[0]");
  EXPECT_EQ(edit->files[0].filename, "levelcard.png");
  // The file was pushed with an empty second field, and this is the type expected on the wire for
  // it.
  EXPECT_EQ(edit->files[0].content_type, "application/octet-stream");
  EXPECT_EQ(edit->files[0].bytes, png);
  std::size_t patches = 0;
  for (const auto& r : server_.Requests()) {
    if (r.method != "PATCH") continue;
    ++patches;
    EXPECT_EQ(r.path, "/api/v10/webhooks/" + server_.options().application_id + "/" + rank.token +
                          "/messages/@original");
  }
  // Two, because the early edit also went to the server and was refused there. The count is taken
  // before the calls below, which would otherwise disturb it.
  EXPECT_EQ(patches, 2u);

  // A token Discord does not know: the error names it nowhere.
  Interaction forged{rank.id,    server_.options().application_id,
                     2,          "forged-secret-token",
                     ex::kGuild, ex::kGeneral,
                     {},         {},
                     {}};
  // The interaction id is real and only the token differs, so the refusal is about the token:
  // 10015 here, where the early edit with a good token got 10008.
  auto refused = session_->EditInteractionResponse(forged, InteractionResponseData{});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("10015"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("forged-secret-token"), std::string::npos);
  EXPECT_FALSE(
      session_->EditInteractionResponse(Interaction{rank.id, "app", 2, "t", "", "", {}, {}, {}}, {})
          .ok())
      << "the application id is checked before use";
}

// ---------- Quick handlers and work held on the message lane ----------

struct Seen {
  std::string id;
  // The thread the handler ran on, compared with the Gateway's to tell quick handlers from lane
  // handlers.
  std::thread::id thread;
};

// The quick handler holds the Gateway's thread: the next frame waits for it, and only then
// does the message reach the lane, on a thread of its own.
TEST_F(LanesTest, AQuickHandlerRunsOnTheGatewayThreadBeforeTheNextFrameIsHandled) {
  ASSERT_NO_FATAL_FAILURE(Open(2, 2));
  Inbox<std::thread::id> gateway;
  // A posted task reports the id of the thread it runs on, which gives the test the Gateway thread
  // to compare with.
  ASSERT_TRUE(session_->PostToGateway([&gateway] { gateway.Put(std::this_thread::get_id()); }));
  ASSERT_TRUE(gateway.WaitFor(1));
  const std::thread::id gateway_thread = gateway.items()[0];

  // Shared with the handlers, which a failed assertion may leave running after the test body.
  struct Record {
    Inbox<Seen> quick, lane;
    std::atomic<bool> first{true};
  };
  auto rec = std::make_shared<Record>();
  auto gate = NewGate();
  session_->AddQuickHandler([rec, gate](Session&, const MessageCreate& m) {
    rec->quick.Put({m.message.id, std::this_thread::get_id()});
    // The exchange returns true once, so just the first message is held and the second passes. The
    // Put comes before the gate, so once WaitEntered succeeds the first record is already in the
    // inbox.
    if (rec->first.exchange(false)) gate->Enter();
  });
  session_->AddHandler([rec](Session&, const MessageCreate& m) {
    bool quick_first = false;
    // Looks through every quick record, since with two workers the lane may take the messages in
    // either order.
    for (const Seen& q : rec->quick.items()) quick_first = quick_first || q.id == m.message.id;
    EXPECT_TRUE(quick_first) << "the lane got " << m.message.id << " before the quick handler";
    rec->lane.Put({m.message.id, std::this_thread::get_id()});
  });
  const std::string one = InjectMessage();
  ASSERT_TRUE(gate->WaitEntered(1));
  const std::string two = InjectMessage();
  // Short, as the held thread also sends the heartbeats.
  EXPECT_FALSE(rec->quick.WaitFor(2, milliseconds(150))) << "the next frame was handled meanwhile";
  // Even the first message has not reached the lane, though both of its workers are free: its
  // quick handler has not returned.
  EXPECT_TRUE(rec->lane.items().empty());
  gate->Open();
  ASSERT_TRUE(rec->lane.WaitFor(2));
  auto q = rec->quick.items();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].id, one);
  EXPECT_EQ(q[1].id, two);
  for (const Seen& s : q) EXPECT_EQ(s.thread, gateway_thread) << s.id;
  for (const Seen& s : rec->lane.items()) EXPECT_NE(s.thread, gateway_thread) << s.id;
}

// The two throwing handlers are added before the recording one, so that one is reached only if
// each exception is caught on its own and the remaining handlers still get the event.
TEST_F(LanesTest, AThrowingQuickHandlerIsLoggedAndTheOthersAndTheLaneStillRun) {
  ASSERT_NO_FATAL_FAILURE(Open(2, 2));
  session_->AddQuickHandler(
      [](Session&, const MessageCreate&) { throw std::runtime_error("quick boom"); });
  // An int does not derive from std::exception, so this takes the catch-all path, which has its
  // own log line.
  session_->AddQuickHandler([](Session&, const MessageCreate&) { throw 7; });
  auto quick = std::make_shared<Inbox<std::string>>();
  session_->AddQuickHandler(
      [quick](Session&, const MessageCreate& m) { quick->Put(m.message.id); });
  session_->AddHandler([this](Session&, const MessageCreate& m) { messages_.Put(m.message.id); });
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> ids = {InjectMessage(), InjectMessage()};
  // Kept in a bool and asserted later: an ASSERT here could leave the test while stderr is still
  // being captured, and the log would be missing from the failure text.
  const bool all = quick->WaitFor(2) && messages_.WaitFor(2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all) << log;
  EXPECT_EQ(quick->items(), ids);
  auto count = [&log](const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // Two messages, each with one throw of this kind, make two lines.
  EXPECT_EQ(count("discord: message handler failed: quick boom\n"), 2u) << log;
  EXPECT_EQ(count("discord: message handler failed with an unknown exception\n"), 2u) << log;
  EXPECT_EQ(server_.Connections().size(), 1u) << "the link survived";
}

TEST_F(LanesTest, DrainWaitsForAHeldTokenAndPostedTasksRunOnTheLane) {
  ASSERT_NO_FATAL_FAILURE(Open(2, 2));
  Inbox<std::thread::id> gateway;
  auto posted = std::make_shared<Inbox<std::thread::id>>();
  ASSERT_TRUE(session_->PostToGateway([&gateway] { gateway.Put(std::this_thread::get_id()); }));
  // The lane counts as busy while this token lives, even with no handler running and an empty
  // queue.
  auto token = session_->HoldMessageLane();
  ASSERT_TRUE(session_->PostToMessageLane([posted] { posted->Put(std::this_thread::get_id()); }));
  ASSERT_TRUE(posted->WaitFor(1));
  ASSERT_TRUE(gateway.WaitFor(1));
  // Together with the next check this places the task on a thread that is neither the Gateway's
  // nor the caller's.
  EXPECT_NE(posted->items()[0], gateway.items()[0]);
  EXPECT_NE(posted->items()[0], std::this_thread::get_id());

  EXPECT_FALSE(session_->Drain(std::chrono::steady_clock::now() + milliseconds(200)))
      << "drained while the token was held";
  // The work behind a token may post more before it lets go: the lane still takes it.
  ASSERT_TRUE(session_->PostToMessageLane(
      [posted, token = std::move(token)] { posted->Put(std::this_thread::get_id()); }));
  // The token now lives in the posted task and goes when that task is destroyed. A successful
  // Drain therefore means the task has run, which the count of two confirms.
  EXPECT_TRUE(session_->Drain(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(posted->items().size(), 2u);
  EXPECT_TRUE(session_->CloseWithCode(1000).ok());
  EXPECT_FALSE(session_->PostToMessageLane([] {})) << "a closed lane takes nothing";
}

// The reader pauses before a frame for up to a quarter of the heartbeat interval: a long one
// makes a pause outlast any wait of the test.
class SlowHeartbeatLanesTest : public LanesTest {
 protected:
  SlowHeartbeatLanesTest() : LanesTest(Options()) {}
  static fakediscord::Options Options() {
    fakediscord::Options o = EmulatorOptions();
    // A quarter of this is 15 s, well beyond the 5 s the tests below allow, so a message that
    // arrives in time cannot have sat through a full pause.
    o.heartbeat_interval = milliseconds(60000);
    return o;
  }
};

// Work left in flight counts kHeldMessageBytes a token: two tokens fill a bound of twice that,
// one does not.
TEST_F(SlowHeartbeatLanesTest, TwoHeldTokensPauseTheReaderWhenTheyFillTheBound) {
  // With this bound one token fills half of it and two fill it exactly, so the test also covers
  // the point where the total equals the bound.
  ASSERT_NO_FATAL_FAILURE(Open(1, 1, 2 * kHeldMessageBytes));
  session_->AddHandler([this](Session&, const MessageCreate& m) { messages_.Put(m.message.id); });
  // The tokens are opaque; what counts is their lifetime. Dropping the last reference ends the
  // hold.
  std::vector<std::shared_ptr<void>> tokens;
  tokens.push_back(session_->HoldMessageLane());
  for (int i = 0; i < 3; ++i) InjectMessage();
  // A paused reader would take 15 s a frame.
  ASSERT_TRUE(messages_.WaitFor(3, milliseconds(5000))) << "one token paused the reader";
  tokens.push_back(session_->HoldMessageLane());
  // The reader may already wait for the next frame: that one it reads, then it checks.
  InjectMessage();
  // A second message is needed: the first may slip through to a reader already waiting for it, but
  // this one has to be held, so the total of five is not reached.
  InjectMessage();
  EXPECT_FALSE(messages_.WaitFor(5, milliseconds(300))) << "two tokens did not pause the reader";
  // Back to one token and half the bound, which should wake the paused reader early and not after
  // its 15 s.
  tokens.pop_back();
  EXPECT_TRUE(messages_.WaitFor(5, milliseconds(5000)))
      << "the reader did not go on once a token was released";
  EXPECT_EQ(server_.Connections().size(), 1u);
}

// Message work that waits on a database that stopped answering: thousands of awards in flight,
// far more than the 1,024 events that once paused the reader, yet a command behind them is read
// and answered.
TEST_F(SlowHeartbeatLanesTest, AnInteractionIsReadWhileThousandsOfMessagesAwaitTheirWork) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1));
  session_->AddHandler([this](Session&, const MessageCreate& m) { messages_.Put(m.message.id); });
  session_->AddHandler(
      [this](Session&, const InteractionCreate& i) { interactions_.Put(i.interaction.id); });
  std::vector<std::shared_ptr<void>> in_flight;
  // Stands for work begun by handlers that have returned: no worker is busy and nothing is queued,
  // yet 3,000 tokens count towards the default bound.
  for (int i = 0; i < 3000; ++i) in_flight.push_back(session_->HoldMessageLane());
  // The reader may already wait for the next frame: that one it reads, then it checks.
  InjectMessage();
  // This message uses up the frame that the reader may have been waiting for before the tokens
  // were taken. The ping after it is then a frame read after the check.
  ASSERT_TRUE(messages_.WaitFor(1));
  auto ping = InjectPing();
  ASSERT_TRUE(interactions_.WaitFor(1, milliseconds(5000)))
      << "the reader paused for the work in flight";
  EXPECT_EQ(interactions_.items(), std::vector<std::string>{ping.id});
}

TEST_F(SlowHeartbeatLanesTest, AReaderThatHoldsBackSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1, 1));
  testing::internal::CaptureStderr();
  // With a bound of 1 byte a single token is enough to fill it.
  std::vector<std::shared_ptr<void>> in_flight{session_->HoldMessageLane()};
  session_->AddHandler([this](Session&, const MessageCreate& m) { messages_.Put(m.message.id); });
  for (int i = 0; i < 3; ++i) InjectMessage();
  // The reader holds back for a quarter of the heartbeat interval a frame (it may read the one
  // it already waited for).
  EXPECT_FALSE(messages_.WaitFor(3, milliseconds(500)));
  // Releases the token, and the held messages must follow within 5 s, sooner than one full pause.
  in_flight.clear();
  EXPECT_TRUE(messages_.WaitFor(3, milliseconds(5000)));
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = log.find("holds back"); at != std::string::npos;
       at = log.find("holds back", at + 1)) {
    ++lines;
  }
  // One line for the whole spell, however many of the three frames were held back.
  EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
}  // namespace discord
