#include "db/telemetry.hpp"

#include <string>
#include <unordered_map>

#include "common/metrics.hpp"

namespace db::telemetry {

StatementTimer::~StatementTimer() {
  ObserveStatement(
      statement_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void ObserveStatement(std::string_view statement, double seconds) {
  // Statement names are constants: each thread resolves a name once and keeps it, with no lock
  // on the way of every statement after that.
  thread_local std::unordered_map<const char*, common::metrics::Histogram> cache;
  auto it = cache.find(statement.data());
  if (it == cache.end()) {
    it = cache
             .emplace(statement.data(),
                      common::metrics::GetHistogram("kovra_db_statement_duration_seconds",
                                                    "Time of one statement on a pooled connection",
                                                    {{"statement", std::string(statement)}}))
             .first;
  }
  it->second.Observe(seconds);
}

}  // namespace db::telemetry
