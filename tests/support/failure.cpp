/*
 * Routes failure messages through one process-wide atomic function pointer, which starts at
 * standard error and can be replaced while other threads report.
 */
#include "support/failure.hpp"

#include <atomic>
#include <cstdio>

namespace testsupport {
namespace {

void ToStandardError(const std::string& message) {
  std::fprintf(stderr, "failure: %s\n", message.c_str());
}

std::atomic<FailureReporter>& Reporter() {
  static std::atomic<FailureReporter> reporter{ToStandardError};
  return reporter;
}

}  // namespace

void ReportFailure(const std::string& message) { Reporter().load()(message); }

void SetFailureReporter(FailureReporter reporter) {
  // Null restores the default, so ReportFailure never calls through a null pointer.
  Reporter().store(reporter != nullptr ? reporter : ToStandardError);
}

}  // namespace testsupport
