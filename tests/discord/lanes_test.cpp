// The session's two lanes, its queued REST calls and the edit of a deferred answer, against the
// Discord emulator.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discord/session.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/inbox.hpp"

namespace discord {
namespace {

using testsupport::Inbox;

using std::chrono::milliseconds;
namespace ex = fakediscord::example;

constexpr milliseconds kWait{10000};

// Handlers that hold their thread until the test opens the gate, counting who got in.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class LanesTest : public ::testing::Test {
 protected:
  LanesTest() : server_(EmulatorOptions()) {
    server_.SeedExample();
    server_.Start();
  }

  ~LanesTest() override {
    // Handlers may still sit at a gate: open them all before the session waits for them.
    for (auto& g : gates_) g->Open();
    session_.reset();
  }

  std::shared_ptr<Gate> NewGate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  void TearDown() override {
    for (const std::string& w : server_.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }

  static fakediscord::Options EmulatorOptions() {
    fakediscord::Options o;
    o.heartbeat_interval = milliseconds(400);
    o.identify_interval = milliseconds(0);
    return o;
  }

  void Open(std::size_t message_threads, std::size_t interaction_threads,
            std::size_t message_bound = 1024) {
    SessionOptions o;
    o.api_base = server_.api_base();
    o.cdn_base = server_.cdn_base();
    o.worker_threads = message_threads;
    o.interaction_threads = interaction_threads;
    o.message_queue_bound = message_bound;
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

  fakediscord::Server server_;
  std::vector<std::shared_ptr<Gate>> gates_;
  Inbox<std::string> messages_, interactions_;
  std::unique_ptr<Session> session_;
};

TEST_F(LanesTest, AnInteractionRunsWhileEveryMessageWorkerIsBusyAndMoreMessagesWait) {
  ASSERT_NO_FATAL_FAILURE(Open(2, 2));
  auto gate = NewGate();
  session_->AddHandler([this, gate](Session&, const MessageCreate& m) {
    gate->Enter();
    messages_.Put(m.message.id);
  });
  session_->AddHandler(
      [this](Session&, const InteractionCreate& i) { interactions_.Put(i.interaction.id); });
  for (int i = 0; i < 6; ++i) InjectMessage();
  ASSERT_TRUE(gate->WaitEntered(2));

  auto ping = InjectPing();
  ASSERT_TRUE(interactions_.WaitFor(1)) << "the interaction waited behind message work";
  EXPECT_EQ(interactions_.items(), std::vector<std::string>{ping.id});
  EXPECT_EQ(gate->entered(), 2);
  EXPECT_TRUE(messages_.items().empty());

  gate->Open();
  EXPECT_TRUE(messages_.WaitFor(6));
}

TEST_F(LanesTest, EventsBeyondTheQueueBoundAreDeliveredAllInOrder) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1, 3));
  auto gate = NewGate();
  session_->AddHandler([this, gate](Session&, const MessageCreate& m) {
    gate->Enter();
    messages_.Put(m.message.id);
  });
  std::vector<std::string> ids;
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
    auto gate = NewGate();
    ASSERT_NO_FATAL_FAILURE(Open(2, 2));
    if (c.block_messages) {
      session_->AddHandler([gate](Session&, const MessageCreate&) { gate->Enter(); });
      InjectMessage();
    } else {
      session_->AddHandler([gate](Session&, const InteractionCreate&) { gate->Enter(); });
      InjectPing();
    }
    ASSERT_TRUE(gate->WaitEntered(1));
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
    c.call(*session_, [&outcomes](Status s) { outcomes.Put(std::move(s)); });
    ASSERT_TRUE(outcomes.WaitFor(1));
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
  auto sent = server_.MessagesIn(ex::kGeneral);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, fakediscord::Json::parse(R"({"content":"GG"})"));
  auto grants = server_.RoleGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].role_id, ex::kRoleVeteran);
}

TEST_F(LanesTest, AnEditReplacesTheDeferredAnswerWithTheFileAsMultipart) {
  ASSERT_NO_FATAL_FAILURE(Open(1, 1));
  const std::string png("\x89PNG\r\n\x1a\n\0bytes", 14);
  Inbox<Status> edits;
  session_->AddHandler([&](Session& s, const InteractionCreate& ev) {
    // Before any answer there is nothing to edit.
    InteractionResponseData data;
    data.files.push_back({"levelcard.png", "", png});
    auto early = s.EditInteractionResponse(ev.interaction, data);
    EXPECT_FALSE(early.ok());
    if (!early.ok()) {
      EXPECT_NE(early.error().message().find("10008"), std::string::npos)
          << early.error().message();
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
  EXPECT_EQ(edit->payload,
            fakediscord::Json::parse(R"({"attachments":[{"id":0,"filename":"levelcard.png"}]})"));
  ASSERT_EQ(edit->files.size(), 1u);
  EXPECT_EQ(edit->files[0].part_name, "files[0]");
  EXPECT_EQ(edit->files[0].filename, "levelcard.png");
  EXPECT_EQ(edit->files[0].content_type, "application/octet-stream");
  EXPECT_EQ(edit->files[0].bytes, png);
  std::size_t patches = 0;
  for (const auto& r : server_.Requests()) {
    if (r.method != "PATCH") continue;
    ++patches;
    EXPECT_EQ(r.path, "/api/v10/webhooks/" + server_.options().application_id + "/" + rank.token +
                          "/messages/@original");
  }
  EXPECT_EQ(patches, 2u);

  // A token Discord does not know: the error names it nowhere.
  Interaction forged{rank.id,    server_.options().application_id,
                     2,          "forged-secret-token",
                     ex::kGuild, ex::kGeneral,
                     {},         {},
                     {}};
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

}  // namespace
}  // namespace discord
