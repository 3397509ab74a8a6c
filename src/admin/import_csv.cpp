// CSV import files: a header naming user_id, level and optionally xp (or level_xp, this bot's
// own export), in any order; fields may be quoted.

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/import_parse.hpp"
#include "admin/support.hpp"

namespace admin::importer {
namespace {

// A carriage return is stripped only at the end, where a Windows line ending would leave it.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Splits one line into fields; a quoted field may hold commas and doubled quotes. nullopt when
// a quote is left open.
std::optional<std::vector<std::string>> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  bool was_quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes, two quotes stand for one: "a""b" yields a"b. The extra ++i skips the
      // second, which would otherwise close the field.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && Trim(field).empty()) {
      // A quote opens a quoted field only if nothing but blanks precedes it, and those blanks are
      // dropped. A quote later in a plain field is kept as an ordinary character.
      quoted = was_quoted = true;
      field.clear();
    } else if (c == ',') {
      // A quoted field keeps its blanks; a plain one is trimmed.
      out.push_back(was_quoted ? field : Trim(field));
      field.clear();
      was_quoted = false;
    } else {
      field += c;
    }
  }
  // The caller splits the file at newlines first, so a quoted field that spans two lines also ends
  // here.
  if (quoted) return std::nullopt;
  // The last field has no comma after it. A trailing comma therefore adds an empty field: "7,"
  // gives "7" and "".
  out.push_back(was_quoted ? field : Trim(field));
  return out;
}

// Zero-based positions of the known columns; -1 means that the header does not name the column.
struct Columns {
  int user = -1, level = -1, xp = -1, level_xp = -1;
  int needed = 0;  // fields a row must have
};

// tolower is undefined for negative values, which a plain char may hold for bytes above 127, hence
// the cast.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The header's columns, or a fault's text.
common::Result<Columns> HeaderColumns(const std::vector<std::string>& names, Keep keep) {
  Columns c;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    const std::string n = Lower(names[static_cast<std::size_t>(i)]);
    int* slot = n == "user_id"    ? &c.user
                : n == "level"    ? &c.level
                : n == "xp"       ? &c.xp
                : n == "level_xp" ? &c.level_xp
                                  : nullptr;
    // Unknown columns are ignored, so a file may carry names or other extras.
    if (slot == nullptr) continue;
    if (*slot >= 0) return common::Error("the header names " + n + " twice");
    *slot = i;
  }
  if (c.user < 0) return common::Error("the header names no user_id column");
  // A level_xp column marks this bot's own export, which needs its level column whatever --keep
  // says. Other files need only the column that --keep selects: "user_id,xp" passes with xp and
  // fails with level.
  const bool own = c.level_xp >= 0;
  if ((own || keep == Keep::kLevel) && c.level < 0) {
    return common::Error("the header names no level column (with totals in xp, use --keep xp)");
  }
  if (!own && keep == Keep::kXP && c.xp < 0) {
    return common::Error("the header names no xp column (with levels only, use --keep level)");
  }
  // For the header "level,name,user_id" the highest known position is 2, so a row needs 3 fields.
  // Fields missing after the last known column do no harm.
  c.needed = std::max({c.user, c.level, c.xp, c.level_xp}) + 1;
  return c;
}

// One row into a member; false once reading must stop.
bool Row(Reader& r, int file, const std::string& where, const Columns& c,
         const std::vector<std::string>& f, std::int64_t line) {
  if (static_cast<int>(f.size()) < c.needed) {
    return r.Fault(fmt::format("{}: {} field(s), the header names {}", where, f.size(), c.needed));
  }
  const auto field = [&](int i) { return f[static_cast<std::size_t>(i)]; };
  const auto user = ParseSnowflake(field(c.user));
  if (!user) return r.Fault(fmt::format("{}: user_id \"{}\" is not an id", where, field(c.user)));
  // Level first, XP second; an unset value means that the file gives none. If both XP columns
  // exist, level_xp is the one read.
  std::optional<std::int64_t> values[2];
  const int cols[2] = {c.level, c.level_xp >= 0 ? c.level_xp : c.xp};
  for (int k = 0; k < 2; ++k) {
    // A blank XP field counts as absent unless it is level_xp, so the row "42,7," is a member with
    // a level and no XP. A blank level is not skipped but goes on to ParseCount.
    if (cols[k] < 0 || (k == 0 ? false : field(cols[k]).empty() && c.level_xp < 0)) continue;
    values[k] = ParseCount(field(cols[k]));
    if (!values[k]) {
      return r.Fault(fmt::format("{}: {} \"{}\" is not a whole number from 0 to {}", where,
                                 k == 0            ? "level"
                                 : c.level_xp >= 0 ? "level_xp"
                                                   : "xp",
                                 field(cols[k]), INT64_MAX));
    }
  }
  auto m = Convert(c.level_xp >= 0 ? Format::kOwn : Format::kCSV, r.keep, values[0], values[1]);
  if (!m.ok()) return r.Fault(fmt::format("{}: {}", where, m.error().message()));
  m->user = *user;
  // The line number travels with the member, so that a later contradiction can name the place.
  m->item = line;
  return r.Emit(file, *m);
}

}  // namespace

void ReadCSV(Reader& r, int file, const std::string& path, std::FILE* in) {
  // getline allocates and enlarges this buffer and reuses it for each line, so views into it hold
  // only until the next call.
  char* buf = nullptr;
  std::size_t cap = 0;
  std::optional<Columns> columns;
  bool bad_header = false;
  std::int64_t line = 0;
  for (ssize_t n; !r.stopped && (n = ::getline(&buf, &cap, in)) >= 0;) {
    std::string_view text(buf, static_cast<std::size_t>(n));
    // A byte order mark would become part of the first column's name and keep it from being
    // recognised. Blank lines are counted too, so the numbers match those of an editor.
    if (++line == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (Trim(text).empty()) continue;
    const std::string where = fmt::format("{}:{}", path, line);
    auto fields = SplitFields(text);
    if (!fields) {
      r.Fault(where + ": a quote is not closed");
    } else if (!columns) {
      auto c = HeaderColumns(*fields, r.keep);
      if (!c.ok()) {
        r.Fault(where + ": " + c.error().message());
        // Rows cannot be read without columns, so reading ends here; the flag prevents a second
        // fault about a missing header.
        bad_header = true;
        break;
      }
      columns = *c;
    } else {
      Row(r, file, where, *columns, *fields, line);
    }
  }
  // Placed after the loop so that the break above passes it too.
  std::free(buf);
  if (!columns && !bad_header && !r.stopped) r.Fault(path + ": no header line");
}

}  // namespace admin::importer
