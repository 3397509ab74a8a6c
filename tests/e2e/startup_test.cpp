// Whole-process tests of the first start-up steps: the real binary, run in a folder of its own
// with an environment of the test's choosing.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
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
using testsupport::BotBinary;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::UnusedLocalPort;

// What a finished run leaves behind. The tests read both streams from here, long after the process
// itself is gone.
struct Outcome {
  testsupport::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the bot in dir with exactly the given environment and waits for it to end.
Outcome RunBot(const TempDir& dir, std::map<std::string, std::string> env) {
  // The rest of the options keep their defaults, so nothing of the test's own environment reaches
  // the bot. The first ProcessHelperTest below pins that default.
  ProcessOptions opts;
  opts.program = BotBinary();
  opts.working_dir = dir.path().string();
  opts.env = std::move(env);
  auto p = Process::Start(opts);
  // EXPECT and not ASSERT: an ASSERT macro returns without a value and so cannot be used in a
  // function that returns an Outcome. Hence the separate early return.
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  Outcome o;
  // A bot that hangs is killed after a minute, so it shows up as a wrong exit status and not as a
  // stuck test. The streams are read after this wait.
  o.status = p.value()->WaitOrKill(60s);
  o.out = p.value()->Stdout();
  o.err = p.value()->Stderr();
  return o;
}

// A complete configuration. Tests of one bad setting copy it and change only that entry, so no
// missing variable can be what the bot complains about.
const std::map<std::string, std::string> kAllFour = {
    {"BOT_TOKEN", "token-from-env"},
    {"APP_ID", "111111111111111111"},
    {"GUILD_ID", "222222222222222222"},
    {"DB_HOST", "host=127.0.0.1 port=1 dbname=none connect_timeout=5"},
};

// Length of the log line's time stamp "YYYY/MM/DD HH:MM:SS " at the start of line, or 0 when the
// line does not start with one. (Checked by hand: std::regex trips a false warning of g++ 12
// under the sanitizer build.)
std::size_t StampLength(std::string_view line) {
  // A d stands for one digit; any other character must appear as it is. The shape has 20
  // characters, the last being the space before the message, so the returned length is also where
  // the message begins.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Only the form counts, not the calendar: 9999/99/99 passes, while 2024-01-02 fails at index
    // 4, where a slash is wanted.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return 0;
  }
  return kShape.size();
}

// The one fatal line: a local time stamp, then the message.
void ExpectSingleFatalLine(const Outcome& o, const std::string& message_prefix) {
  EXPECT_TRUE(o.status.Exited(1)) << o.status.Describe() << "\nstderr:\n" << o.err;
  EXPECT_EQ(o.out, "");
  auto lines = SplitLines(o.err);
  // Stops the helper here when there is no line, since the steps below read the last character and
  // lines[0].
  ASSERT_EQ(lines.size(), 1u) << "stderr:\n" << o.err;
  // Looks at the raw text, because the split lines no longer show whether the last one was ended.
  EXPECT_EQ(o.err.back(), '\n');
  const std::size_t stamp = StampLength(lines[0]);
  ASSERT_GT(stamp, 0u) << lines[0];
  // Compares only as many characters as the prefix has, so a caller may leave off a variable tail.
  // If the line is shorter, substr returns what there is and the comparison fails.
  EXPECT_EQ(lines[0].substr(stamp, message_prefix.size()), message_prefix) << lines[0];
}

TEST(StartupTest, NoDotenvIsFatalEvenWithEveryVariableSet) {
  TempDir dir;
  // A full and an empty environment must give the same error, which shows that the file is opened
  // before any variable is checked.
  for (const auto& env : {kAllFour, std::map<std::string, std::string>{}}) {
    Outcome o = RunBot(dir, env);
    ExpectSingleFatalLine(o, "Error loading config: open .env: no such file or directory");
  }
}

TEST(StartupTest, AllVariablesMissingNamesBotTokenFirst) {
  TempDir dir;
  // A file with only a comment gets the bot past the opening step without setting anything, so all
  // four variables are missing and the message shows which is checked first.
  dir.WriteFile(".env", "# nothing here\n");
  Outcome o = RunBot(dir, {});
  ExpectSingleFatalLine(o, "Error loading config: BOT_TOKEN is not set");
  // The helper compares a prefix only; this check also rules out text after it.
  EXPECT_THAT(o.err, ::testing::EndsWith("Error loading config: BOT_TOKEN is not set\n"));
}

TEST(StartupTest, EmptyVariableInEnvironmentIsNotFilledFromDotenv) {
  TempDir dir;
  dir.WriteFile(".env",
                "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\nDB_HOST=host=127.0.0.1 port=1 dbname=x\n");
  // An empty variable still counts as set, so the file's GUILD_ID=2 must not replace it. BOT_TOKEN
  // comes from the file alone and is checked first, so an error that names GUILD_ID also proves
  // that the file was applied.
  Outcome o = RunBot(dir, {{"GUILD_ID", ""}});
  ExpectSingleFatalLine(o, "Error loading config: GUILD_ID is not set");
  EXPECT_THAT(o.err, ::testing::EndsWith("Error loading config: GUILD_ID is not set\n"));
}

TEST(StartupTest, AMalformedGuildListIsOneFatalLine) {
  TempDir dir;
  // The file must exist, even if empty; without it the run would end with the missing-file error
  // and never look at the list.
  dir.WriteFile(".env", "");
  auto env = kAllFour;
  // Two valid ids with nothing between the two commas, so the empty entry is the only thing wrong
  // with the list.
  env["GUILD_ID"] = "222222222222222222,,333333333333333333";
  Outcome o = RunBot(dir, env);
  ExpectSingleFatalLine(o,
                        "Error loading config: GUILD_ID \"222222222222222222,,333333333333333333\" "
                        "is not a list of guild ids (an empty entry; e.g. ");
}

TEST(StartupTest, AnUnknownCommandsScopeIsOneFatalLine) {
  TempDir dir;
  dir.WriteFile(".env", "");
  auto env = kAllFour;
  // COMMANDS is not among the four required variables, and the database tests below get past the
  // configuration without it. What fails here is the wrong value.
  env["COMMANDS"] = "everywhere";
  Outcome o = RunBot(dir, env);
  ExpectSingleFatalLine(o,
                        "Error loading config: COMMANDS must be \"guild\" or \"global\", not "
                        "\"everywhere\"");
}

TEST(StartupTest, MalformedDotenvShowsTheLoadersText) {
  TempDir dir;
  dir.WriteFile(".env", "BOT_TOKEN=t\nAPP ID!=1\n");
  // The environment already holds all four variables, yet a file that cannot be parsed is still
  // fatal. The error points at the exclamation mark, not at the space before it.
  Outcome o = RunBot(dir, kAllFour);
  ExpectSingleFatalLine(o,
                        "Error loading config: unexpected character \"!\" in variable name "
                        "near \"APP ID!...\"");
}

TEST(StartupTest, UnreachableDatabaseIsFatal) {
  TempDir dir;
  const int port = UnusedLocalPort();
  dir.WriteFile(".env", "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\n");
  // Only DB_HOST comes from the environment and the other three from the file, so reaching the
  // database step needs both sources together.
  Outcome o = RunBot(dir, {{"DB_HOST", "host=127.0.0.1 port=" + std::to_string(port) +
                                           " dbname=none user=none connect_timeout=5"}});
  EXPECT_TRUE(o.status.Exited(1)) << o.status.Describe() << "\nstderr:\n" << o.err;
  EXPECT_EQ(o.out, "");
  // The database client may write several lines, so the single-line helper does not fit. The stamp
  // is looked for at the start of the whole error stream instead.
  const std::size_t stamp = StampLength(o.err);
  ASSERT_GT(stamp, 0u) << o.err;
  static constexpr std::string_view kPrefix = "Error creating database: ";
  EXPECT_EQ(o.err.substr(stamp, kPrefix.size()), kPrefix) << o.err;
  // The extra 1 stands for the line end: a prefix followed by nothing but a newline has exactly
  // that size and must fail.
  EXPECT_GT(o.err.size(), stamp + kPrefix.size() + 1) << "no client error text: " << o.err;
  // The client's own text names what it could not reach.
  EXPECT_THAT(o.err, ::testing::HasSubstr(std::to_string(port)));
  // Nothing that follows the database step may have run.
  EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr("Error loading config")));
}

// .env files built to hurt: the loader must refuse them with one clear line, or get through
// them in reasonable time, and never print a secret written in them.

TEST(StartupTest, DoublingExpansionsAreRefusedWithOneLine) {
  TempDir dir;
  std::string text = "A=x\n";
  // Each line doubles the value: one x becomes 2 after the first line, 4 after the second and 2 to
  // the power n after n lines. Twenty lines already make 1 MiB, and all 70 could never fit in
  // memory, so the loader has to stop early.
  for (int n = 0; n < 70; ++n) text += "A=$A$A\n";
  dir.WriteFile(".env", text);
  Outcome o = RunBot(dir, kAllFour);
  ExpectSingleFatalLine(
      o, "Error loading config: references in the file expand to more than 1 MiB in all");
}

TEST(StartupTest, TwoHundredThousandLinesLoad) {
  // Setting the variables one by one took minutes; the test's own time-out bounds this. The
  // last line's value reaches the database step, so the whole file was read and applied.
  TempDir dir;
  std::string text;
  // A rough size that only saves reallocations. Lines run from 23 to 33 bytes, and the string
  // still grows when it must.
  text.reserve(200000 * 28);
  for (int n = 0; n < 200000; ++n) {
    text += "KOVRA_FILLER_" + std::to_string(n) + "=value " + std::to_string(n) + "\n";
  }
  const int port = UnusedLocalPort();
  text += "DB_HOST=host=127.0.0.1 port=" + std::to_string(port) +
          " dbname=none user=none connect_timeout=5\n";
  dir.WriteFile(".env", text);
  std::map<std::string, std::string> env = kAllFour;
  // The environment wins over the file, so with DB_HOST left in it the bot would try port 1 and
  // the last line of the file would prove nothing.
  env.erase("DB_HOST");
  Outcome o = RunBot(dir, env);
  EXPECT_TRUE(o.status.Exited(1)) << o.status.Describe() << "\nstderr:\n" << o.err;
  const std::size_t stamp = StampLength(o.err);
  ASSERT_GT(stamp, 0u) << o.err;
  static constexpr std::string_view kPrefix = "Error creating database: ";
  EXPECT_EQ(o.err.substr(stamp, kPrefix.size()), kPrefix) << o.err;
  EXPECT_THAT(o.err, ::testing::HasSubstr(std::to_string(port)));
}

TEST(StartupTest, AMalformedDotenvNeverPrintsTheSecretsInIt) {
  const std::string token = "MTI4NzY1NDMyMTA5ODc2NTQz.GhIjKl.QwErTyUiOpAsDfGhJkLzXcVbNm-12345678";
  const std::string password = "Pa55w0rd-s3cr3t!x";
  // The rest of the file, shared by the cases. Its leading newline ends the line under test,
  // except after the open quote, where it becomes part of the value. It also carries the password
  // a second time, inside the database URL.
  const std::string below =
      "\nAPP_ID=1\nGUILD_ID=2\nDB_HOST=postgres://bot:" + password + "@127.0.0.1:1/levels\n";
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // The messages may show three characters of the offending text and no more. In the first and
  // last case the reported character is the first hyphen, which lies inside the secret itself, so
  // the loader has read well into it before it fails.
  const Case cases[] = {
      {"no separator after the name", "BOT_TOKEN " + token + below,
       "Error loading config: unexpected character \"-\" in variable name near \"BOT_TOKEN "
       "MTI...\""},
      {"a quote never closed", "BOT_TOKEN=\"" + token + below,
       "Error loading config: unterminated quoted value \"MTI..."},
      {"the password on a line of its own", "BOT_TOKEN=" + token + "\n" + password + below,
       "Error loading config: unexpected character \"-\" in variable name near \"Pa5...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.WriteFile(".env", c.text);
    Outcome o = RunBot(dir, {});
    ExpectSingleFatalLine(o, c.message);
    for (const std::string* secret : {&token, &password}) {
      // Tries every run of six characters, so a partial leak is found too. Six is longer than the
      // three characters the messages may quote; the 17-character password gives 12 such runs.
      for (std::size_t at = 0; at + 6 <= secret->size(); ++at) {
        EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr(secret->substr(at, 6)))) << o.err;
      }
    }
  }
}

// The helper the tests above stand on, run against the shell.

TEST(ProcessHelperTest, ReplacesEnvironmentSetsDirectoryAndSplitsStreams) {
  TempDir dir;
  ::setenv("KOVRA_PROCESS_TEST_LEAK", "1", 1);
  // The variable set just above lives in the test's own environment. Since inherit_env is left
  // alone, the child must report it as unset.
  ProcessOptions opts;
  opts.program = "/bin/sh";
  // The form without a colon, ${EMPTY-unset}, falls back only when a variable is missing. An empty
  // one prints as nothing, which gives the two colons in a row in the expected text. No PATH is
  // given, and none is needed, as echo and pwd are built into the shell.
  opts.args = {"-c",
               "echo \"out:$(pwd):${GIVEN-unset}:${EMPTY-unset}:${KOVRA_PROCESS_TEST_LEAK-unset}\";"
               " echo err >&2; exit 7"};
  opts.working_dir = dir.path().string();
  opts.env = {{"GIVEN", "yes"}, {"EMPTY", ""}};
  auto p = Process::Start(opts);
  ::unsetenv("KOVRA_PROCESS_TEST_LEAK");
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = p.value()->Wait(30s);
  // Wait, unlike WaitOrKill, returns an empty optional when the time runs out, so the value must
  // be checked before it is used.
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Exited(7)) << st->Describe();
  EXPECT_EQ(p.value()->Stdout(), "out:" + dir.path().string() + ":yes::unset\n");
  EXPECT_EQ(p.value()->Stderr(), "err\n");
}

TEST(ProcessHelperTest, InheritsWhenAskedWithOverridesAndRemovals) {
  ::setenv("KOVRA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("KOVRA_PROCESS_TEST_DROP", "dropped", 1);
  ProcessOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c",
               "echo \"$KOVRA_PROCESS_TEST_KEEP:${KOVRA_PROCESS_TEST_DROP-unset}:$OVERRIDE\""};
  // With this set, env adds to the inherited variables and unset_env takes some away, so the three
  // printed fields cover keeping, removing and adding.
  opts.inherit_env = true;
  opts.unset_env = {"KOVRA_PROCESS_TEST_DROP"};
  opts.env = {{"OVERRIDE", "over"}};
  auto p = Process::Start(opts);
  ::unsetenv("KOVRA_PROCESS_TEST_KEEP");
  ::unsetenv("KOVRA_PROCESS_TEST_DROP");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p.value()->WaitOrKill(30s).Exited(0));
  EXPECT_EQ(p.value()->Stdout(), "kept:unset:over\n");
}

TEST(ProcessHelperTest, SignalsTimeoutsAndLargeOutput) {
  // The child writes far more than a pipe holds before it waits for a signal, so a helper that
  // read only at the end would deadlock here.
  ProcessOptions opts;
  opts.program = "/bin/sh";
  // 2000 lines of 41 bytes make 82,000 bytes, above the 64 KiB a Linux pipe holds by default. The
  // loop sleeps in short steps because a shell runs its trap only after the current command has
  // ended.
  opts.args = {"-c",
               "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
               "i=$((i+1)); done; echo ready >&2; trap 'echo got-term; exit 3' TERM; "
               "while :; do sleep 0.05; done"};
  // sleep is a separate program, so this child needs a PATH.
  opts.env = {{"PATH", "/usr/bin:/bin"}};
  auto p = Process::Start(opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p.value()->WaitForStderr("ready", 30s)) << p.value()->Stderr();
  // The child loops until it is signalled, so this wait has to run out. It also gives the shell
  // time to set its trap, which comes after the ready line.
  EXPECT_FALSE(p.value()->Wait(50ms).has_value());
  EXPECT_TRUE(p.value()->Running());
  ASSERT_TRUE(p.value()->Signal(SIGTERM));
  auto st = p.value()->WaitOrKill(30s);
  EXPECT_TRUE(st.Exited(3)) << st.Describe();
  // The 2000 numbered lines and the one from the trap: nothing was lost on either side of the
  // signal.
  EXPECT_EQ(SplitLines(p.value()->Stdout()).size(), 2001u);
  EXPECT_THAT(p.value()->Stdout(), ::testing::EndsWith("got-term\n"));
  EXPECT_FALSE(p.value()->Signal(SIGTERM));  // reaped: never signalled again
}

TEST(ProcessHelperTest, KillsOnTimeoutAndFeedsStdin) {
  ProcessOptions opts;
  opts.program = "/bin/sh";
  // exec puts sleep in the shell's place, so the kill hits the very process that is waiting and
  // leaves no child behind.
  opts.args = {"-c", "read line; echo \"[$line]\"; exec sleep 30"};
  opts.stdin_data = "hello\n";
  opts.env = {{"PATH", "/usr/bin:/bin"}};
  auto p = Process::Start(opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p.value()->WaitForStdout("[hello]\n", 30s));
  // Far shorter than the 30 seconds of sleep, so the helper has to use its kill.
  auto st = p.value()->WaitOrKill(100ms);
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signal, SIGKILL) << st.Describe();
}

TEST(ProcessHelperTest, ReportsWhyAProgramCannotStart) {
  ProcessOptions opts;
  opts.program = "/nonexistent/program";
  // A failed exec must come back from Start as an error and not later as an odd exit status.
  auto p = Process::Start(opts);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "exec /nonexistent/program: No such file or directory");

  // The program is now a valid one, so only the directory can make this second start fail.
  opts.program = "/bin/sh";
  opts.working_dir = "/nonexistent/dir";
  p = Process::Start(opts);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "chdir /nonexistent/dir: No such file or directory");
}

}  // namespace
