#pragma once

// What the operator's HTTP listener answers: /metrics, /healthz and /readyz, nothing else.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ops/http_server.hpp"

namespace ops {

/// Empty when the bot is ready to serve, else a short reason ("gateway: reconnecting").
using ReadyProbe = std::function<std::string()>;

/// A probe made of checks run in turn: the first reason given is the answer, and checks after
/// it are not run.
ReadyProbe AllReady(std::vector<ReadyProbe> checks);

class Endpoints {
 public:
  Endpoints() = default;
  /// Waits for a readiness probe under way.
  ~Endpoints();
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  /// Until a probe is set, /readyz answers 503 "starting".
  void SetReadyProbe(ReadyProbe probe);

  /// /metrics: the registry in the Prometheus text format; /healthz: 200 "ok" while the process
  /// answers; /readyz: 200 "ready" or 503 with the probe's reason; anything else 404.
  HttpReply Handle(std::string_view path);

  /// As a deferred handler: takes /readyz and answers it as Handle does, from a thread of its
  /// own (started with the first), so that a probe waiting on a database delays no other
  /// request. Requests that come while a probe runs share the answer of the next one. Leaves
  /// every other path.
  bool Defer(const HttpRequestView& request, const HttpRespond& respond);

 private:
  HttpReply Ready();
  void AnswerReadiness();

  std::mutex mu_;
  std::condition_variable cv_;
  ReadyProbe probe_;
  std::vector<HttpRespond> asking_;  // /readyz requests the next probe answers
  bool stopping_ = false;
  std::thread prober_;
};

}  // namespace ops
