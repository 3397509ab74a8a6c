#include <cstdlib>
#include <string_view>

#include "common/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace {

// A start-up failure: one log line, then the process ends at once with status 1. No shutdown
// step runs; the operating system releases whatever was opened.
[[noreturn]] void Fatal(std::string_view what, const common::Error& error) {
  common::Logf("{}: {}", what, error.message());
  std::exit(1);
}

}  // namespace

int main() {
  auto cfg = config::LoadConfig();
  if (!cfg.ok()) Fatal("Error loading config", cfg.error());

  auto pool = db::NewDB(cfg.value());
  if (!pool.ok()) Fatal("Error creating database", pool.error());

  common::Log("Discord session not wired yet");
  return 1;
}
