/*
 * Turns environment variables into the bot's settings and the shard layout. The main loader
 * applies the .env text to the environment first and then reads from it; the shard loader only
 * reads, so values from that text count there only if the main loader has run on the same
 * environment before. Each loader stops at the first bad value and returns an error instead of a
 * partly filled result. List values go through the two list parsers, which refuse empty entries.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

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
    // A variable set to an empty string counts as missing.
    if (!value.has_value() || value->empty()) {
      return common::Error(std::string(name) + " is not set");
    }
    *field = std::move(*value);
  }
  // One id stays exactly as written; a list must be a well-formed one.
  cfg.GuildIDs = {cfg.GuildID};
  // The list is written back from the parsed numbers, which drops blanks and repeats: "5, 7,5"
  // gives GuildIDs "5" and "7", and GuildID becomes "5".
  if (cfg.GuildID.find(',') != std::string::npos) {
    auto guilds = ParseGuildList(cfg.GuildID);
    if (!guilds.ok()) return common::Error("GUILD_ID " + guilds.error().message());
    cfg.GuildIDs.clear();
    for (std::int64_t id : *guilds) cfg.GuildIDs.push_back(std::to_string(id));
    cfg.GuildID = cfg.GuildIDs.front();
  }
  // Unlike GUILD_ID, a single id is put through the parser here too, since the field holds
  // numbers.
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
  // Unset or empty leaves the default in place. The match is exact, so "Global" or a trailing
  // blank is refused.
  if (std::optional<std::string> scope = env.Get("COMMANDS"); scope && !scope->empty()) {
    if (*scope != "guild" && *scope != "global") {
      return common::Error("COMMANDS must be \"guild\" or \"global\", not " +
                           dotenv::Quote(*scope));
    }
    cfg.GlobalCommands = *scope == "global";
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
    // The cap at the text's size marks the last entry, which ends the loop below. After a trailing
    // comma, as in "5,", one more round finds an empty entry and fails.
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    std::string_view item = text.substr(pos, comma - pos);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (item.empty()) return bad("an empty entry");
    const bool digits =
        std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The digits test keeps out the sign that ParseInt64 would accept. Refusing a leading zero
    // rules out 0 itself and means that each id prints back just as it was written.
    const auto id = digits && item.front() != '0' ? common::ParseInt64(item) : std::nullopt;
    if (!id) return bad("\"" + std::string(item) + "\" is not a guild id");
    // Repeats are dropped without an error, and the order of first appearance is kept.
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    if (comma == text.size()) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

// Discord's own limit on a shard count is far below this; it only keeps the arithmetic small.
constexpr int kMaxShardCount = 1 << 16;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole decimal number, digits only (no sign, no spaces inside), below kMaxShardCount.
std::optional<int> Number(std::string_view s) {
  // Six digits always fit an int, so the conversion below cannot overflow.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  // The bound itself passes: 65536 is accepted, 65537 is not.
  if (v > kMaxShardCount) return std::nullopt;
  return v;
}

}  // namespace

// Expands single ids and inclusive ranges into one ascending list: "5, 0-2" with a count of 8
// gives 0, 1, 2, 5.
common::Result<std::vector<int>> ParseShardIDs(std::string_view text, int count) {
  std::vector<int> ids;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    if (item.empty()) return common::Error("SHARD_IDS has an empty item");
    const std::size_t dash = item.find('-');
    // Without a dash the whole item is the first number and the last one copies it, a range of
    // one. "-3" fails on the empty text before the dash, "1-2-3" on the "2-3" after it.
    auto first = Number(Trim(item.substr(0, dash)));
    auto last = dash == std::string_view::npos ? first : Number(Trim(item.substr(dash + 1)));
    if (!first || !last) {
      return common::Error(fmt::format(
          "SHARD_IDS item \"{}\" is neither a shard id nor a range such as 0-15", item));
    }
    if (*first > *last) {
      return common::Error(fmt::format("SHARD_IDS range \"{}\" runs backwards", item));
    }
    // As the range does not run backwards, checking its end covers all of it. Done before the
    // loop, this also limits an item to `count` ids.
    if (*last >= count) {
      return common::Error(
          fmt::format("SHARD_IDS lists shard {} but SHARD_COUNT is {} (ids run from 0 to {})",
                      *last, count, count - 1));
    }
    for (int id = *first; id <= *last; ++id) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Sorting puts equal ids side by side, which adjacent_find needs; "0-3,2" is refused for shard
  // 2.
  std::sort(ids.begin(), ids.end());
  if (auto dup = std::adjacent_find(ids.begin(), ids.end()); dup != ids.end()) {
    return common::Error(fmt::format("SHARD_IDS lists shard {} twice", *dup));
  }
  return ids;
}

common::Result<ShardConfig> LoadShardConfig(const dotenv::Environment& env) {
  ShardConfig sc;
  if (const std::string w = env.Get("SHARD_IDENTIFY_WINDOW_MS").value_or(""); !w.empty()) {
    auto ms = Number(Trim(w));
    // Number lets values up to 65536 through, hence the tighter limit here. A value of blanks only
    // is not empty, so it gets this far and is refused.
    if (!ms || *ms > 60000) {
      return common::Error(fmt::format(
          "SHARD_IDENTIFY_WINDOW_MS must be a whole number of milliseconds from 0 to 60000, not "
          "\"{}\"",
          w));
    }
    sc.identify_window_ms = *ms;
  }
  const std::string count_text = env.Get("SHARD_COUNT").value_or("");
  const std::string ids_text = env.Get("SHARD_IDS").value_or("");
  // With neither variable set, the count and ids keep their defaults, but a window read above is
  // still returned.
  if (count_text.empty()) {
    if (!ids_text.empty()) {
      return common::Error("SHARD_IDS is set without SHARD_COUNT (every process needs the same)");
    }
    return sc;
  }
  auto count = Number(Trim(count_text));
  if (!count || *count < 1) {
    return common::Error(fmt::format("SHARD_COUNT must be a whole number from 1 to {}, not \"{}\"",
                                     kMaxShardCount, count_text));
  }
  sc.count = *count;
  // A count alone gives this process every shard: 4 yields 0, 1, 2, 3.
  if (ids_text.empty()) {
    for (int id = 0; id < *count; ++id) sc.ids.push_back(id);
    return sc;
  }
  auto ids = ParseShardIDs(ids_text, *count);
  if (!ids.ok()) return ids.error();
  sc.ids = std::move(ids).value();
  return sc;
}

common::Result<Config> LoadConfig() {
  auto text = dotenv::ReadFile(".env");
  if (!text.ok()) return text.error();
  return LoadConfigFrom(text.value(), dotenv::ProcessEnvironment());
}

}  // namespace config
