#pragma once

// The emulator fixture that the session and Gateway tests share: a seeded emulator with a fast
// heartbeat, a session on it, and helpers to read what the client sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discord/gateway.hpp"
#include "discord/session.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/inbox.hpp"

namespace discord::session_testing {

using testsupport::Inbox;

using std::chrono::milliseconds;
namespace ex = fakediscord::example;

inline constexpr milliseconds kWait{10000};

inline fakediscord::Options EmulatorOptions() {
  fakediscord::Options o;
  o.heartbeat_interval = milliseconds(400);
  o.identify_interval = milliseconds(0);
  return o;
}

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(fakediscord::Options o = EmulatorOptions()) : server_(o) {
    server_.SeedExample();
    server_.Start();
  }

  // Whatever a test did, the emulator saw no protocol mistake of ours.
  void TearDown() override {
    for (const std::string& w : server_.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }

  std::unique_ptr<Session> NewSession(std::string auth = "") {
    SessionOptions o;
    o.api_base = server_.api_base();
    o.cdn_base = server_.cdn_base();
    o.worker_threads = 4;
    o.open_timeout = milliseconds(8000);
    auto s = Session::New(auth.empty() ? server_.auth_header() : auth, o);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  // A session that is open and records every message it is handed.
  void OpenWithMessageInbox() {
    session_ = NewSession();
    session_->AddHandler([this](Session&, const MessageCreate& m) { messages_.Put(m.message); });
    auto s = session_->Open();
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  std::vector<fakediscord::GatewayFrame> FramesOn(int connection, int op) {
    return FramesOn(server_, connection, op);
  }
  static std::vector<fakediscord::GatewayFrame> FramesOn(const fakediscord::Server& server,
                                                         int connection, int op) {
    std::vector<fakediscord::GatewayFrame> out;
    for (auto& f : server.ClientFrames()) {
      if (f.connection == connection && f.op == op) out.push_back(f);
    }
    return out;
  }

  // After a fault on the first connection: the client came back on the resume URL with the
  // session it had and the last sequence number it had seen, and events flow again.
  void ExpectResumedWith(const std::string& session_id, int seq) {
    ASSERT_TRUE(server_.WaitForResume(1, kWait));
    auto conns = server_.Connections();
    ASSERT_GE(conns.size(), 2u);
    EXPECT_EQ(conns[1].path, "/gateway-resume");
    EXPECT_EQ(conns[1].query, "v=10&encoding=json");
    auto resumes = FramesOn(conns[1].index, 6);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].d.at("session_id"), session_id);
    EXPECT_EQ(resumes[0].d.at("seq"), seq);
    EXPECT_TRUE(FramesOn(conns[1].index, 2).empty()) << "resumed, so no IDENTIFY";
    EXPECT_EQ(server_.IdentifyCount(), 1);
    if (conns[0].client_close_code) {
      EXPECT_NE(*conns[0].client_close_code, 1000);
      EXPECT_NE(*conns[0].client_close_code, 1001);
    }
    std::size_t before = messages_.items().size();
    server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "after", "", {}});
    ASSERT_TRUE(messages_.WaitFor(before + 1));
    EXPECT_EQ(messages_.items().back().author.id, ex::kAlice);
  }

  fakediscord::Server server_;
  Inbox<Message> messages_;  // outlives the session whose handlers fill it
  std::unique_ptr<Session> session_;
};

// Captures standard error (where the process log goes) for the life of the object.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline std::size_t CountLines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

inline GatewayOptions GatewayOn(const fakediscord::Server& server) {
  GatewayOptions o;
  o.token = server.auth_header();
  o.allow_plaintext = true;
  return o;
}

}  // namespace discord::session_testing
