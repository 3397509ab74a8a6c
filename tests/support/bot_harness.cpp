/*
 * Runs the real bot as a child process against a Discord emulator and PostgreSQL. Constructing a
 * BotHarness fills the emulator's world, starts the emulator, builds the bot's environment from
 * it, launches the bot and waits until it is ready; destruction stops the bot and then the
 * emulator. Startup problems go to ReportFailure and leave started() false instead of throwing.
 * Command and Slvl only build a request, which does nothing until it is injected into the
 * emulator. The emulator's request log then shows what the bot sent back.
 */
#include "support/bot_harness.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <pqxx/pqxx>
#include <thread>

#include "common/int64.hpp"
#include "support/failure.hpp"
#include "support/pg.hpp"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

// Users are added first, then the guild with its roles, then the memberships that refer to both by
// id. kGhost is not added here, which is what keeps it unknown to the emulator.
void BuildWorld(fakediscord::Server& s, const std::string& guild) {
  using fakediscord::UserSpec;
  s.AddUser(UserSpec{world::kAdmin, "ada", "0", "Ada", world::kAdminAvatar, false, false});
  s.AddUser(UserSpec{world::kMember, "ben", "0", "", "", false, false});
  s.AddUser(UserSpec{world::kLegacy, "cy", "1234", "", "", false, false});
  s.AddUser(UserSpec{world::kAnimated, "dee", "0", "", world::kAnimatedAvatar, false, false});
  s.AddUser(UserSpec{world::kBotUser, "helper", "9999", "", "", true, false});

  fakediscord::GuildSpec g;
  g.id = guild;
  g.name = "e2e guild";
  g.owner_id = world::kAdmin;
  g.channels = {{world::kGeneral, "general", 0, 0, "", fakediscord::ChannelAccess::kFull},
                {world::kAnnounce, "level-ups", 0, 1, "", fakediscord::ChannelAccess::kFull}};
  // Discord gives the @everyone role the guild's own id, so this id varies per harness while the
  // other role ids are fixed.
  g.roles = {{guild, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages, 0,
              0, false},
             {world::kRoleMember, "Member", 0, 1, 0, false},
             {world::kRoleVeteran, "Veteran", 0, 2, 0, false},
             {world::kRoleAdmin, "Admin", fakediscord::kPermAdministrator, 20, 0, false}};
  s.AddGuild(g);
  s.AddMember(guild, {world::kAdmin, {world::kRoleAdmin}, "", std::nullopt});
  // These members hold no extra role, so permissions computed from roles come from @everyone
  // alone: view channels and send messages.
  for (const char* u : {world::kMember, world::kLegacy, world::kAnimated, world::kBotUser}) {
    s.AddMember(guild, {u, {}, "", std::nullopt});
  }
  s.SetCdnFile(std::string("/avatars/") + world::kAdmin + "/" + world::kAdminAvatar + ".png",
               fakediscord::Server::MakePNG(256, 256, 0x3366cc), "image/png");
  s.SetCdnFile(std::string("/avatars/") + world::kAnimated + "/" + world::kAnimatedAvatar + ".gif",
               fakediscord::Server::MakeGIF(64, 64, 0xcc3333), "image/gif");
}

}  // namespace

std::map<std::string, std::string> BotEnvironment(const fakediscord::Server& server,
                                                  const std::string& guild_id,
                                                  const std::string& database_url) {
  std::map<std::string, std::string> env = {
      {"BOT_TOKEN", server.token()},
      {"APP_ID", server.options().application_id},
      {"GUILD_ID", guild_id},
      {"DB_HOST", database_url},
      {"DISCORD_API_URL", server.api_base()},
      {"DISCORD_CDN_URL", server.cdn_base()},
      {"PATH", "/usr/bin:/bin"},
  };
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // TZ is then left out.
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  return env;
}

common::Result<std::unique_ptr<Process>> LaunchBot(const TempDir& dir,
                                                   const LaunchOptions& options) {
  // The bot insists on a .env in its working directory; the values come from the environment.
  dir.WriteFile(".env", "");
  ProcessOptions p;
  p.program = BotBinary();
  p.working_dir = dir.path().string();
  p.env = options.env;
  // Runs after the defaults are set, so it can override any of them, including the environment.
  if (options.adjust) options.adjust(p);
  auto started = Process::Start(p);
  if (!started.ok()) {
    return common::Error("cannot run " + p.program + ": " + started.error().message());
  }
  if (options.wait_running) {
    if (auto running = WaitUntilRunning(**started, options.timeout); !running.ok()) {
      // Returning here drops the process handle together with `started`; the caller receives only
      // the error text.
      return running.error();
    }
  }
  return started;
}

// The two waits have separate limits: with a timeout of 30 s the call can take up to about 40 s
// before it fails.
common::Status WaitUntilRunning(Process& bot, milliseconds timeout) {
  if (!bot.WaitForStdout("Bot is running...\n", timeout)) {
    return common::Error("no \"Bot is running...\" within " + std::to_string(timeout.count()) +
                         " ms; stdout: " + bot.Stdout() + "\nstderr: " + bot.Stderr());
  }
  if (!bot.WaitForMainThreadAsleep(std::chrono::seconds(10))) {
    return common::Error("the main thread did not come to wait for a signal; stderr: " +
                         bot.Stderr());
  }
  return common::Ok();
}

BotHarness::BotHarness(BotHarnessOptions options)
    : server_(options.emulator), guild_(std::to_string(UniqueGuildID())) {
  BuildWorld(server_, guild_);
  server_.Start();
  LaunchOptions launch;
  launch.env = BotEnvironment(
      server_, guild_, options.database_url.empty() ? TestDatabaseURL() : options.database_url);
  // Applied over the BotEnvironment values, so a caller can replace a default such as DB_HOST.
  // Only a value equal to kOwnGuild as a whole is substituted, not one that merely contains it.
  for (const auto& [name, value] : options.env) {
    launch.env[name] = value == kOwnGuild ? guild_ : value;
  }
  // The wait happens below, once bot_ owns the process. A bot that starts but never becomes ready
  // thus stays available to Log() and is still shut down by Stop().
  launch.wait_running = false;
  auto started = LaunchBot(workdir_, launch);
  if (!started.ok()) {
    ReportFailure(started.error().message());
    return;
  }
  bot_ = std::move(*started);
  const common::Status running = WaitUntilRunning(*bot_, options.start_timeout);
  started_ = running.ok();
  if (!started_) ReportFailure("the bot did not start: " + running.error().message());
}

BotHarness::~BotHarness() {
  // The bot goes first because it may still send queued announcements while shutting down, and
  // those need a running emulator.
  Stop();
  server_.Stop();
}

void BotHarness::Stop() {
  // Null when the launch itself failed, which the constructor has already reported.
  if (!bot_) return;
  bot_->Signal(SIGTERM);
  // The bot may take its whole shutdown budget of 30 s (announcements still queued are sent
  // until its REST deadline); a margin for a loaded machine.
  const ExitStatus status = bot_->WaitOrKill(std::chrono::seconds(40));
  // Every harness run ends with an orderly shutdown; anything else is a fault of the bot.
  if (!status.Exited(0)) {
    ReportFailure("the bot ended with " + status.Describe() + "; its log:\n" + Log());
  }
}

// Dereferenced without a check, relying on guild_ having been made by std::to_string from a
// number.
std::int64_t BotHarness::guild_id() const { return *common::ParseInt64(guild_); }

std::string BotHarness::Log() const { return bot_ ? bot_->Stderr() : ""; }

fakediscord::InteractionSpec BotHarness::Command(const std::string& name, fakediscord::Json options,
                                                 const std::string& user,
                                                 std::optional<std::uint64_t> permissions) const {
  fakediscord::InteractionSpec shape;
  shape.guild_id = guild_;
  shape.channel_id = world::kGeneral;
  shape.user_id = user;
  shape.command_name = name;
  shape.options = std::move(options);
  shape.member_permissions = permissions;
  return shape;
}

// Wraps the options one level deeper, as Discord nests sub-commands: sub "show" with options X
// becomes [{"name": "show", "type": 1, "options": X}].
fakediscord::InteractionSpec BotHarness::Slvl(const std::string& sub, fakediscord::Json options,
                                              const std::string& user,
                                              std::optional<std::uint64_t> permissions) const {
  return Command(
      "slvl",
      fakediscord::Json::array({{{"name", sub}, {"type", 1}, {"options", std::move(options)}}}),
      user, permissions);
}

bool BotHarness::InvokeExpectingSilence(const fakediscord::InteractionSpec& shape,
                                        milliseconds quiet) {
  auto injected = server_.InjectInteraction(shape);
  // The count is taken after the quiet period, so it also catches a callback that arrived but did
  // not count as a reply.
  return !server_.WaitForReply(injected.id, quiet) && CallbackCount(injected.id) == 0;
}

int BotHarness::CallbackCount(const std::string& interaction_id) const {
  int n = 0;
  for (const auto& r : server_.Requests()) {
    if (r.method == "POST" &&
        r.path.find("/interactions/" + interaction_id + "/") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

SQLRows QuerySQL(const std::string& sql, const std::string& database_url) {
  try {
    pqxx::connection c(database_url.empty() ? TestDatabaseURL() : database_url);
    // No transaction block is opened, so each statement takes effect on its own without a commit.
    pqxx::nontransaction w(c);
    SQLRows rows;
    for (const auto& row : w.exec(sql)) {
      std::vector<std::optional<std::string>> fields;
      for (const auto& f : row) {
        // The null check keeps NULL apart from an empty string, since c_str() gives "" for both.
        fields.push_back(f.is_null() ? std::nullopt : std::optional<std::string>(f.c_str()));
      }
      rows.push_back(std::move(fields));
    }
    return rows;
  } catch (const std::exception& e) {
    std::cerr << "test query failed: " << e.what() << "\n";
    std::abort();
  }
}

std::string DatabaseURLWithSearchPath(const std::string& schema) {
  std::string url = TestDatabaseURL();
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + "options=-csearch_path%3D" + schema;
  }
  return url + " options='-csearch_path=" + schema + "'";
}

fakediscord::Json Opt(const std::string& name, int type, fakediscord::Json value) {
  return {{"name", name}, {"type", type}, {"value", std::move(value)}};
}

}  // namespace testsupport
