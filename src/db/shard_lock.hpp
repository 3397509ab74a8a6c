#pragma once

// The Gateway shards a process runs, claimed on the database: two processes of one application
// that ran the same shard would both receive its events and both award the XP. Each claim is a
// session-level advisory lock on one connection of its own, outside the pool, so that it goes
// with the process (a crash or a lost connection frees it). No libpq type appears here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace db {

class ShardLock {
 public:
  /// Called on the lock's own thread with a shard whose lock another process took while the
  /// connection was lost: this process must stop running it. Must not destroy the ShardLock.
  using LostFn = std::function<void(int shard)>;

  /// Connects on `conninfo` and takes the lock of every shard in `shards` (ascending), or of
  /// every shard at once when it is empty (a process that runs all of them). The error names a
  /// shard another process of the application holds, or why the database could not be asked.
  static common::Result<std::unique_ptr<ShardLock>> Take(const std::string& conninfo,
                                                         std::string_view app_id,
                                                         std::vector<int> shards, LostFn lost);
  /// Stops the watch and closes the connection, which releases the locks.
  ~ShardLock();
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  /// The shards still held (empty when the lock covers every shard).
  std::vector<int> shards() const;

  /// The first key of the application's locks (the second is the shard, or -1 for all): the
  /// application id folded to 32 bits, distinct for ids that differ in their low or high half.
  static std::int32_t AppKey(std::string_view app_id);

  class Impl;

 private:
  explicit ShardLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace db
