#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "admin/cli.hpp"
#include "admin/left_guilds.hpp"
#include "admin/schema.hpp"
#include "admin/support.hpp"
#include "bot/bot.hpp"
#include "bot/last_resort.hpp"
#include "bot/signal_queue.hpp"
#include "commands/commands.hpp"
#include "common/allocator.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "db/services/services.hpp"
#include "db/shard_lock.hpp"
#include "discord/session.hpp"
#include "ops/service.hpp"
#include "web/wiring.hpp"

namespace {

// Endpoints of Discord's API and CDN: the emulator in tests, a REST proxy in production. When the
// session ends for good (a close code such as 4004 after the token was reset), the queue wakes
// main as a signal would, so the process shuts down in order and exits with status 1.
discord::SessionOptions sessionOptions(bot::SignalQueue& signals,
                                       const config::ShardConfig& shards) {
  discord::SessionOptions options;
  options.shard_count = shards.count;
  options.shard_ids = shards.ids;
  if (shards.identify_window_ms) {
    options.identify_window = std::chrono::milliseconds(*shards.identify_window_ms);
  }
  if (const char* api = std::getenv("DISCORD_API_URL"); api != nullptr && *api != '\0') {
    options.api_base = api;
  }
  if (const char* cdn = std::getenv("DISCORD_CDN_URL"); cdn != nullptr && *cdn != '\0') {
    options.cdn_base = cdn;
  }
  options.on_fatal = signals.SessionEndedCallback();
  return options;
}

// A start-up failure: one log line, then the process ends at once with status 1. No shutdown
// step runs and no destructor closes the pool or the session half-way (threads of the session
// may still be running); the operating system releases whatever was opened.
[[noreturn]] void Fatal(std::string_view what, const common::Error& error) {
  common::Logf("{}: {}", what, error.message());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Runs one start-up step, turning an exception that escapes it (nothing should, but memory can
// run out anywhere) into the step's error, so that it ends in the step's fatal line.
template <class Step>
auto Guarded(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return common::Error("out of memory");
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
}

// What the run is configured with: the .env's settings, which shards this process runs, and the
// optional operations listener, started already.
struct Settings {
  config::Config cfg;
  config::ShardConfig shards;
  std::unique_ptr<ops::Service> service;
  std::optional<std::chrono::seconds> forget_left_after;
};

Settings LoadSettings() {
  auto cfg = Guarded([] { return config::LoadConfig(); });
  if (!cfg.ok()) Fatal("Error loading config", cfg.error());
  // Optional: which shards this process runs (by default all of Discord's recommended count).
  auto shards =
      Guarded([] { return config::LoadShardConfig(config::dotenv::ProcessEnvironment()); });
  if (!shards.ok()) Fatal("Error loading config", shards.error());
  // Optional, and off unless configured: metrics and health checks, the service manager's
  // readiness and watchdog protocol.
  auto service = Guarded([] { return ops::Service::FromEnvironment(); });
  if (!service.ok()) Fatal("Error loading config", service.error());
  // Optional, and off unless configured: deleting the rows of guilds that removed the bot.
  auto forget =
      Guarded([] { return admin::ForgetLeftGuildsAfter(config::dotenv::ProcessEnvironment()); });
  if (!forget.ok()) Fatal("Error loading config", forget.error());
  if (auto st = (*service)->Start(); !st.ok()) Fatal("Error starting HTTP listener", st.error());
  return Settings{std::move(cfg).value(), std::move(shards).value(), std::move(service).value(),
                  *forget};
}

// The pool on the configured database, whose tables are all there.
std::shared_ptr<db::Pool> OpenDatabase(const Settings& settings) {
  auto pool = Guarded([&] { return db::NewDB(settings.cfg); });
  if (!pool.ok()) Fatal("Error creating database", pool.error());
  const bool left = settings.forget_left_after.has_value();
  if (auto st = Guarded([&] { return admin::CheckTables(**pool, left); }); !st.ok()) {
    Fatal("Error checking database", st.error());
  }
  return std::move(pool).value();
}

// The bot on the services over `pool`, and the leaderboard pages when they are configured; not
// started yet.
std::unique_ptr<bot::Bot> MakeBot(Settings& settings, const std::shared_ptr<db::Pool>& pool,
                                  bot::SignalQueue& signals) {
  const config::Config& cfg = settings.cfg;
  auto levelRepo = levelrepo::NewRepo(pool);
  auto settingsRepo = settingsrepo::NewRepo(pool);
  auto levelService = services::level::New(levelRepo, settingsRepo);
  auto levelSettingsService = services::levelsettings::New(settingsRepo);
  auto svc = services::NewServices(levelService, levelSettingsService);

  auto b = Guarded([&] {
    return bot::NewBot(cfg.BotToken, cfg.AppID, cfg.GuildIDs, commands::AllCommands(), svc,
                       sessionOptions(signals, settings.shards));
  });
  if (!b.ok()) Fatal("Error creating bot", b.error());
  (*b)->GlobalCommands = cfg.GlobalCommands;
  // Optional, and off unless configured: the public leaderboard pages on the HTTP listener.
  if (!cfg.WebLeaderboardGuilds.empty()) {
    auto board = Guarded([&] {
      return web::StartBoard(cfg.WebLeaderboardGuilds, **b, *settings.service, levelRepo,
                             settingsRepo);
    });
    if (!board.ok()) Fatal("Error starting web leaderboard", board.error());
  }
  return std::move(b).value();
}

// When configured, the guilds the session sees leave and come back are scheduled for deletion
// and kept; the deletions run on a thread of their own from now on.
std::unique_ptr<admin::LeftGuilds> WatchLeftGuilds(const Settings& settings,
                                                   const std::shared_ptr<db::Pool>& pool,
                                                   bot::Bot& b) {
  if (!settings.forget_left_after) return nullptr;
  auto left = std::make_unique<admin::LeftGuilds>(
      pool, *settings.forget_left_after,
      config::dotenv::ProcessEnvironment().Get("FORGET_LEFT_GUILDS_AFTER").value_or(""));
  b.Session->AddGuildMembershipHandler(
      [l = left.get()](discord::Session&, const discord::GuildMembership& m) {
        const auto id = admin::ParseSnowflake(m.guild_id);
        if (!id) return;
        if (m.present) {
          l->Present(*id);
        } else {
          l->Removed(*id);
        }
      });
  left->Start();
  return left;
}

// The database's claim on every shard this process runs, taken before any of them identifies;
// a shard another process runs is a fatal line. A shard taken over while the claim's connection
// was lost is closed here.
std::unique_ptr<db::ShardLock> LockShards(const Settings& settings, bot::Bot& b) {
  discord::Session* session = b.Session.get();
  auto lost = [session](int shard) {
    if (shard >= 0) {
      common::Logf("discord: shard {} is run by another process now; closing it here", shard);
      (void)session->CloseShard(shard);
      return;
    }
    common::Log("discord: every shard is run by another process now; closing them here");
    for (const discord::ShardStats& sh : session->Stats().shards) (void)session->CloseShard(sh.id);
  };
  auto lock = Guarded([&] {
    return db::ShardLock::Take(settings.cfg.DBHost, settings.cfg.AppID, settings.shards.ids, lost);
  });
  if (!lock.ok()) Fatal("Error locking shards", lock.error());
  return std::move(lock).value();
}

}  // namespace

int main(int argc, char** argv) {
  // With arguments the binary is an administrative tool; without, the bot.
  if (argc > 1) return admin::Main(argc, argv);
  common::BoundMallocArenas();  // before any thread exists
  bot::InstallTerminateHandler();

  // Before any thread exists, so that every later thread inherits the blocked mask; the signals
  // keep their default effect until the queue is subscribed below.
  auto signals = bot::SignalQueue::Install();
  if (!signals.ok()) Fatal("Error setting up signals", signals.error());

  Settings settings = LoadSettings();
  ops::Service& service = *settings.service;
  const std::shared_ptr<db::Pool> pool = OpenDatabase(settings);
  const std::unique_ptr<bot::Bot> b = MakeBot(settings, pool, **signals);
  const std::unique_ptr<db::ShardLock> shard_lock = LockShards(settings, *b);
  const std::unique_ptr<admin::LeftGuilds> left = WatchLeftGuilds(settings, pool, *b);
  if (auto started = Guarded([&] { return b->Start(); }); !started.ok()) {
    Fatal("Error starting bot", started.error());
  }
  service.Attach(*b->Session, pool);

  std::fputs("Bot is running...\n", stdout);
  std::fflush(stdout);  // a closed standard output fails here, and only here
  service.NotifyReady();

  (*signals)->Subscribe();
  const int wake = (*signals)->Wait();
  service.NotifyStopping();

  // Stops taking events, lets the queued ones finish, deletes the registered commands and closes
  // the Gateway with 1000, all within Bot::kShutdownBudget; a failure there changes nothing
  // about the exit.
  (void)b->Close();
  if (left) left->Stop();
  pool->Close();
  // A handler that outlasted the bounded wait may still be using the session: end the process
  // here rather than run destructors under it. A session that ended for good is a failure a
  // supervisor must see.
  std::fflush(nullptr);
  std::_Exit(wake == bot::SignalQueue::kSessionEnded ? 1 : 0);
}
