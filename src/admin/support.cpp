/*
 * Turns a sub-command's raw arguments into an Args record, finds the database host and opens the
 * admin connection, and refuses to go on while the bot holds sessions there. Failures come back as
 * Result or Status values; nothing here prints or exits on its own, so the caller picks the exit
 * code and passes the text to PrintError. Connect hands out the host it used because
 * RefuseWhileBotConnected needs the same string to work out the session name to look for.
 */
#include "admin/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/int64.hpp"
#include "config/dotenv.hpp"

namespace admin {

const std::string* Args::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

namespace {

// Linear search, since the rule lists are short.
bool Listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

common::Result<Args> ParseArgs(std::string command, const std::vector<std::string>& argv,
                               const OptionRules& rules) {
  Args args;
  args.command = std::move(command);
  bool only_files = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" or a single-dash word such as "-x" counts as a file, not an option, and so does
    // everything after a bare "--".
    if (only_files || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (!rules.files) return common::Error(fmt::format("unexpected argument \"{}\"", a));
      args.files.push_back(a);
      continue;
    }
    if (a == "--") {
      only_files = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    // For "--guild=12", eq is 7, so the name is the 5 characters from index 2, "guild", and the
    // value is "12".
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // A flag written with "=" fails this test and, unless it is also listed with a value, ends as
    // an unknown option.
    if (Listed(rules.flags, name) && eq == std::string::npos) {
      args.flags.insert(name);
    } else if (Listed(rules.with_value, name)) {
      if (eq == std::string::npos && i + 1 == argv.size()) {
        return common::Error(fmt::format("--{} needs a value", name));
      }
      // The next argument is taken whatever it looks like, even if it starts with "--"; "--name="
      // gives an empty value.
      std::string value = eq == std::string::npos ? argv[++i] : a.substr(eq + 1);
      if (!args.values.emplace(name, std::move(value)).second) {
        return common::Error(fmt::format("--{} is given twice", name));
      }
    } else {
      return common::Error(fmt::format("unknown option \"{}\"", a));
    }
  }
  return args;
}

std::optional<std::int64_t> ParseSnowflake(std::string_view text) {
  // Rejecting a leading zero also rejects "0" itself. The length limit alone does not bound the
  // value: 19 digits can exceed the 63-bit maximum, 9223372036854775807.
  if (text.empty() || text.size() > 19 || text.front() == '0') return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return common::ParseInt64(text);
}

common::Result<std::optional<std::int64_t>> SnowflakeOption(const Args& args,
                                                            const std::string& name) {
  const std::string* text = args.Value(name);
  // An absent option is a success holding an empty optional, distinct from the error for a
  // malformed id.
  if (text == nullptr) return std::optional<std::int64_t>();
  auto id = ParseSnowflake(*text);
  if (!id) return common::Error(fmt::format("--{} \"{}\" is not an id", name, *text));
  return std::optional<std::int64_t>(*id);
}

common::Result<std::string> LoadDBHost() {
  auto& env = config::dotenv::ProcessEnvironment();
  std::error_code ec;
  // With the error_code overload a failed lookup counts as no file instead of throwing. The path
  // is relative to the working directory.
  if (std::filesystem::exists(".env", ec)) {
    auto text = config::dotenv::ReadFile(".env");
    if (!text.ok()) return text.error();
    if (auto st = config::dotenv::Apply(*text, env); !st.ok()) return st.error();
  }
  std::optional<std::string> host = env.Get("DB_HOST");
  if (!host || host->empty()) return common::Error("DB_HOST is not set");
  return *host;
}

common::Result<std::unique_ptr<db::AdminConn>> Connect(std::string* db_host) {
  auto host = LoadDBHost();
  if (!host.ok()) return host.error();
  // Set before Open, so the caller has the host even when connecting fails.
  if (db_host != nullptr) *db_host = *host;
  return db::AdminConn::Open(*host, kAdminApplicationName);
}

common::Status RefuseWhileBotConnected(db::AdminConn& conn, const std::string& db_host,
                                       bool force) {
  const std::string name = db::ApplicationNameOf(db_host, kBotApplicationName);
  auto rows = conn.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND application_name = $1 AND pid <> pg_backend_pid()",
      {name});
  if (!rows.ok()) return rows.error();
  // A count without GROUP BY yields exactly one row, even when nothing matches, so row 0 exists.
  auto n = rows->at(0).Int64(0);
  if (!n.ok()) return n.error();
  // The force flag only waives a non-zero count; a failed query is still returned as an error.
  if (*n == 0 || force) return {};
  return common::Error(fmt::format(
      "the bot is connected to this database ({} session(s) named \"{}\"): stop it first, or "
      "pass --force if its awards may be lost",
      *n, name));
}

void PrintError(std::string_view command, std::string_view message) {
  std::string line = fmt::format("kovra-bot {}: {}", command, message);
  // Done before the final newline is appended, which would otherwise become a space too.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

void PrintLine(std::string_view text) {
  // Written by length because a string_view need not end in a null byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace admin
