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
    EXPECT_EQ(e.find("keepalives=1 keepalives_idle=15 keepalives_interval=5 keepalives_count=3") !=
                  std::string::npos,
              c.added)
        << c.conninfo << " -> " << e;
  }
}

TEST(ConnInfoDefaults, TheStatementTimeoutIsReadAsTheServerReadsIt) {
  const struct {
    const char* options;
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
  for (const auto& c : cases) {
    EXPECT_EQ(db::internal::StatementTimeoutIn(c.options), c.want) << c.options;
  }
  // The pool's own default when the string sets none, and the string's own otherwise.
  EXPECT_EQ(db::internal::ParseConnInfo("host=127.0.0.1")->statement_timeout, 2000ms);
  EXPECT_EQ(db::internal::ParseConnInfo("host=127.0.0.1 options='-c statement_timeout=40'")
                ->statement_timeout,
            40ms);
}

TEST(ConnInfoDefaults, ASilentConnectionIsDeadALittleAfterTheStatementTimeout) {
  EXPECT_EQ(db::internal::SilenceDeadline(2000ms), std::optional<std::chrono::nanoseconds>(3s));
  EXPECT_EQ(db::internal::SilenceDeadline(10000ms), std::optional<std::chrono::nanoseconds>(15s));
  EXPECT_EQ(db::internal::SilenceDeadline(300ms), std::optional<std::chrono::nanoseconds>(1300ms));
  // No timeout, no deadline: a statement may take as long as it takes.
  EXPECT_EQ(db::internal::SilenceDeadline(0ms), std::nullopt);
  EXPECT_EQ(db::internal::SilenceDeadline(std::nullopt), std::nullopt);
}

}  // namespace
