/*
 * Answers /leaderboard with the guild's top levels. The guards run first, then the level service
 * supplies the entries, and each entry becomes one embed field in the order received. This code
 * does no sorting itself.
 */
#include "commands/level/public/leaderboard.hpp"

#include <fmt/format.h>

#include <string>

#include "commands/definition.hpp"
#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "db/services/services.hpp"

namespace commands::level::public_ {
namespace {

// The command description says "Top 10" in its own text, so a change here needs one there. Each
// listed entry also costs one user lookup, and Discord allows at most 25 fields in an embed.
constexpr std::int64_t kLeaderboardLimit = 10;

}  // namespace

const discord::ApplicationCommand& Leaderboard() {
  static const discord::ApplicationCommand command =
      Definition("leaderboard", "Top 10 levels in this server");
  return command;
}

void LeaderboardHandler(discord::Session& s, const discord::InteractionCreate& i) {
  if (!shared::RequireGuild(s, i)) return;
  if (!shared::RequireLevelServices(s, i)) return;
  if (!shared::RequireLevelSystemEnabled(s, i)) return;
  const auto guildID = shared::ParseGuildID(s, i);
  if (!guildID) return;
  auto top = services::Global->Level->TopLevels(common::Context::Background(), *guildID,
                                                kLeaderboardLimit);
  if (!top.ok()) {
    shared::RespondEphemeral(s, i, "Failed to load leaderboard.");
    return;
  }
  if (top->empty()) {
    shared::RespondEphemeral(s, i, "No leaderboard data yet.");
    return;
  }

  discord::Embed embed;
  embed.title = "Leaderboard";
  // The count is the number of entries found, not the limit: a guild with three entries reads "top
  // 3 users".
  embed.description = fmt::format("These are the top {} users in the server", top->size());
  embed.color = shared::kEmbedColour;
  std::size_t position = 0;
  for (const auto& entry : *top) {
    // Numbering starts at 1 and follows the list, so two members with equal level and XP still get
    // different places.
    ++position;
    const std::string id = std::to_string(entry.UserID);
    // Names are fetched anew on every use, one after another in rank order; a failed or empty
    // lookup leaves the mention, which Discord renders as the member anyway.
    std::string name = shared::UserMention(id);
    if (auto user = s.GetUser(id); user.ok() && !user->username.empty()) name = user->username;
    embed.fields.push_back({fmt::format("{}. {}", position, name),
                            fmt::format("Level: **{}** | XP: **{}**", entry.Level, entry.XP),
                            false});
  }

  shared::RespondEmbed(s, i, std::move(embed));
}

}  // namespace commands::level::public_
