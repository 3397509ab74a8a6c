#include "commands/level/public/rank.hpp"

#include <optional>
#include <string>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "common/int64.hpp"
#include "db/services/services.hpp"
#include "rankcard/rankcard.hpp"

namespace commands::level::public_ {
namespace {

discord::ApplicationCommand MakeRank() {
  discord::ApplicationCommand c;
  c.name = "rank";
  c.description = "Get your level card";
  discord::ApplicationCommandOption user;
  user.type = discord::kOptionUser;
  user.name = "user";
  user.description = "The user to get the rank card of";
  user.required = false;
  c.options.push_back(std::move(user));
  return c;
}

// The invoker: the member's user inside a guild, the interaction's user outside one.
std::optional<discord::User> Invoker(const discord::Interaction& in) {
  if (in.member && in.member->user) return in.member->user;
  return in.user;
}

}  // namespace

const discord::ApplicationCommand& Rank() {
  static const discord::ApplicationCommand command = MakeRank();
  return command;
}

void RankHandler(discord::Session& s, const discord::InteractionCreate& i) {
  if (!shared::RequireLevelServices(s, i)) return;
  // Outside a guild the switch guard is skipped; the guild id parse below answers instead.
  if (!i.interaction.guild_id.empty() && !shared::RequireLevelSystemEnabled(s, i)) return;

  std::optional<discord::User> target = Invoker(i.interaction);
  const auto& options = i.interaction.data.options;
  if (!options.empty()) {
    // The only option /rank defines is "user"; a value that is not an id text is treated as if
    // no user had been named.
    if (const auto* id = std::get_if<std::string>(&options.front().value)) {
      target = s.ResolveUser(*id);
    }
  }
  if (!target) return;

  auto [guildID, ok] = shared::ParseGuildID(s, i);
  if (!ok) return;
  const auto userID = common::ParseInt64(target->id);
  if (!userID) {
    shared::RespondEphemeral(s, i, "Invalid user ID.");
    return;
  }
  auto level = services::Global->Level->GetLevel(common::Context::Background(), guildID, *userID);
  if (!level.ok()) {
    shared::RespondEphemeral(s, i, "Failed to load level.");
    return;
  }

  rankcard::Data data;
  data.Name = target->username;
  data.Level = level->Level;
  data.XP = level->XP;
  data.Percent = static_cast<double>(level->XP) / 100.0;  // the renderer clamps
  data.Avatar = s.AvatarURL(*target, "256");
  auto png = rankcard::RenderPNG(common::Context::Background(), data);
  if (!png.ok()) {
    shared::RespondEphemeral(s, i, "Failed to render rank card.");
    return;
  }

  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  // No content type of its own: the client sends the part as application/octet-stream.
  response.data.files.push_back({"levelcard.png", "", std::move(*png)});
  (void)s.RespondInteraction(i.interaction, response);
}

}  // namespace commands::level::public_
