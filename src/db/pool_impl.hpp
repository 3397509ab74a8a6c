#pragma once

// The pool's shared state: the connections it holds, the checkouts waiting for one, the
// connections lease scopes share and the event threads of Submit. Shared with the leases and
// scopes that hold its connections, which therefore cannot outlive it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/libpq.hpp"
#include "db/shared_conn.hpp"

namespace db {
namespace internal {

constexpr const char* kClosedError = "sql: database is closed";

inline bool Expired(const Conn& conn, Clock::duration lifetime, Clock::time_point now) {
  return lifetime > Clock::duration::zero() && now - conn.created() >= lifetime;
}

/// A checkout waiting for a connection. A release gives it its connection directly, or, when a
/// connection was discarded or the pool closed, wakes it to look again. Shared with the pool, so
/// that the release can notify it after letting go of the pool's lock.
struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<Conn> conn;
  bool woken = false;
};

/// A connection that lease scopes share, and how many scopes are on it.
struct Shared {
  std::unique_ptr<Conn> conn;
  std::size_t scopes = 0;
  bool retired = false;  // takes no further scope: lost, or past its lifetime
};

}  // namespace internal

class Pool::Impl {
 public:
  using Clock = internal::Clock;
  using Conn = internal::Conn;

  /// `deadline`: how long a statement may wait for the server before its connection is given
  /// up (none: as long as it takes).
  Impl(std::string conninfo, std::vector<std::string> secrets, PoolOptions options,
       std::optional<Clock::duration> deadline);
  ~Impl();

  /// A connection checked out for one statement; gives itself back (or discards itself when
  /// lost) on destruction. It holds its pool, so it cannot outlive it.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_), broken_);
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }
    void MarkBroken() { broken_ = true; }

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  class Loop;

  /// Runs one statement and hands back its rows as text: on the thread's lease scope when one is
  /// open for this pool, else on a connection checked out for this statement alone.
  Result<std::vector<Row>> Run(const std::shared_ptr<Impl>& self, const Context& ctx,
                               const Statement& stmt, const std::vector<Value>& params,
                               bool want_rows);

  /// Queues a statement on an event thread: the calling one when it is one of this pool's, else
  /// the next in turn.
  void Submit(const std::shared_ptr<Impl>& self, const Statement& stmt, std::vector<Value> params,
              Completion done);

  /// Gives a connection back: to the longest-waiting checkout if there is one, else to the idle
  /// list while it has room; a lost, expired or surplus connection is closed.
  void Release(std::unique_ptr<Conn> conn, bool broken);

  /// The end of a scope's use of a shared connection. The last scope to leave it gives it back.
  void Detach(internal::Shared* shared, bool lost);

  void Close();
  PoolStats Stats() const;

 private:
  // A statement on the thread's lease scope (see LeaseScope).
  Result<std::vector<Row>> RunInScope(const std::shared_ptr<Impl>& self, const Context& ctx,
                                      const Statement& stmt, const internal::ParamList& params,
                                      bool want_rows);
  void Reap();
  void ReturnShared(std::unique_lock<std::mutex>& lock, std::vector<std::unique_ptr<Conn>> back);
  [[nodiscard]] Result<Lease> Acquire(const std::shared_ptr<Impl>& self, const Context& ctx);
  Result<internal::Shared*> Attach(const Context& ctx);
  internal::Shared* PickShared(Clock::time_point now, std::size_t* live);
  std::optional<Result<internal::Shared*>> OpenShared(std::unique_lock<std::mutex>& lock,
                                                      const Context& ctx);
  [[nodiscard]] Result<std::unique_ptr<Conn>> AcquireLocked(std::unique_lock<std::mutex>& lock,
                                                            const Context& ctx);
  std::unique_ptr<Conn> TakeIdleLocked(std::unique_lock<std::mutex>& lock, bool* closed);
  Result<std::unique_ptr<Conn>> OpenLocked(std::unique_lock<std::mutex>& lock);
  std::optional<Result<std::unique_ptr<Conn>>> WaitLocked(std::unique_lock<std::mutex>& lock,
                                                          const Context& ctx);
  void ReleaseLocked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Conn> conn, bool broken);
  std::shared_ptr<internal::Waiter> WakeFirstLocked();
  Result<std::unique_ptr<Conn>> Connect();
  Result<std::vector<Row>> ToResult(internal::Outcome out) const;
  // Every error text leaves the pool without the password of the connection string.
  Error Fail(std::string_view message, common::ErrorKind kind,
             const std::string& sqlstate = {}) const;
  // Tells the log why no connection could be opened, at most once a minute.
  void NoteConnectFailure(const Error& error);
  // Starts the event threads at the first Submit; false (and `done` failed) when the pool is
  // closed or they could not be started.
  bool StartLoops(const std::shared_ptr<Impl>& self, Completion& done);
  std::optional<Error> StartLoopsLocked(const std::shared_ptr<Impl>& self);
  // Fails what the event threads still hold with kClosedError, and ends them.
  void StopLoops();

  const std::string conninfo_;
  const std::vector<std::string> secrets_;
  PoolOptions options_;
  const std::optional<Clock::duration> deadline_;
  // Every connection open, for PoolStats::stuck.
  const std::shared_ptr<internal::ConnRegistry> registry_ =
      std::make_shared<internal::ConnRegistry>();
  std::atomic<bool> connected_once_{false};
  std::mutex connect_log_mu_;
  std::optional<Clock::time_point> connect_logged_;  // when a failure to connect was last logged

  std::mutex loops_mu_;                       // starting and stopping the event threads
  std::vector<std::unique_ptr<Loop>> loops_;  // started at the first Submit
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<bool> loops_started_{false};  // loops_ is filled and stays as it is
  std::atomic<std::size_t> submitted_{0};   // connections the event threads hold
  std::atomic<std::size_t> awake_{0};       // of those, connections with statements in flight

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<internal::Waiter>> waiters_;  // oldest first
  std::vector<std::unique_ptr<internal::Shared>> shared_;
  std::size_t scopes_ = 0;             // scopes on shared connections
  std::size_t sharing_ = 0;            // shared connections being opened or waited for
  std::condition_variable shared_cv_;  // a shared connection came up, or failed to
  std::size_t open_ = 0;
  std::size_t in_use_ = 0;
  std::uint64_t opened_total_ = 0;
  std::uint64_t waits_ = 0;
  std::uint64_t handoffs_ = 0;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, readable without the lock
  Clock::time_point quiet_since_;         // when the last scope ended
  std::condition_variable reaper_cv_;     // the last scope ended, or the pool closed
  std::thread reaper_;                    // started at the first time no scope runs
};

}  // namespace db
