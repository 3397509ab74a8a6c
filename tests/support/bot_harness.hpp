#pragma once

// One running bot for end-to-end tests: the Discord emulator with a small world of its own, the
// real kovra-bot binary pointed at it and at PostgreSQL, and helpers to send a slash command and
// wait for its answer and to read the database afterwards.
//
// Each harness makes a guild whose id no other test uses (testsupport::UniqueGuildID), so tests
// that share the one test database never see each other's rows. The bot registers its commands
// in that guild.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace testsupport {

/// The world every harness builds. User ids are fixed (rows are scoped by guild); the guild id is
/// unique per harness.
namespace world {
inline constexpr const char* kAdmin = "310000000000000001";     // "ada": admin role, PNG avatar
inline constexpr const char* kMember = "310000000000000002";    // "ben": no avatar, discrim. "0"
inline constexpr const char* kLegacy = "310000000000000003";    // "cy": no avatar, "1234"
inline constexpr const char* kAnimated = "310000000000000004";  // "dee": animated ("a_") avatar
inline constexpr const char* kBotUser = "310000000000000005";   // "helper": a bot account
inline constexpr const char* kGhost = "310000000000000006";     // unknown to Discord: lookups 404
inline constexpr const char* kAdminAvatar = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kAnimatedAvatar = "a_fedcba9876543210fedcba9876543210";
inline constexpr const char* kGeneral = "320000000000000010";   // text channel
inline constexpr const char* kAnnounce = "320000000000000011";  // text channel
inline constexpr const char* kRoleMember = "330000000000000101";
inline constexpr const char* kRoleVeteran = "330000000000000102";
inline constexpr const char* kRoleAdmin = "330000000000000104";  // carries Manage Server
}  // namespace world

/// The environment that points the real bot at `server` and at `database_url`, with `guild_id` as
/// its home guild: the bot's token, application id, API and CDN, a bare PATH, and TZ when this
/// process has one. Callers add what their run needs.
std::map<std::string, std::string> BotEnvironment(const fakediscord::Server& server,
                                                  const std::string& guild_id,
                                                  const std::string& database_url);

/// How LaunchBot starts the real bot.
struct LaunchOptions {
  /// The bot's whole environment (BotEnvironment and whatever the run adds).
  std::map<std::string, std::string> env;
  /// True: returns once WaitUntilRunning succeeded. False: as soon as the process runs.
  bool wait_running = true;
  std::chrono::milliseconds timeout{30000};
  /// Last changes to how the process is started (closed output readers, for instance).
  std::function<void(ProcessOptions&)> adjust;
};

/// Starts the real bot (BotBinary()) in `dir`, which gets an empty .env: every setting comes from
/// the environment. The error says why it could not be started or did not come up in time.
common::Result<std::unique_ptr<Process>> LaunchBot(const TempDir& dir,
                                                   const LaunchOptions& options);

/// Waits until the bot printed "Bot is running..." (commands registered, handlers attached) and
/// its main thread sleeps in the signal wait: it subscribes to the signals just after that line,
/// and until then a signal still has its default effect. The error holds the bot's output.
common::Status WaitUntilRunning(Process& bot, std::chrono::milliseconds timeout);

/// In BotHarnessOptions::env: stands for the harness's own guild id, unknown until it starts.
inline constexpr const char* kOwnGuild = "@OWN_GUILD_ID@";

struct BotHarnessOptions {
  /// The bot's DB_HOST; empty: the test database.
  std::string database_url;
  fakediscord::Options emulator;
  std::chrono::milliseconds start_timeout{30000};
  /// More environment for the bot (e.g. HTTP_ADDR). A value of kOwnGuild becomes the
  /// harness's guild id.
  std::map<std::string, std::string> env;
};

class BotHarness {
 public:
  /// Starts the emulator and the bot; check started() (or use ASSERT_TRUE(h.started())).
  explicit BotHarness(BotHarnessOptions options = {});
  /// Stops the bot with SIGTERM (SIGKILL after a bounded wait), then the emulator.
  ~BotHarness();
  BotHarness(const BotHarness&) = delete;
  BotHarness& operator=(const BotHarness&) = delete;

  /// True once the bot printed "Bot is running..." (commands registered, handlers attached).
  bool started() const { return started_; }
  fakediscord::Server& discord() { return server_; }
  const std::string& guild() const { return guild_; }
  std::int64_t guild_id() const;
  /// What the bot wrote to standard error so far (for failure messages).
  std::string Log() const;
  /// The bot's process (null when it could not be started).
  Process* process() { return bot_.get(); }

  /// A slash command in the harness's guild, channel kGeneral, by `user` with the given
  /// member permissions (nullopt: computed from the member's roles by the emulator).
  fakediscord::InteractionSpec Command(
      const std::string& name, fakediscord::Json options = fakediscord::Json::array(),
      const std::string& user = world::kAdmin,
      std::optional<std::uint64_t> permissions = fakediscord::kAllPermissions) const;
  /// /slvl with one sub-command and its nested options.
  fakediscord::InteractionSpec Slvl(
      const std::string& sub, fakediscord::Json options = fakediscord::Json::array(),
      const std::string& user = world::kAdmin,
      std::optional<std::uint64_t> permissions = fakediscord::kAllPermissions) const;

  /// Injects the interaction and waits for its answer; nullopt (and a test failure naming the
  /// bot's log) when none comes within the timeout. Invoke and InvokeEphemeral check the answer
  /// with the test framework's assertions and exist in test binaries only.
  std::optional<fakediscord::InteractionReply> Invoke(
      const fakediscord::InteractionSpec& shape,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  /// Invokes and expects one ephemeral text answer; returns its content ("" on failure).
  std::string InvokeEphemeral(const fakediscord::InteractionSpec& shape);
  /// Injects the interaction and returns true when no answer came within `quiet`, nor any
  /// callback request at all.
  bool InvokeExpectingSilence(const fakediscord::InteractionSpec& shape,
                              std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));
  /// Number of callback requests the bot made for an interaction (answers, refused or not).
  int CallbackCount(const std::string& interaction_id) const;

 private:
  void Stop();

  fakediscord::Server server_;
  std::string guild_;
  TempDir workdir_;
  std::unique_ptr<Process> bot_;
  bool started_ = false;
};

/// Result rows of one SQL query on a database (default: the test database), every field as text
/// (nullopt for NULL). Aborts the test program on a database error.
using SQLRows = std::vector<std::vector<std::optional<std::string>>>;
SQLRows QuerySQL(const std::string& sql, const std::string& database_url = "");

/// The test database URL with the search_path set to `schema`, so a bot pointed at it sees only
/// that schema's tables (used to make the bot's reads fail on a missing table).
std::string DatabaseURLWithSearchPath(const std::string& schema);

/// One option of an invoked command as Discord sends it.
fakediscord::Json Opt(const std::string& name, int type, fakediscord::Json value);

}  // namespace testsupport
