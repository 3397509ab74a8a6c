/*
 * Answers the operator's paths, with two routes to readiness: Handle runs the probe on the
 * caller's thread, while Defer queues the responder for a background thread. That thread calls
 * Ready once per batch and gives every responder in it the same reply. The mutex guards the probe,
 * the queue and the stop flag.
 */
#include "ops/endpoints.hpp"

#include <utility>

#include "common/metrics.hpp"

namespace ops {

ReadyProbe AllReady(std::vector<ReadyProbe> checks) {
  return [checks = std::move(checks)] {
    for (const ReadyProbe& check : checks) {
      if (std::string reason = check(); !reason.empty()) return reason;
    }
    return std::string();
  };
}

Endpoints::~Endpoints() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (prober_.joinable()) prober_.join();
}

void Endpoints::SetReadyProbe(ReadyProbe probe) {
  std::lock_guard<std::mutex> lock(mu_);
  probe_ = std::move(probe);
}

HttpReply Endpoints::Handle(std::string_view path) {
  if (path == "/metrics") {
    return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8",
                     common::metrics::Registry::Scrape()};
  }
  if (path == "/healthz") return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") return Ready();
  return HttpReply{404, "text/plain; charset=utf-8", "not found\n"};
}

HttpReply Endpoints::Ready() {
  ReadyProbe probe;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the probe runs without mu_; a slow one would otherwise block Defer on its
    // caller's thread.
    probe = probe_;
  }
  const std::string reason = probe ? probe() : "starting";
  if (reason.empty()) return HttpReply{200, "text/plain; charset=utf-8", "ready\n"};
  return HttpReply{503, "text/plain; charset=utf-8", reason + "\n"};
}

bool Endpoints::Defer(const HttpRequestView& request, const HttpRespond& respond) {
  if (request.path != "/readyz") return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    asking_.push_back(respond);
    // Under the same lock as the stopping_ check, so no thread can start once the destructor has
    // set the flag and gone on to join.
    if (!prober_.joinable()) prober_ = std::thread([this] { AnswerReadiness(); });
  }
  cv_.notify_one();
  return true;
}

void Endpoints::AnswerReadiness() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The predicate is tested before sleeping, so requests queued during a probe are not missed.
    cv_.wait(lock, [this] { return stopping_ || !asking_.empty(); });
    if (stopping_) return;
    std::vector<HttpRespond> batch = std::move(asking_);
    // A moved-from vector's contents are unspecified; clearing guarantees no responder is answered
    // twice.
    asking_.clear();
    lock.unlock();
    const HttpReply reply = Ready();
    for (const HttpRespond& respond : batch) respond(reply);
    lock.lock();
  }
}

}  // namespace ops
