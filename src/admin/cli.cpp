/*
 * Runs the bot's administrative commands: the first argument picks a handler, the handler's return
 * value becomes the exit status, and exceptions derived from std::exception are turned into a
 * message and a failure status. Standard output is flushed and checked after the command has
 * finished, so that a lost write can still change the status. The help and version texts are
 * answered here; the other commands get their arguments unparsed.
 */
#include "admin/cli.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "admin/commands.hpp"
#include "admin/support.hpp"

namespace admin {
namespace {

constexpr std::string_view kHelp = R"(usage: kovra-bot [COMMAND [OPTIONS]]

Without a command, runs the bot. The commands read DB_HOST as the bot does (./.env, the
environment wins) and need nothing else.

commands:
  init-db                  create the bot's tables where they are missing (safe to run again)
  export --guild ID [--format json|csv]
                           write a guild's members, settings and reward roles to standard output
  import --guild ID [--keep level|xp] [--on-conflict max|replace|skip] [--rewards]
         [--dry-run] [--format NAME] [--force] FILE...
                           write members' levels from files into a guild, all files or none
  forget --user ID [--guild ID] [--force]
                           delete a member's rows, in every guild or in one
  forget --guild ID [--force]
                           delete every row of a guild
  --help                   show this text
  --version                show the version

import formats (detected from the content; --format forces one):
  csv       a header naming user_id, level and optionally xp (any order)
  xp-array  a JSON array of {"id", "xp"}
  players   {"players": [{"id", "level", "xp"}], "role_rewards": [{"role_id", "rank"}]}
  levels    {"levels": [{"userId", "level", "xp"}], "roleRewards": [{"level", "roles": [{"id"}]}]}
  members   {"members": [{"id", "level", "exp"}]}
  users     {"users": {"<id>": {"xp"}}}
  kovra     this bot's own export (JSON, or CSV with user_id,level,level_xp), restored exactly

--keep level (default): the file's level, XP 0 in it; --keep xp: the total XP at 100 a level.
--on-conflict max (default): the higher of row and file; replace: the file's; skip: the row's.
import and forget refuse while the bot is connected to the database, unless --force.
exit status: 0 success, 1 failure, 2 usage error.
)";

// Matches the whole command name, case included, and passes on the handler's status. In the usage
// checks the comma operator drops PrintError's result and returns kExitUsage.
int Dispatch(std::string_view command, const std::vector<std::string>& rest) {
  if (command == "--help" || command == "-h" || command == "help") {
    if (!rest.empty()) return PrintError("--help", "takes no arguments"), kExitUsage;
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return kExitOK;
  }
  if (command == "--version") {
    if (!rest.empty()) return PrintError("--version", "takes no arguments"), kExitUsage;
    // The project's version, set by the build.
    std::printf("kovra-bot %s\n", KOVRA_VERSION);
    return kExitOK;
  }
  if (command == "init-db") return InitDB(rest);
  if (command == "export") return Export(rest);
  if (command == "forget") return Forget(rest);
  if (command == "import") return Import(rest);
  // A string_view promises no terminating NUL, so the length goes along as the precision, which
  // printf requires to be an int.
  std::fprintf(stderr, "kovra-bot: unknown command \"%.*s\" (see kovra-bot --help)\n",
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

}  // namespace

// Needs argc of at least 2: argv[1] is read as the command, and with less the range for rest would
// begin past its end.
int Main(int argc, char** argv) {
  // For "kovra-bot forget --user 5" argc is 4 and rest holds "--user" and "5"; with the command
  // alone it is empty.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  // Stays in force when Dispatch throws, since the assignment is then never reached.
  int status = kExitFailed;
  try {
    status = Dispatch(argv[1], rest);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first to be chosen.
    PrintError(argv[1], "out of memory");
  } catch (const std::exception& e) {
    PrintError(argv[1], e.what());
  }
  // A summary that could not be written (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Reported just for a command that had succeeded; an earlier failure or usage status is kept
    // as it was.
    if (status == kExitOK) PrintError(argv[1], "cannot write to standard output");
    status = status == kExitOK ? kExitFailed : status;
  }
  return status;
}

}  // namespace admin
