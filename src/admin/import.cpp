/*
 * Loads members' levels from files into one guild, in one transaction that is committed only if
 * every file was read without a fault. Run streams the files through COPY into a temporary table,
 * looks for contradictions, counts the members against the stored rows and then writes them with
 * one INSERT. The Reader is shared by these steps: the file readers push members into its sink and
 * leave faults, rewards and settings in it. Database errors travel as a Status or Result, bad
 * input as reader.faults, and callers must check both. A dry run makes the same writes and rolls
 * them back.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "admin/commands.hpp"
#include "admin/import_parse.hpp"
#include "admin/support.hpp"

namespace admin {
namespace {

using importer::Format;
using importer::Keep;
using importer::Reader;

constexpr const char* kCommand = "import";
// The size at which the buffer is sent, 1,048,576 bytes. It is a threshold, not a cap: the row
// that crosses it is still included.
constexpr std::size_t kCopyChunk = 1 << 20;

// What happens to a member who already has a row: kMax writes only a higher (level, xp) pair,
// kReplace writes any different one, kSkip leaves the row as it is.
enum class OnConflict { kMax, kReplace, kSkip };

// The defaults are those of a command line that names only the guild and files; Format::kAuto
// means that no format is forced.
struct Options {
  std::int64_t guild = 0;
  Keep keep = Keep::kLevel;
  OnConflict on_conflict = OnConflict::kMax;
  Format format = Format::kAuto;
  bool rewards = false;
  bool dry_run = false;
  bool force = false;
  std::vector<std::string> files;
};

// The options, or a usage error's text.
common::Result<Options> ParseOptions(const std::vector<std::string>& argv) {
  auto args = ParseArgs(
      kCommand, argv,
      {{"guild", "keep", "on-conflict", "format"}, {"rewards", "dry-run", "force"}, true});
  if (!args.ok()) return args.error();
  Options o;
  auto guild = SnowflakeOption(*args, "guild");
  if (!guild.ok()) return guild.error();
  // Two layers are checked: the Result fails for a malformed id, the optional inside it is empty
  // when the option was not given.
  if (!*guild) return common::Error("needs --guild ID");
  o.guild = **guild;
  const std::string keep = args->Value("keep") ? *args->Value("keep") : "level";
  if (keep != "level" && keep != "xp") return common::Error("--keep is level or xp");
  o.keep = keep == "xp" ? Keep::kXP : Keep::kLevel;
  const std::string policy = args->Value("on-conflict") ? *args->Value("on-conflict") : "max";
  if (policy != "max" && policy != "replace" && policy != "skip") {
    return common::Error("--on-conflict is max, replace or skip");
  }
  o.on_conflict = policy == "max"       ? OnConflict::kMax
                  : policy == "replace" ? OnConflict::kReplace
                                        : OnConflict::kSkip;
  if (const std::string* f = args->Value("format")) {
    auto format = importer::FormatNamed(*f);
    if (!format) return common::Error("unknown --format \"" + *f + "\" (see kovra-bot --help)");
    o.format = *format;
  }
  o.rewards = args->Flag("rewards");
  o.dry_run = args->Flag("dry-run");
  o.force = args->Flag("force");
  o.files = args->files;
  if (o.files.empty()) return common::Error("needs at least one FILE");
  return o;
}

// Members go to the server in large COPY chunks, never one round trip each.
class CopySink {
 public:
  // Usable only between BeginCopyIn and EndCopyIn on the same connection, which must outlive the
  // sink.
  explicit CopySink(db::AdminConn& conn) : conn_(conn) {}
  // Appends one row in COPY's text format, with the fields in the column order of import_members.
  // Numbers contain no tab, newline or backslash, so nothing is escaped.
  common::Status Add(int file, const importer::Member& m) {
    fmt::format_to(std::back_inserter(buf_), "{}\t{}\t{}\t{}\t{}\n", m.user, m.level, m.xp, file,
                   m.item);
    ++count_;
    return buf_.size() >= kCopyChunk ? Flush() : common::Status();
  }
  // Must be called once more after the last Add, or the rows still below the chunk size would be
  // lost.
  common::Status Flush() {
    auto st = conn_.PutCopyData(buf_);
    buf_.clear();
    return st;
  }
  std::int64_t count() const { return count_; }

 private:
  db::AdminConn& conn_;
  std::string buf_;
  std::int64_t count_ = 0;
};

// Reads every file into the temporary table; faults stay in the reader.
common::Status ReadAll(db::AdminConn& conn, Reader& reader, const Options& o, std::int64_t* count) {
  // ON COMMIT DROP ties the table to the transaction, so BEGIN must come first. It has no unique
  // key because repeated members are judged later, and file and item keep the place of each row
  // for the fault messages.
  auto st = conn.Exec(
      "CREATE TEMP TABLE import_members (user_id bigint NOT NULL, level bigint NOT NULL, "
      "xp bigint NOT NULL, file integer NOT NULL, item bigint NOT NULL) ON COMMIT DROP");
  if (st.ok()) st = conn.BeginCopyIn("COPY import_members FROM STDIN");
  if (!st.ok()) return st;
  CopySink sink(conn);
  // These settings must be in place before the first ReadFile. The lambda refers to the local
  // CopySink, so reader.sink must not be called after this function returns.
  reader.keep = o.keep;
  reader.forced = o.format;
  reader.want_rewards = o.rewards;
  reader.sink = [&](int file, const importer::Member& m) { return sink.Add(file, m); };
  // The index i is the file number stored with each row and later turned back into a path. Once
  // the reader has stopped, the remaining files are not opened.
  for (std::size_t i = 0; i < o.files.size() && !reader.stopped; ++i) {
    importer::ReadFile(reader, static_cast<int>(i), o.files[i]);
  }
  // The file readers only hand back a bool, so a database error from Add surfaces here.
  if (!reader.sink_status.ok()) return reader.sink_status;
  // Sends the last partial chunk and ends the COPY even when the files had faults, since the
  // connection takes no other statement until then.
  st = sink.Flush();
  if (st.ok()) st = conn.EndCopyIn();
  *count = sink.count();
  return st;
}

// A member listed twice with different values, named by both places, until the limit.
common::Status FindConflicts(db::AdminConn& conn, Reader& reader, const Options& o) {
  // The inner query picks up to 20 users whose rows differ in level or xp; the outer one keeps the
  // earliest place of each distinct pair. A user listed as (5, 10), (5, 10) and (6, 0) gives two
  // rows and so one fault, while exact repeats alone give none.
  auto rows = conn.Query(
      "SELECT DISTINCT ON (i.user_id, i.level, i.xp) i.user_id, i.file, i.item, i.level, i.xp "
      "FROM import_members i JOIN (SELECT user_id FROM import_members GROUP BY user_id "
      "HAVING min(level) <> max(level) OR min(xp) <> max(xp) ORDER BY min(file), min(item) "
      "LIMIT 20) d USING (user_id) ORDER BY i.user_id, i.level, i.xp, i.file, i.item");
  if (!rows.ok()) return rows.error();
  // The place of each user's first row in the query's order, which is the one with the lowest
  // level and XP, not necessarily the earliest in the files.
  std::map<std::int64_t, std::string> first;
  for (const db::Row& row : *rows) {
    // The columns in query order: user, file, item, level, xp.
    std::int64_t v[5];
    for (std::size_t k = 0; k < 5; ++k) {
      auto n = row.Int64(k);
      if (!n.ok()) return n.error();
      v[k] = *n;
    }
    const std::string place =
        importer::PlaceOf(reader, o.files, static_cast<int>(v[1]), v[2], v[0]);
    auto [it, added] = first.emplace(v[0], place);
    // A user's first row is only remembered; each further one is a fault. Fault returns false once
    // no more are wanted, which ends the loop.
    if (!added && !reader.Fault(fmt::format("{}: user {} again with other values than at {}", place,
                                            v[0], it->second))) {
      break;
    }
  }
  return {};
}

// Each member falls into one of fresh, higher, lower and same, so for stored rows without NULLs
// these four add up to members.
struct Counts {
  std::int64_t members = 0, fresh = 0, higher = 0, lower = 0, same = 0;
};

common::Result<Counts> CountAgainstRows(db::AdminConn& conn, std::int64_t guild) {
  // Pairs compare level first and XP second, so (5, 10) is higher than (4, 900). Comparisons with
  // a missing row are NULL and count nowhere but under fresh. This must run before ApplyMembers,
  // after which no member would look new.
  auto rows = conn.Query(
      "SELECT count(*), count(*) FILTER (WHERE l.user_id IS NULL), "
      "count(*) FILTER (WHERE (i.level, i.xp) > (l.level, l.xp)), "
      "count(*) FILTER (WHERE (i.level, i.xp) < (l.level, l.xp)), "
      "count(*) FILTER (WHERE (i.level, i.xp) = (l.level, l.xp)) "
      "FROM (SELECT user_id, level, xp FROM import_members GROUP BY 1, 2, 3) i "
      "LEFT JOIN levels l ON l.guild = $1 AND l.user_id = i.user_id",
      {guild});
  if (!rows.ok()) return rows.error();
  std::int64_t v[5];
  for (std::size_t k = 0; k < 5; ++k) {
    auto n = rows->at(0).Int64(k);
    if (!n.ok()) return n.error();
    v[k] = *n;
  }
  return Counts{v[0], v[1], v[2], v[3], v[4]};
}

// GROUP BY folds exact repeats into one row. Rows that differ for the same user must have been
// ruled out by FindConflicts, because ON CONFLICT DO UPDATE fails when one statement touches a row
// twice. With (7, 50) stored and (7, 30) in the file, kReplace writes (7, 30), while kMax and
// kSkip keep (7, 50).
common::Status ApplyMembers(db::AdminConn& conn, const Options& o) {
  const char* on_conflict =
      o.on_conflict == OnConflict::kSkip ? "DO NOTHING"
      : o.on_conflict == OnConflict::kMax
          ? "DO UPDATE SET level = EXCLUDED.level, xp = EXCLUDED.xp "
            "WHERE (EXCLUDED.level, EXCLUDED.xp) > (levels.level, levels.xp)"
          : "DO UPDATE SET level = EXCLUDED.level, xp = EXCLUDED.xp "
            "WHERE (EXCLUDED.level, EXCLUDED.xp) IS DISTINCT FROM (levels.level, levels.xp)";
  return conn.Exec(fmt::format("INSERT INTO levels (guild, user_id, level, xp) "
                               "SELECT $1, user_id, level, xp FROM import_members "
                               "GROUP BY user_id, level, xp ON CONFLICT (guild, user_id) {}",
                               on_conflict),
                   {o.guild});
}

// The reward roles and settings the files brought; the summary's lines about them.
common::Result<std::vector<std::string>> ApplyExtras(db::AdminConn& conn, const Reader& reader,
                                                     const Options& o) {
  std::vector<std::string> lines;
  // Imported rewards replace the role stored for their level whatever --on-conflict says, as that
  // option governs members only. A reward without a role is stored as NULL.
  for (const auto& [level, r] : reader.rewards) {
    auto st = conn.Exec(
        "INSERT INTO levelrewards (guild_id, levelreq, role) VALUES ($1, $2, $3) "
        "ON CONFLICT (guild_id, levelreq) DO UPDATE SET role = EXCLUDED.role",
        {o.guild, level, r.role ? db::Value(*r.role) : db::Value()});
    if (!st.ok()) return st.error();
  }
  if (!reader.rewards.empty()) {
    lines.push_back(fmt::format("reward roles: {} level(s) set", reader.rewards.size()));
  }
  if (!reader.settings) return lines;
  const importer::Settings& s = *reader.settings;
  // Switch and template share a row and are written together, so a file with a switch but a null
  // message clears the stored template.
  if (s.enabled) {
    auto st = conn.Exec(
        "INSERT INTO levelsettings (guild_id, levelsys, message) VALUES ($1, $2, $3) ON "
        "CONFLICT (guild_id) DO UPDATE SET levelsys = EXCLUDED.levelsys, message = "
        "EXCLUDED.message",
        {o.guild, db::Value(*s.enabled), s.message ? db::Value(*s.message) : db::Value()});
    if (!st.ok()) return st.error();
  }
  // Without a channel in the file the stored one stays.
  if (s.channel) {
    auto st = conn.Exec(
        "INSERT INTO levelup (guild_id, levelup_channel_id) VALUES ($1, $2) ON CONFLICT "
        "(guild_id) DO UPDATE SET levelup_channel_id = EXCLUDED.levelup_channel_id",
        {o.guild, *s.channel});
    if (!st.ok()) return st.error();
  }
  if (s.enabled || s.channel) lines.push_back("settings: restored");
  return lines;
}

// Translates the comparison into what the policy did with it. For 3 fresh, 4 higher, 2 lower and 1
// same, max reports new 3, raised 4, kept 3; replace reports new 3, raised 4, lowered 2, kept 1;
// skip reports new 3, skipped 7. The figures add up to the 10 members each time.
std::string CountsLine(const Counts& c, const Options& o, std::size_t files) {
  const bool max = o.on_conflict == OnConflict::kMax;
  const bool skip = o.on_conflict == OnConflict::kSkip;
  return fmt::format(
      "{} {} member(s) from {} file(s) into guild {}: new {}, raised {}, lowered {}, kept {}, "
      "skipped {}",
      o.dry_run ? "would import" : "imported", c.members, files, o.guild, c.fresh,
      skip ? 0 : c.higher, max || skip ? 0 : c.lower, skip ? 0 : c.same + (max ? c.lower : 0),
      skip ? c.higher + c.lower + c.same : 0);
}

// Runs in the same transaction after ApplyMembers, so it sees the rows that are about to be rolled
// back.
common::Result<std::vector<std::string>> TopTen(db::AdminConn& conn, std::int64_t guild) {
  auto rows = conn.Query(
      "SELECT user_id, level, xp FROM levels WHERE guild = $1 "
      "ORDER BY level DESC, xp DESC, user_id LIMIT 10",
      {guild});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> lines = {"top ten after the import:"};
  for (const db::Row& row : *rows) {
    auto user = row.Int64(0);
    auto level = row.Int64(1);
    auto xp = row.Int64(2);
    if (!user.ok() || !level.ok() || !xp.ok()) return common::Error("unreadable row");
    // The heading already occupies one entry, so lines.size() is 1 for the first member and serves
    // as the rank.
    lines.push_back(fmt::format("  {:>2}. {} level {}, {} XP", lines.size(), *user, *level, *xp));
  }
  return lines;
}

// Validates and writes everything inside the open transaction; the summary's lines, or faults
// left in the reader (then nothing may be committed).
common::Result<std::vector<std::string>> Run(db::AdminConn& conn, Reader& reader,
                                             const Options& o) {
  std::int64_t read = 0;
  if (auto st = ReadAll(conn, reader, o, &read); !st.ok()) return st.error();
  // Contradictions are sought only when every file was read without a fault.
  if (reader.faults.empty()) {
    if (auto st = FindConflicts(conn, reader, o); !st.ok()) return st.error();
  }
  // An empty list counts as success here, so the caller must look at reader.faults before it
  // commits.
  if (!reader.faults.empty()) return std::vector<std::string>();
  auto counts = CountAgainstRows(conn, o.guild);
  if (!counts.ok()) return counts.error();
  if (auto st = ApplyMembers(conn, o); !st.ok()) return st.error();
  auto lines = ApplyExtras(conn, reader, o);
  if (!lines.ok()) return lines.error();
  lines->insert(lines->begin(), CountsLine(*counts, o, o.files.size()));
  if (o.dry_run) {
    auto top = TopTen(conn, o.guild);
    if (!top.ok()) return top.error();
    lines->insert(lines->end(), top->begin(), top->end());
    lines->push_back("dry run: nothing was written");
  }
  return lines;
}

}  // namespace

int Import(const std::vector<std::string>& argv) {
  auto o = ParseOptions(argv);
  if (!o.ok()) return PrintError(kCommand, o.error().message()), kExitUsage;
  std::string db_host;
  auto conn = Connect(&db_host);
  if (!conn.ok()) return PrintError(kCommand, conn.error().message()), kExitFailed;
  // A dry run leaves the stored levels as they were, so it may run while the bot is connected.
  if (!o->dry_run) {
    if (auto st = RefuseWhileBotConnected(**conn, db_host, o->force); !st.ok()) {
      return PrintError(kCommand, st.error().message()), kExitFailed;
    }
  }
  if (auto st = (*conn)->Exec("BEGIN"); !st.ok()) {
    return PrintError(kCommand, st.error().message()), kExitFailed;
  }
  Reader reader;
  auto lines = Run(**conn, reader, *o);
  if (!lines.ok()) return PrintError(kCommand, lines.error().message()), kExitFailed;
  // Returning without COMMIT discards the temporary table and anything else done since BEGIN.
  if (!reader.faults.empty()) {
    for (const std::string& f : reader.faults) PrintError(kCommand, f);
    PrintError(kCommand, fmt::format("nothing was written ({} fault(s){})", reader.faults.size(),
                                     reader.stopped ? ", reading stopped there" : ""));
    return kExitFailed;
  }
  // The lines are printed only after this succeeded, so "imported" is not claimed for a commit
  // that failed.
  auto st = (*conn)->Exec(o->dry_run ? "ROLLBACK" : "COMMIT");
  if (!st.ok()) return PrintError(kCommand, st.error().message()), kExitFailed;
  for (const std::string& line : *lines) PrintLine(line);
  return kExitOK;
}

}  // namespace admin
