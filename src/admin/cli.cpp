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
  forget --user ID [--guild ID] [--force]
                           delete a member's rows, in every guild or in one
  forget --guild ID [--force]
                           delete every row of a guild
  --help                   show this text
  --version                show the version

forget refuses while the bot is connected to the database, unless --force.
exit status: 0 success, 1 failure, 2 usage error.
)";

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
  std::fprintf(stderr, "kovra-bot: unknown command \"%.*s\" (see kovra-bot --help)\n",
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> rest(argv + 2, argv + argc);
  int status = kExitFailed;
  try {
    status = Dispatch(argv[1], rest);
  } catch (const std::bad_alloc&) {
    PrintError(argv[1], "out of memory");
  } catch (const std::exception& e) {
    PrintError(argv[1], e.what());
  }
  // A summary that could not be written (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (status == kExitOK) PrintError(argv[1], "cannot write to standard output");
    status = status == kExitOK ? kExitFailed : status;
  }
  return status;
}

}  // namespace admin
