#include "events/message_flow.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "common/context.hpp"
#include "common/int64.hpp"
#include "common/log.hpp"
#include "events/award_retry.hpp"
#include "events/telemetry.hpp"

namespace events {
namespace {

// Snowflakes from the Gateway are decimal text; anything else becomes 0 (and a number beyond the
// range its nearest end) rather than an error, since there is nobody to report it to.
std::int64_t mustParseInt64(std::string_view text) { return common::ParseInt64Saturating(text); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// A lane whose tasks run on the thread that waits for it.
class CallerLane : public Lane, public std::enable_shared_from_this<CallerLane> {
 public:
  std::shared_ptr<void> Hold() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++holds_;
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
      std::lock_guard<std::mutex> lock(self->mu_);
      --self->holds_;
      self->cv_.notify_all();
    });
  }
  void Post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs the posted tasks until none is left and nothing holds the lane.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !tasks_.empty() || holds_ == 0; });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t holds_ = 0;
};

// After an award that failed or levelled up, on the lane: the retries through a database outage,
// then the announcement and the role grant.
void AfterAward(const std::shared_ptr<LevelUpSink>& sink, const services::Services& svc,
                const std::string& guild, const std::string& channel_id, const std::string& user,
                AwardResult first) {
  const auto ctx = common::Context::Background();
  const std::int64_t guildID = mustParseInt64(guild);
  const std::int64_t userID = mustParseInt64(user);
  auto result = AwardWithRetry(std::move(first),
                               [&] { return svc.Level->HandleMessage(ctx, guildID, userID); });
  telemetry::CountAward(result.ok() ? telemetry::Outcome::kOk : telemetry::Outcome::kFailed);
  if (!result.ok() || !result->LeveledUp) return;
  telemetry::CountLevelUp();

  std::string channel = channel_id;
  if (result->LevelupChannel != 0) channel = std::to_string(result->LevelupChannel);

  // Read after the new level was stored. If it fails, neither the announcement nor the role
  // grant happens; the level itself is kept.
  auto tmpl = svc.LevelSettings->GetLevelUpMessage(ctx, guildID);
  if (!tmpl.ok()) return telemetry::CountAnnouncement(telemetry::Outcome::kSkipped);

  // Whether the announcement arrives does not decide the reward: the level was earned. The
  // grant only waits for the attempt to end, so that it never overtakes the announcement.
  std::string role;
  if (result->RoleRewardID != 0) role = std::to_string(result->RoleRewardID);
  sink->SendMessage(
      channel, ExpandLevelUpTemplate(*tmpl, user, result->NewLevel),
      [sink, guild, user, role = std::move(role)](common::Status sent) {
        telemetry::CountAnnouncement(sent.ok() ? telemetry::Outcome::kOk
                                               : telemetry::Outcome::kFailed);
        if (role.empty()) return;
        sink->AddMemberRole(guild, user, role, [guild, user, role](common::Status granted) {
          telemetry::CountRoleGrant(granted.ok() ? telemetry::Outcome::kOk
                                                 : telemetry::Outcome::kFailed);
          // One given up because of the shutdown is counted in the shutdown's own line.
          if (!granted.ok() && granted.error().kind() != common::ErrorKind::kCancelled) {
            common::Logf("Failed to add role reward: guild={} user={} role={} err={}", guild, user,
                         role, granted.error().message());
          }
        });
      });
}

}  // namespace

std::string ExpandLevelUpTemplate(std::string_view tmpl, std::string_view userID,
                                  std::int64_t level) {
  std::string text(tmpl);
  std::string mention = "<@";
  mention.append(userID);
  mention.push_back('>');
  ReplaceAll(text, "{user}", mention);
  ReplaceAll(text, "{level}", std::to_string(level));
  return text;
}

void HandleMessageWith(const std::shared_ptr<LevelUpSink>& sink, const std::shared_ptr<Lane>& lane,
                       const discord::Message& m, const services::Services& svc) {
  // Bots never earn XP, which also keeps the bot's own announcements from feeding back.
  if (m.author.bot) return;
  if (m.guild_id.empty()) return;  // a direct message
  if (!svc.Level || !svc.LevelSettings) return;

  const std::int64_t guildID = mustParseInt64(m.guild_id);
  const std::int64_t userID = mustParseInt64(m.author.id);
  svc.Level->HandleMessageAsync(
      guildID, userID,
      [sink, lane, hold = lane->Hold(), svc, guild = m.guild_id, channel = m.channel_id,
       user = m.author.id](AwardResult result) mutable {
        // Most messages end here, on the thread that stored the row.
        if (result.ok() && !result->LeveledUp) {
          ProcessAwardOutage().Succeeded();
          telemetry::CountAward(telemetry::Outcome::kOk);
          return;
        }
        lane->Post([sink, svc, guild = std::move(guild), channel = std::move(channel),
                    user = std::move(user), result = std::move(result),
                    hold = std::move(hold)]() mutable {
          AfterAward(sink, svc, guild, channel, user, std::move(result));
        });
      });
}

void HandleMessageWith(const std::shared_ptr<LevelUpSink>& sink, const discord::Message& m,
                       const services::Services& svc) {
  auto lane = std::make_shared<CallerLane>();
  HandleMessageWith(sink, lane, m, svc);
  lane->Run();
}

}  // namespace events
