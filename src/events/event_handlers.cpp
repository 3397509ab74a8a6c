#include "events/event_handlers.hpp"

#include "events/message_flow.hpp"

namespace events {
namespace {

class SessionSink : public LevelUpSink {
 public:
  explicit SessionSink(discord::Session& s) : s_(s) {}
  common::Status SendMessage(std::string_view channelID, std::string_view content) override {
    return s_.SendMessage(channelID, content);
  }
  common::Status AddMemberRole(std::string_view guildID, std::string_view userID,
                               std::string_view roleID) override {
    return s_.AddMemberRole(guildID, userID, roleID);
  }

 private:
  discord::Session& s_;
};

}  // namespace

void HandleMessageCreate(discord::Session& s, const discord::MessageCreate& m,
                         const std::shared_ptr<services::Services>& svc) {
  if (!svc) return;
  SessionSink sink(s);
  HandleMessageWith(sink, m.message, *svc);
}

}  // namespace events
