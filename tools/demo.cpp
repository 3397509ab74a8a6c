// demo: a short scripted session of the real kovra-bot against the local Discord emulator.
//
// Usage: demo --bot PATH --database URL [--card PATH]
//
// It starts the emulator in this process with a small guild, runs the bot binary against it and
// the given PostgreSQL database (whose tables must exist), plays the session below, prints a
// transcript, saves the rank card it received, and shuts the bot down with SIGTERM:
//   an administrator switches leveling on, sets the level-up channel, the template and a reward
//   role; two members chat until one levels up and gets the role; then /rank, /leaderboard,
//   /rewards, /help and /ping are used.
// Exit status 0 when every step got the answer it should, 1 otherwise.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace {

using fakediscord::Json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The same constants seed the emulator, build the commands and appear in the expected answers, so
// a changed id stays consistent everywhere. kGuild serves twice, because on Discord the @everyone
// role carries the id of its guild.
constexpr const char* kGuild = "950000000000000001";
constexpr const char* kGeneral = "950000000000000010";
constexpr const char* kLevelUps = "950000000000000011";
constexpr const char* kRoleChatterbox = "950000000000000101";
constexpr const char* kRoleAdmin = "950000000000000102";
constexpr const char* kAda = "351000000000000001";  // administrator
constexpr const char* kBen = "351000000000000002";
constexpr const char* kCy = "351000000000000003";
// Used both in ada's user record and in the CDN path of her picture. The two must agree, or the
// avatar URL formed from the record would lead to no file.
constexpr const char* kAdaAvatar = "5f4dcc3b5aa765d61d8327deb882cf99";

// Not const because lookups use operator[], which inserts an empty name for an id that is not
// listed here.
std::map<std::string, std::string> names = {{kAda, "ada"},
                                            {kBen, "ben"},
                                            {kCy, "cy"},
                                            {kGeneral, "#general"},
                                            {kLevelUps, "#level-ups"},
                                            {kRoleChatterbox, "@Chatterbox"},
                                            {kRoleAdmin, "@Admin"}};

// Set by Fail and never cleared, so one bad step decides the exit status even when the later ones
// succeed.
bool failed = false;

// Replaces the mention forms of the ids the demo knows by their names, for reading.
std::string Readable(std::string text) {
  for (const auto& [id, name] : names) {
    // Each id is tried in the user, channel and role forms, so the map need not record which kind
    // an id is.
    for (const std::string& form : {"<@" + id + ">", "<#" + id + ">", "<@&" + id + ">"}) {
      // Channel and role names already carry their sign and stay as they are; a plain user name
      // gets one, so ben's mention reads @ben.
      std::string shown = name[0] == '#' || name[0] == '@' ? name : "@" + name;
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
        text.replace(at, form.size(), shown);
        // The search resumes behind the inserted name, so replaced text is not scanned again.
        at += shown.size();
      }
    }
  }
  return text;
}

// Pads the speaker to 10 columns and flushes each line, so the transcript appears as it happens
// even when standard output is a pipe.
void Say(const std::string& who, const std::string& what) {
  std::printf("%-10s %s\n", who.c_str(), what.c_str());
  std::fflush(stdout);
}

// Only records and prints the failure, on standard output so that it stands in its place in the
// transcript. Callers decide whether to go on.
void Fail(const std::string& what) {
  failed = true;
  Say("!!", what);
}

// Builds one option in Discord's shape. The types used here are 3 string, 4 integer, 6 user, 7
// channel and 8 role; subcommands, type 1, are written out by the callers because they hold nested
// options instead of a value.
Json Opt(const std::string& name, int type, Json value) {
  return Json{{"name", name}, {"type", type}, {"value", std::move(value)}};
}

// A value that is no object, a missing key and a null or other non-string member all give the
// fallback, so callers can read optional reply fields without checking first.
std::string StringOr(const Json& j, const char* key, const std::string& fallback = "") {
  if (j.is_object() && j.contains(key) && j.at(key).is_string())
    return j.at(key).get<std::string>();
  return fallback;
}

// Holds the emulator, the bot process and the state of one session, with Run as the single entry
// point. Setup must come before StartBot, since the bot's environment is built from the running
// server, and Chat leaves the member who got the role in leveler_ for Commands. Most steps go
// through Command, which injects an interaction and waits for its reply, and Expect, which
// compares the text.
class Demo {
 public:
  Demo(std::string bot, std::string database, std::string card)
      : bot_path_(std::move(bot)), database_(std::move(database)), card_(std::move(card)) {
    fakediscord::Options opt;
    // Lifts the emulator's wait between two IDENTIFYs, so start-up is not slowed down.
    opt.identify_interval = 0ms;
    opt.interaction_deadline = 10000ms;  // the first card is drawn while the build is warm
    server_ = std::make_unique<fakediscord::Server>(opt);
  }

  int Run() {
    Setup();
    // The only step that ends the session early, as nothing after it can work without a bot. Later
    // failures are noted and the session continues.
    if (!StartBot()) return 1;
    Configure();
    Chat();
    Commands();
    Shutdown();
    std::printf("\n%s\n", failed ? "demo: some steps did not go as expected (see !! above)"
                                 : "demo: every step answered as expected");
    return failed ? 1 : 0;
  }

 private:
  void Setup() {
    fakediscord::Server& s = *server_;
    // Port 0 lets the system choose a free port, so the address has to be read back from the
    // server afterwards.
    s.Start(0);
    s.AddUser({kAda, "ada", "0", "Ada", kAdaAvatar, false, false});
    s.AddUser({kBen, "ben", "0", "Ben", "", false, false});
    s.AddUser({kCy, "cy", "0", "Cy", "", false, false});
    fakediscord::GuildSpec g;
    g.id = kGuild;
    g.name = "Kovra Demo";
    g.owner_id = kAda;
    g.channels = {{kGeneral, "general", 0, 0, "", fakediscord::ChannelAccess::kFull},
                  {kLevelUps, "level-ups", 0, 1, "", fakediscord::ChannelAccess::kFull}};
    // @Chatterbox grants no permissions of its own; it only has to be visible as a reward. @Admin
    // sits above it and is what makes ada an administrator.
    g.roles = {{kGuild, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages,
                0, 0, false},
               {kRoleChatterbox, "Chatterbox", 0, 1, 0x2ecc71, false},
               {kRoleAdmin, "Admin", fakediscord::kPermAdministrator, 2, 0xe74c3c, false}};
    s.AddGuild(g);
    s.AddMember(kGuild, {kAda, {kRoleAdmin}, "", std::nullopt});
    // Ben and cy start without roles, so a role they hold later was granted during the session.
    s.AddMember(kGuild, {kBen, {}, "", std::nullopt});
    s.AddMember(kGuild, {kCy, {}, "", std::nullopt});
    // Follows Discord's avatar path, user id and then hash. Ben and cy have an empty hash and get
    // no file.
    s.SetCdnFile(std::string("/avatars/") + kAda + "/" + kAdaAvatar + ".png",
                 fakediscord::Server::MakePNG(256, 256, 0x3b82f6), "image/png");
    Say("emulator", "Discord emulator on " + s.api_base() + ": guild \"Kovra Demo\" with " +
                        "#general, #level-ups, roles @Chatterbox and @Admin, members ada (admin), "
                        "ben, cy");
  }

  bool StartBot() {
    testsupport::ProcessOptions po;
    po.program = bot_path_;
    po.working_dir = workdir_.path().string();
    // The bot runs in a temporary directory with a .env that sets nothing, so its settings come
    // from po.env and not from the directory the demo was started in.
    workdir_.WriteFile(".env", "# the demo passes everything through the environment\n");
    po.env = testsupport::BotEnvironment(*server_, kGuild, database_);
    auto started = testsupport::Process::Start(po);
    if (!started.ok()) {
      Fail("cannot start the bot: " + started.error().message());
      return false;
    }
    // Stored before the wait below, so the log can still be read from bot_ if the ready line does
    // not come.
    bot_ = std::move(started.value());
    if (!bot_->WaitForStdout("Bot is running...\n", 30s)) {
      Fail("the bot did not start; its log:\n" + bot_->Stderr());
      return false;
    }
    Say("bot", "started (standard output: \"Bot is running...\")");
    std::string created;
    for (const auto& e : server_->CommandLog()) {
      // Takes every change except deletions, as those belong to the shutdown.
      if (e.change != fakediscord::CommandChange::kDeleted) created += " /" + e.name;
    }
    Say("bot", "registered its commands in the guild:" + created);
    return true;
  }

  // Sends a slash command and prints the answer; returns the reply (if any).
  std::optional<fakediscord::InteractionReply> Command(const std::string& user,
                                                       const std::string& name, Json options,
                                                       const std::string& shown) {
    std::printf("\n");
    Say(names[user], shown);
    fakediscord::InteractionSpec shape;
    shape.guild_id = kGuild;
    shape.channel_id = kGeneral;
    shape.user_id = user;
    shape.command_name = name;
    shape.options = std::move(options);
    auto injected = server_->InjectInteraction(shape);
    // The 15 s here exceed the emulator's 10 s interaction deadline, so an answer given just in
    // time is still seen.
    auto reply = server_->WaitForReply(injected.id, 15000ms);
    if (!reply) {
      Fail("no answer to " + shown);
      return reply;
    }
    const Json& d = reply->data;
    // Bit 64 in the message flags is Discord's ephemeral mark: flags 64 or 68 count as private, 4
    // does not.
    bool ephemeral = d.is_object() && d.contains("flags") && d.at("flags").is_number() &&
                     (d.at("flags").get<int>() & 64) != 0;
    std::string who = ephemeral ? "(only " + names[user] + " sees this) " : "";
    // Files, text and embeds are checked independently, since one reply may carry several of them.
    if (!reply->files.empty()) {
      for (const auto& f : reply->files) {
        Say("  bot ->",
            who + "file " + f.filename + " (" + std::to_string(f.bytes.size()) + " bytes)");
      }
    }
    std::string content = StringOr(d, "content");
    if (!content.empty()) Say("  bot ->", who + Readable(content));
    if (d.is_object() && d.contains("embeds") && d.at("embeds").is_array()) {
      for (const auto& e : d.at("embeds")) PrintEmbed(e, who);
    }
    return reply;
  }

  void PrintEmbed(const Json& e, const std::string& prefix) {
    Say("  bot ->",
        prefix + "embed \"" + StringOr(e, "title") + "\": " + Readable(StringOr(e, "description")));
    if (e.contains("fields") && e.at("fields").is_array()) {
      for (const auto& f : e.at("fields")) {
        std::string value = Readable(StringOr(f, "value"));
        // Shortens to 90 bytes: of a 120-byte value the first 87 remain, plus three dots. Mentions
        // were replaced beforehand, so none is cut in half.
        if (value.size() > 90) value = value.substr(0, 87) + "...";
        Say("", "   " + Readable(StringOr(f, "name")) + ": " + value);
      }
    }
  }

  void Expect(const std::optional<fakediscord::InteractionReply>& reply, const std::string& want) {
    // Command has already reported a missing answer, so it is not counted a second time.
    if (!reply) return;
    std::string content = StringOr(reply->data, "content");
    // Compares the raw content, not the readable form, so expected texts must spell mentions as
    // Discord does, such as <#id>.
    if (content != want) Fail("expected \"" + want + "\", got \"" + content + "\"");
  }

  void Configure() {
    std::printf("\n-- ada, an administrator, sets the leveling system up\n");
    // Only the answer that says enabled passes; one reporting leveling as switched off is a
    // failure.
    Expect(Command(kAda, "slvl", Json::array({{{"name", "toggle"}, {"type", 1}}}), "/slvl toggle"),
           "Leveling system enabled for this server.");
    Expect(Command(kAda, "slvl",
                   Json::array({{{"name", "set-channel"},
                                 {"type", 1},
                                 {"options", Json::array({Opt("channel", 7, kLevelUps)})}}}),
                   "/slvl set-channel channel:#level-ups"),
           std::string("Level up channel set to <#") + kLevelUps + ">.");
    // {user} and {level} are sent literally; they are placeholders for the bot to fill in at a
    // level-up.
    const std::string tmpl = "Congratulations {user}, you are now level {level}!";
    Expect(Command(kAda, "slvl",
                   Json::array({{{"name", "set-message"},
                                 {"type", 1},
                                 {"options", Json::array({Opt("message", 3, tmpl)})}}}),
                   "/slvl set-message message:" + tmpl),
           "Level up message set.");
    // The reward is tied to level 1 so that the first level-up already brings the role Chat waits
    // for.
    Expect(Command(kAda, "slvl",
                   Json::array({{{"name", "set-reward"},
                                 {"type", 1},
                                 {"options", Json::array({Opt("level", 4, 1),
                                                          Opt("role", 8, kRoleChatterbox)})}}}),
                   "/slvl set-reward level:1 role:@Chatterbox"),
           std::string("Reward set: level 1 -> <@&") + kRoleChatterbox + ">");
  }

  void Chat() {
    std::printf(
        "\n-- ben and cy chat in #general (each message earns 1 to 3 XP; 100 XP is a level)\n");
    int sent = 0;
    bool leveled = false;
    // The limit leaves room for bad luck: 100 XP takes 34 messages at 3 XP each and 100 at 1 XP
    // each, and every member may send up to 150.
    for (int round = 0; round < 150 && !leveled; ++round) {
      for (const char* who : {kBen, kCy}) {
        fakediscord::MessageSpec m;
        m.guild_id = kGuild;
        m.channel_id = kGeneral;
        m.author_id = who;
        m.content = "hello from " + names[who];
        server_->InjectMessage(m);
        ++sent;
      }
      // Give the bot a moment per round, and stop at the first announcement.
      leveled = server_->WaitFor([&] { return !server_->MessagesIn(kLevelUps).empty(); }, 15ms);
    }
    Say("ben, cy", std::to_string(sent) + " messages in #general");
    // Covers a bot that is still working through the messages when the rounds end. If the
    // announcement is already there, this returns at once.
    if (!server_->WaitFor([&] { return !server_->MessagesIn(kLevelUps).empty(); }, 10000ms)) {
      Fail("no level-up was announced");
      return;
    }
    for (const auto& m : server_->MessagesIn(kLevelUps)) {
      Say("  bot ->", "#level-ups: " + Readable(m.content));
    }
    // The role grant is a separate request from the announcement and may arrive later, so it gets
    // its own wait.
    if (!server_->WaitFor([&] { return !server_->RoleGrants().empty(); }, 10000ms)) {
      Fail("no reward role was granted");
      return;
    }
    for (const auto& g : server_->RoleGrants()) {
      Say("  bot ->", "granted role " + names[g.role_id] + " to " + names[g.user_id]);
      // With several grants the last one wins. After an early return above, the field stays empty.
      leveler_ = g.user_id;
    }
  }

  void Commands() {
    std::printf("\n-- everyone may look at the results\n");
    // Falls back to ben when no grant was seen, so the remaining commands still run.
    std::string who = leveler_.empty() ? kBen : leveler_;
    auto rank = Command(who, "rank", Json::array(), "/rank");
    if (rank && rank->files.size() == 1) {
      // Binary mode keeps the image bytes unchanged.
      std::ofstream out(card_, std::ios::binary);
      out << rank->files[0].bytes;
      // A path that could not be opened leaves the stream failed, which shows here.
      if (out) {
        Say("", "   saved the rank card as " + card_);
      } else {
        Fail("cannot write " + card_);
      }
    } else if (rank) {
      Fail("/rank did not answer with one file");
    }
    // This and the next two answers are only printed; they count as failures just when no reply
    // comes.
    Command(kAda, "rank", Json::array({Opt("user", 6, kCy)}), "/rank user:cy");
    Command(kCy, "leaderboard", Json::array(), "/leaderboard");
    Command(kCy, "rewards", Json::array(), "/rewards");
    auto help = Command(kBen, "help", Json::array(), "/help");
    Expect(help, "Check your DMs for help.");
    if (server_->WaitFor(
            [&] {
              for (const auto& m : server_->Messages()) {
                // A message without a guild id is a direct message. It is sent apart from the
                // command's reply, hence the separate wait.
                if (m.guild_id.empty()) return true;
              }
              return false;
            },
            5000ms)) {
      for (const auto& m : server_->Messages()) {
        if (!m.guild_id.empty()) continue;
        for (const auto& e : m.embeds) PrintEmbed(e, "direct message to ben: ");
      }
    } else {
      Fail("the help embed was not sent by direct message");
    }
    Expect(Command(kCy, "ping", Json::array(), "/ping"), "Pong!");
  }

  void Shutdown() {
    std::printf("\n-- the bot owner stops the bot (SIGTERM)\n");
    bot_->Signal(SIGTERM);
    // Waiting for the process to end first means the command log, the close code and the bot's log
    // below are read in their final state.
    testsupport::ExitStatus st = bot_->WaitOrKill(30s);
    std::string deleted;
    for (const auto& e : server_->CommandLog()) {
      if (e.change == fakediscord::CommandChange::kDeleted) deleted += " /" + e.name;
    }
    Say("bot", "removed its commands:" + (deleted.empty() ? std::string(" none") : deleted));
    std::optional<int> close;
    for (const auto& c : server_->Connections()) {
      // The last connection with a client close code wins; connections without one are passed
      // over.
      if (c.client_close_code) close = c.client_close_code;
    }
    Say("bot", "closed the Gateway connection with code " +
                   (close ? std::to_string(*close) : std::string("(none)")));
    Say("bot", "ended with " + st.Describe());
    // Of the shutdown results only the exit status can fail the demo; the removed commands and the
    // close code are just shown.
    if (!st.Exited(0)) Fail("the bot did not exit with status 0");
    std::string log = bot_->Stderr();
    if (!log.empty()) {
      std::printf("\nthe bot's log (standard error):\n%s", log.c_str());
    }
    // Stopped last, because the bot needs the emulator while it removes its commands.
    server_->Stop();
  }

  std::string bot_path_;
  std::string database_;
  std::string card_;
  // Members are destroyed in reverse order, so the bot's handle goes before its working directory
  // and the emulator.
  std::unique_ptr<fakediscord::Server> server_;
  testsupport::TempDir workdir_;
  std::unique_ptr<testsupport::Process> bot_;
  // Id of the member who received the reward role, empty until a grant is seen.
  std::string leveler_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bot, database, card = "levelcard.png";
  // Reads arguments in pairs. Unknown flags are skipped with their value, and a last flag without
  // a value is ignored: "--bot b --database" leaves the database empty and ends in the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bot") {
      bot = argv[i + 1];
    } else if (a == "--database") {
      database = argv[i + 1];
    } else if (a == "--card") {
      card = argv[i + 1];
    }
  }
  if (bot.empty() || database.empty()) {
    std::fprintf(stderr, "usage: demo --bot PATH --database URL [--card PATH]\n");
    // Status 2 tells a wrong call apart from a session with failed steps, which gives 1.
    return 2;
  }
  return Demo(bot, database, card).Run();
}
