#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/message_flow.hpp"

namespace testevents {

// Records the Discord calls in order; either call can be made to fail.
class RecordingSink : public events::LevelUpSink {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> fail_send, fail_role;

  common::Status SendMessage(std::string_view channel, std::string_view content) override {
    calls.push_back("send " + std::string(channel) + " " + std::string(content));
    if (fail_send) return common::Error(*fail_send);
    return common::Ok();
  }
  common::Status AddMemberRole(std::string_view guild, std::string_view user,
                               std::string_view role) override {
    calls.push_back("role " + std::string(guild) + " " + std::string(user) + " " +
                    std::string(role));
    if (fail_role) return common::Error(*fail_role);
    return common::Ok();
  }
};

}  // namespace testevents
