#include "events/message_flow.hpp"

#include <string>
#include <utility>

#include "common/context.hpp"
#include "common/int64.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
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

// The award of one message, tried again through a database outage of up to about a minute.
// Each attempt's statements share one pooled connection, taken at the first of them.
AwardResult awardMessage(const services::Services& svc, const common::Context& ctx,
                         std::int64_t guildID, std::int64_t userID) {
  return AwardWithRetry([&] {
    const db::LeaseScope lease;
    return svc.Level->HandleMessage(ctx, guildID, userID);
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

void HandleMessageWith(const std::shared_ptr<LevelUpSink>& sink, const discord::Message& m,
                       const services::Services& svc) {
  // Bots never earn XP, which also keeps the bot's own announcements from feeding back.
  if (m.author.bot) return;
  if (m.guild_id.empty()) return;  // a direct message
  if (!svc.Level || !svc.LevelSettings) return;

  const auto ctx = common::Context::Background();
  const std::int64_t guildID = mustParseInt64(m.guild_id);
  const std::int64_t userID = mustParseInt64(m.author.id);

  auto result = awardMessage(svc, ctx, guildID, userID);
  telemetry::CountAward(result.ok() ? telemetry::Outcome::kOk : telemetry::Outcome::kFailed);
  if (!result.ok() || !result->LeveledUp) return;
  telemetry::CountLevelUp();

  std::string channel = m.channel_id;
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
      channel, ExpandLevelUpTemplate(*tmpl, m.author.id, result->NewLevel),
      [sink, guild = m.guild_id, user = m.author.id, role = std::move(role)](common::Status sent) {
        telemetry::CountAnnouncement(sent.ok() ? telemetry::Outcome::kOk
                                               : telemetry::Outcome::kFailed);
        if (role.empty()) return;
        sink->AddMemberRole(guild, user, role, [guild, user, role](common::Status granted) {
          telemetry::CountRoleGrant(granted.ok() ? telemetry::Outcome::kOk
                                                 : telemetry::Outcome::kFailed);
          if (!granted.ok()) {
            common::Logf("Failed to add role reward: guild={} user={} role={} err={}", guild, user,
                         role, granted.error().message());
          }
        });
      });
}

}  // namespace events
