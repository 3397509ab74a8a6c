// scale: the real kovra-bot with many shards and guilds against the local Discord emulator. Not a
// test: it reports figures for a person to read.
//
// Usage: scale --database URL [--bot PATH] [--shards 200] [--guilds 20000] [--messages N]
//              [--max-concurrency 16] [--window-ms 1000]
//
// It runs the bot three times against an emulator in this process (127.0.0.1 only) and the given
// PostgreSQL database (whose tables must exist):
//   a. one shard, one guild: the bot's own baseline;
//   b. the shards, one guild each: what the shards cost;
//   c. the shards and all the guilds: what the guilds cost, then the message rate.
// For each it prints the time from the bot's start to "Bot is running..." (every shard ready), its
// resident memory and its threads once idle. Run c also sends one message into each of the first
// N guilds (every shard gets its part) and measures the rate at which the rows of the earned XP
// appear in the database. RSS per shard is (b - a) / (shards - 1); per 1,000 guilds it is
// (c - b) / (guilds - shards) * 1000.
//
// The identify pace is Discord's rule with a shorter window (--window-ms; Discord's is 5000), so
// that start-up takes seconds, not minutes: about shards / max-concurrency windows.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAuthor = "313000000000000001";
// Guild k is base + (k << 22): on shard k % count.
constexpr long long kBase = 200000000000000000LL;

std::string GuildID(int k) { return std::to_string(kBase + (static_cast<long long>(k) << 22)); }
std::string ChannelID(int k) {
  return std::to_string(kBase + (static_cast<long long>(k) << 22) + 1);
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

struct Run {
  double start_seconds = 0;
  long rss_kib = 0;
  long threads = 0;
  double inject_seconds = 0;
  double messages_per_second = 0;
  int messages = 0;
  bool ok = false;
};

struct Settings {
  std::string bot = testsupport::BotBinary();
  std::string database;
  int shards = 200;
  int guilds = 20000;
  int messages = -1;
  int max_concurrency = 16;
  int window_ms = 1000;
};

void Exec(const std::string& database, const std::string& sql) {
  pqxx::connection c(database);
  pqxx::nontransaction tx(c);
  tx.exec(sql);
}

long long Count(pqxx::connection& c, const std::string& sql) {
  pqxx::nontransaction tx(c);
  return tx.exec1(sql)[0].as<long long>();
}

Run RunOnce(const Settings& s, int shards, int guilds, int messages) {
  Run r;
  fakediscord::Options o;
  o.recommended_shards = shards;
  o.max_concurrency = s.max_concurrency;
  // The emulator refuses a bucket's second IDENTIFY within its window; the bot keeps a little
  // more than that.
  o.identify_interval = milliseconds(s.window_ms * 9 / 10);
  fakediscord::Server server(o);
  server.AddUser(fakediscord::UserSpec{kAuthor, "writer", "0", "", "", false, false});
  for (int k = 0; k < guilds; ++k) {
    fakediscord::GuildSpec g;
    g.id = GuildID(k);
    g.name = "g" + std::to_string(k);
    g.owner_id = kAuthor;
    g.channels = {{ChannelID(k), "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
    g.roles = {{g.id, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages,
                0, 0, false}};
    server.AddGuild(g);
    server.AddMember(g.id, {kAuthor, {}, "", std::nullopt});
  }
  server.Start();

  testsupport::TempDir dir;
  dir.WriteFile(".env", "# scale run\n");
  testsupport::ProcessOptions p;
  p.program = s.bot;
  p.working_dir = dir.path().string();
  p.env = testsupport::BotEnvironment(server, GuildID(0), s.database);
  p.env["SHARD_IDENTIFY_WINDOW_MS"] = std::to_string(s.window_ms);
  const auto t0 = Clock::now();
  auto bot = testsupport::Process::Start(p);
  if (!bot.ok()) {
    std::fprintf(stderr, "cannot start the bot: %s\n", bot.error().message().c_str());
    return r;
  }
  const auto budget = std::chrono::seconds(120) + milliseconds(s.window_ms) * (shards + 1);
  if (!(*bot)->WaitForStdout("Bot is running...\n", budget)) {
    std::fprintf(stderr, "the bot did not start; its log:\n%s\n", (*bot)->Stderr().c_str());
    (*bot)->WaitOrKill(std::chrono::seconds(5));
    return r;
  }
  r.start_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Idle: the GUILD_CREATEs that follow each READY have been read.
  std::this_thread::sleep_for(3s);
  r.rss_kib = StatusField((*bot)->pid(), "VmRSS:");
  r.threads = StatusField((*bot)->pid(), "Threads:");

  if (messages > 0) {
    pqxx::connection db(s.database);
    const std::string rows = "SELECT count(*) FROM levels WHERE user_id = " + std::string(kAuthor) +
                             " AND guild >= " + std::to_string(kBase) + " AND guild < " +
                             std::to_string(kBase + (static_cast<long long>(guilds) << 22));
    const auto m0 = Clock::now();
    for (int k = 0; k < messages; ++k) {
      server.InjectMessage({GuildID(k % guilds),
                            ChannelID(k % guilds),
                            kAuthor,
                            "scale message " + std::to_string(k),
                            "",
                            {}});
    }
    r.inject_seconds = std::chrono::duration<double>(Clock::now() - m0).count();
    const int want = std::min(messages, guilds);
    long long seen = 0;
    const auto deadline = Clock::now() + 300s;
    while ((seen = Count(db, rows)) < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const double took = std::chrono::duration<double>(Clock::now() - m0).count();
    r.messages = static_cast<int>(seen);
    r.messages_per_second = static_cast<double>(seen) / took;
  }
  (*bot)->Signal(SIGTERM);
  const auto status = (*bot)->WaitOrKill(std::chrono::seconds(60));
  r.ok = status.Exited(0);
  if (!r.ok) {
    std::fprintf(stderr, "the bot ended with %s; its log:\n%s\n", status.Describe().c_str(),
                 (*bot)->Stderr().c_str());
  }
  server.Stop();
  return r;
}

bool Flag(int& i, int argc, char** argv, const char* name, std::string& out) {
  if (std::string(argv[i]) != name || i + 1 >= argc) return false;
  out = argv[++i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Flag(i, argc, argv, "--database", v)) {
      s.database = v;
    } else if (Flag(i, argc, argv, "--bot", v)) {
      s.bot = v;
    } else if (Flag(i, argc, argv, "--shards", v)) {
      s.shards = std::stoi(v);
    } else if (Flag(i, argc, argv, "--guilds", v)) {
      s.guilds = std::stoi(v);
    } else if (Flag(i, argc, argv, "--messages", v)) {
      s.messages = std::stoi(v);
    } else if (Flag(i, argc, argv, "--max-concurrency", v)) {
      s.max_concurrency = std::stoi(v);
    } else if (Flag(i, argc, argv, "--window-ms", v)) {
      s.window_ms = std::stoi(v);
    } else {
      std::fprintf(stderr,
                   "usage: scale --database URL [--bot PATH] [--shards N] [--guilds N] "
                   "[--messages N] [--max-concurrency N] [--window-ms N]\n");
      return 2;
    }
  }
  if (s.database.empty() || s.shards < 2 || s.guilds < s.shards) {
    std::fprintf(stderr, "scale: --database is needed, and --guilds >= --shards >= 2\n");
    return 2;
  }
  if (s.messages < 0) s.messages = s.guilds;
  Exec(s.database,
       "INSERT INTO levelsettings (guild_id, levelsys) SELECT " + std::to_string(kBase) +
           " + (k::bigint << 22), true FROM generate_series(0, " + std::to_string(s.guilds - 1) +
           ") k ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
  auto clear = [&] {
    Exec(s.database, "DELETE FROM levels WHERE user_id = " + std::string(kAuthor));
  };
  clear();

  const Run a = RunOnce(s, 1, 1, 0);
  const Run b = RunOnce(s, s.shards, s.shards, 0);
  const Run c = RunOnce(s, s.shards, s.guilds, s.messages);
  clear();
  if (!a.ok || !b.ok || !c.ok) return 1;

  std::printf("run                          start s   RSS MiB   threads\n");
  auto line = [](const char* name, const Run& r) {
    std::printf("%-28s %7.2f %9.1f %9ld\n", name, r.start_seconds, r.rss_kib / 1024.0, r.threads);
  };
  line("a. 1 shard, 1 guild", a);
  const std::string bn = "b. " + std::to_string(s.shards) + " shards, 1 guild each";
  line(bn.c_str(), b);
  const std::string cn =
      "c. " + std::to_string(s.shards) + " shards, " + std::to_string(s.guilds) + " guilds";
  line(cn.c_str(), c);
  std::printf("RSS per shard: %.0f KiB\n",
              static_cast<double>(b.rss_kib - a.rss_kib) / (s.shards - 1));
  std::printf("RSS per 1,000 guilds: %.0f KiB\n",
              static_cast<double>(c.rss_kib - b.rss_kib) / (s.guilds - s.shards) * 1000.0);
  std::printf("messages: %d into %d guilds on %d shards, injected in %.2f s; %d rows, %.0f/s\n",
              s.messages, std::min(s.messages, s.guilds), s.shards, c.inject_seconds, c.messages,
              c.messages_per_second);
  return 0;
}
