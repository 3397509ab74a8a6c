#include "events/event_handlers.hpp"

#include "events/message_flow.hpp"

namespace events {
namespace {

// Through the background REST queue: a channel's rate limit delays its announcements, never the
// message worker.
class SessionSink : public LevelUpSink {
 public:
  explicit SessionSink(discord::Session& s) : s_(s) {}
  void SendMessage(std::string_view channelID, std::string_view content, Done done) override {
    s_.SendMessageQueued(channelID, content, std::move(done));
  }
  void AddMemberRole(std::string_view guildID, std::string_view userID, std::string_view roleID,
                     Done done) override {
    s_.AddMemberRoleQueued(guildID, userID, roleID, std::move(done));
  }

 private:
  discord::Session& s_;
};

// The message lane: a shutdown waits for the awards still in flight, and a full lane pauses the
// Gateway reader, as for the handlers themselves.
class SessionLane : public Lane {
 public:
  explicit SessionLane(discord::Session& s) : s_(s) {}
  std::shared_ptr<void> Hold() override { return s_.HoldMessageLane(); }
  void Post(std::function<void()> task) override { s_.PostToMessageLane(std::move(task)); }

 private:
  discord::Session& s_;
};

}  // namespace

void HandleMessageCreate(discord::Session& s, const discord::MessageCreate& m,
                         const std::shared_ptr<services::Services>& svc) {
  if (!svc) return;
  HandleMessageWith(std::make_shared<SessionSink>(s), std::make_shared<SessionLane>(s), m.message,
                    *svc);
}

}  // namespace events
