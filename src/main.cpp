#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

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

// A fatal start-up line ends the process at once: no shutdown step runs, no destructor closes
// the pool or the session half-way; the operating system releases what is left.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  common::Logf(format, std::forward<Args>(args)...);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main() {
  // Before any thread exists, so that every later thread inherits the blocked mask; the signals
  // keep their default effect until the queue is subscribed below.
  auto signals = bot::SignalQueue::Install();
  if (!signals.ok()) {
    fatal("Error setting up signals: {}", signals.error().message());
  }

  auto cfg = config::LoadConfig();
  if (!cfg.ok()) {
    fatal("Error loading config: {}", cfg.error().message());
  }

  auto pool = db::NewDB(*cfg);
  if (!pool.ok()) {
    fatal("Error creating database: {}", pool.error().message());
  }

  auto levelRepo = levelrepo::NewRepo(*pool);
  auto settingsRepo = settingsrepo::NewRepo(*pool);
  auto levelService = services::level::New(levelRepo, settingsRepo);
  auto levelSettingsService = services::levelsettings::New(settingsRepo);
  auto svc = services::NewServices(levelService, levelSettingsService);

  auto b = bot::NewBot(cfg->BotToken, cfg->AppID, cfg->GuildID, commands::AllCommands(), svc,
                       sessionOptions());
  if (!b.ok()) {
    fatal("Error creating bot: {}", b.error().message());
  }
  if (auto started = (*b)->Start(); !started.ok()) {
    fatal("Error starting bot: {}", started.error().message());
  }

  std::fputs("Bot is running...\n", stdout);
  std::fflush(stdout);

  (*signals)->Subscribe();
  (void)(*signals)->Wait();

  // Deletes the registered commands, closes the Gateway with 1000 and waits (bounded) for the
  // handler tasks still running; a failure there changes nothing about the exit.
  (void)(*b)->Close();
  (*pool)->Close();
  return 0;
}
