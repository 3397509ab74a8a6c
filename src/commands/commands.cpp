/*
 * Keeps one table of slash commands and derives from it both the definitions to register and the
 * name-to-handler map, so an entry added to Table reaches both. An interaction enters through
 * HandleInteraction, is looked up by name in Dispatch, runs its handler and is counted by outcome.
 * The derived lists are function-local statics, built once on first use and then only read, so
 * concurrent handlers share them without a lock.
 */
#include "commands/commands.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "commands/dispatch.hpp"
#include "commands/fun/ping.hpp"
#include "commands/help/help.hpp"
#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"
#include "common/metrics.hpp"
#include "discord/telemetry.hpp"

namespace commands {
namespace {

// The order must match kOutcomes in CountCommand, which is indexed by the enumerator's value:
// kUnanswered is 2 and picks "unanswered".
enum class Outcome { kAnswered, kAnswerFailed, kUnanswered, kError, kUnknown };

// Commands by name and outcome: a handful of names, each resolved once.
void CountCommand(const std::string& name, Outcome outcome) {
  static const char* const kOutcomes[] = {"answered", "answer_failed", "unanswered", "error",
                                          "unknown"};
  static std::mutex mu;
  static std::map<std::pair<std::string, Outcome>, common::metrics::Counter> counters;
  common::metrics::Counter c;
  {
    // Held across both the lookup and the insertion, so two threads meeting a new pair at once
    // cannot both resolve its counter.
    std::lock_guard<std::mutex> lock(mu);
    auto it = counters.find({name, outcome});
    if (it == counters.end()) {
      it = counters
               .emplace(std::pair(name, outcome),
                        common::metrics::GetCounter(
                            "kovra_commands_total",
                            "Slash commands handled, by name and by the fate of their answer",
                            {{"command", name}, {"outcome", kOutcomes[static_cast<int>(outcome)]}}))
               .first;
    }
    // Copied out so that the increment runs after the mutex is released.
    c = it->second;
  }
  c.Inc();
}

}  // namespace

const std::vector<Command>& Table() {
  // The definitions themselves, not copies, so that what is registered is what the packages
  // define; listed in registration order.
  static const std::vector<Command> kTable = {
      {&fun::Ping(), fun::PingHandler},
      {&help::Help(), help::HelpHandler},
      {&level::config::Slvl(), level::config::SlvlHandler},
      {&level::public_::Rank(), level::public_::RankHandler},
      {&level::public_::Leaderboard(), level::public_::LeaderboardHandler},
      {&level::public_::Rewards(), level::public_::RewardsHandler},
  };
  return kTable;
}

// Holds pointers to the packages' own definitions, in Table's order, so those objects must outlive
// every user of the list.
const std::vector<const discord::ApplicationCommand*>& AllCommands() {
  static const std::vector<const discord::ApplicationCommand*> kAll = [] {
    std::vector<const discord::ApplicationCommand*> all;
    for (const Command& c : Table()) all.push_back(c.definition);
    return all;
  }();
  return kAll;
}

// Works on a copy, so the definition used for guild registration keeps its own contexts and
// permissions.
discord::ApplicationCommand GlobalDefinition(const discord::ApplicationCommand& definition) {
  discord::ApplicationCommand global = definition;
  // A global command would otherwise show in the bot's DMs too, where none of them works.
  global.contexts = {0};
  // Hidden from members who may not use it; its handler checks the permission all the same.
  if (definition.name == level::config::Slvl().name) {
    // Discord takes permission sets as decimal strings, hence the conversion.
    global.default_member_permissions = std::to_string(discord::kPermissionManageGuild);
  }
  return global;
}

const HandlerTable& Handlers() {
  static const HandlerTable kHandlers = [] {
    HandlerTable handlers;
    for (const Command& c : Table()) handlers.emplace(c.definition->name, c.handler);
    return handlers;
  }();
  return kHandlers;
}

void Dispatch(const HandlerTable& table, discord::Session& s, const discord::InteractionCreate& i) {
  const int type = i.interaction.type;
  // Autocomplete requests reach the same handler as the command itself, so a handler that offers
  // them has to look at the type. Other interactions are dropped without being counted.
  if (type != discord::kInteractionApplicationCommand &&
      type != discord::kInteractionAutocomplete) {
    return;
  }
  auto it = table.find(i.interaction.data.name);
  // Counted under the fixed name "unknown" rather than the received one, which keeps the set of
  // label values bounded. An entry with an empty handler is treated the same way.
  if (it == table.end() || !it->second) return CountCommand("unknown", Outcome::kUnknown);
  (void)discord::telemetry::TakeInteractionAnswer();
  // The answer state was taken and discarded just before, so that what is read after the handler
  // belongs to this call. This matters after a throw, where the second take is skipped and a
  // result may be left behind.
  try {
    it->second(s, i);
  } catch (...) {
    CountCommand(it->first, Outcome::kError);
    throw;  // the session's dispatch logs it
  }
  // Reached only when the handler returned normally. A handler that returned without answering is
  // counted as unanswered, apart from one whose answer was attempted and failed.
  switch (discord::telemetry::TakeInteractionAnswer()) {
    case discord::telemetry::Answer::kOk:
      return CountCommand(it->first, Outcome::kAnswered);
    case discord::telemetry::Answer::kFailed:
      return CountCommand(it->first, Outcome::kAnswerFailed);
    case discord::telemetry::Answer::kNone:
      return CountCommand(it->first, Outcome::kUnanswered);
  }
}

// Binds Dispatch to the built-in table; Dispatch itself takes the table as a parameter and so
// works with any other.
void HandleInteraction(discord::Session& s, const discord::InteractionCreate& i) {
  Dispatch(Handlers(), s, i);
}

}  // namespace commands
