// Linked into every test binary (as an object, so that nothing drops it): the support code's
// failures become failures of the running test.

#include <gtest/gtest.h>

#include "support/failure.hpp"

namespace {

void AddFailure(const std::string& message) { ADD_FAILURE() << message; }

const bool kInstalled = [] {
  testsupport::SetFailureReporter(AddFailure);
  return true;
}();

}  // namespace
