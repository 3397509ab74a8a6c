#include "bot/bot.hpp"

#include <algorithm>
#include <utility>

#include "commands/commands.hpp"
#include "common/int64.hpp"
#include "common/log.hpp"
#include "discord/gateway_policy.hpp"
#include "events/event_handlers.hpp"

namespace bot {

common::Result<std::unique_ptr<Bot>> NewBot(
    const std::string& token, const std::string& appID, const std::string& guildID,
    std::vector<const discord::ApplicationCommand*> commands,
    std::shared_ptr<services::Services> services, discord::SessionOptions options) {
  return NewBot(token, appID, std::vector<std::string>{guildID}, std::move(commands),
                std::move(services), std::move(options));
}

common::Result<std::unique_ptr<Bot>> NewBot(
    const std::string& token, const std::string& appID, std::vector<std::string> guildIDs,
    std::vector<const discord::ApplicationCommand*> commands,
    std::shared_ptr<services::Services> services, discord::SessionOptions options) {
  if (guildIDs.empty()) return common::Error("no guild to register the commands in");
  // Commands exist in these guilds alone, so the cache needs no other guild's channels and roles.
  if (guildIDs.size() == 1) {
    options.cache_guild_id = guildIDs.front();
  } else {
    options.cache_guild_ids = guildIDs;
  }
  auto session = discord::Session::New("Bot " + token, std::move(options));
  if (!session.ok()) return session.error();
  auto b = std::make_unique<Bot>();
  b->Session = std::move(session).value();
  b->AppID = appID;
  b->GuildID = guildIDs.front();
  b->GuildIDs = std::move(guildIDs);
  b->Commands = std::move(commands);
  b->Services = std::move(services);
  return b;
}

common::Status Bot::Start() {
  if (auto opened = Session->Open(); !opened.ok()) return opened;
  if (GlobalCommands) {
    RegisterGlobalCommands();
  } else {
    RegisterGuildCommands();
  }
  AttachHandlers();
  return common::Ok();
}

void Bot::RegisterGuildCommands() {
  registeredCommands_.clear();
  registeredGuilds_.clear();
  // The guild's interactions arrive on one shard; the process running it owns the commands, so
  // that several processes never create or delete them twice. With several guilds the first
  // one decides for all of them.
  if (!Session->RunsShardOf(GuildID)) {
    common::Logf(
        "commands: guild {} is on shard {} of {}, which another process runs; not "
        "registering commands here",
        GuildID, discord::ShardOf(common::ParseUint64(GuildID).value_or(0), Session->shard_count()),
        Session->shard_count());
    return;
  }
  const bool several = GuildIDs.size() > 1;
  for (const std::string& guild : GuildIDs) {
    for (const discord::ApplicationCommand* def : Commands) {
      if (def == nullptr) continue;
      auto created = Session->CreateGuildCommand(AppID, guild, *def);
      if (!created.ok()) {
        // One command missing for this run is no reason to give up the others, nor the other
        // guilds.
        if (several) {
          common::Logf("Cannot create '{}' command in guild {}: {}", def->name, guild,
                       created.error().message());
        } else {
          common::Logf("Cannot create '{}' command: {}", def->name, created.error().message());
        }
        continue;
      }
      registeredCommands_.push_back(std::move(created).value());
      registeredGuilds_.push_back(guild);
    }
  }
}

void Bot::RegisterGlobalCommands() {
  registeredCommands_.clear();
  registeredGuilds_.clear();
  // One process writes them, as with guild commands; a guild id of 0 is on shard 0 whatever
  // the count.
  if (!Session->RunsShardOf("0")) {
    common::Logf(
        "commands: shard 0 of {} is run by another process; not registering global commands "
        "here",
        Session->shard_count());
    return;
  }
  std::vector<discord::ApplicationCommand> definitions;
  for (const discord::ApplicationCommand* def : Commands) {
    if (def != nullptr) definitions.push_back(commands::GlobalDefinition(*def));
  }
  // The same definitions as last time change nothing and spend none of the day's creations.
  // Nothing is recorded for Close: global commands stay while the bot is away.
  if (auto put = Session->BulkOverwriteGlobalCommands(AppID, definitions); !put.ok()) {
    common::Logf("Cannot register the global commands: {}", put.error().message());
  }
}

void Bot::AttachHandlers() {
  // Attached only now (see below), with the users they see naming the web leaderboard's members.
  if (OnUserSeen) {
    Session->AddHandler(discord::InteractionHandler(
        [seen = OnUserSeen](discord::Session& s, const discord::InteractionCreate& i) {
          const discord::Interaction& in = i.interaction;
          if (in.member && in.member->user) seen(*in.member->user);
          if (in.user) seen(*in.user);
          commands::HandleInteraction(s, i);
        }));
    Session->AddQuickHandler(discord::MessageHandler(
        [svc = Services, seen = OnUserSeen](discord::Session& s, const discord::MessageCreate& m) {
          if (m.message.webhook_id.empty()) seen(m.message.author);
          events::HandleMessageCreate(s, m, svc);
        }));
    return;
  }
  // Attached only now: an event that arrived while registering finds no handler and is lost.
  Session->AddHandler(discord::InteractionHandler(commands::HandleInteraction));
  // The handler holds its own reference to the record, so a task still running while the bot
  // is destroyed never reads a dead member. It only starts the award, on the Gateway's thread;
  // the award runs on the database's event threads, and what may block on the message lane.
  Session->AddQuickHandler(discord::MessageHandler(
      [svc = Services](discord::Session& s, const discord::MessageCreate& m) {
        events::HandleMessageCreate(s, m, svc);
      }));
}

common::Status Bot::Close() { return Close(std::chrono::steady_clock::now() + kShutdownBudget); }

common::Status Bot::Close(std::chrono::steady_clock::time_point deadline) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::max(deadline - start, std::chrono::steady_clock::duration::zero());
  // A Discord that hangs (or rate-limits for minutes) must not hold the shutdown: handler
  // calls and deletions alike fail once this passes. Closing the Gateway is bounded by the
  // session itself (its closing handshake and its wait for stuck tasks), within the rest.
  Session->SetRestDeadline(start + budget * 3 / 5);
  // Events already queued are messages users sent: their awards are worth the wait. Nothing
  // new is taken from here on.
  (void)Session->Drain(start + budget * 2 / 5);
  const bool several = GuildIDs.size() > 1;
  for (std::size_t n = 0; n < registeredCommands_.size(); ++n) {
    const discord::ApplicationCommand& cmd = registeredCommands_[n];
    const std::string& guild = registeredGuilds_[n];
    auto deleted = Session->DeleteGuildCommand(AppID, guild, cmd.id);
    if (!deleted.ok() && several) {
      common::Logf("cannot delete '{}' command in guild {}: {}", cmd.name, guild,
                   deleted.error().message());
    } else if (!deleted.ok()) {
      common::Logf("cannot delete '{}' command: {}", cmd.name, deleted.error().message());
    }
  }
  // Whatever could not be deleted stays in its guild; a second Close must not try again.
  registeredCommands_.clear();
  registeredGuilds_.clear();
  common::Status closed = Session->CloseWithCode(1000);
  // Level-ups still queued are announced as far as the REST deadline allows; what is left is
  // given up, and said, in one line rather than one per member.
  const discord::Session::GivenUp given_up = Session->FinishBackground(start + budget * 3 / 5);
  if (given_up.messages > 0 || given_up.role_grants > 0) {
    common::Logf("shutdown: {} level-up announcement{} not sent, {} role grant{} not made",
                 given_up.messages, given_up.messages == 1 ? "" : "s", given_up.role_grants,
                 given_up.role_grants == 1 ? "" : "s");
  }
  return closed;
}

}  // namespace bot
