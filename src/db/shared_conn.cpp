#include "db/shared_conn.hpp"

#include <poll.h>

#include <utility>

namespace db::internal {

// One blocking caller's statement. It lives on the caller's stack and is touched under its
// connection's lock only. Every notification of its condition variable is made under that lock
// too, so the caller, who needs the lock to return, cannot end it while a notifier is at it.
struct Conn::Request : Pending {
  bool done = false;
  std::condition_variable cv;
};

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
  std::unique_lock<std::mutex> lock(mu_);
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
      Read(lock, req);
    } else {
      req.cv.wait(lock);
    }
  }
  Outcome out;
  out.rows = std::move(req.rows);
  out.error = std::move(req.error);
  out.lost = req.lost;
  return out;
}

// Reads outcomes for every caller until `mine` is done, then hands the reading to the oldest
// statement still in flight. Called and returns with the lock held; waits on the socket without
// it, so that other callers can send meanwhile.
void Conn::Read(std::unique_lock<std::mutex>& lock, Request& mine) {
  reading_ = true;
  std::vector<Pending*> finished;
  for (;;) {
    pipe_.TakeResults(finished);
    Finish(finished);
    if (mine.done) break;
    const int flushed = pipe_.Flush(finished);  // 1: more to send once the socket takes it
    if (flushed < 0) break;
    const int fd = PQsocket(pipe_.handle());
    if (fd < 0) {
      pipe_.Lose(PQerrorMessage(pipe_.handle()), finished);
      break;
    }
    lock.unlock();
    pollfd p{fd, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    // A caller that sends while this thread waits here leaves what the socket did not take in
    // the client's buffer, and cannot widen this wait to POLLOUT; the server may need exactly
    // that (a sync) before it answers anything. The timeout bounds how long such output waits:
    // each turn flushes it. Everything else that ends the wait arrives on the socket.
    ::poll(&p, 1, 1000);
    lock.lock();
    if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 && !pipe_.Consume(finished)) {
      break;
    }
  }
  Finish(finished);
  reading_ = false;
  if (!pipe_.empty()) static_cast<Request*>(pipe_.front())->cv.notify_one();
}

// Tells the callers of the finished statements, under the lock.
void Conn::Finish(std::vector<Pending*>& finished) {
  for (Pending* p : finished) {
    auto* r = static_cast<Request*>(p);
    r->done = true;
    r->cv.notify_one();
  }
  finished.clear();
}

}  // namespace db::internal
