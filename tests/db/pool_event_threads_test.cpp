// The event threads of Submit without a database server: a pool that cannot make the
// descriptors they wait on says why, at once, and starts them at a later Submit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "db/db.hpp"

namespace {

using ::testing::HasSubstr;

constexpr db::Statement kOne{"eventthreadtest_one", "SELECT 1"};

// Lowers the process's descriptor limit to nothing while it lasts: every new descriptor fails.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit none = saved_;
    none.rlim_cur = 0;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(PoolEventThreads, SubmitFailsAtOnceWithTheSystemsReasonWhenTheyCannotStart) {
  std::optional<common::Error> failed;
  // Port 1 on loopback refuses: nothing here reaches a server.
  auto pool = db::Pool::Create("host=127.0.0.1 port=1").value();
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.ok());
    pool->Submit(kOne, {}, [&](common::Result<std::vector<db::Row>> r) {
      ASSERT_FALSE(r.ok());
      failed = r.error();
    });
    // Nothing could take the statement: it has failed before Submit returned.
    ASSERT_TRUE(failed.has_value());
  }
  EXPECT_THAT(failed->message(), HasSubstr(std::generic_category().message(EMFILE)));
  EXPECT_THAT(failed->message(), HasSubstr("event thread"));

  // With descriptors to be had again, the next Submit starts the threads, which try to connect.
  std::promise<common::Result<std::vector<db::Row>>> outcome;
  pool->Submit(kOne, {},
               [&](common::Result<std::vector<db::Row>> r) { outcome.set_value(std::move(r)); });
  auto later = outcome.get_future();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = later.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), common::ErrorKind::kUnavailable) << r.error().message();
  pool->Close();
}

}  // namespace
