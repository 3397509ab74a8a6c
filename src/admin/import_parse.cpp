/*
 * Decides how an import file is to be read and holds the rules for what comes out of it. ReadFile
 * opens the file, picks ReadJSON or ReadCSV from the forced format or the first byte, and gives
 * the file its entry in the reader's formats and lists. Members go to the sink through Emit, while
 * Fault and AddReward gather faults and reward roles over all files in the same Reader. PlaceOf
 * looks the entries up by file number, so files must be read in the order 0, 1, 2 and so on.
 */
#include "admin/import_parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "admin/support.hpp"
#include "common/int64.hpp"

namespace admin::importer {
namespace {

constexpr std::pair<const char*, Format> kFormatNames[] = {
    {"csv", Format::kCSV},       {"xp-array", Format::kXPArray}, {"players", Format::kPlayers},
    {"levels", Format::kLevels}, {"members", Format::kMembers},  {"users", Format::kUsers},
    {"kovra", Format::kOwn},
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The first byte that is not blank (after a UTF-8 byte order mark), put back; EOF when none.
int PeekFirst(std::FILE* in) {
  int c = std::fgetc(in);
  if (c == 0xEF) {
    const int b = std::fgetc(in);
    const int d = std::fgetc(in);
    if (b != 0xBB || d != 0xBF) {
      std::rewind(in);
      return c;
    }
    c = std::fgetc(in);
  }
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = std::fgetc(in);
  // Back to the very start, not one byte: the parser meets the byte order mark and the blanks
  // again.
  std::rewind(in);
  return c;
}

}  // namespace

std::optional<Format> FormatNamed(const std::string& name) {
  for (const auto& [n, f] : kFormatNames) {
    if (name == n) return f;
  }
  return std::nullopt;
}

const char* FormatName(Format f) {
  for (const auto& [n, g] : kFormatNames) {
    if (f == g) return n;
  }
  // kAuto has no entry in the table, so it is named here, and FormatNamed("auto") gives nullopt.
  return "auto";
}

bool HasLevels(Format f) { return f != Format::kXPArray && f != Format::kUsers; }
// The bot's own rows carry the XP within the level, which is not a total.
bool HasTotals(Format f) { return f != Format::kOwn; }

bool Reader::Fault(std::string text) {
  // The twentieth fault is still stored and sets stopped; later ones are dropped.
  if (faults.size() < kMaxFaults) faults.push_back(std::move(text));
  if (faults.size() >= kMaxFaults) stopped = true;
  return !stopped;
}

bool Reader::AddReward(Reward r) {
  // emplace keeps the first reward of a level, so a repeat with the same role passes, and a
  // conflict names both places.
  auto [it, added] = rewards.emplace(r.level, r);
  if (added || it->second.role == r.role) return true;
  return Fault(fmt::format("{}: level {} rewards another role than at {}", r.place, r.level,
                           it->second.place));
}

// Once there is a fault this still returns true, so that the rest of the input is checked for
// more; false means stop reading.
bool Reader::Emit(int file, const Member& m) {
  if (stopped) return false;
  if (!faults.empty()) return true;  // nothing will be written: no need to send it
  sink_status = sink(file, m);
  if (!sink_status.ok()) stopped = true;
  return !stopped;
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  // The largest int64, 9223372036854775807, has 19 digits. Leading zeros count towards the length
  // too.
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return common::ParseInt64(text);
}

common::Result<Member> Convert(Format format, Keep keep, std::optional<std::int64_t> level,
                               std::optional<std::int64_t> xp) {
  Member m;
  if (format == Format::kOwn) {
    if (!level || !xp) return common::Error(!level ? "no level" : "no xp");
    m.level = *level;
    m.xp = *xp;
  } else if (keep == Keep::kLevel) {
    if (!level) return common::Error("no level (with totals only, use --keep xp)");
    m.level = *level;
  } else {
    if (!xp) return common::Error("no XP total (with levels only, use --keep level)");
    // A total of 1234 becomes level 12 with 34 XP.
    m.level = *xp / 100;
    m.xp = *xp % 100;
  }
  return m;
}

std::string PlaceOf(const Reader& reader, const std::vector<std::string>& paths, int file,
                    std::int64_t item, std::int64_t user) {
  const std::string& path = paths.at(static_cast<std::size_t>(file));
  const Format f = reader.formats.at(static_cast<std::size_t>(file));
  if (f == Format::kCSV) return fmt::format("{}:{}", path, item);
  const std::string& list = reader.lists.at(static_cast<std::size_t>(file));
  if (f == Format::kUsers) return fmt::format("{}: $.users.{}", path, user);
  return fmt::format("{}: ${}[{}]", path, list.empty() ? "" : "." + list, item);
}

void ReadFile(Reader& reader, int file, const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  // Pushed before the open is checked, so that a file that cannot be opened still takes its slot
  // and later file numbers stay aligned.
  reader.formats.push_back(reader.forced);
  reader.lists.emplace_back();
  if (!in) {
    reader.Fault(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
    return;
  }
  const int first = PeekFirst(in.get());
  // This bot's own export is JSON or CSV; every other forced format says which it is.
  const bool detect = reader.forced == Format::kAuto || reader.forced == Format::kOwn;
  const bool json = detect ? (first == '[' || first == '{') : reader.forced != Format::kCSV;
  if (json) {
    ReadJSON(reader, file, path, in.get());
  } else {
    // An own export in CSV form is recorded as kCSV too, which makes PlaceOf give its line;
    // reader.forced still says kOwn.
    reader.formats.back() = Format::kCSV;
    ReadCSV(reader, file, path, in.get());
  }
  // To a parser a failed read can look like the end of the file, so the stream is asked
  // afterwards.
  if (std::ferror(in.get())) reader.Fault(fmt::format("{}: read error", path));
}

}  // namespace admin::importer
