#include "config/config.hpp"

#include <algorithm>
#include <array>

#include "common/int64.hpp"

namespace config {

common::Result<Config> LoadConfigFrom(std::string_view dotenv_text, dotenv::Environment& env) {
  if (auto st = dotenv::Apply(dotenv_text, env); !st.ok()) return st.error();

  Config cfg;
  // Read in this order and stop at the first gap, so the error always names the first missing
  // variable whatever else is missing.
  const std::array<std::pair<const char*, std::string*>, 4> fields = {{
      {"BOT_TOKEN", &cfg.BotToken},
      {"APP_ID", &cfg.AppID},
      {"GUILD_ID", &cfg.GuildID},
      {"DB_HOST", &cfg.DBHost},
  }};
  for (const auto& [name, field] : fields) {
    std::optional<std::string> value = env.Get(name);
    if (!value.has_value() || value->empty()) {
      return common::Error(std::string(name) + " is not set");
    }
    *field = std::move(*value);
  }
  if (std::optional<std::string> board = env.Get("WEB_LEADERBOARD"); board && !board->empty()) {
    auto guilds = ParseGuildList(*board);
    if (!guilds.ok()) return common::Error("WEB_LEADERBOARD " + guilds.error().message());
    // The board is a page of the HTTP listener; without one it would silently not exist.
    if (std::optional<std::string> addr = env.Get("HTTP_ADDR"); !addr || addr->empty()) {
      return common::Error(
          "WEB_LEADERBOARD is set but HTTP_ADDR is not: the leaderboard is served by the HTTP "
          "listener, so set HTTP_ADDR too (e.g. HTTP_ADDR=127.0.0.1:9464)");
    }
    cfg.WebLeaderboardGuilds = std::move(guilds).value();
  }
  return cfg;
}

common::Result<std::vector<std::int64_t>> ParseGuildList(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return common::Error(dotenv::Quote(text) + " is not a list of guild ids (" + std::string(why) +
                         "; e.g. 900000000000000001,900000000000000002)");
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::int64_t> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    std::string_view item = text.substr(pos, comma - pos);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (item.empty()) return bad("an empty entry");
    const bool digits =
        std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto id = digits && item.front() != '0' ? common::ParseInt64(item) : std::nullopt;
    if (!id) return bad("\"" + std::string(item) + "\" is not a guild id");
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    if (comma == text.size()) break;
    pos = comma + 1;
  }
  return out;
}

common::Result<Config> LoadConfig() {
  auto text = dotenv::ReadFile(".env");
  if (!text.ok()) return text.error();
  return LoadConfigFrom(text.value(), dotenv::ProcessEnvironment());
}

}  // namespace config
