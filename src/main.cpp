#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bot/bot.hpp"
#include "bot/signal_queue.hpp"
#include "commands/commands.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "db/services/services.hpp"
#include "discord/session.hpp"

namespace {

// Endpoints of Discord's API and CDN: the emulator in tests, a REST proxy in production.
discord::SessionOptions sessionOptions() {
  discord::SessionOptions options;
  if (const char* api = std::getenv("DISCORD_API_URL"); api != nullptr && *api != '\0') {
    options.api_base = api;
  }
  if (const char* cdn = std::getenv("DISCORD_CDN_URL"); cdn != nullptr && *cdn != '\0') {
    options.cdn_base = cdn;
  }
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

}  // namespace

int main() {
  // Before any thread exists, so that every later thread inherits the blocked mask; the signals
  // keep their default effect until the queue is subscribed below.
  auto signals = bot::SignalQueue::Install();
  if (!signals.ok()) Fatal("Error setting up signals", signals.error());

  auto cfg = config::LoadConfig();
  if (!cfg.ok()) Fatal("Error loading config", cfg.error());

  auto pool = db::NewDB(cfg.value());
  if (!pool.ok()) Fatal("Error creating database", pool.error());

  auto levelRepo = levelrepo::NewRepo(*pool);
  auto settingsRepo = settingsrepo::NewRepo(*pool);
  auto levelService = services::level::New(levelRepo, settingsRepo);
  auto levelSettingsService = services::levelsettings::New(settingsRepo);
  auto svc = services::NewServices(levelService, levelSettingsService);

  auto b = bot::NewBot(cfg->BotToken, cfg->AppID, cfg->GuildID, commands::AllCommands(), svc,
                       sessionOptions());
  if (!b.ok()) Fatal("Error creating bot", b.error());
  if (auto started = (*b)->Start(); !started.ok()) {
    Fatal("Error starting bot", started.error());
  }

  std::fputs("Bot is running...\n", stdout);
  std::fflush(stdout);

  (*signals)->Subscribe();
  (void)(*signals)->Wait();

  // Deletes the registered commands, closes the Gateway with 1000 and waits (bounded) for the
  // handler tasks still running; a failure there changes nothing about the exit.
  (void)(*b)->Close();
  (*pool)->Close();
  // A handler that outlasted the bounded wait may still be using the session: end the process
  // here rather than run destructors under it.
  std::fflush(nullptr);
  std::_Exit(0);
}
