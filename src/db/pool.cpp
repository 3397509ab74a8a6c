// The pool: checkouts and their leases, the connections lease scopes share, and the public API.

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "config/config.hpp"
#include "db/conninfo.hpp"
#include "db/db.hpp"
#include "db/event_loop.hpp"
#include "db/pool_impl.hpp"
#include "db/telemetry.hpp"

namespace db {

using internal::Clock;
using internal::kClosedError;
using internal::Outcome;
using internal::ParamList;
using internal::Shared;
using internal::Waiter;

namespace {

// The lease scope open on this thread, if any: the pool it is bound to (the first one used
// inside it, kept alive while the scope is on one of its connections) and that connection.
struct ScopeState {
  bool open = false;
  std::shared_ptr<Pool::Impl> pool;
  Shared* shared = nullptr;
};

thread_local ScopeState t_scope;

// The key of this thread's innermost SubmitAffinity, if any.
thread_local std::optional<std::uint64_t> t_affinity;

}  // namespace

Pool::Impl::Impl(std::string conninfo, std::vector<std::string> secrets, PoolOptions options,
                 std::optional<Clock::duration> deadline)
    : conninfo_(std::move(conninfo)),
      secrets_(std::move(secrets)),
      options_(options),
      deadline_(deadline) {
  if (options_.max_open == 0) options_.max_open = 1;
  // The event threads and the scopes keep their connections for a while after use; a quarter
  // of the pool stays out of their reach, so that a flood never leaves a blocking statement (a
  // command's read) waiting for one of theirs. Unchanged at the default limits (64 of 100).
  const std::size_t reserve =
      options_.max_open > 1 ? std::max<std::size_t>(1, options_.max_open / 4) : 0;
  options_.max_shared = std::min(options_.max_shared, options_.max_open - reserve);
}

Pool::Impl::~Impl() { Close(); }

Result<std::vector<Row>> Pool::Impl::Run(const std::shared_ptr<Impl>& self, const Context& ctx,
                                         const Statement& stmt, const std::vector<Value>& params,
                                         bool want_rows) {
  if (closed_flag_.load(std::memory_order_acquire)) return Error(kClosedError);
  const ParamList texts = internal::ParamTexts(params);
  ScopeState& scope = t_scope;
  if (scope.open && options_.max_shared > 0 && (!scope.pool || scope.pool.get() == this)) {
    return RunInScope(self, ctx, stmt, texts, want_rows);
  }
  auto lease = Acquire(self, ctx);
  if (!lease.ok()) return lease.error();
  Outcome out;
  {
    const telemetry::StatementTimer timer(stmt.name);
    out = lease.value()->Run(stmt, texts, want_rows);
  }
  if (out.lost) lease.value().MarkBroken();
  return ToResult(std::move(out));
}

Result<std::vector<Row>> Pool::Impl::RunInScope(const std::shared_ptr<Impl>& self,
                                                const Context& ctx, const Statement& stmt,
                                                const ParamList& params, bool want_rows) {
  ScopeState& scope = t_scope;
  if (!scope.pool) scope.pool = self;
  for (int attempt = 0;; ++attempt) {
    if (scope.shared == nullptr) {
      auto shared = Attach(ctx);
      if (!shared.ok()) return shared.error();
      scope.shared = shared.value();
    }
    Outcome out;
    {
      const telemetry::StatementTimer timer(stmt.name);
      out = scope.shared->conn->Run(stmt, params, want_rows);
    }
    if (out.lost) {
      // Left at once: the scope's next statement, or a retry of the whole task, must not meet
      // the dead connection again.
      Detach(scope.shared, true);
      scope.shared = nullptr;
      // Lost before this statement was even sent: it goes to a fresh connection instead.
      if (out.not_sent && attempt == 0) continue;
    }
    return ToResult(std::move(out));
  }
}

void Pool::Impl::Release(std::unique_ptr<Conn> conn, bool broken) {
  mu_.Lock();
  ReleaseLocked(std::move(conn), broken);
}

void Pool::Impl::Detach(Shared* shared, bool lost) {
  common::ReleasableMutexLock lock(mu_);
  if (lost) shared->retired = true;
  --scopes_;
  if (--shared->scopes > 0) return;
  // While other scopes run, a connection without scopes stays in the shared set for the next
  // one: a flood keeps its connections through the gaps of its intake. Once no scope has run
  // for shared_linger, the set goes back to the pool, whose idle limit then applies; a flood
  // whose intake runs dry now and then would otherwise close and reopen all but the idle
  // limit's worth of its connections each time.
  if (!shared->retired && !closed_) {
    if (scopes_ > 0) return;
    if (options_.shared_linger > Clock::duration::zero()) {
      quiet_since_ = Clock::now();
      if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
      lock.Release();
      reaper_cv_.NotifyOne();
      return;
    }
  }
  std::vector<std::unique_ptr<Conn>> back;
  for (auto it = shared_.begin(); it != shared_.end();) {
    if ((*it)->scopes == 0 && (it->get() == shared || scopes_ == 0 || (*it)->retired)) {
      back.push_back(std::move((*it)->conn));
      it = shared_.erase(it);
    } else {
      ++it;
    }
  }
  lock.Release();
  ReturnShared(std::move(back));
}

// Gives connections taken out of the shared set back to the pool.
void Pool::Impl::ReturnShared(std::vector<std::unique_ptr<Conn>> back) {
  for (auto& conn : back) {
    const bool lost_now = conn->Lost();
    mu_.Lock();
    ReleaseLocked(std::move(conn), lost_now);
  }
}

// Gives the shared set back to the pool once no scope has run for shared_linger.
void Pool::Impl::Reap() {
  mu_.Lock();
  while (!closed_) {
    if (scopes_ > 0 || shared_.empty()) {
      reaper_cv_.Wait(mu_);
      continue;
    }
    const auto due = quiet_since_ + options_.shared_linger;
    if (Clock::now() < due) {
      reaper_cv_.WaitUntil(mu_, due);
      continue;
    }
    std::vector<std::unique_ptr<Conn>> back;
    for (auto& s : shared_) back.push_back(std::move(s->conn));
    shared_.clear();
    mu_.Unlock();
    ReturnShared(std::move(back));
    mu_.Lock();
  }
  mu_.Unlock();
}

void Pool::Impl::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    common::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    open_ -= idle_.size();
    idle.swap(idle_);
    idle_since_.clear();
    // Shared connections without a scope are as good as idle; the others are closed when
    // their last scope leaves.
    for (auto it = shared_.begin(); it != shared_.end();) {
      if ((*it)->scopes == 0) {
        idle.push_back(std::move((*it)->conn));
        --open_;
        --in_use_;
        it = shared_.erase(it);
      } else {
        ++it;
      }
    }
    waiters.swap(waiters_);
    for (auto& w : waiters) w->woken = true;
  }
  for (auto& w : waiters) w->cv.NotifyOne();
  shared_cv_.NotifyAll();
  reaper_cv_.NotifyOne();
  if (reaper_.joinable()) reaper_.join();
  StopLoops();
  idle.clear();
}

PoolStats Pool::Impl::Stats() const {
  common::MutexLock lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = idle_.size();
  s.in_use = in_use_;
  s.opened_total = opened_total_;
  s.waits = waits_;
  s.handoffs = handoffs_;
  s.shared = shared_.size();
  s.submitted = submitted_.load(std::memory_order_relaxed);
  s.awake = awake_.load(std::memory_order_relaxed);
  if (deadline_) s.stuck = registry_->Overdue(Clock::now(), *deadline_);
  return s;
}

Result<Pool::Impl::Lease> Pool::Impl::Acquire(const std::shared_ptr<Impl>& self,
                                              const Context& ctx) {
  common::MutexLock lock(mu_);
  auto conn = AcquireLocked(ctx);
  if (!conn.ok()) return conn.error();
  return Lease(self, std::move(conn.value()));
}

// A shared connection for a scope: one that carries no scope, or one more while fewer than
// max_shared are shared and each already carries a scope; once max_shared are, the one with
// the fewest statements in flight (then the fewest scopes), so that a statement queues behind
// another's only when every connection has one on its way. With durable commits a statement
// behind another waits for that one's commit to reach the disk as well. Waits only when the
// pool has no connection to spare at all.
Result<Shared*> Pool::Impl::Attach(const Context& ctx) {
  common::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return Error(kClosedError);
    std::size_t live = 0;
    Shared* best = PickShared(Clock::now(), &live);
    const bool full = live + sharing_ >= options_.max_shared;
    if (best != nullptr && (best->scopes == 0 || full)) {
      ++best->scopes;
      ++scopes_;
      return best;
    }
    if (full) {
      // All of them are on their way: wait for the first to come up (or fail).
      if (!ctx.deadline()) {
        shared_cv_.Wait(mu_);
      } else if (!shared_cv_.WaitUntil(mu_, *ctx.deadline()) && ctx.Done()) {
        return Error("context deadline exceeded", common::ErrorKind::kDeadlineExceeded);
      }
      continue;
    }
    if (auto opened = OpenShared(ctx)) return *opened;
  }
}

// The shared connection with the fewest statements in flight (then the fewest scopes), and how
// many are live; retires those past their lifetime on the way.
Shared* Pool::Impl::PickShared(Clock::time_point now, std::size_t* live) {
  Shared* best = nullptr;
  std::size_t best_busy = 0;
  for (auto& s : shared_) {
    if (!s->retired && internal::Expired(*s->conn, options_.max_lifetime, now)) s->retired = true;
    if (s->retired) continue;
    ++*live;
    const std::size_t busy = s->conn->Busy();
    if (best == nullptr || busy < best_busy || (busy == best_busy && s->scopes < best->scopes)) {
      best = s.get();
      best_busy = busy;
    }
  }
  return best;
}

// One more shared connection, for this scope; nullopt when the scope should look again.
std::optional<Result<Shared*>> Pool::Impl::OpenShared(const Context& ctx) {
  ++sharing_;
  auto conn = AcquireLocked(ctx);
  --sharing_;
  // Those waiting may try in this one's place, or find the connection it opened.
  shared_cv_.NotifyAll();
  if (!conn.ok()) {
    // Another scope's connection may have come up meanwhile.
    const bool any = std::any_of(shared_.begin(), shared_.end(),
                                 [](const std::unique_ptr<Shared>& s) { return !s->retired; });
    if (any && !closed_) return std::nullopt;
    return Result<Shared*>(conn.error());
  }
  auto s = std::make_unique<Shared>();
  s->conn = std::move(conn.value());
  s->scopes = 1;
  ++scopes_;
  shared_.push_back(std::move(s));
  return Result<Shared*>(shared_.back().get());
}

// A connection from the idle list, a new one while below max_open, or the next one given
// back.
Result<std::unique_ptr<internal::Conn>> Pool::Impl::AcquireLocked(const Context& ctx) {
  bool counted_wait = false;
  for (;;) {
    if (closed_) return Error(kClosedError);
    bool closed = false;
    if (auto conn = TakeIdleLocked(&closed)) return conn;
    if (closed) return Error(kClosedError);
    if (open_ < options_.max_open) return OpenLocked();
    if (!counted_wait) {
      counted_wait = true;
      ++waits_;
    }
    // Woken because a connection was discarded: there is room for a new one.
    if (auto got = WaitLocked(ctx)) return std::move(*got);
  }
}

// The newest idle connection that is young enough, else a lingering shared one no scope is on.
// Sets `closed` when the pool closed while an expired one was being closed.
std::unique_ptr<internal::Conn> Pool::Impl::TakeIdleLocked(bool* closed) {
  const auto now = Clock::now();
  while (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    const Clock::time_point since = idle_since_.back();
    idle_since_.pop_back();
    const bool unused =
        options_.max_idle_time > Clock::duration::zero() && now - since > options_.max_idle_time;
    if (unused || internal::Expired(*conn, options_.max_lifetime, now)) {
      --open_;
      auto w = WakeFirstLocked();
      mu_.Unlock();
      if (w) w->cv.NotifyOne();
      conn.reset();  // closing talks to the server: not under the lock
      mu_.Lock();
      if (closed_) {
        *closed = true;
        return nullptr;
      }
      continue;
    }
    ++in_use_;
    return conn;
  }
  // A shared connection that no scope is on is as good as idle while it lingers.
  for (auto it = shared_.begin(); it != shared_.end(); ++it) {
    Shared& s = **it;
    if (s.scopes == 0 && !s.retired && !internal::Expired(*s.conn, options_.max_lifetime, now)) {
      std::unique_ptr<Conn> conn = std::move(s.conn);
      shared_.erase(it);
      return conn;  // counted in use already
    }
  }
  return nullptr;
}

// A new connection, counted as open while it is being opened.
Result<std::unique_ptr<internal::Conn>> Pool::Impl::OpenLocked() {
  ++open_;
  ++in_use_;
  ++opened_total_;
  mu_.Unlock();
  auto conn = Connect();
  mu_.Lock();
  if (!conn.ok()) {
    --open_;
    --in_use_;
    auto w = WakeFirstLocked();
    if (w) {
      mu_.Unlock();
      w->cv.NotifyOne();
      mu_.Lock();
    }
    return conn.error();
  }
  return std::move(conn.value());
}

// Waits for a connection given back; nullopt when woken to look again.
std::optional<Result<std::unique_ptr<internal::Conn>>> Pool::Impl::WaitLocked(const Context& ctx) {
  using Got = Result<std::unique_ptr<Conn>>;
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  bool timed_out = false;
  while (!w->conn && !w->woken) {
    if (!ctx.deadline()) {
      w->cv.Wait(mu_);
    } else if (!w->cv.WaitUntil(mu_, *ctx.deadline())) {
      timed_out = !w->conn && !w->woken;
      break;
    }
  }
  if (timed_out) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  if (w->conn) return Got(std::move(w->conn));
  if (closed_) return Got(Error(kClosedError));
  if (timed_out && ctx.Done()) {
    return Got(Error("context deadline exceeded", common::ErrorKind::kDeadlineExceeded));
  }
  return std::nullopt;
}

void Pool::Impl::ReleaseLocked(std::unique_ptr<Conn> conn, bool broken) {
  const bool good =
      !broken && !closed_ && !internal::Expired(*conn, options_.max_lifetime, Clock::now());
  if (good && !waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(conn);
    ++handoffs_;
    mu_.Unlock();
    w->cv.NotifyOne();  // still in use, by the waiter now
    return;
  }
  --in_use_;
  if (good && idle_.size() < options_.max_idle) {
    idle_.push_back(std::move(conn));
    idle_since_.push_back(Clock::now());
    mu_.Unlock();
    return;
  }
  --open_;
  auto w = WakeFirstLocked();  // a slot below the limit is free
  mu_.Unlock();
  if (w) w->cv.NotifyOne();
  conn.reset();  // closing talks to the server: not under the lock
}

std::shared_ptr<Waiter> Pool::Impl::WakeFirstLocked() {
  if (waiters_.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  w->woken = true;
  return w;
}

Result<std::unique_ptr<internal::Conn>> Pool::Impl::Connect() {
  internal::PGconnPtr pg(PQconnectdb(conninfo_.c_str()));
  if (!pg) return Fail("out of memory", common::ErrorKind::kOther);
  // Refused, timed out, or turned away by a server starting up or shutting down.
  if (PQstatus(pg.get()) != CONNECTION_OK) {
    Error refused = Fail(PQerrorMessage(pg.get()), common::ErrorKind::kUnavailable);
    if (connected_once_.load(std::memory_order_relaxed)) NoteConnectFailure(refused);
    return refused;
  }
  if (PQsetnonblocking(pg.get(), 1) != 0 || PQenterPipelineMode(pg.get()) != 1) {
    return Fail(PQerrorMessage(pg.get()), common::ErrorKind::kOther);
  }
  connected_once_.store(true, std::memory_order_relaxed);
  return std::make_unique<Conn>(std::move(pg), Clock::now(), registry_, deadline_);
}

void Pool::Impl::NoteConnectFailure(const Error& error) {
  // A server that turns every connection away ("too many clients") may do so thousands of
  // times a second: the log hears of it once a minute, with the server's reason. Until a
  // connection was ever opened, the caller reports the failure (start-up ends with it).
  constexpr auto kEvery = std::chrono::minutes(1);
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(connect_log_mu_);
    if (connect_logged_ && now - *connect_logged_ < kEvery) return;
    connect_logged_ = now;
  }
  common::Logf("database: cannot open a connection: {}", error.message());
}

Result<std::vector<Row>> Pool::Impl::ToResult(Outcome out) const {
  if (out.error) {
    return Fail(*out.error, out.lost ? common::ErrorKind::kUnavailable : common::ErrorKind::kOther,
                out.sqlstate);
  }
  return std::move(out.rows);
}

Error Pool::Impl::Fail(std::string_view message, common::ErrorKind kind,
                       const std::string& sqlstate) const {
  std::string text = internal::Redact(std::string(message), secrets_);
  if (sqlstate.empty()) return Error(std::move(text), kind);
  return Error::Sql(std::move(text), sqlstate, kind);
}

void Pool::Impl::Submit(const std::shared_ptr<Impl>& self, const Statement& stmt,
                        std::vector<Value> params, Completion done) {
  if (closed_flag_.load(std::memory_order_acquire)) {
    done(Error(kClosedError));
    return;
  }
  auto job = std::make_unique<internal::Job>();
  job->stmt = stmt;
  job->name = stmt.name;
  job->params = internal::ParamTexts(params);
  job->done = std::move(done);
  job->start = Clock::now();
  Loop* loop = Loop::t_current;
  if (loop != nullptr && loop->pool() == this) return loop->Push(std::move(job));
  if (!loops_started_.load(std::memory_order_acquire) && !StartLoops(self, job->done)) return;
  PickLoop()->Push(std::move(job));
}

// loops_ is complete and unchanging once loops_started_ is set (Submit saw it set, or set it):
// read without the lock, which a Submit would otherwise take for every statement.
Pool::Impl::Loop* Pool::Impl::PickLoop() NO_THREAD_SAFETY_ANALYSIS {
  const std::uint64_t pick =
      t_affinity ? *t_affinity : next_loop_.fetch_add(1, std::memory_order_relaxed);
  return loops_[static_cast<std::size_t>(pick % loops_.size())].get();
}

bool Pool::Impl::StartLoops(const std::shared_ptr<Impl>& self, Completion& done) {
  std::optional<Error> failed;
  {
    common::MutexLock lock(loops_mu_);
    if (closed_flag_.load(std::memory_order_acquire)) {
      failed = Error(kClosedError);
    } else if (loops_.empty()) {
      failed = StartLoopsLocked(self);
    }
  }
  if (!failed) return true;
  Completion fail = std::move(done);
  fail(*failed);
  return false;
}

// Starts every event thread, or none: then the next Submit tries again.
std::optional<Error> Pool::Impl::StartLoopsLocked(const std::shared_ptr<Impl>& self) {
  // Every thread needs a connection of its own, and together they hold at most max_shared
  // (one at the least): no more threads than that, and the connections split between them.
  const std::size_t conns = std::max<std::size_t>(1, options_.max_shared);
  const std::size_t threads =
      std::clamp<std::size_t>(options_.event_threads, std::size_t{1}, conns);
  const std::size_t awake = options_.awake_limit == 0 ? conns : options_.awake_limit;
  std::vector<Loop::Fds> fds;
  for (std::size_t i = 0; i < threads; ++i) {
    auto opened = Loop::OpenFds();
    if (!opened.ok()) return opened.error();
    fds.push_back(std::move(opened.value()));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    const std::size_t share = conns / threads + (i < conns % threads ? 1 : 0);
    const std::size_t awake_share = awake / threads + (i < awake % threads ? 1 : 0);
    loops_.push_back(std::make_unique<Loop>(*this, self, share, awake_share, std::move(fds[i])));
  }
  loops_started_.store(true, std::memory_order_release);
  return std::nullopt;
}

void Pool::Impl::StopLoops() {
  // The loops themselves stay until the pool's state ends: a Submit that raced with the close
  // may still be handing a job to one, which then fails it.
  common::MutexLock lock(loops_mu_);
  for (auto& l : loops_) l->Stop();
}

SubmitAffinity::SubmitAffinity(std::uint64_t key) : outer_(t_affinity) { t_affinity = key; }

SubmitAffinity::~SubmitAffinity() { t_affinity = outer_; }

LeaseScope::LeaseScope() : outermost_(!t_scope.open) { t_scope.open = true; }

LeaseScope::~LeaseScope() {
  if (!outermost_) return;
  ScopeState state = std::move(t_scope);
  t_scope = ScopeState{};
  if (state.shared != nullptr) state.pool->Detach(state.shared, false);
  // The pool may end here, after its connection went back to it.
  state.pool.reset();
}

Result<std::shared_ptr<Pool>> Pool::Create(std::string conninfo, PoolOptions options) {
  auto info = internal::ParseConnInfo(conninfo);
  if (!info.ok()) return info.error();
  // What the string sets of the pool's limits wins over the caller's.
  const internal::PoolSettings& set = info.value().pool;
  if (set.max_conns) options.max_open = *set.max_conns;
  if (set.min_conns) options.max_idle = *set.min_conns;
  if (set.max_conn_lifetime) options.max_lifetime = *set.max_conn_lifetime;
  if (set.max_conn_idle_time) options.max_idle_time = *set.max_conn_idle_time;
  return std::shared_ptr<Pool>(new Pool(
      std::make_shared<Impl>(std::move(info.value().effective), std::move(info.value().secrets),
                             options, internal::SilenceDeadline(info.value().statement_timeout))));
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leases and scopes still out keep the state alive; the pool itself is closed now.
Pool::~Pool() { impl_->Close(); }

Status Pool::Ping(const Context& ctx) {
  static constexpr Statement kPing{"kovra_ping", "SELECT 1"};
  auto r = impl_->Run(impl_, ctx, kPing, {}, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

Result<std::optional<Row>> Pool::QueryRow(const Context& ctx, const Statement& stmt,
                                          std::vector<Value> params) {
  auto r = impl_->Run(impl_, ctx, stmt, params, true);
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(r->front()));
}

Result<std::vector<Row>> Pool::Query(const Context& ctx, const Statement& stmt,
                                     std::vector<Value> params) {
  return impl_->Run(impl_, ctx, stmt, params, true);
}

Status Pool::Exec(const Context& ctx, const Statement& stmt, std::vector<Value> params) {
  auto r = impl_->Run(impl_, ctx, stmt, params, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

void Pool::Close() { impl_->Close(); }

void Pool::Submit(const Statement& stmt, std::vector<Value> params, Completion done) {
  impl_->Submit(impl_, stmt, std::move(params), std::move(done));
}

void Pool::SubmitRow(const Statement& stmt, std::vector<Value> params,
                     std::function<void(Result<std::optional<Row>>)> done) {
  Submit(stmt, std::move(params), [done = std::move(done)](Result<std::vector<Row>> rows) {
    if (!rows.ok()) return done(rows.error());
    if (rows->empty()) return done(std::optional<Row>());
    done(std::optional<Row>(std::move(rows->front())));
  });
}

PoolStats Pool::Stats() const { return impl_->Stats(); }

Result<std::shared_ptr<Pool>> NewDB(const config::Config& cfg) {
  auto pool = Pool::Create(cfg.DBHost, PoolOptions{});
  if (!pool.ok()) return pool.error();
  auto ping = pool.value()->Ping(Context::Background());
  if (!ping.ok()) return ping.error();  // the pool is dropped; start-up ends right after
  return pool;
}

}  // namespace db
