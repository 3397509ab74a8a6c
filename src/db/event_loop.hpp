#pragma once

// The event threads of Submit: each owns its connections and never blocks on the server.

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread_annotations.hpp"
#include "common/unique_fd.hpp"
#include "db/db.hpp"
#include "db/pipeline.hpp"
#include "db/placement.hpp"
#include "db/pool_impl.hpp"

namespace db {
namespace internal {

/// One submitted statement, from Submit to its completion. While it is in flight its
/// connection's pipeline holds it (by pointer); the loop owns it otherwise.
struct Job : Pending {
  Statement stmt;
  ParamList params;
  Completion done;
  Clock::time_point start;
  bool writes = false;  // may wait for its commit to reach the disk (MayWrite)
  Clock::time_point sent;
};

}  // namespace internal

/// One event thread: its own connections, each in pipeline mode and used by this thread alone,
/// and a connector thread that opens more of them from the pool without holding up the loop. A
/// turn of the loop takes what was submitted, places every statement (see internal::Placement),
/// sends each connection's share in one write where the socket allows it, waits for any answer,
/// and runs the completions of every statement whose outcome arrived.
class Pool::Impl::Loop {
 public:
  /// The descriptors a loop waits on: its epoll set and the eventfd that wakes it.
  struct Fds {
    common::UniqueFd epoll;
    common::UniqueFd wake;
  };
  /// Makes them, or says with the system's words why it could not.
  static Result<Fds> OpenFds();

  Loop(Impl& pool, std::weak_ptr<Impl> self, std::size_t max_conns, std::size_t awake_limit,
       Fds fds);
  ~Loop();

  const Impl* pool() const { return &pool_; }

  /// Queues a job; fails it at once when the loop has stopped.
  void Push(std::unique_ptr<internal::Job> job);

  /// Fails everything still queued or in flight with kClosedError and ends both threads.
  void Stop();

  static thread_local Loop* t_current;

 private:
  using Job = internal::Job;
  using JobPtr = std::unique_ptr<Job>;
  struct Connection;

  void Wake();
  static void Complete(Job& job, Result<std::vector<Row>> outcome);
  void Finish(JobPtr job);
  void Run();
  bool TakeIn();
  bool Wait(std::vector<epoll_event>& events);
  int SleepTimeout() const;
  void GiveUpSilent();
  void Stopped();
  void ShowAwake();
  std::size_t Live() const;
  void Add(Lease lease);
  void Place();
  void PlaceOne(JobPtr job);
  void Grow();
  void SendRound();
  void SendShare(Connection& c);
  void SetCork(Connection& c, int on);
  void WantWrite(Connection& c, bool on);
  void Service(Connection& c, std::uint32_t events);
  void Collect(Connection& c);
  void Retire(Connection& c);
  void FinishDone();
  void Prune();
  void Connect();
  void OpenConnections(std::size_t n);

  Impl& pool_;
  const std::weak_ptr<Impl> self_;
  const std::size_t max_conns_;
  const Fds fds_;

  // Shared with the submitters and the connector.
  common::Mutex mu_;
  std::vector<JobPtr> queue_ GUARDED_BY(mu_);
  std::vector<Lease> arrived_ GUARDED_BY(mu_);
  std::optional<Error> connect_error_ GUARDED_BY(mu_);
  bool sleeping_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Connections asked of the connector and not opened yet.
  std::size_t wanted_ GUARDED_BY(mu_) = 0;
  common::CondVar connector_cv_;

  // The loop thread's own.
  std::vector<JobPtr> local_;    // submitted on this thread, not placed yet
  std::vector<JobPtr> backlog_;  // waiting for a connection
  bool unsent_ = false;          // SendRound put statements back in the backlog
  std::vector<std::unique_ptr<Connection>> conns_;
  Clock::time_point last_placed_ = Clock::now();
  internal::Placement placement_;
  std::vector<internal::Pending*> got_;  // handed back by a pipeline, not collected yet
  std::vector<JobPtr> done_;             // outcomes of this turn, completions not run yet
  std::size_t shown_awake_ = 0;          // this loop's part of PoolStats::awake

  std::thread thread_;
  std::thread connector_;
};

}  // namespace db
