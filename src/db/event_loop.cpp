#include "db/event_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "db/telemetry.hpp"

namespace db {

using internal::Clock;
using internal::kClosedError;
using internal::Pending;
using internal::Rank;

namespace {

// Connections an event thread's connector opens at once.
constexpr std::size_t kParallelOpens = 8;

}  // namespace

struct Pool::Impl::Loop::Connection {
  explicit Connection(Lease l) : lease(std::move(l)), pipe(&lease->pipeline()) {}
  Lease lease;
  internal::Pipeline* pipe;  // the lease's, holding the statements in flight
  int fd = -1;
  std::vector<JobPtr> round;  // placed in this turn, not sent yet
  bool want_write = false;
  bool cork = true;  // TCP_CORK works on its socket (not on a Unix socket)
  bool retired = false;
  std::size_t writes = 0;       // statements in flight and in `round` that may write
  Clock::time_point last_done;  // when the last outcome arrived

  bool idle() const { return pipe->empty() && round.empty(); }
  internal::Load load() const { return {pipe->size(), round.size(), writes}; }
};

thread_local Pool::Impl::Loop* Pool::Impl::Loop::t_current = nullptr;

Result<Pool::Impl::Loop::Fds> Pool::Impl::Loop::OpenFds() {
  const auto failed = [](const char* call) {
    return Error(std::string("starting an event thread: ") + call + ": " +
                 std::generic_category().message(errno));
  };
  Fds fds;
  fds.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!fds.epoll.valid()) return failed("epoll_create1");
  fds.wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fds.wake.valid()) return failed("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(fds.epoll.get(), EPOLL_CTL_ADD, fds.wake.get(), &ev) != 0) {
    return failed("epoll_ctl");
  }
  return fds;
}

Pool::Impl::Loop::Loop(Impl& pool, std::weak_ptr<Impl> self, std::size_t max_conns,
                       std::size_t awake_limit, Fds fds)
    : pool_(pool),
      self_(std::move(self)),
      max_conns_(std::max<std::size_t>(1, max_conns)),
      fds_(std::move(fds)),
      placement_(awake_limit) {
  // The loop keeps the pool's state while it runs: a completion may drop the last reference to
  // the pool, which then closes on this thread and ends here, once the loop has let go.
  thread_ = std::thread([this, keep = self_.lock()]() mutable {
    Run();
    keep.reset();
  });
  connector_ = std::thread([this] { Connect(); });
}

Pool::Impl::Loop::~Loop() {
  Stop();
  // Ended on its own thread, as the last step of Run (see the constructor).
  if (thread_.joinable()) thread_.detach();
}

void Pool::Impl::Loop::Push(JobPtr job) {
  if (t_current == this) {
    local_.push_back(std::move(job));
    return;
  }
  bool wake = false;
  {
    common::MutexLock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      wake = std::exchange(sleeping_, false);
    }
  }
  if (job) {
    Complete(*job, pool_.Fail(kClosedError, common::ErrorKind::kOther));
    return;
  }
  if (wake) Wake();
}

void Pool::Impl::Loop::Stop() {
  {
    common::MutexLock lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  connector_cv_.NotifyAll();
  Wake();
  // Closed by one of its own completions: the loop ends once that completion returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (connector_.joinable()) connector_.join();
  std::vector<Lease> arrived;
  {
    common::MutexLock lock(mu_);
    arrived.swap(arrived_);
  }
}

void Pool::Impl::Loop::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fds_.wake.get(), &one, sizeof one);
}

void Pool::Impl::Loop::Complete(Job& job, Result<std::vector<Row>> outcome) {
  telemetry::ObserveStatement(job.stmt.name,
                              std::chrono::duration<double>(Clock::now() - job.start).count());
  Completion done = std::move(job.done);
  done(std::move(outcome));
}

void Pool::Impl::Loop::Finish(JobPtr job) {
  if (job->error) {
    const auto kind = job->lost ? common::ErrorKind::kUnavailable : common::ErrorKind::kOther;
    Complete(*job, pool_.Fail(*job->error, kind, job->sqlstate));
  } else {
    Complete(*job, std::move(job->rows));
  }
}

void Pool::Impl::Loop::Run() {
  t_current = this;
  ::pthread_setname_np(::pthread_self(), "kovra-db");
  std::vector<epoll_event> events(64);
  while (TakeIn()) {
    Place();
    Grow();
    SendRound();
    Prune();
    ShowAwake();
    // Completions submitted more, or statements wait to be placed again after a failed send.
    if (!local_.empty() || std::exchange(unsent_, false)) continue;
    if (!Wait(events)) break;
  }
  Stopped();
}

// Takes in what was submitted and the connections opened; false once the loop stops.
bool Pool::Impl::Loop::TakeIn() {
  std::optional<Error> connect_error;
  {
    common::MutexLock lock(mu_);
    if (stopping_) return false;
    for (auto& j : queue_) local_.push_back(std::move(j));
    queue_.clear();
    for (auto& l : arrived_) Add(std::move(l));
    arrived_.clear();
    connect_error = std::exchange(connect_error_, std::nullopt);
  }
  if (connect_error && Live() == 0) {
    // Nothing to run them on: those waiting fail with the reason (the award retries them).
    auto waiting = std::move(backlog_);
    backlog_.clear();
    for (auto& j : waiting) Complete(*j, *connect_error);
  }
  return true;
}

// Sleeps until an answer or a submission arrives, or the linger time ends, and runs the
// completions of what arrived; false once the loop stops.
bool Pool::Impl::Loop::Wait(std::vector<epoll_event>& events) {
  const int timeout = SleepTimeout();
  {
    common::MutexLock lock(mu_);
    if (stopping_) return false;
    if (!queue_.empty() || !arrived_.empty() || connect_error_) return true;
    sleeping_ = true;
  }
  const int n =
      ::epoll_wait(fds_.epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
  {
    common::MutexLock lock(mu_);
    sleeping_ = false;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    auto* c = static_cast<Connection*>(e.data.ptr);
    if (c == nullptr) {
      std::uint64_t count;
      [[maybe_unused]] const auto r = ::read(fds_.wake.get(), &count, sizeof count);
      continue;
    }
    Service(*c, e.events);
  }
  GiveUpSilent();
  FinishDone();
  return true;
}

// Endless unless a connection is idle, or has statements in flight under the pool's deadline:
// then until the linger time since the last statement has passed, so that Prune can give the
// connections back, or until the deadline of the statement that has waited longest.
int Pool::Impl::Loop::SleepTimeout() const {
  std::optional<Clock::time_point> due;
  auto sooner = [&due](Clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  const bool any_idle =
      std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->idle(); });
  if (any_idle && pool_.options_.submit_linger > Clock::duration::zero()) {
    sooner(last_placed_ + pool_.options_.submit_linger);
  }
  if (pool_.deadline_) {
    for (const auto& c : conns_) {
      if (!c->retired && !c->pipe->empty()) sooner(c->pipe->waiting_since() + *pool_.deadline_);
    }
  }
  if (!due) return -1;
  return static_cast<int>(
      std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count()) +
      1);
}

// Gives up the connections whose oldest statement has waited for the server past the pool's
// deadline, once what arrived meanwhile is read: the server would have cancelled the statement
// long before, so the connection is dead however open it looks, and its statements fail as lost.
void Pool::Impl::Loop::GiveUpSilent() {
  if (!pool_.deadline_) return;
  const auto now = Clock::now();
  for (auto& c : conns_) {
    if (c->retired || !c->pipe->Overdue(now, *pool_.deadline_)) continue;
    if (c->pipe->Consume(got_)) c->pipe->TakeResults(got_);
    if (!c->pipe->lost() && c->pipe->Overdue(now, *pool_.deadline_)) {
      c->pipe->Lose(internal::SilenceError(*pool_.deadline_), got_);
    }
    Collect(*c);
    if (c->pipe->lost()) Retire(*c);
  }
}

// Stopped: whatever is left fails, and the connections go back to the (closed) pool.
void Pool::Impl::Loop::Stopped() {
  std::vector<JobPtr> left;
  {
    common::MutexLock lock(mu_);
    for (auto& j : queue_) left.push_back(std::move(j));
    queue_.clear();
  }
  for (auto& j : local_) left.push_back(std::move(j));
  local_.clear();
  for (auto& j : backlog_) left.push_back(std::move(j));
  backlog_.clear();
  for (auto& c : conns_) {
    c->pipe->Drain(got_);
    for (Pending* p : got_) left.emplace_back(static_cast<Job*>(p));
    got_.clear();
    for (auto& j : c->round) left.push_back(std::move(j));
    c->lease.MarkBroken();
  }
  pool_.submitted_.fetch_sub(conns_.size(), std::memory_order_relaxed);
  conns_.clear();
  ShowAwake();
  t_current = nullptr;
  for (auto& j : left) Complete(*j, pool_.Fail(kClosedError, common::ErrorKind::kOther));
}

// Publishes how many of this loop's connections carry statements (PoolStats::awake).
void Pool::Impl::Loop::ShowAwake() {
  const auto now = static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->pipe->empty(); }));
  if (now == shown_awake_) return;
  if (now > shown_awake_) {
    pool_.awake_.fetch_add(now - shown_awake_, std::memory_order_relaxed);
  } else {
    pool_.awake_.fetch_sub(shown_awake_ - now, std::memory_order_relaxed);
  }
  shown_awake_ = now;
}

std::size_t Pool::Impl::Loop::Live() const {
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->retired; }));
}

void Pool::Impl::Loop::Add(Lease lease) {
  auto c = std::make_unique<Connection>(std::move(lease));
  c->fd = PQsocket(c->pipe->handle());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c.get();
  if (c->fd < 0 || ::epoll_ctl(fds_.epoll.get(), EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    c->lease.MarkBroken();
    return;
  }
  conns_.push_back(std::move(c));
  pool_.submitted_.fetch_add(1, std::memory_order_relaxed);
  last_placed_ = Clock::now();
}

// Every job of this turn, those waiting for a connection first, goes where Placement ranks
// best; what waits on a retired connection goes to another one.
void Pool::Impl::Loop::Place() {
  if (local_.empty() && backlog_.empty()) return;
  std::vector<JobPtr> jobs = std::move(backlog_);
  backlog_.clear();
  for (auto& j : local_) jobs.push_back(std::move(j));
  local_.clear();
  const auto now = Clock::now();
  last_placed_ = now;
  for (auto& c : conns_) {
    if (!c->retired && internal::Expired(*c->lease, pool_.options_.max_lifetime, now)) {
      c->retired = true;
    }
    if (c->retired) {
      for (auto& j : c->round) {
        if (j->writes) --c->writes;
        jobs.push_back(std::move(j));
      }
      c->round.clear();
    }
  }
  placement_.SetAwake(static_cast<std::size_t>(std::count_if(
      conns_.begin(), conns_.end(), [](const auto& c) { return !c->retired && !c->idle(); })));
  for (auto& j : jobs) PlaceOne(std::move(j));
}

void Pool::Impl::Loop::PlaceOne(JobPtr job) {
  Connection* best = nullptr;
  Rank best_rank = Rank::kThisTurn;
  std::size_t best_load = 0;
  for (auto& c : conns_) {
    if (c->retired) continue;
    const internal::Load load = c->load();
    const Rank rank = placement_.RankOf(load);
    if (best == nullptr ||
        internal::Placement::Better(rank, load.inflight + load.round, best_rank, best_load)) {
      best = c.get();
      best_rank = rank;
      best_load = load.inflight + load.round;
    }
  }
  if (best == nullptr) {
    backlog_.push_back(std::move(job));
    return;
  }
  if (best->idle()) placement_.AddAwake();
  job->writes = internal::MayWrite(job->stmt.sql);
  if (job->writes) ++best->writes;
  best->round.push_back(std::move(job));
}

// Once no connection is left idle, the server gets more connections to work on, up to the
// loop's share: an idle one is used only when every awake one is full, so that a flood's set
// is found during its first burst and a spare is there when the load grows.
void Pool::Impl::Loop::Grow() {
  if (Live() >= max_conns_ || placement_.AtAwakeLimit()) return;
  bool want = !backlog_.empty();
  if (!want && !conns_.empty()) {
    want = std::all_of(conns_.begin(), conns_.end(), [&](const std::unique_ptr<Connection>& c) {
      return c->retired || placement_.RankOf(c->load()) != Rank::kIdle;
    });
  }
  if (!want) return;
  bool ask = false;
  {
    common::MutexLock lock(mu_);
    // Opened but not taken in yet counts as there: else a second ask would overshoot the share.
    const std::size_t have = Live() + arrived_.size();
    if (wanted_ == 0 && have < max_conns_) {
      wanted_ = internal::ConnectionsToAsk(have, max_conns_);
      ask = true;
    }
  }
  if (ask) connector_cv_.NotifyOne();
}

// Sends each connection's share of this turn.
void Pool::Impl::Loop::SendRound() {
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    Connection& c = *conns_[i];
    if (c.round.empty() || c.retired) continue;
    SendShare(c);
  }
}

// Corked, so that several statements leave in one segment and wake the server once.
void Pool::Impl::Loop::SendShare(Connection& c) {
  const bool cork = c.cork && c.round.size() > 1;
  if (cork) SetCork(c, 1);
  std::vector<JobPtr> round = std::move(c.round);
  c.round.clear();
  bool ok = true;
  for (auto& j : round) {
    if (!ok) {
      if (j->writes) --c.writes;
      backlog_.push_back(std::move(j));  // never sent: it goes to another connection
      unsent_ = true;
      continue;
    }
    ok = c.pipe->Send(*j, j->stmt.sql, j->params, /*flush_prepare=*/false);
    j->sent = Clock::now();
    (void)j.release();  // the pipeline holds it now
  }
  if (cork && ok) SetCork(c, 0);
  const int flushed =
      ok ? c.pipe->Flush(got_) : (c.pipe->Lose(PQerrorMessage(c.pipe->handle()), got_), -1);
  if (flushed < 0) {
    Collect(c);
    Retire(c);
    FinishDone();
    return;
  }
  WantWrite(c, flushed == 1);
}

void Pool::Impl::Loop::SetCork(Connection& c, int on) {
  if (::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) c.cork = false;
}

void Pool::Impl::Loop::WantWrite(Connection& c, bool on) {
  if (c.want_write == on) return;
  c.want_write = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  ::epoll_ctl(fds_.epoll.get(), EPOLL_CTL_MOD, c.fd, &ev);
}

// Reads what arrived on a connection and collects every outcome that is complete.
void Pool::Impl::Loop::Service(Connection& c, std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) {
    const int flushed = c.pipe->Flush(got_);
    if (flushed < 0) {
      Collect(c);
      return Retire(c);
    }
    WantWrite(c, flushed == 1);
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
  if (c.pipe->Consume(got_)) c.pipe->TakeResults(got_);
  Collect(c);
  if (c.pipe->lost()) Retire(c);
}

// Takes back what the connection's pipeline handed over, for FinishDone; what arrived (not
// lost) counts for the placement.
void Pool::Impl::Loop::Collect(Connection& c) {
  for (Pending* p : got_) {
    JobPtr j(static_cast<Job*>(p));
    if (j->resend) {
      // It never ran (sent behind a prepare that failed): placed and sent again, prepared anew.
      if (j->writes) --c.writes;
      j->resend = false;
      backlog_.push_back(std::move(j));
      unsent_ = true;
      continue;
    }
    if (!j->lost) {
      if (j->writes) --c.writes;
      const auto now = Clock::now();
      placement_.Observe(j->writes, internal::ServerSeconds(j->sent, c.last_done, now));
      c.last_done = now;
    }
    done_.push_back(std::move(j));
  }
  got_.clear();
}

// The connection is gone: what waits to be sent on it goes to another one, and it goes back to
// the pool to be closed.
void Pool::Impl::Loop::Retire(Connection& c) {
  for (auto& j : c.round) backlog_.push_back(std::move(j));
  c.round.clear();
  c.writes = 0;
  c.lease.MarkBroken();
  c.retired = true;
  ::epoll_ctl(fds_.epoll.get(), EPOLL_CTL_DEL, c.fd, nullptr);
  // The client may have closed the socket already, and its number may come back with the
  // next connection: nothing of this one may unregister it.
  c.fd = -1;
}

void Pool::Impl::Loop::FinishDone() {
  for (auto& j : done_) Finish(std::move(j));
  done_.clear();
}

// Gives back the connections that are retired and idle, and all of them once none has had a
// statement for the linger time.
void Pool::Impl::Loop::Prune() {
  const auto linger = pool_.options_.submit_linger;
  const bool quiet = Clock::now() - last_placed_ >= linger;
  for (auto it = conns_.begin(); it != conns_.end();) {
    Connection& c = **it;
    if (c.idle() && (c.retired || quiet)) {
      if (c.fd >= 0) ::epoll_ctl(fds_.epoll.get(), EPOLL_CTL_DEL, c.fd, nullptr);
      it = conns_.erase(it);  // the lease goes back to the pool
      pool_.submitted_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      ++it;
    }
  }
}

// Opens the connections the loop asks for, up to kParallelOpens at once: opening one takes
// the server a few milliseconds, and a flood's set is wanted within its first burst.
void Pool::Impl::Loop::Connect() {
  for (;;) {
    std::size_t n = 0;
    {
      common::MutexLock lock(mu_);
      while (!stopping_ && wanted_ == 0) connector_cv_.Wait(mu_);
      if (stopping_) return;
      n = std::min(wanted_, kParallelOpens);
    }
    OpenConnections(n);
  }
}

// Opens `n` connections side by side and hands them (or the reason none came) to the loop.
void Pool::Impl::Loop::OpenConnections(std::size_t n) {
  std::vector<std::optional<Result<Lease>>> got(n);
  if (auto self = self_.lock()) {
    auto open = [&](std::size_t i) { got[i].emplace(self->Acquire(self, Context::Background())); };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < n; ++i) {
      try {
        helpers.emplace_back(open, i);
      } catch (const std::system_error&) {
        open(i);  // no thread to be had: this one opens it itself
      }
    }
    open(0);
    for (auto& t : helpers) t.join();
  } else {
    for (auto& g : got) g.emplace(Error(kClosedError));
  }
  bool wake = false;
  {
    common::MutexLock lock(mu_);
    for (auto& g : got) {
      if (g->ok()) {
        if (wanted_ > 0) --wanted_;
        arrived_.push_back(std::move(g->value()));
      } else {
        wanted_ = 0;  // asked for again by what still waits
        connect_error_ = g->error();
      }
    }
    wake = std::exchange(sleeping_, false);
  }
  if (wake) Wake();
}

}  // namespace db
