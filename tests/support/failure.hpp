#pragma once

// How the support code (processes, clusters, the bot harness) reports that it could not do what
// it was asked: in the tests a failure of the running test, in the tools and benchmarks a line on
// standard error. Either way the caller goes on, and checks the result it got.

#include <string>

namespace testsupport {

/// Reports one failure.
void ReportFailure(const std::string& message);

/// Where ReportFailure goes instead of standard error; the test framework's glue sets it.
using FailureReporter = void (*)(const std::string& message);
void SetFailureReporter(FailureReporter reporter);

}  // namespace testsupport
