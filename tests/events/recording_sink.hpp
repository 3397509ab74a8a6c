#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/message_flow.hpp"

namespace testevents {

// Records the Discord calls in order; either call can be made to fail. Calls complete at once,
// unless hold_sends is set: then each announcement stays in flight until CompleteSends().
class RecordingSink : public events::LevelUpSink {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> fail_send, fail_role;
  bool hold_sends = false;
  std::function<void()> on_send;  // called at each announcement, on the caller's thread

  void SendMessage(std::string_view channel, std::string_view content, Done done) override {
    if (on_send) on_send();
    calls.push_back("send " + std::string(channel) + " " + std::string(content));
    common::Status outcome = fail_send ? common::Status(common::Error(*fail_send)) : common::Ok();
    if (hold_sends) {
      held_.emplace_back(std::move(done), std::move(outcome));
      return;
    }
    done(std::move(outcome));
  }
  void AddMemberRole(std::string_view guild, std::string_view user, std::string_view role,
                     Done done) override {
    calls.push_back("role " + std::string(guild) + " " + std::string(user) + " " +
                    std::string(role));
    done(fail_role ? common::Status(common::Error(*fail_role)) : common::Ok());
  }

  // Finishes the held announcements, oldest first, each with the outcome it was given.
  void CompleteSends() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [done, outcome] : held) done(std::move(outcome));
  }
  std::size_t held() const { return held_.size(); }

 private:
  std::vector<std::pair<Done, common::Status>> held_;
};

}  // namespace testevents
