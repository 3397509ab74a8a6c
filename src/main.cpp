#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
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

// Endpoints of Discord's API and CDN: the emulator in tests, a REST proxy in production. When the
// session ends for good (a close code such as 4004 after the token was reset), the queue wakes
// main as a signal would, so the process shuts down in order and exits with status 1.
discord::SessionOptions sessionOptions(bot::SignalQueue& signals) {
  discord::SessionOptions options;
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

// Last resort for an exception no one caught, on any thread: one log line instead of an abort
// with the runtime's own message. Written without allocating (memory may be what ran out) and
// without the logger's lock (the thread that failed may hold it).
[[noreturn]] void OnTerminate() {
  static std::atomic_flag once = ATOMIC_FLAG_INIT;
  if (once.test_and_set()) {
    for (;;) pause();  // another thread is already writing the line and ending the process
  }
  const char* what = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    what = "unknown exception";
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  char line[1024];
  std::size_t n = 0;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &tm);
  }
  static constexpr std::string_view kPrefix = "Fatal error: uncaught exception: ";
  for (char c : kPrefix) line[n++] = c;
  for (const char* p = what; *p != '\0' && n < sizeof line - 1; ++p) {
    line[n++] = (*p == '\n' || *p == '\r') ? ' ' : *p;  // one entry, one line
  }
  line[n++] = '\n';
  for (std::size_t off = 0; off < n;) {
    const ssize_t w = ::write(STDERR_FILENO, line + off, n - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  std::_Exit(1);
}

}  // namespace

int main() {
  std::set_terminate(OnTerminate);

  // Before any thread exists, so that every later thread inherits the blocked mask; the signals
  // keep their default effect until the queue is subscribed below.
  auto signals = bot::SignalQueue::Install();
  if (!signals.ok()) Fatal("Error setting up signals", signals.error());

  auto cfg = Guarded([] { return config::LoadConfig(); });
  if (!cfg.ok()) Fatal("Error loading config", cfg.error());

  auto pool = Guarded([&] { return db::NewDB(cfg.value()); });
  if (!pool.ok()) Fatal("Error creating database", pool.error());

  auto levelRepo = levelrepo::NewRepo(*pool);
  auto settingsRepo = settingsrepo::NewRepo(*pool);
  auto levelService = services::level::New(levelRepo, settingsRepo);
  auto levelSettingsService = services::levelsettings::New(settingsRepo);
  auto svc = services::NewServices(levelService, levelSettingsService);

  auto b = Guarded([&] {
    return bot::NewBot(cfg->BotToken, cfg->AppID, cfg->GuildID, commands::AllCommands(), svc,
                       sessionOptions(**signals));
  });
  if (!b.ok()) Fatal("Error creating bot", b.error());
  if (auto started = Guarded([&] { return (*b)->Start(); }); !started.ok()) {
    Fatal("Error starting bot", started.error());
  }

  std::fputs("Bot is running...\n", stdout);
  std::fflush(stdout);  // a closed standard output fails here, and only here

  (*signals)->Subscribe();
  const int wake = (*signals)->Wait();

  // Stops taking events, lets the queued ones finish, deletes the registered commands and closes
  // the Gateway with 1000, all within Bot::kShutdownBudget; a failure there changes nothing
  // about the exit.
  (void)(*b)->Close();
  (*pool)->Close();
  // A handler that outlasted the bounded wait may still be using the session: end the process
  // here rather than run destructors under it. A session that ended for good is a failure a
  // supervisor must see.
  std::fflush(nullptr);
  std::_Exit(wake == bot::SignalQueue::kSessionEnded ? 1 : 0);
}
