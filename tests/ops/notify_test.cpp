// The service manager's notification datagram: sent to a path or to an abstract name, refused
// for names that cannot be a socket, and the watchdog interval read only when it is meant for us.

#include "ops/notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/notify_receiver.hpp"
#include "support/process.hpp"

namespace {

// Sends state strings to a receiver the test has bound and reads them back, checks the refusals,
// and then drives the watchdog query through environment variables. Those variables belong to the
// whole process, so the last test sets or unsets all three for each row and removes them before
// its final check.
TEST(Notify, ReachesAPathAndAnAbstractName) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // The leading @ marks an abstract name, which has no file; the process id keeps parallel runs
  // apart.
  const std::string abstract = "@kovra-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    testsupport::NotifyReceiver r(name);
    ASSERT_TRUE(r.bound()) << name;
    ASSERT_TRUE(ops::NotifyTo(name, "READY=1").ok()) << name;
    EXPECT_EQ(r.Receive(), "READY=1") << name;
    ASSERT_TRUE(ops::NotifyTo(name, "STOPPING=1").ok()) << name;
    EXPECT_EQ(r.Receive(), "STOPPING=1") << name;
  }
}

TEST(Notify, RefusesNamesThatCannotBeASocket) {
  // The last name is absolute but, at 201 characters, longer than a Unix socket address can hold
  // (108 bytes on Linux).
  for (const std::string& name :
       {std::string(""), std::string("relative/path"), "/" + std::string(200, 'x')}) {
    EXPECT_FALSE(ops::NotifyTo(name, "READY=1").ok()) << name;
  }
  EXPECT_FALSE(ops::NotifyTo("/nonexistent-dir/notify", "READY=1").ok());
}

TEST(Notify, WatchdogIntervalOnlyWhenMeantForThisProcess) {
  struct Case {
    const char* socket;
    const char* usec;
    std::string pid;
    long long want;  // -1: none
  };
  const std::string me = std::to_string(::getpid());
  // A missing pid or our own gives the interval; pid 1 names another process. An empty socket, a
  // zero or a unit suffix such as "3s" gives none.
  const Case cases[] = {
      {"/run/x", "3000000", "", 3000000},
      {"/run/x", "3000000", me, 3000000},
      {"/run/x", "3000000", "1", -1},
      {"", "3000000", "", -1},
      {"/run/x", "", "", -1},
      {"/run/x", "0", "", -1},
      {"/run/x", "3s", "", -1},
  };
  for (const Case& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.socket, 1);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    auto got = ops::WatchdogInterval();
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.socket << " " << c.usec << " " << c.pid;
    } else {
      ASSERT_TRUE(got.has_value()) << c.usec;
      // The count is in microseconds, as in the variable: 3000000 is three seconds.
      EXPECT_EQ(got->count(), c.want);
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_TRUE(ops::Notify("READY=1").ok());  // no manager: nothing to do, no error
}

}  // namespace
