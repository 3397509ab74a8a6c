// The bot's memory over time: the real kovra-bot against the Discord emulator and a PostgreSQL
// server of this run's own, fed either with bursts of messages or with a steady stream of
// messages with /rank commands mixed in (each card fetches a 256x256 photo-like avatar of about
// 138 KB from the emulator's CDN, so that card memory is exercised as in production).
//
//   memory_soak [--mode=bursts] [--bursts=10] [--messages=50000]
//   memory_soak --mode=steady [--seconds=600] [--rate=400] [--rank-every=20] [--sample=10]
//   common: [--bot=PATH] [--env=NAME=VALUE ...] [--max-seconds=300]
//   bursts: [--name-bytes=N]  each new member's user name, global name and avatar hash are N
//     bytes long, with the web leaderboard on (its cache of names sees every author)
//
// bursts: each burst is --messages MESSAGE_CREATE events from new members, queued in the
//   emulator and released at once; the next burst starts once every row is written and the bot
//   is idle again. One line per burst: RSS after it, the peak so far (VmHWM), CPU per message.
// steady: --rate messages per second, one /rank command per --rank-every messages, for
//   --seconds; a line every --sample seconds with RSS, peak, CPU per message and cards answered.
// --env adds to the bot's environment (MALLOC_ARENA_MAX=2, LD_PRELOAD=... to compare
// allocators). Rows are counted by a trigger on the levels table, as bench/flood.cpp does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <pqxx/pqxx>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/pg_cluster.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"

namespace {

using benchutil::ReadFile;

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "bursts";
  int bursts = 10;
  long messages = 50000;
  double seconds = 600;
  double rate = 400;
  long rank_every = 20;
  double sample = 10;
  int max_seconds = 300;
  long name_bytes = 0;
  std::string bot;
  std::map<std::string, std::string> env;
};

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "memory_soak: " << what << "\n";
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) Die("bad argument: " + a);
    const std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    try {
      if (k == "mode") {
        o.mode = v;
      } else if (k == "bursts") {
        o.bursts = std::stoi(v);
      } else if (k == "messages") {
        o.messages = std::stol(v);
      } else if (k == "seconds") {
        o.seconds = std::stod(v);
      } else if (k == "rate") {
        o.rate = std::stod(v);
      } else if (k == "rank-every") {
        o.rank_every = std::stol(v);
      } else if (k == "sample") {
        o.sample = std::stod(v);
      } else if (k == "name-bytes") {
        o.name_bytes = std::stol(v);
      } else if (k == "max-seconds") {
        o.max_seconds = std::stoi(v);
      } else if (k == "bot") {
        o.bot = v;
      } else if (k == "env") {
        if (!benchutil::AddEnvSetting(v, o.env)) Die("--env needs NAME=VALUE: " + v);
      } else {
        Die("unknown option --" + k);
      }
    } catch (const std::exception&) {
      Die("bad value for --" + k + ": " + v);
    }
  }
  if (o.mode != "bursts" && o.mode != "steady") Die("--mode: bursts or steady");
  if (o.bursts < 1 || o.messages < 1 || o.rate <= 0 || o.seconds <= 0 || o.sample <= 0) {
    Die("counts, rates and times must be positive");
  }
  return o;
}

double StatusMb(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

double CpuMs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return 0;
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Exec(const std::string& url, const std::string& sql) {
  pqxx::connection c(url);
  pqxx::nontransaction w(c);
  w.exec(sql);
}

long Count(pqxx::connection& c) {
  pqxx::nontransaction w(c);
  return w.exec1("SELECT count(*) FROM soak_writes")[0].as<long>();
}

struct Sample {
  double t = 0;
  double rss = 0;
  double hwm = 0;
  double cpu_ms = 0;
};

Sample Take(pid_t pid, Clock::time_point start) {
  return {std::chrono::duration<double>(Clock::now() - start).count(), StatusMb(pid, "VmRSS"),
          StatusMb(pid, "VmHWM"), CpuMs(pid)};
}

int Run(const Options& o) {
  ::setenv("KOVRA_BOT_BIN", o.bot.empty() ? KOVRA_BINARY_DIR "/kovra-bot" : o.bot.c_str(), 1);
  testsupport::PrivateCluster cluster;
  if (!cluster.ok()) Die("PostgreSQL did not start");
  Exec(cluster.url(), R"sql(
CREATE UNLOGGED TABLE soak_writes (user_id bigint);
CREATE FUNCTION soak_note_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO soak_writes VALUES (NEW.user_id);
  RETURN NEW;
END $$;
CREATE TRIGGER soak_note_write AFTER INSERT OR UPDATE ON levels
  FOR EACH ROW EXECUTE FUNCTION soak_note_write();
)sql");

  testsupport::BotHarnessOptions ho;
  ho.database_url = cluster.url();
  ho.emulator.global_limit = 0;
  ho.emulator.bucket_limit = 1000000;
  ho.emulator.echo_bot_messages = false;
  ho.emulator.heartbeat_interval = std::chrono::milliseconds(41250);
  ho.env = o.env;
  if (o.name_bytes > 0) {
    ho.env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::UnusedLocalPort());
    ho.env["WEB_LEADERBOARD"] = testsupport::kOwnGuild;
  }
  testsupport::BotHarness h(ho);
  if (!h.started()) Die("the bot did not start:\n" + h.Log());
  const pid_t pid = h.process()->pid();
  Exec(cluster.url(), "INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h.guild() +
                          ", true) ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
  h.discord().SetCdnFile(std::string("/avatars/") + testsupport::world::kAdmin + "/" +
                             testsupport::world::kAdminAvatar + ".png",
                         testsupport::MakePhotoPng(), "image/png");
  pqxx::connection probe(cluster.url());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  const Sample idle = Take(pid, start);
  std::printf("env:");
  for (const auto& [k, v] : o.env) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("%s\nidle: RSS %.1f MB\n", o.env.empty() ? " (none)" : "", idle.rss);

  fakediscord::MessageSpec m;
  m.guild_id = h.guild();
  m.channel_id = testsupport::world::kGeneral;
  m.content = "soak";
  std::int64_t next_user = 500000000000000000;
  long injected = 0;

  if (o.mode == "bursts") {
    std::printf("| burst | messages/s | RSS after MB | peak MB | bot CPU ms/1000 msgs |\n");
    std::printf("|---|---|---|---|---|\n");
    for (int b = 1; b <= o.bursts; ++b) {
      const Sample before = Take(pid, start);
      h.discord().HoldGateway(true);
      for (long i = 0; i < o.messages; ++i) {
        m.author_id = std::to_string(next_user++);
        if (o.name_bytes > 0) {
          const std::string name(static_cast<std::size_t>(o.name_bytes), 'n');
          h.discord().AddUser({m.author_id, name, "0", name, std::string(name.size(), 'a')});
        }
        h.discord().InjectMessage(m);
      }
      const auto released = Clock::now();
      h.discord().HoldGateway(false);
      injected += o.messages;
      const auto deadline = released + std::chrono::seconds(o.max_seconds);
      while (Count(probe) < injected && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const double took = std::chrono::duration<double>(Clock::now() - released).count();
      h.discord().ClearRecords();
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the bot settles
      const Sample after = Take(pid, start);
      std::printf("| %d | %.0f | %.1f | %.1f | %.1f |\n", b, o.messages / took, after.rss,
                  after.hwm, (after.cpu_ms - before.cpu_ms) * 1000.0 / o.messages);
      std::fflush(stdout);
      if (Count(probe) < injected) Die("the burst was not written within --max-seconds");
    }
    return 0;
  }

  std::printf(
      "| s | RSS MB | peak MB | bot CPU ms/1000 msgs | messages written | cards answered |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const fakediscord::InteractionSpec rank = h.Command("rank");
  Sample last = idle;
  long cards = 0, rank_sent = 0, written_last = 0;
  auto next_sample =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample));
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  for (long i = 0;; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(i / o.rate));
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    // Members come round again after 30 messages each at most, so that none levels up forever
    // and the table stays small; level-ups and their announcements happen, as in production.
    m.author_id = std::to_string(next_user + (i % 5000));
    h.discord().InjectMessage(m);
    ++injected;
    if (o.rank_every > 0 && i % o.rank_every == 0) {
      h.discord().InjectInteraction(rank);
      ++rank_sent;
    }
    if (Clock::now() >= next_sample) {
      next_sample +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample));
      cards += static_cast<long>(h.discord().ClearRecords());
      const long written = Count(probe);
      const Sample s = Take(pid, start);
      const long delta = std::max(1L, written - written_last);
      std::printf("| %.0f | %.1f | %.1f | %.1f | %ld | %ld of %ld |\n", s.t, s.rss, s.hwm,
                  (s.cpu_ms - last.cpu_ms) * 1000.0 / static_cast<double>(delta), written, cards,
                  rank_sent);
      std::fflush(stdout);
      last = s;
      written_last = written;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  cards += static_cast<long>(h.discord().Replies().size());
  const Sample s = Take(pid, start);
  std::printf("end: RSS %.1f MB, peak %.1f MB, %ld messages written of %ld, %ld cards of %ld\n",
              s.rss, s.hwm, Count(probe), injected, cards, rank_sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(ParseArgs(argc, argv));
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
