#include "db/shared_conn.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace db::internal {

// One blocking caller's statement. It lives on the caller's stack and is touched under its
// connection's lock only. Every notification of its condition variable is made under that lock
// too, so the caller, who needs the lock to return, cannot end it while a notifier is at it.
struct Conn::Request : Pending {
  std::string_view sql;
  const ParamList* params = nullptr;
  bool done = false;
  common::CondVar cv;
};

std::string SilenceError(Clock::duration deadline) {
  return fmt::format("no answer from the server for {} ms; the connection was given up",
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
}

void ConnRegistry::Add(const Pipeline* p) {
  std::lock_guard<std::mutex> lock(mu_);
  pipes_.insert(p);
}

void ConnRegistry::Remove(const Pipeline* p) {
  std::lock_guard<std::mutex> lock(mu_);
  pipes_.erase(p);
}

std::size_t ConnRegistry::Overdue(Clock::time_point now, Clock::duration deadline) const {
  const auto last = (now - deadline).time_since_epoch().count();
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(std::count_if(pipes_.begin(), pipes_.end(), [&](const auto* p) {
    const std::int64_t since = p->waiting_since_ticks();
    return since != 0 && since <= last;
  }));
}

Conn::Conn(PGconnPtr pg, Clock::time_point created, std::shared_ptr<ConnRegistry> registry,
           std::optional<Clock::duration> deadline)
    : pipe_(std::move(pg)), created_(created), registry_(std::move(registry)), deadline_(deadline) {
  if (registry_) registry_->Add(&pipe_);
}

Conn::~Conn() {
  if (registry_) registry_->Remove(&pipe_);
}

Outcome Conn::Run(const Statement& stmt, const ParamList& params, bool want_rows) {
  busy_.fetch_add(1, std::memory_order_relaxed);
  Outcome out = RunCounted(stmt, params, want_rows);
  busy_.fetch_sub(1, std::memory_order_relaxed);
  return out;
}

Outcome Conn::RunCounted(const Statement& stmt, const ParamList& params, bool want_rows) {
  Request req;
  req.name = stmt.name;
  req.want_rows = want_rows;
  req.sql = stmt.sql;
  req.params = &params;
  common::MutexLock lock(mu_);
  if (pipe_.lost()) {
    Outcome out;
    out.error = pipe_.lost_message();
    out.lost = true;
    out.not_sent = true;
    return out;
  }
  std::vector<Pending*> finished;
  // The flush request makes the server answer a prepare at once rather than at the sync, so
  // that the statements other callers send meanwhile find it ready sooner.
  if (!pipe_.Send(req, stmt.sql, params, /*flush_prepare=*/true)) {
    pipe_.Lose(PQerrorMessage(pipe_.handle()), finished);
  } else {
    pipe_.Flush(finished);
  }
  Finish(finished);
  while (!req.done) {
    if (!reading_) {
      Read(req);
    } else {
      req.cv.Wait(mu_);
    }
  }
  Outcome out;
  out.rows = std::move(req.rows);
  out.error = std::move(req.error);
  out.sqlstate = std::move(req.sqlstate);
  out.lost = req.lost;
  return out;
}

// Reads outcomes for every caller until `mine` is done, then hands the reading to the oldest
// statement still in flight. Called and returns with the lock held; waits on the socket without
// it, so that other callers can send meanwhile.
void Conn::Read(Request& mine) {
  reading_ = true;
  std::vector<Pending*> finished;
  for (;;) {
    pipe_.TakeResults(finished);
    // Silent past the deadline: the server would have cancelled the statement long ago, so the
    // connection is dead however open it looks (a failed-over address, a dropped NAT entry).
    if (deadline_ && pipe_.Overdue(Clock::now(), *deadline_)) {
      pipe_.Lose(SilenceError(*deadline_), finished);
    }
    Finish(finished);
    if (mine.done) break;
    const int flushed = pipe_.Flush(finished);  // 1: more to send once the socket takes it
    if (flushed < 0) break;
    const int fd = PQsocket(pipe_.handle());
    if (fd < 0) {
      pipe_.Lose(PQerrorMessage(pipe_.handle()), finished);
      break;
    }
    const int timeout = PollTimeout();
    mu_.Unlock();
    pollfd p{fd, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    // A caller that sends while this thread waits here leaves what the socket did not take in
    // the client's buffer, and cannot widen this wait to POLLOUT; the server may need exactly
    // that (a sync) before it answers anything. The timeout bounds how long such output waits:
    // each turn flushes it. Everything else that ends the wait arrives on the socket.
    ::poll(&p, 1, timeout);
    mu_.Lock();
    if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 && !pipe_.Consume(finished)) {
      break;
    }
  }
  Finish(finished);
  reading_ = false;
  if (!pipe_.empty()) static_cast<Request*>(pipe_.front())->cv.NotifyOne();
}

// At most a second, and no later than the deadline of the statement waiting longest.
int Conn::PollTimeout() const {
  constexpr std::int64_t kMaxMs = 1000;
  if (!deadline_ || pipe_.empty()) return static_cast<int>(kMaxMs);
  const auto left = pipe_.waiting_since() + *deadline_ - Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kMaxMs));
}

// Tells the callers of the finished statements, under the lock. A statement that never ran,
// sent behind a prepare that failed, goes again instead, behind what is in flight now.
void Conn::Finish(std::vector<Pending*>& finished) {
  while (!finished.empty()) {
    std::vector<Pending*> now;
    now.swap(finished);
    bool sent = false;
    for (Pending* p : now) {
      auto* r = static_cast<Request*>(p);
      if (r->resend && !pipe_.lost()) {
        r->resend = false;
        sent = true;
        if (!pipe_.Send(*r, r->sql, *r->params, /*flush_prepare=*/true)) {
          pipe_.Lose(PQerrorMessage(pipe_.handle()), finished);
        }
        continue;
      }
      if (r->resend) {
        r->lost = true;
        r->error = pipe_.lost_message();
      }
      r->done = true;
      r->cv.NotifyOne();
    }
    if (sent && !pipe_.lost()) pipe_.Flush(finished);
  }
}

}  // namespace db::internal
