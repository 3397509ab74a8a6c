// What the pool adds to a connection string for the links it keeps (TCP keepalives), and the
// statement timeout it reads from the string to know when a silent connection is dead.

#include "db/conninfo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ConnInfoDefaults, KeepalivesAreAddedUnlessTheStringSetsAnyOfItsOwn) {
  // One keepalive setting in the string is enough to hold back all four defaults: with
  // keepalives_idle=60 neither the interval nor the count is filled in.
  const struct {
    const char* conninfo;
    bool added;
  } cases[] = {
      {"host=127.0.0.1 dbname=kovra", true},
      {"postgres://u@127.0.0.1:5432/kovra?sslmode=disable", true},
      {"host=127.0.0.1 keepalives=0", false},
      {"host=127.0.0.1 keepalives_idle=60", false},
      {"postgres://u@127.0.0.1/kovra?keepalives_count=9", false},
      {"service=kovra", false},  // the service file decides
  };
  for (const auto& c : cases) {
    auto info = db::internal::ParseConnInfo(c.conninfo);
    ASSERT_TRUE(info.ok()) << c.conninfo;
    const std::string& e = info->effective;
    // The four settings are searched for as one run of text, so a change to a value or to their
    // order fails here. Where `added` is false, only this exact run must be absent; the string's
    // own keepalive setting may still be there.
    EXPECT_EQ(e.find("keepalives=1 keepalives_idle=15 keepalives_interval=5 keepalives_count=3") !=
                  std::string::npos,
              c.added)
        << c.conninfo << " -> " << e;
  }
}

TEST(ConnInfoDefaults, TheStatementTimeoutIsReadAsTheServerReadsIt) {
  const struct {
    const char* options;
    // nullopt covers both a missing timeout and one that can't be read ("soon"). An explicit 0
    // stays 0ms, a value that was set.
    std::optional<milliseconds> want;
  } cases[] = {
      {"-c statement_timeout=2000", 2000ms},
      {"-cstatement_timeout=250", 250ms},
      {"--statement-timeout=5s", 5000ms},
      {"-c statement_timeout=1min -c search_path=x", 60000ms},
      {"-c statement_timeout=1500ms -c statement_timeout=3s", 3000ms},  // the last one wins
      {"-c statement_timeout=0", 0ms},
      {"-c search_path=x", std::nullopt},
      {"-c statement_timeout=soon", std::nullopt},
  };
  // A number without a unit counts as milliseconds, so 2000 is 2000ms, while 5s becomes 5000ms and
  // 1min 60000ms. The name may be written with dashes after "--", and the space after -c is
  // optional.
  for (const auto& c : cases) {
    EXPECT_EQ(db::internal::StatementTimeoutIn(c.options), c.want) << c.options;
  }
  // The pool's own default when the string sets none, and the string's own otherwise.
  EXPECT_EQ(db::internal::ParseConnInfo("host=127.0.0.1")->statement_timeout, 2000ms);
  // The quotes keep "-c statement_timeout=40" together as one value, since a bare space would end
  // it.
  EXPECT_EQ(db::internal::ParseConnInfo("host=127.0.0.1 options='-c statement_timeout=40'")
                ->statement_timeout,
            40ms);
}

TEST(ConnInfoDefaults, ASilentConnectionIsDeadALittleAfterTheStatementTimeout) {
  // The margin grows with the timeout: 2000ms gets 1000ms more and 10000ms gets 5000ms more, half
  // the timeout in both cases.
  EXPECT_EQ(db::internal::SilenceDeadline(2000ms), std::optional<std::chrono::nanoseconds>(3s));
  EXPECT_EQ(db::internal::SilenceDeadline(10000ms), std::optional<std::chrono::nanoseconds>(15s));
  // Half of 300ms would leave only 150ms of margin; the expected margin here is a full second, 300
  // + 1000 = 1300ms.
  EXPECT_EQ(db::internal::SilenceDeadline(300ms), std::optional<std::chrono::nanoseconds>(1300ms));
  // No timeout, no deadline: a statement may take as long as it takes.
  EXPECT_EQ(db::internal::SilenceDeadline(0ms), std::nullopt);
  // An unknown timeout is treated like a disabled one: without a limit on the statement, silence
  // proves nothing.
  EXPECT_EQ(db::internal::SilenceDeadline(std::nullopt), std::nullopt);
}

}  // namespace

namespace db::internal {
namespace {

// TakePoolSettings returns the string without its pool_ settings and puts their values in the
// struct; the other settings keep their order, and their quotes as well.
TEST(PoolSettings, AreTakenOutOfBothFormsAndAMalformedOneIsNamed) {
  using std::chrono::milliseconds;
  struct Case {
    std::string given;
    std::string rest;  // what the client gets; "" with an error
    std::string error;
    // Fields left out of a case stay empty, so {30} expects max_conns 30 and nullopt for the other
    // three.
    PoolSettings want = {};
  };
  // '1h30m' is 90 minutes, or 5400000ms. In a URL, taking out the first parameter must keep the
  // "?" for the next one, and taking out the only one must drop it. Unquoted, "1 hour" ends at the
  // space, so the error quotes just "1". A minimum of 0 is accepted, a maximum of 0 is not.
  const std::vector<Case> cases = {
      {"host=h dbname=d", "host=h dbname=d", ""},
      {"host=h pool_max_conns=8 dbname=d pool_min_conns = 2",
       "host=h dbname=d",
       "",
       {8, 2, std::nullopt, std::nullopt}},
      {"pool_max_conn_lifetime='1h30m' host=h pool_max_conn_idle_time=500ms",
       "host=h",
       "",
       {std::nullopt, std::nullopt, milliseconds(5400000), milliseconds(500)}},
      {"password='a b' pool_max_conns=30", "password='a b'", "", {30}},
      {"postgres://u@h/d?pool_max_conns=8&sslmode=disable&pool_max_conn_lifetime=0",
       "postgres://u@h/d?sslmode=disable",
       "",
       {8, std::nullopt, milliseconds(0)}},
      {"postgresql://h/d?pool_min_conns=0", "postgresql://h/d", "", {std::nullopt, 0}},
      {"host=h pool_max_conns=0", "", "DB_HOST pool_max_conns must be a whole number from 1"},
      {"host=h pool_max_conns=8x", "", "DB_HOST pool_max_conns must be a whole number"},
      {"postgres://h/d?pool_min_conns=-1", "", "DB_HOST pool_min_conns must be a whole number"},
      {"host=h pool_max_conn_lifetime=1 hour", "",
       "DB_HOST pool_max_conn_lifetime must be a duration such as 1h, 30m, 45s or 500ms, not "
       "\"1\""},
      {"host=h pool_max_conn_idle_time=5d", "", "DB_HOST pool_max_conn_idle_time must be a"},
      {"host=h pool_max_conns=2 pool_min_conns=3", "",
       "DB_HOST pool_min_conns (3) is above pool_max_conns (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Declared inside the loop so that no setting from one case is still there in the next.
    PoolSettings got;
    auto rest = TakePoolSettings(c.given, &got);
    if (!c.error.empty()) {
      ASSERT_FALSE(rest.ok());
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with c.error; the rest of it is free.
      EXPECT_EQ(rest.error().message().rfind(c.error, 0), 0u) << rest.error().message();
      // After an error there is no remaining string or setting to compare.
      continue;
    }
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(got.max_conns, c.want.max_conns);
    EXPECT_EQ(got.min_conns, c.want.min_conns);
    EXPECT_EQ(got.max_conn_lifetime, c.want.max_conn_lifetime);
    EXPECT_EQ(got.max_conn_idle_time, c.want.max_conn_idle_time);
  }
  // The client never sees them, and an error never shows the password.
  auto info = ParseConnInfo("host=h password=hunter22 pool_max_conns=nope");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message().find("hunter22"), std::string::npos);
  auto ok = ParseConnInfo("host=h pool_max_conns=8");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Searching for the bare prefix catches any pool setting left in the string, not just the one
  // given; the value itself must arrive in ok->pool.
  EXPECT_EQ(ok->effective.find("pool_"), std::string::npos) << ok->effective;
  EXPECT_EQ(ok->pool.max_conns, 8u);
}

}  // namespace
}  // namespace db::internal
