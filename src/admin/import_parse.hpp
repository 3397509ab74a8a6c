#pragma once

// Reading import files: each format turns into members (user, level, XP within the level) handed
// to a sink as they are read, so that a file of a million members never sits in memory, and into
// the few reward roles and settings it carries. Faults are collected with their place.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace admin::importer {

enum class Keep { kLevel, kXP };

enum class Format { kAuto, kCSV, kXPArray, kPlayers, kLevels, kMembers, kUsers, kOwn };

/// The name --format takes and messages use; nullopt for an unknown name.
std::optional<Format> FormatNamed(const std::string& name);
const char* FormatName(Format f);

/// The columns' range, and JavaScript's exact integers: a JSON number above this lost digits.
inline constexpr std::uint64_t kMaxExactJSON = std::uint64_t{1} << 53;
inline constexpr std::size_t kMaxFaults = 20;

struct Member {
  std::int64_t user = 0;
  std::int64_t level = 0;
  std::int64_t xp = 0;
  std::int64_t item = 0;  // the CSV line, or the index in the JSON list
};

struct Reward {
  std::int64_t level = 0;
  std::optional<std::int64_t> role;
  std::string place;
};

struct Settings {
  std::optional<bool> enabled;
  std::optional<std::string> message;
  std::optional<std::int64_t> channel;
};

/// What reading needs and what it gathers over all files.
struct Reader {
  Keep keep = Keep::kLevel;
  Format forced = Format::kAuto;
  bool want_rewards = false;  // --rewards (this bot's own export always brings its rewards)
  /// Where each member goes; an error stops reading (the database's, say).
  std::function<common::Status(int file, const Member&)> sink;

  std::vector<std::string> faults;
  bool stopped = false;  // more faults than kMaxFaults, or the sink failed
  common::Status sink_status;
  std::map<std::int64_t, Reward> rewards;
  std::optional<Settings> settings;
  std::vector<Format> formats;     // per file, as detected
  std::vector<std::string> lists;  // per file: the JSON list the members came from

  /// Adds a fault; false once reading must stop.
  bool Fault(std::string text);
  /// Records a reward role, a fault when the level already has another.
  bool AddReward(Reward r);
  bool Emit(int file, const Member& m);
};

/// Reads one file (its format detected from its first byte unless forced) into the reader.
void ReadFile(Reader& reader, int file, const std::string& path);

void ReadCSV(Reader& reader, int file, const std::string& path, std::FILE* in);
void ReadJSON(Reader& reader, int file, const std::string& path, std::FILE* in);

/// Where a member of a file was: "a.csv:12", "b.json: $.players[3]", "c.json: $.users.123".
std::string PlaceOf(const Reader& reader, const std::vector<std::string>& paths, int file,
                    std::int64_t item, std::int64_t user);

/// Digits only, without sign, that fit 63 bits.
std::optional<std::int64_t> ParseCount(std::string_view text);

/// Turns what a member's record gave into a member under the rules: --keep level takes the level
/// with XP 0, --keep xp converts the total at 100 a level, this bot's own rows stay as they are.
/// The error is the fault's text (without the place).
common::Result<Member> Convert(Format format, Keep keep, std::optional<std::int64_t> level,
                               std::optional<std::int64_t> xp);

/// Whether the format's files hold levels, and whether they hold totals.
bool HasLevels(Format f);
bool HasTotals(Format f);

}  // namespace admin::importer
