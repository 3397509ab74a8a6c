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

#include "common/thread_annotations.hpp"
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
/// that the release can notify it after letting go of the pool's lock. `conn` and `woken` are
/// the pool's to guard (Pool::Impl::mu_).
struct Waiter {
  common::CondVar cv;
  std::unique_ptr<Conn> conn;
  bool woken = false;
};

/// A connection that lease scopes share, and how many scopes are on it. Its fields are the
/// pool's to guard (Pool::Impl::mu_).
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
                               bool want_rows) EXCLUDES(mu_);

  /// Queues a statement on an event thread: the calling one when it is one of this pool's, else
  /// the next in turn.
  void Submit(const std::shared_ptr<Impl>& self, const Statement& stmt, std::vector<Value> params,
              Completion done) EXCLUDES(mu_, loops_mu_);

  /// Gives a connection back: to the longest-waiting checkout if there is one, else to the idle
  /// list while it has room; a lost, expired or surplus connection is closed.
  void Release(std::unique_ptr<Conn> conn, bool broken) EXCLUDES(mu_);

  /// The end of a scope's use of a shared connection. The last scope to leave it gives it back.
  void Detach(internal::Shared* shared, bool lost) EXCLUDES(mu_);

  void Close() EXCLUDES(mu_, loops_mu_);
  PoolStats Stats() const EXCLUDES(mu_);

 private:
  // A statement on the thread's lease scope (see LeaseScope).
  Result<std::vector<Row>> RunInScope(const std::shared_ptr<Impl>& self, const Context& ctx,
                                      const Statement& stmt, const internal::ParamList& params,
                                      bool want_rows) EXCLUDES(mu_);
  void Reap() EXCLUDES(mu_);
  void ReturnShared(std::vector<std::unique_ptr<Conn>> back) EXCLUDES(mu_);
  [[nodiscard]] Result<Lease> Acquire(const std::shared_ptr<Impl>& self, const Context& ctx)
      EXCLUDES(mu_);
  Result<internal::Shared*> Attach(const Context& ctx) EXCLUDES(mu_);
  internal::Shared* PickShared(Clock::time_point now, std::size_t* live) REQUIRES(mu_);
  std::optional<Result<internal::Shared*>> OpenShared(const Context& ctx) REQUIRES(mu_);
  // The functions below that end in Locked are called with mu_ held and return with it held,
  // but may let it go meanwhile; ReleaseLocked returns without it.
  [[nodiscard]] Result<std::unique_ptr<Conn>> AcquireLocked(const Context& ctx) REQUIRES(mu_);
  std::unique_ptr<Conn> TakeIdleLocked(bool* closed) REQUIRES(mu_);
  Result<std::unique_ptr<Conn>> OpenLocked() REQUIRES(mu_);
  std::optional<Result<std::unique_ptr<Conn>>> WaitLocked(const Context& ctx) REQUIRES(mu_);
  void ReleaseLocked(std::unique_ptr<Conn> conn, bool broken) RELEASE(mu_);
  std::shared_ptr<internal::Waiter> WakeFirstLocked() REQUIRES(mu_);
  Result<std::unique_ptr<Conn>> Connect() EXCLUDES(mu_);
  Result<std::vector<Row>> ToResult(internal::Outcome out) const;
  // Every error text leaves the pool without the password of the connection string.
  Error Fail(std::string_view message, common::ErrorKind kind,
             const std::string& sqlstate = {}) const;
  // Tells the log why no connection could be opened, at most once a minute.
  void NoteConnectFailure(const Error& error);
  // Starts the event threads at the first Submit; false (and `done` failed) when the pool is
  // closed or they could not be started.
  bool StartLoops(const std::shared_ptr<Impl>& self, Completion& done) EXCLUDES(loops_mu_);
  std::optional<Error> StartLoopsLocked(const std::shared_ptr<Impl>& self) REQUIRES(loops_mu_);
  // The event thread a statement submitted from outside them goes to.
  Loop* PickLoop();
  // Fails what the event threads still hold with kClosedError, and ends them.
  void StopLoops() EXCLUDES(loops_mu_);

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

  common::Mutex loops_mu_;  // starting and stopping the event threads
  // Started at the first Submit; complete and unchanging once loops_started_ is set.
  std::vector<std::unique_ptr<Loop>> loops_ GUARDED_BY(loops_mu_);
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<bool> loops_started_{false};
  std::atomic<std::size_t> submitted_{0};  // connections the event threads hold
  std::atomic<std::size_t> awake_{0};      // of those, connections with statements in flight

  mutable common::Mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  std::deque<Clock::time_point> idle_since_ GUARDED_BY(mu_);  // when each of idle_ came back
  std::deque<std::shared_ptr<internal::Waiter>> waiters_ GUARDED_BY(mu_);  // oldest first
  std::vector<std::unique_ptr<internal::Shared>> shared_ GUARDED_BY(mu_);
  std::size_t scopes_ GUARDED_BY(mu_) = 0;   // scopes on shared connections
  std::size_t sharing_ GUARDED_BY(mu_) = 0;  // shared connections being opened or waited for
  common::CondVar shared_cv_;                // a shared connection came up, or failed to
  std::size_t open_ GUARDED_BY(mu_) = 0;
  std::size_t in_use_ GUARDED_BY(mu_) = 0;
  std::uint64_t opened_total_ GUARDED_BY(mu_) = 0;
  std::uint64_t waits_ GUARDED_BY(mu_) = 0;
  std::uint64_t handoffs_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_flag_{false};           // closed_, readable without the lock
  Clock::time_point quiet_since_ GUARDED_BY(mu_);  // when the last scope ended
  common::CondVar reaper_cv_;                      // the last scope ended, or the pool closed
  // Started under mu_ at the first time no scope runs (never once closed_ is set); joined by
  // Close after it set closed_.
  std::thread reaper_;
};

}  // namespace db
