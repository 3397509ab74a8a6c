/*
 * Checks how the bot's settings are put together from the text of a .env file and the environment.
 * The first tests hand LoadConfigFrom a text and a MapEnvironment, so they touch neither the disk
 * nor the process. The RealFileTest cases go through LoadConfig or dotenv::Load in a temporary
 * working directory and look at the process environment afterwards. Throughout, a variable that is
 * set in the environment wins over the file, even when it is empty, and a file that is refused
 * changes nothing.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/dotenv.hpp"
#include "config/fake_env.hpp"
#include "support/process.hpp"

namespace config {
namespace {

using config::testing::MapEnvironment;

// The DB_HOST line holds further equals signs and a space without quotes: only the first "="
// separates name from value, and the rest of the line belongs to the value.
constexpr const char* kAllFour =
    "BOT_TOKEN=tok\nAPP_ID=111\nGUILD_ID=222\nDB_HOST=host=127.0.0.1 dbname=x\n";

TEST(LoadConfigFromTest, ReadsAllFourFromTheFile) {
  MapEnvironment env;
  auto cfg = LoadConfigFrom(kAllFour, env);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BotToken, "tok");
  EXPECT_EQ(cfg->AppID, "111");
  EXPECT_EQ(cfg->GuildID, "222");
  EXPECT_EQ(cfg->DBHost, "host=127.0.0.1 dbname=x");
}

// The spaces around the token must survive, since environment values are not trimmed. APP_ID is
// absent from the environment and so still comes from the file, which shows that the choice is
// made for each variable by itself.
TEST(LoadConfigFromTest, EnvironmentValuesWinAndAreUsedUnchanged) {
  MapEnvironment env({{"BOT_TOKEN", " spaced token "}, {"DB_HOST", "postgres://u@h/db"}});
  auto cfg = LoadConfigFrom(kAllFour, env);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BotToken, " spaced token ");
  EXPECT_EQ(cfg->AppID, "111");
  EXPECT_EQ(cfg->DBHost, "postgres://u@h/db");
}

// An empty text is a valid file with no entries. A file that does not exist is another matter:
// LoadConfig fails on it, as a RealFileTest case below checks.
TEST(LoadConfigFromTest, EmptyFileLeavesEverythingToTheEnvironment) {
  MapEnvironment env({{"BOT_TOKEN", "t"}, {"APP_ID", "a"}, {"GUILD_ID", "g"}, {"DB_HOST", "d"}});
  auto cfg = LoadConfigFrom("", env);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->GuildID, "g");
}

struct MissingCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string file;
  std::string want;
};

// Lets gtest print a failing parameter by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const MissingCase& c) { return os << c.name; }

class LoadConfigMissingTest : public ::testing::TestWithParam<MissingCase> {};

// Only one variable is reported even when several are missing. The rows fix the order of the
// checks: BOT_TOKEN, APP_ID, GUILD_ID, DB_HOST. An empty value counts as missing, wherever it
// comes from.
TEST_P(LoadConfigMissingTest, NamesTheFirstMissingVariable) {
  const MissingCase& c = GetParam();
  MapEnvironment env(c.env);
  auto cfg = LoadConfigFrom(c.file, env);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Order, LoadConfigMissingTest,
    ::testing::Values(
        MissingCase{"all_missing", {}, "", "BOT_TOKEN is not set"},
        MissingCase{"only_db_host_given", {{"DB_HOST", "d"}}, "", "BOT_TOKEN is not set"},
        MissingCase{"app_id_next", {}, "BOT_TOKEN=t\nGUILD_ID=g\n", "APP_ID is not set"},
        MissingCase{
            "guild_id_next", {{"BOT_TOKEN", "t"}}, "APP_ID=a\nDB_HOST=d", "GUILD_ID is not set"},
        MissingCase{
            "db_host_last", {}, "BOT_TOKEN=t\nAPP_ID=a\nGUILD_ID=g\n", "DB_HOST is not set"},
        MissingCase{"empty_in_file",
                    {},
                    "BOT_TOKEN=t\nAPP_ID=\nGUILD_ID=g\nDB_HOST=d",
                    "APP_ID is not set"},
        MissingCase{"empty_quoted_in_file",
                    {},
                    "BOT_TOKEN=''\nAPP_ID=a\nGUILD_ID=g\nDB_HOST=d",
                    "BOT_TOKEN is not set"},
        // Set to the empty text in the environment: the file's value must not fill it in.
        MissingCase{
            "empty_in_environment_beats_file", {{"GUILD_ID", ""}}, kAllFour, "GUILD_ID is not set"},
        MissingCase{
            "empty_db_host_in_environment", {{"DB_HOST", ""}}, kAllFour, "DB_HOST is not set"}));

// The environment alone would be enough for a full configuration, yet the parse error still wins:
// a broken file is never skipped.
TEST(LoadConfigFromTest, MalformedFileErrorPassesThroughUnchanged) {
  MapEnvironment env({{"BOT_TOKEN", "t"}, {"APP_ID", "a"}, {"GUILD_ID", "g"}, {"DB_HOST", "d"}});
  auto cfg = LoadConfigFrom("BOT_TOKEN='unclosed\n", env);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "unterminated quoted value 'unc...");
}

struct GuildIDCase {
  const char* value;
  std::vector<std::string> ids;  // empty: an error
  // For a good row this is the expected GuildID, which is the first of the ids; for a failing row
  // it is a piece of the expected error message.
  std::string first_or_error;
};

// A comma is what turns the value into a list. Without one, even "g" or " 222" passes unchanged.
// With one, entries are trimmed, must be plain ids and lose later duplicates while keeping their
// order: " 5 , 4,5" gives 5 and 4. The entry of twenty nines is refused because it exceeds the
// largest 64-bit number, 18446744073709551615.
TEST(LoadConfigFromTest, GuildIDIsOneValueAsWrittenOrAStrictList) {
  const std::vector<GuildIDCase> cases = {
      {"g", {"g"}, "g"},  // one value is taken as written, as always
      {" 222", {" 222"}, " 222"},
      {"3,1", {"3", "1"}, "3"},
      {" 5 , 4,5", {"5", "4"}, "5"},
      {"1,,2", {}, "GUILD_ID \"1,,2\" is not a list of guild ids (an empty entry;"},
      {"1,", {}, "GUILD_ID \"1,\" is not a list of guild ids (an empty entry;"},
      {"1,x", {}, "GUILD_ID \"1,x\" is not a list of guild ids (\"x\" is not a guild id;"},
      {"1,01", {}, "(\"01\" is not a guild id;"},
      {"1,-2", {}, "(\"-2\" is not a guild id;"},
      {"1,99999999999999999999", {}, "is not a guild id;"},
  };
  for (const GuildIDCase& c : cases) {
    SCOPED_TRACE(c.value);
    MapEnvironment env(
        {{"BOT_TOKEN", "t"}, {"APP_ID", "a"}, {"GUILD_ID", c.value}, {"DB_HOST", "d"}});
    auto cfg = LoadConfigFrom("", env);
    if (c.ids.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.error().message().find(c.first_or_error), std::string::npos)
          << cfg.error().message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->GuildIDs, c.ids);
    EXPECT_EQ(cfg->GuildID, c.first_or_error);
  }
}

// In each pair the first part is the value of COMMANDS, with nullopt for unset, and the second is
// the expected GlobalCommands, with nullopt for an error. Matching is exact, so a capital letter
// or a leading space is refused.
TEST(LoadConfigFromTest, CommandsIsGuildByDefaultOrGlobalAndNothingElse) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> cases = {
      {std::nullopt, false},    {"", false},
      {"guild", false},         {"global", true},
      {"Global", std::nullopt}, {" global", std::nullopt},
      {"both", std::nullopt},
  };
  for (const auto& [value, global] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    MapEnvironment env({{"BOT_TOKEN", "t"}, {"APP_ID", "a"}, {"GUILD_ID", "g"}, {"DB_HOST", "d"}});
    if (value) {
      ASSERT_TRUE(env.Set("COMMANDS", *value).ok());
    }
    auto cfg = LoadConfigFrom("", env);
    if (!global) {
      ASSERT_FALSE(cfg.ok());
      // The dereference of value is sound because each row that expects an error also gives a
      // value.
      EXPECT_EQ(cfg.error().message(),
                "COMMANDS must be \"guild\" or \"global\", not " + dotenv::Quote(*value));
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->GlobalCommands, *global);
  }
}

// The tests below use the real working directory and process environment; each saves what it
// changes and puts it back.
class ScopedEnv {
 public:
  // Saves the named variables when constructed and restores them when destroyed. Set and Unset do
  // not record anything, so a name that was not passed here is not put back.
  explicit ScopedEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // An unset variable is kept as nullopt, apart from one set to the empty text, because the
      // loader treats the two differently and the destructor has to bring back the right one.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// Gives each test an empty working directory and clears the listed variables. The members are
// built before SetUp runs, so env_ has saved the old values by the time SetUp unsets them.
class RealFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    for (const char* n :
         {"BOT_TOKEN", "APP_ID", "GUILD_ID", "DB_HOST", "KOVRA_CFGTEST_A", "KOVRA_CFGTEST_B"}) {
      env_.Unset(n);
    }
  }
  // Leaves the temporary directory before the members are destroyed, so it is no longer the
  // working directory when temp_ goes.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  void WriteDotenv(const std::string& text) {
    // Binary mode writes the bytes as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before a test loads it.
    std::ofstream(dir_ / ".env", std::ios::binary) << text;
  }

  std::filesystem::path old_cwd_;
  testsupport::TempDir temp_;  // removed after TearDown has left it
  // Refers into temp_, which therefore has to be declared first.
  const std::filesystem::path& dir_ = temp_.path();
  ScopedEnv env_{
      {"BOT_TOKEN", "APP_ID", "GUILD_ID", "DB_HOST", "KOVRA_CFGTEST_A", "KOVRA_CFGTEST_B"}};
};

TEST_F(RealFileTest, MissingFileIsAnErrorEvenWithAllVariablesSet) {
  env_.Set("BOT_TOKEN", "t");
  env_.Set("APP_ID", "a");
  env_.Set("GUILD_ID", "g");
  env_.Set("DB_HOST", "d");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "open .env: no such file or directory");
}

// On Linux a directory can be opened for reading and only the read itself fails, hence "read" in
// this message where the missing file gives "open".
TEST_F(RealFileTest, DirectoryNamedDotenvIsAReadError) {
  std::filesystem::create_directory(dir_ / ".env");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read .env: is a directory");
}

TEST_F(RealFileTest, LoadsFileIntoProcessEnvironmentWithoutOverriding) {
  env_.Set("APP_ID", "from-env");
  // Set but empty still counts as set: the file's value for this name must not replace it.
  env_.Set("KOVRA_CFGTEST_B", "");
  // The added lines end in CRLF, and the carriage return must not end up in a value. Inside double
  // quotes the two characters \n in the file become a real line feed.
  WriteDotenv(std::string(kAllFour) + "KOVRA_CFGTEST_A=\"x\\ny\"\r\nKOVRA_CFGTEST_B=file\r\n");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->BotToken, "tok");
  EXPECT_EQ(cfg->AppID, "from-env");
  EXPECT_STREQ(std::getenv("GUILD_ID"), "222");
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_A"), "x\ny");
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_B"), "");
}

// The first line is well formed, so a loader that set variables while parsing would leave
// KOVRA_CFGTEST_A behind.
TEST_F(RealFileTest, MalformedFileSetsNothing) {
  WriteDotenv("KOVRA_CFGTEST_A=1\nBOT TOKEN!=x\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            R"(unexpected character "!" in variable name near "BOT TOK...")");
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_A"), nullptr);
}

TEST_F(RealFileTest, NulByteInValueIsRefused) {
  // The explicit length keeps the text from ending at the NUL: 16 bytes up to and including "=",
  // then a, NUL, b and the line feed make 20.
  WriteDotenv(std::string("KOVRA_CFGTEST_A=a\0b\n", 20));
  auto st = dotenv::Load(".env");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(cannot set "KOVRA_CFGTEST_A": the value holds a NUL byte)");
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_A"), nullptr);
}

TEST_F(RealFileTest, ARefusedValueSetsNoneOfTheOthers) {
  // The good entry stands before the refused one, so all values have to be checked before the
  // first is set. The length is 21 bytes for the first line and 20 for the second.
  WriteDotenv(std::string("KOVRA_CFGTEST_B=fine\nKOVRA_CFGTEST_A=a\0b\n", 41));
  ASSERT_FALSE(dotenv::Load(".env").ok());
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_B"), nullptr);
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_A"), nullptr);
}

TEST_F(RealFileTest, TheEnvironmentWorksAsUsualAfterALoad) {
  // The loaded variables are added to the environment in one step; setenv, unsetenv and
  // getenv must go on treating them like any others.
  env_.Set("KOVRA_CFGTEST_B", "env");
  WriteDotenv("KOVRA_CFGTEST_A=file\nKOVRA_CFGTEST_B=file\n");
  ASSERT_TRUE(dotenv::Load(".env").ok());
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_A"), "file");
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_B"), "env");
  ASSERT_EQ(::setenv("KOVRA_CFGTEST_A", "changed", 1), 0);
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_A"), "changed");
  ASSERT_EQ(::unsetenv("KOVRA_CFGTEST_B"), 0);
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_B"), nullptr);
  ASSERT_EQ(::unsetenv("KOVRA_CFGTEST_A"), 0);
  EXPECT_EQ(std::getenv("KOVRA_CFGTEST_A"), nullptr);
  // With 0 as its last argument setenv leaves an existing variable alone, so reading "again"
  // afterwards proves that the unsetenv above really removved the loaded one.
  ASSERT_EQ(::setenv("KOVRA_CFGTEST_A", "again", 0), 0);
  EXPECT_STREQ(std::getenv("KOVRA_CFGTEST_A"), "again");
}

TEST_F(RealFileTest, LoadReportsTheGivenPath) {
  auto st = dotenv::Load("no/such/dir/.env");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open no/such/dir/.env: no such file or directory");
}

// The example file that users copy to .env must itself load.
TEST(DotenvExampleTest, ShippedExampleParses) {
  // The macro has to be a string literal, since it is joined to the file name at compile time. The
  // path does not depend on the working directory.
  auto text = dotenv::ReadFile(KOVRA_SOURCE_DIR "/.env.example");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto parsed = dotenv::Parse(text.value());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  bool has_token = false;
  // Comparison binds tighter than |=, so the flag stays true once one entry is named BOT_TOKEN.
  // Without this check an example file with no entries would pass too.
  for (const auto& [name, value] : parsed.value()) has_token |= name == "BOT_TOKEN";
  EXPECT_TRUE(has_token);
}

}  // namespace
}  // namespace config
