#pragma once

// Forgetting the guilds that removed the bot (FORGET_LEFT_GUILDS_AFTER, off unless set): the
// leaving time goes to the leftguilds table, so that it survives restarts; once the time has
// passed, the guild's rows are deleted from the four tables, unless the bot was added back
// meanwhile (which deletes the schedule).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "config/dotenv.hpp"

namespace db {
class Pool;
}

namespace admin {

/// FORGET_LEFT_GUILDS_AFTER: a whole number and a unit (s, m, h or d), such as 30d; nullopt when
/// it is unset or empty.
common::Result<std::optional<std::chrono::seconds>> ForgetLeftGuildsAfter(
    const config::dotenv::Environment& env);

class LeftGuilds {
 public:
  /// `after_text` is the setting as written, for the log.
  LeftGuilds(std::shared_ptr<db::Pool> pool, std::chrono::seconds after, std::string after_text);
  ~LeftGuilds();
  LeftGuilds(const LeftGuilds&) = delete;
  LeftGuilds& operator=(const LeftGuilds&) = delete;

  /// Starts the thread that deletes the guilds whose time has come: at once (a restart may find
  /// some due), then every so often.
  void Start();
  /// Ends that thread. Idempotent.
  void Stop();

  /// The guild removed the bot: its leaving time is stored unless one is already. Returns at once
  /// (the statement runs on the pool's event threads).
  void Removed(std::int64_t guild);
  /// The bot is in the guild: a stored leaving time is dropped. Returns at once.
  void Present(std::int64_t guild);

  /// Deletes the rows of every guild whose time has passed; one log line each.
  common::Status Sweep();

 private:
  void Loop();

  std::shared_ptr<db::Pool> pool_;
  std::chrono::seconds after_;
  std::string after_text_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace admin
