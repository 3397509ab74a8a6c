#include "events/event_handlers.hpp"

#include "events/message_flow.hpp"

namespace events {
namespace {

// The session as the message handler reaches it. Announcements and grants go through the
// background REST queue: a channel's rate limit delays them, never the message worker. The
// message lane runs what may block; a shutdown waits for the awards still in flight, and a full
// lane pauses the Gateway reader, as for the handlers themselves.
class SessionOutlet : public LevelUpSink, public Lane {
 public:
  explicit SessionOutlet(discord::Session& s) : s_(s) {}
  void SendMessage(std::string_view channelID, std::string_view content, Done done) override {
    s_.SendMessageQueued(channelID, content, std::move(done));
  }
  void AddMemberRole(std::string_view guildID, std::string_view userID, std::string_view roleID,
                     Done done) override {
    s_.AddMemberRoleQueued(guildID, userID, roleID, std::move(done));
  }
  std::shared_ptr<void> Hold() override { return s_.HoldMessageLane(); }
  void Post(std::function<void()> task) override { s_.PostToMessageLane(std::move(task)); }

 private:
  discord::Session& s_;
};

}  // namespace

void HandleMessageCreate(discord::Session& s, const discord::MessageCreate& m,
                         const std::shared_ptr<services::Services>& svc) {
  if (!svc) return;
  auto outlet = std::make_shared<SessionOutlet>(s);  // one allocation for both roles
  HandleMessageWith(outlet, outlet, m.message, *svc);
}

}  // namespace events
