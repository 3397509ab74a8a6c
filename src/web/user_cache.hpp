#pragma once

// Names and avatars of members for the web leaderboard. The database stores none, so the board
// keeps what the bot sees anyway (message authors, users of interactions) and what it looked up,
// in a bounded cache: least recently used entries go first, and every entry expires.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/thread_annotations.hpp"
#include "discord/types.hpp"

namespace web {

struct UserCacheOptions {
  std::size_t capacity = 10000;
  std::chrono::steady_clock::duration ttl = std::chrono::hours(6);
  /// How long a failed lookup keeps the member shown by id before it is tried again.
  std::chrono::steady_clock::duration miss_ttl = std::chrono::minutes(10);
  /// Lookups started and not finished, at most, across all pages.
  std::size_t max_pending = 20;
  /// For tests: the clock (steady_clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// Thread-safe.
class UserCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UserCache(UserCacheOptions options = {});

  /// A user the bot saw (or looked up). Bots and records without a valid id are ignored; names
  /// are kept to Discord's lengths and an avatar that is no avatar hash is not kept.
  void Put(const discord::User& user);
  /// A lookup that failed: the member is not asked for again until miss_ttl has passed.
  void PutMissing(std::int64_t user_id);

  enum class State { kUnknown, kKnown, kMissing };
  struct Entry {
    State state = State::kUnknown;
    discord::User user;  // when kKnown
  };
  /// The entry, unless it expired; a hit counts as a use.
  Entry Get(std::int64_t user_id);

  /// Claims a lookup of the user: false when one is under way already or max_pending are.
  bool BeginLookup(std::int64_t user_id);
  /// Ends a claimed lookup (after Put or PutMissing).
  void EndLookup(std::int64_t user_id);

  std::size_t size() const;

 private:
  struct Slot {
    Entry entry;
    Clock::time_point expires;
    std::list<std::int64_t>::iterator order;
  };

  Clock::time_point Now() const;
  void Store(std::int64_t user_id, Entry entry, Clock::duration ttl) EXCLUDES(mu_);

  UserCacheOptions options_;  // fixed after construction
  mutable common::Mutex mu_;
  std::list<std::int64_t> order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::int64_t, Slot> slots_ GUARDED_BY(mu_);
  std::unordered_set<std::int64_t> pending_ GUARDED_BY(mu_);
};

}  // namespace web
