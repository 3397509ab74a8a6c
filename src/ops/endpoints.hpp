#pragma once

// What the operator's HTTP listener answers: /metrics, /healthz and /readyz, nothing else.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ops/http_server.hpp"

namespace ops {

/// Empty when the bot is ready to serve, else a short reason ("gateway: reconnecting").
using ReadyProbe = std::function<std::string()>;

class Endpoints {
 public:
  /// Until a probe is set, /readyz answers 503 "starting".
  void SetReadyProbe(ReadyProbe probe);

  /// /metrics: the registry in the Prometheus text format; /healthz: 200 "ok" while the process
  /// answers; /readyz: 200 "ready" or 503 with the probe's reason; anything else 404.
  HttpReply Handle(std::string_view path);

 private:
  std::mutex mu_;
  ReadyProbe probe_;
};

}  // namespace ops
