// Whole-process tests of the database step of start-up: the real binary with a DB_HOST that
// cannot work, and the one fatal line it must write.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BotBinary;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::UnusedLocalPort;

constexpr const char* kPassword = "Hunter2S3cretPw";

bool Stamped(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Runs the bot with the given DB_HOST (the other three variables set) and expects the one fatal
// database line; returns it without its time stamp.
std::string FatalDatabaseLine(const std::string& db_host) {
  TempDir dir;
  dir.WriteFile(".env", "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\n");
  ProcessOptions opts;
  opts.program = BotBinary();
  opts.working_dir = dir.path().string();
  opts.env = {{"DB_HOST", db_host}};
  auto p = Process::Start(opts);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return "";
  const testsupport::ExitStatus status = p.value()->WaitOrKill(60s);
  const std::string err = p.value()->Stderr();
  EXPECT_TRUE(status.Exited(1)) << status.Describe() << "\nstderr:\n" << err;
  EXPECT_EQ(p.value()->Stdout(), "");
  auto lines = SplitLines(err);
  EXPECT_EQ(lines.size(), 1u) << "stderr:\n" << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
  if (lines.empty() || !Stamped(lines[0])) {
    ADD_FAILURE() << "no stamped line: " << err;
    return "";
  }
  EXPECT_THAT(lines[0], HasSubstr("Error creating database: ")) << err;
  EXPECT_THAT(err, Not(HasSubstr(kPassword))) << err;
  return lines[0].substr(20);
}

TEST(DatabaseStartupTest, ARefusedConnectionIsOneLineInEitherForm) {
  const std::string port = std::to_string(UnusedLocalPort());
  for (const std::string& db_host :
       {"host=127.0.0.1 port=" + port + " dbname=none user=none password=" + kPassword,
        "postgres://none:" + std::string(kPassword) + "@127.0.0.1:" + port + "/none"}) {
    const std::string line = FatalDatabaseLine(db_host);
    // libpq's two-line text, joined: the port it tried and its hint both survive.
    EXPECT_THAT(line, HasSubstr(port)) << db_host;
    EXPECT_THAT(line, HasSubstr("Connection refused Is the server running")) << line;
  }
}

TEST(DatabaseStartupTest, AMalformedStringDoesNotShowThePassword) {
  const std::string pw = kPassword;
  for (const std::string& db_host : {
           "host=127.0.0.1 password=" + pw + " " + pw + "Tail dbname=x",
           "postgres://bob:" + pw + "@[::1/kovra",
           "postgresql://bob:" + pw + "%zz@127.0.0.1/kovra",
       }) {
    const std::string line = FatalDatabaseLine(db_host);
    EXPECT_THAT(line, Not(HasSubstr("Tail"))) << line;
    EXPECT_GT(line.size(), std::string("Error creating database: ").size()) << line;
  }
}

}  // namespace
