// Load driver for the message path.
//
//   message_load [--db=URL] [--mode=direct|e2e|all] [--concurrency=32] [--messages=50000]
//                [--members=N] [--max-seconds=60] [--rate=R] [--bot=PATH] [--max-idle=10]
//
// Every run works in a schema of its own (kovra_bench_<pid>, dropped at the end) on the server
// given by --db, or on a throwaway cluster started with the test fixture when --db is absent, so
// the tables of a real deployment are never touched. In that schema a trigger notes the server's
// clock (clock_timestamp()) at every write of a member row, inside the writing statement.
//
// Modes:
//   direct   the level service's HandleMessage (three statements per earning message) called from
//            --concurrency threads in this process, each call timed; the same three statements
//            through libpqxx with one connection per thread and no pool; then pgbench running
//            them (bench/message_award.pgbench, -M prepared) with as many clients and threads on
//            the same server, timed from its per-transaction log.
//   e2e      the real kovra-bot against the Discord emulator: MESSAGE_CREATE events pushed through
//            the Gateway, rows written by the bot. First unpaced (throughput), then paced at
//            --rate or at half the unpaced throughput (latency below saturation); then pgbench at
//            64 clients, the bot's worker count. Latency of a message is the time from handing
//            the event to the emulator (system clock) to the trigger's timestamp of the row write
//            it caused (same host, same clock; the commit that follows is not included). The k-th
//            write of a member belongs to the k-th message of that member: messages go round-robin
//            over the members, so one member's messages are `members` events apart and do not
//            overtake each other. Throughput is messages / (last write - first event).
//
// Members get at most 33 messages each, so every message earns (levels 0 to 7 always do) and
// none levels up: the path measured is exactly the three statements, with no REST call. Every
// loop is bounded by --messages and --max-seconds.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <pqxx/pqxx>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "db/db.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "events/message_flow.hpp"
#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using benchutil::Quote;
using benchutil::ReadFile;

constexpr int kMaxMessagesPerMember = 33;  // 33 * 3 = 99 XP: never a level-up
constexpr std::int64_t kGuild = 424242424242424242;

struct Options {
  std::string db;
  std::string mode = "all";
  int concurrency = 32;
  long messages = 50000;
  long members = 0;  // 0: just enough for the messages
  int max_seconds = 60;
  double rate = 0;  // e2e: events per second, 0 = as fast as the emulator takes them
  std::string bot;
  long max_idle = 10;  // direct mode: the pool's idle limit (the bot's is 10)
};

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "message_load: " << what << "\n";
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) Die("bad argument: " + a);
    std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    try {
      if (k == "db") {
        o.db = v;
      } else if (k == "mode") {
        o.mode = v;
      } else if (k == "concurrency") {
        o.concurrency = std::stoi(v);
      } else if (k == "messages") {
        o.messages = std::stol(v);
      } else if (k == "members") {
        o.members = std::stol(v);
      } else if (k == "max-seconds") {
        o.max_seconds = std::stoi(v);
      } else if (k == "rate") {
        o.rate = std::stod(v);
      } else if (k == "max-idle") {
        o.max_idle = std::stol(v);
      } else if (k == "bot") {
        o.bot = v;
      } else {
        Die("unknown option --" + k);
      }
    } catch (const std::exception&) {
      Die("bad value for --" + k + ": " + v);
    }
  }
  if (o.mode != "direct" && o.mode != "e2e" && o.mode != "all") Die("--mode: direct, e2e or all");
  if (o.concurrency < 1 || o.concurrency > 256) Die("--concurrency must be 1 to 256");
  if (o.messages < 1 || o.messages > 2000000) Die("--messages must be 1 to 2000000");
  if (o.max_seconds < 1 || o.max_seconds > 3600) Die("--max-seconds must be 1 to 3600");
  const long needed = (o.messages + kMaxMessagesPerMember - 1) / kMaxMessagesPerMember;
  if (o.members < needed) o.members = needed;
  return o;
}

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::optional<std::string> out = benchutil::RunShell(cmd, status);
  if (!out) Die("cannot run: " + cmd);
  return *out;
}

// A throwaway cluster from the test fixture, stopped when the driver ends.
class Cluster {
 public:
  Cluster() {
    dir_ = fs::temp_directory_path() / ("kovra-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    int st = 0;
    std::string out =
        Shell("bash " + Quote(std::string(KOVRA_SOURCE_DIR) + "/tests/support/pg_fixture.sh") +
                  " start " + Quote(dir_.string()) + " 2>&1",
              &st);
    if (st != 0) Die("could not start PostgreSQL: " + out);
    std::ifstream in(dir_ / "url");
    std::getline(in, url_);
    if (url_.empty()) Die("the fixture wrote no URL");
  }
  ~Cluster() {
    Shell("bash " + Quote(std::string(KOVRA_SOURCE_DIR) + "/tests/support/pg_fixture.sh") +
          " stop " + Quote(dir_.string()) + " 2>&1");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& url() const { return url_; }

 private:
  fs::path dir_;
  std::string url_;
};

std::string WithSearchPath(const std::string& url, const std::string& schema) {
  if (url.find("://") != std::string::npos) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
  }
  return url + " options='-csearch_path=" + schema + "'";
}

// The run's own schema: the shipped tables, a write log filled by a trigger, and the guild
// switched on.
class BenchSchema {
 public:
  explicit BenchSchema(std::string server_url)
      : server_(std::move(server_url)), name_("kovra_bench_" + std::to_string(::getpid())) {
    Exec(server_, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE; CREATE SCHEMA " + name_);
    const std::string ddl = ReadFile(fs::path(KOVRA_SOURCE_DIR) / "db" / "schema.sql");
    if (ddl.empty()) Die("db/schema.sql not found");
    Exec(url(), ddl);
    Exec(url(), R"sql(
CREATE UNLOGGED TABLE bench_writes (guild bigint, user_id bigint, xp bigint, at timestamptz);
CREATE FUNCTION bench_note_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO bench_writes VALUES (NEW.guild, NEW.user_id, NEW.xp, clock_timestamp());
  RETURN NEW;
END $$;
CREATE TRIGGER bench_note_write AFTER INSERT OR UPDATE ON levels
  FOR EACH ROW EXECUTE FUNCTION bench_note_write();
)sql");
  }
  ~BenchSchema() {
    try {
      Exec(server_, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    } catch (...) {
    }
  }

  std::string url() const { return WithSearchPath(server_, name_); }
  const std::string& name() const { return name_; }

  /// Empties the tables between phases and switches the guild on.
  void Reset(std::int64_t guild = kGuild) {
    Exec(url(),
         "TRUNCATE levels, levelsettings, bench_writes; INSERT INTO levelsettings (guild_id, "
         "levelsys) VALUES (" +
             std::to_string(guild) + ", true)");
  }

  static void Exec(const std::string& url, const std::string& sql) {
    try {
      pqxx::connection c(url);
      pqxx::nontransaction w(c);
      w.exec(sql);
    } catch (const std::exception& e) {
      Die(std::string("SQL failed: ") + e.what());
    }
  }

 private:
  std::string server_;
  std::string name_;
};

struct Figures {
  std::string what;
  long done = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::string note;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void Print(std::vector<Figures>& rows) {
  std::printf("%-34s %9s %8s %10s %8s %8s %8s\n", "path", "messages", "seconds", "msg/s", "p50 ms",
              "p99 ms", "max ms");
  for (Figures& f : rows) {
    double mx = f.latencies_ms.empty()
                    ? 0
                    : *std::max_element(f.latencies_ms.begin(), f.latencies_ms.end());
    double p99 = Percentile(f.latencies_ms, 0.99);
    double p50 = Percentile(f.latencies_ms, 0.50);
    std::printf("%-34s %9ld %8.2f %10.0f %8.2f %8.2f %8.2f  %s\n", f.what.c_str(), f.done,
                f.seconds, f.seconds > 0 ? static_cast<double>(f.done) / f.seconds : 0, p50, p99,
                mx, f.note.c_str());
  }
}

class NullSink : public events::LevelUpSink {
 public:
  void SendMessage(std::string_view, std::string_view, Done done) override { done(common::Ok()); }
  void AddMemberRole(std::string_view, std::string_view, std::string_view, Done done) override {
    done(common::Ok());
  }
};

// The handler in this process, `concurrency` threads, member of message i = i % members.
Figures RunDirect(const Options& o, BenchSchema& schema) {
  schema.Reset();
  db::PoolOptions po;
  po.max_idle = static_cast<std::size_t>(std::max<long>(0, o.max_idle));
  auto pool = db::Pool::Create(schema.url(), po);
  if (!pool.ok()) Die(pool.error().message());
  auto levels = levelrepo::NewRepo(*pool);
  auto settings = settingsrepo::NewRepo(*pool);
  services::Services svc{services::level::New(levels, settings),
                         services::levelsettings::New(settings)};
  const std::string guild = std::to_string(kGuild);

  // Warm-up: open the connections and prepare the statements (members outside the measured range).
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < o.concurrency; ++t) {
      ts.emplace_back([&, t] {
        auto sink = std::make_shared<NullSink>();
        discord::Message m;
        m.guild_id = guild;
        m.channel_id = "1";
        for (int i = 0; i < 20; ++i) {
          m.author.id = std::to_string(-1 - t * 100 - i);
          events::HandleMessageWith(sink, m, svc);
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(o.concurrency));
  const auto deadline = Clock::now() + std::chrono::seconds(o.max_seconds);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < o.concurrency; ++t) {
    ts.emplace_back([&, t] {
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(o.messages / o.concurrency + 1));
      const auto ctx = common::Context::Background();
      for (long i; (i = next.fetch_add(1)) < o.messages;) {
        if ((i & 255) == 0 && Clock::now() > deadline) break;
        auto t0 = Clock::now();
        // The service call is what HandleMessageWith makes for a message that does not level
        // up, in the lease scope it opens; called directly so that an error is counted rather
        // than dropped.
        const db::LeaseScope lease;
        auto r = svc.Level->HandleMessage(ctx, kGuild, 1 + i % o.members);
        auto t1 = Clock::now();
        if (!r.ok()) errors.fetch_add(1);
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) f.latencies_ms.insert(f.latencies_ms.end(), v.begin(), v.end());
  f.done = static_cast<long>(f.latencies_ms.size());
  f.what = "handler in-process, " + std::to_string(o.concurrency) + " threads, idle " +
           std::to_string(o.max_idle);
  const db::PoolStats stats = (*pool)->Stats();
  f.note = "connections opened " + std::to_string(stats.opened_total) + ", pool waits " +
           std::to_string(stats.waits);
  if (errors.load() > 0) f.note += ", " + std::to_string(errors.load()) + " errors";
  (*pool)->Close();
  return f;
}

// The same three statements through libpqxx, each thread on one connection of its own for the
// whole run (no pool): tells the cost of the pool handing a message's statements to different
// connections apart from the cost of the client library.
Figures RunPinned(const Options& o, BenchSchema& schema) {
  schema.Reset();
  std::atomic<long> next{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(o.concurrency));
  std::vector<std::unique_ptr<pqxx::connection>> conns;
  for (int t = 0; t < o.concurrency; ++t) {
    conns.push_back(std::make_unique<pqxx::connection>(schema.url()));
    conns.back()->prepare("s", "SELECT levelsys FROM levelsettings WHERE guild_id = $1");
    conns.back()->prepare("g", "SELECT level, xp FROM levels WHERE guild = $1 AND user_id = $2");
    conns.back()->prepare(
        "u",
        "INSERT INTO levels (guild, user_id, level, xp) VALUES ($1, $2, $3, $4) ON CONFLICT "
        "(guild, user_id) DO UPDATE SET level = EXCLUDED.level, xp = EXCLUDED.xp");
  }
  const auto deadline = Clock::now() + std::chrono::seconds(o.max_seconds);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < o.concurrency; ++t) {
    ts.emplace_back([&, t] {
      pqxx::connection& c = *conns[static_cast<std::size_t>(t)];
      auto& mine = lat[static_cast<std::size_t>(t)];
      for (long i; (i = next.fetch_add(1)) < o.messages;) {
        if ((i & 255) == 0 && Clock::now() > deadline) break;
        const long user = 1 + i % o.members;
        auto t0 = Clock::now();
        long xp = 0;
        {
          pqxx::nontransaction w(c);
          w.exec_prepared("s", kGuild);
        }
        {
          pqxx::nontransaction w(c);
          auto r = w.exec_prepared("g", kGuild, user);
          if (!r.empty()) xp = r[0][1].as<long>();
        }
        {
          pqxx::nontransaction w(c);
          w.exec_prepared("u", kGuild, user, 0, xp + 1);
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) f.latencies_ms.insert(f.latencies_ms.end(), v.begin(), v.end());
  f.done = static_cast<long>(f.latencies_ms.size());
  f.what = "libpqxx, one connection per thread";
  return f;
}

// pgbench with the same statements, clients and transaction count; latencies from its
// per-transaction log.
std::optional<Figures> RunPgbench(const Options& o, BenchSchema& schema, int clients) {
  schema.Reset();
  const fs::path script = fs::path(KOVRA_SOURCE_DIR) / "bench" / "message_award.pgbench";
  const fs::path logdir =
      fs::temp_directory_path() / ("kovra-pgbench-" + std::to_string(::getpid()));
  fs::remove_all(logdir);
  fs::create_directories(logdir);
  const long per_client = std::max<long>(1, o.messages / clients);
  std::string pgbench = "pgbench";
  for (const char* candidate : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"}) {
    if (fs::exists(candidate)) {
      pgbench = candidate;
      break;
    }
  }
  std::string cmd = "cd " + Quote(logdir.string()) + " && timeout " +
                    std::to_string(o.max_seconds + 30) + " " + pgbench + " -n -M prepared -c " +
                    std::to_string(clients) + " -j " + std::to_string(clients) + " -t " +
                    std::to_string(per_client) + " -D guild=" + std::to_string(kGuild) +
                    " -D members=" + std::to_string(o.members) + " -l --log-prefix=pgb -f " +
                    Quote(script.string()) + " " + Quote(schema.url()) + " 2>&1";
  int st = 0;
  std::string out = Shell(cmd, &st);
  if (st != 0) {
    std::cerr << "pgbench failed (" << st << "):\n" << out << "\n";
    fs::remove_all(logdir);
    return std::nullopt;
  }
  Figures f;
  f.what = "pgbench, " + std::to_string(clients) + " clients";
  for (const auto& e : fs::directory_iterator(logdir)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      // client_id transaction_no time script_no time_epoch time_us; time in microseconds.
      std::istringstream ls(line);
      long client, tx;
      double us;
      if (ls >> client >> tx >> us) f.latencies_ms.push_back(us / 1000.0);
    }
  }
  f.done = static_cast<long>(f.latencies_ms.size());
  // The run's own figure, excluding connection set-up, as the tps pgbench reports.
  auto pos = out.find("tps = ");
  if (pos != std::string::npos) {
    double tps = std::stod(out.substr(pos + 6));
    if (tps > 0) f.seconds = static_cast<double>(f.done) / tps;
  }
  fs::remove_all(logdir);
  return f;
}

// CPU time (ms) and resident memory (kB) of the bot process: the child of this process named
// kovra-bot.
struct ProcUsage {
  double cpu_ms = 0;
  long rss_kb = 0;
};
std::optional<ProcUsage> BotUsage() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "kovra-bot") continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (f.size() < 13 || std::stol(f[1]) != ::getpid()) continue;
    ProcUsage u;
    u.cpu_ms = static_cast<double>(std::stol(f[11]) + std::stol(f[12])) * 1000.0 /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::istringstream status(ReadFile(e.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
    }
    return u;
  }
  return std::nullopt;
}

// Queries on one connection kept for the run, so that polling adds no session churn of its own.
class Probe {
 public:
  explicit Probe(const std::string& url) : c_(url) {}
  long Long(const std::string& sql) {
    pqxx::nontransaction w(c_);
    return w.exec1(sql)[0].as<long>();
  }
  pqxx::result Rows(const std::string& sql) {
    pqxx::nontransaction w(c_);
    return w.exec(sql);
  }

 private:
  pqxx::connection c_;
};

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One load through the Gateway: `messages` events round-robin over the members, at `rate` per
// second (0: as fast as the emulator takes them). Latency of message k of a member is the time
// from handing the event to the emulator to the k-th write of that member's row, as noted by
// the trigger with the server's clock; messages of one member are `members` events apart, so they
// never overtake each other.
Figures RunGatewayLoad(const Options& o, BenchSchema& schema, testsupport::BotHarness& h,
                       double rate, const std::string& label) {
  schema.Reset(h.guild_id());
  h.discord().ClearRecords();
  const std::int64_t first_user = 500000000000000000;
  std::vector<std::int64_t> sent_us(static_cast<std::size_t>(o.messages), 0);
  auto before = BotUsage();
  Probe probe(schema.url());
  const std::string sessions_sql =
      "SELECT sessions FROM pg_stat_database WHERE datname = current_database()";
  const long sessions_before = probe.Long(sessions_sql);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.max_seconds);
  long injected = 0;
  for (long i = 0; i < o.messages; ++i) {
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(i) / rate));
      std::this_thread::sleep_until(due);
    }
    if ((i & 255) == 0 && Clock::now() > deadline) break;
    fakediscord::MessageSpec m;
    m.guild_id = h.guild();
    m.channel_id = testsupport::world::kGeneral;
    m.author_id = std::to_string(first_user + i % o.members);
    m.content = "load";
    sent_us[static_cast<std::size_t>(i)] = NowMicros();
    h.discord().InjectMessage(m);
    ++injected;
  }
  const double inject_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Wait (bounded) until every injected message has written its row.
  std::string count_sql = "SELECT count(*) FROM bench_writes WHERE guild = " + h.guild();
  long written = 0;
  const auto wait_until = Clock::now() + std::chrono::seconds(o.max_seconds);
  while (Clock::now() < wait_until) {
    written = probe.Long(count_sql);
    if (written >= injected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto after = BotUsage();
  // Server sessions begun during the run: the bot's pool opening connections.
  const long sessions = probe.Long(sessions_sql) - sessions_before;

  auto rows = probe.Rows(
      "SELECT user_id, (extract(epoch FROM at) * 1000000)::bigint FROM bench_writes WHERE guild "
      "= " +
      h.guild() + " ORDER BY user_id, at");
  Figures f;
  f.what = label;
  std::map<std::int64_t, long> seen;  // writes per member so far
  std::int64_t last_us = 0;
  for (const auto& r : rows) {
    const auto user = r[0].as<std::int64_t>();
    const auto at = r[1].as<std::int64_t>();
    const long k = seen[user]++;
    const long i = k * o.members + (user - first_user);
    if (i < 0 || i >= injected) continue;
    f.latencies_ms.push_back(static_cast<double>(at - sent_us[static_cast<std::size_t>(i)]) /
                             1000.0);
    last_us = std::max(last_us, at);
  }
  f.done = static_cast<long>(f.latencies_ms.size());
  f.seconds = last_us > 0 ? static_cast<double>(last_us - sent_us[0]) / 1e6 : 0;
  char note[256];
  std::snprintf(note, sizeof note, "injected in %.2fs, %ld of %ld written, %ld new sessions",
                inject_seconds, written, injected, sessions);
  f.note = note;
  if (before && after && f.done > 0) {
    std::snprintf(note, sizeof note, "; bot CPU %.1f ms per 1000 msgs, RSS %ld kB",
                  (after->cpu_ms - before->cpu_ms) * 1000.0 / static_cast<double>(f.done),
                  after->rss_kb);
    f.note += note;
  }
  return f;
}

std::vector<Figures> RunEndToEnd(const Options& o, BenchSchema& schema) {
  testsupport::BotHarnessOptions ho;
  ho.database_url = schema.url();
  // Discord's REST limits would only slow announcements, which this load never makes; the
  // emulator's own limits are lifted so that they cannot shape the figures either.
  ho.emulator.global_limit = 0;
  ho.emulator.bucket_limit = 1000000;
  ho.emulator.echo_bot_messages = false;
  if (o.bot.empty()) {
    ::setenv("KOVRA_BOT_BIN", KOVRA_BINARY_DIR "/kovra-bot", 0);
  } else {
    ::setenv("KOVRA_BOT_BIN", o.bot.c_str(), 1);
  }
  testsupport::BotHarness h(ho);
  if (!h.started()) Die("the bot did not start:\n" + h.Log());
  auto idle = BotUsage();
  if (idle) std::printf("bot idle RSS %ld kB\n", idle->rss_kb);
  std::vector<Figures> out;
  // Warm-up: connections opened, statements prepared.
  Options warm = o;
  warm.messages = std::min<long>(o.messages, 2000);
  RunGatewayLoad(warm, schema, h, 0, "warm-up");
  Figures full = RunGatewayLoad(o, schema, h, 0, "e2e gateway, unpaced");
  const double capacity = full.seconds > 0 ? static_cast<double>(full.done) / full.seconds : 0;
  out.push_back(std::move(full));
  const double paced = o.rate > 0 ? o.rate : capacity / 2;
  if (paced > 0) {
    char label[64];
    std::snprintf(label, sizeof label, "e2e gateway, paced %.0f/s", paced);
    out.push_back(RunGatewayLoad(o, schema, h, paced, label));
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::optional<Cluster> cluster;
  std::string server = o.db;
  if (server.empty()) {
    cluster.emplace();
    server = cluster->url();
    std::printf("server: throwaway cluster (fsync=off, synchronous_commit=off)\n");
  } else {
    std::printf("server: given by --db\n");
  }
  BenchSchema schema(server);
  std::printf("messages %ld, members %ld, concurrency %d, schema %s\n", o.messages, o.members,
              o.concurrency, schema.name().c_str());

  std::vector<Figures> rows;
  auto rate = [](const Figures& f) {
    return f.seconds > 0 ? static_cast<double>(f.done) / f.seconds : 0.0;
  };
  std::vector<std::string> ratios;
  if (o.mode == "direct" || o.mode == "all") {
    Figures direct = RunDirect(o, schema);
    rows.push_back(RunPinned(o, schema));
    if (auto pg = RunPgbench(o, schema, o.concurrency)) {
      ratios.push_back("handler in-process / pgbench at " + std::to_string(o.concurrency) + ": " +
                       std::to_string(static_cast<int>(100 * rate(direct) / rate(*pg))) + "%");
      rows.push_back(std::move(direct));
      rows.push_back(std::move(*pg));
    } else {
      rows.push_back(std::move(direct));
    }
  }
  if (o.mode == "e2e" || o.mode == "all") {
    std::vector<Figures> e2e = RunEndToEnd(o, schema);
    // The bot runs handlers on its 64 worker threads: pgbench with as many clients.
    constexpr int kBotWorkers = 64;
    if (auto pg = RunPgbench(o, schema, kBotWorkers); pg && !e2e.empty()) {
      ratios.push_back("end to end unpaced / pgbench at " + std::to_string(kBotWorkers) + ": " +
                       std::to_string(static_cast<int>(100 * rate(e2e[0]) / rate(*pg))) + "%");
      e2e.push_back(std::move(*pg));
    }
    for (Figures& f : e2e) rows.push_back(std::move(f));
  }
  Print(rows);
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  return 0;
}
