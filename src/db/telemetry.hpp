#pragma once

// Statement latency for the process metrics (see common/metrics.hpp).

#include <chrono>
#include <string_view>

namespace db::telemetry {

/// Observes one run of the named statement (a name that lives as long as the process) that
/// took `seconds`.
void ObserveStatement(std::string_view statement, double seconds);

/// Observes the time from its construction to its destruction as one run of the named
/// statement (a name that lives as long as the process, as Statement names do).
class StatementTimer {
 public:
  explicit StatementTimer(std::string_view statement)
      : statement_(statement), start_(std::chrono::steady_clock::now()) {}
  ~StatementTimer();
  StatementTimer(const StatementTimer&) = delete;
  StatementTimer& operator=(const StatementTimer&) = delete;

 private:
  std::string_view statement_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace db::telemetry
