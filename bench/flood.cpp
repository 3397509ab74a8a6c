// End-to-end flood of the message path: the real kovra-bot against the Discord emulator and a
// throwaway PostgreSQL cluster of this run's own, with pgbench running the bot's three statements
// (bench/message_award.pgbench) at the same concurrency on the same server in the same run.
//
//   flood [--messages=20000] [--per-member=1,20] [--commit=durable,async] [--clients=64]
//         [--warmup=20000] [--paced-seconds=5] [--max-seconds=120] [--bot=PATH]
//         [--env=NAME=VALUE ...]  (more for the bot's environment, e.g. MALLOC_ARENA_MAX=2)
//         [--paced-rate=N]  (the paced phase's messages/s instead of half the flood's)
//         [--latencies=PATH]  (each paced message's send time and latency, CSV, one file a run)
//
// For every commit mode (durable: synchronous_commit=on; async: off; fsync on in both) and every
// number of messages per member, it starts a fresh bot and measures:
//   flood    --messages MESSAGE_CREATE events pushed through the Gateway as fast as the emulator
//            takes them, round-robin over messages/per-member members, after a warm-up on other
//            members. messages/s = messages / (last row written - first event handed over).
//   pgbench  as many transactions of the same statements, --clients clients and threads, -M
//            prepared; its own tps (connection set-up excluded). Its server CPU is taken from the
//            moment all clients are connected.
//   paced    events at half the flood's rate for --paced-seconds; latency of a message is the time
//            from handing the event to the emulator (system clock) to the write of its row, noted
//            by a trigger with the server's clock (clock_timestamp(), same host), commit excluded.
// Columns: bot CPU per 1000 messages from /proc/PID/stat (utime + stime) over the flood; server
// CPU per message summed over the cluster's processes (the postmaster's own and reaped children's
// time, plus every live child's, less the probe session this program polls with); server
// sessions opened during the flood from pg_stat_database.sessions; RSS idle (started, before any
// message) and peak (VmHWM after the flood).
//
// Members get at most 33 messages each, so every message earns (levels 0 to 7 always do) and none
// levels up: the path measured is exactly the three statements, with no REST call. The trigger
// runs for pgbench too, so both sides pay for it alike. Autovacuum is off so that it cannot land
// in one side's measurement only; tables are emptied between phases.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using benchutil::Quote;
using benchutil::ReadFile;

constexpr int kMaxMessagesPerMember = 33;  // 33 * 3 = 99 XP: never a level-up
constexpr std::int64_t kFirstUser = 500000000000000000;
constexpr std::int64_t kWarmupUser = 600000000000000000;

struct Options {
  long messages = 20000;
  std::vector<int> per_member = {1, 20};
  std::vector<std::string> commit = {"durable", "async"};
  int clients = 64;     // the bot's handler threads
  long warmup = 20000;  // as large as the flood, so that the bot's connection set is found
  double paced_seconds = 5;
  double paced_rate = 0;  // 0: half the flood's rate
  std::string latencies;  // CSV path; empty: none written
  int max_seconds = 120;
  std::string bot;
  std::map<std::string, std::string> env;  // more for the bot's environment
};

// Failures unwind to main, so that the cluster and the bot are always stopped on the way out.
struct Fatal {
  std::string what;
};
[[noreturn]] void Die(const std::string& what) { throw Fatal{what}; }

// SIGINT and SIGTERM end the run at the next check, through the same unwinding.
std::atomic<bool> g_interrupted{false};
extern "C" void OnSignal(int) { g_interrupted = true; }
void CheckInterrupted() {
  if (g_interrupted) Die("interrupted");
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) Die("bad argument: " + a);
    std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    try {
      if (k == "messages") {
        o.messages = std::stol(v);
      } else if (k == "per-member") {
        o.per_member.clear();
        for (const auto& p : SplitComma(v)) o.per_member.push_back(std::stoi(p));
      } else if (k == "commit") {
        o.commit = SplitComma(v);
      } else if (k == "clients") {
        o.clients = std::stoi(v);
      } else if (k == "warmup") {
        o.warmup = std::stol(v);
      } else if (k == "paced-seconds") {
        o.paced_seconds = std::stod(v);
      } else if (k == "paced-rate") {
        o.paced_rate = std::stod(v);
      } else if (k == "latencies") {
        o.latencies = v;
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
  if (o.messages < 1 || o.messages > 5000000) Die("--messages must be 1 to 5000000");
  if (o.per_member.empty()) Die("--per-member needs at least one number");
  for (int p : o.per_member) {
    if (p < 1 || p > kMaxMessagesPerMember) Die("--per-member must be 1 to 33");
  }
  for (const auto& c : o.commit) {
    if (c != "durable" && c != "async") Die("--commit: durable and/or async");
  }
  if (o.commit.empty()) Die("--commit needs at least one mode");
  if (o.clients < 1 || o.clients > 256) Die("--clients must be 1 to 256");
  if (o.warmup < 0 || o.warmup > 1000000) Die("--warmup must be 0 to 1000000");
  if (o.paced_seconds < 0 || o.paced_seconds > 600) Die("--paced-seconds must be 0 to 600");
  if (o.paced_rate < 0 || o.paced_rate > 1000000) Die("--paced-rate must be 0 to 1000000");
  if (o.max_seconds < 1 || o.max_seconds > 3600) Die("--max-seconds must be 1 to 3600");
  return o;
}

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::optional<std::string> out = benchutil::RunShell(cmd, status);
  if (!out) Die("cannot run: " + cmd);
  return *out;
}

// The fields of /proc/PID/stat after the command name: [0] state, [1] ppid, [11] utime,
// [12] stime, [13] cutime, [14] cstime (clock ticks).
std::optional<std::vector<long long>> StatFields(const fs::path& proc_dir) {
  const std::string stat = ReadFile(proc_dir / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<long long> f;
  std::string field;
  while (rest >> field) {
    char* end = nullptr;
    f.push_back(std::strtoll(field.c_str(), &end, 10));  // the state letter reads as 0
  }
  if (f.size() < 15) return std::nullopt;
  return f;
}

double TicksToMs(long long ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ProcessCpuMs(pid_t pid) {
  auto f = StatFields(fs::path("/proc") / std::to_string(pid));
  return f ? TicksToMs((*f)[11] + (*f)[12]) : 0;
}

long StatusKb(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// CPU time of a whole cluster: the postmaster's, the children it reaped, and every live child.
double ClusterCpuMs(pid_t postmaster) {
  auto pm = StatFields(fs::path("/proc") / std::to_string(postmaster));
  if (!pm) return 0;
  long long ticks = (*pm)[11] + (*pm)[12] + (*pm)[13] + (*pm)[14];
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = StatFields(e.path());
    if (f && (*f)[1] == postmaster) ticks += (*f)[11] + (*f)[12];
  }
  return TicksToMs(ticks);
}

// The bot: the child of this process that runs `program`.
std::optional<pid_t> FindBot(const std::string& program) {
  std::error_code ec;
  const fs::path want = fs::canonical(program, ec);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = StatFields(e.path());
    if (!f || (*f)[1] != ::getpid()) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == want) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    Die("cannot find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string PgBin() {
  std::string best;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql")) {
    if (fs::exists(e.path() / "bin" / "initdb")) best = std::max(best, (e.path() / "bin").string());
  }
  if (best.empty()) Die("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb)");
  return best;
}

// A throwaway cluster on a free loopback port with durable defaults (fsync on), removed when the
// run ends. As root the server runs as the postgres user (it refuses to run as root).
class Cluster {
 public:
  Cluster() : bin_(PgBin()) {
    char tmpl[] = "/tmp/kovra-flood.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const bool root = ::getuid() == 0;
    owner_ = root ? "postgres" : Shell("id -un");
    while (!owner_.empty() && owner_.back() == '\n') owner_.pop_back();
    as_owner_ = root ? "runuser -u postgres -- " : "";
    if (root) Shell("chown postgres: " + Quote(dir_.string()));
    int st = 0;
    std::string out = Shell(as_owner_ + Quote(bin_ + "/initdb") + " -D " + Quote(data()) + " -U " +
                                owner_ + " --auth=trust -E UTF8 --locale=C.UTF-8 2>&1",
                            &st);
    if (st != 0) {
      Remove();
      Die("initdb failed: " + out);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      const std::string opts = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                               " -c unix_socket_directories=" + dir_.string() +
                               " -c max_connections=400 -c autovacuum=off";
      Shell(as_owner_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(data()) + " -l " +
                Quote((dir_ / "server.log").string()) + " -w -t 30 -o " + Quote(opts) +
                " start >/dev/null 2>&1",
            &st);
      if (st == 0) break;
      port_ = 0;
    }
    if (port_ == 0) {
      const std::string log = ReadFile(dir_ / "server.log");
      Remove();
      Die("PostgreSQL did not start:\n" + log);
    }
    started_ = true;
    try {
      Exec(Url("postgres"), "CREATE DATABASE kovra");
      const std::string ddl = ReadFile(fs::path(KOVRA_SOURCE_DIR) / "db" / "schema.sql");
      if (ddl.empty()) Die("db/schema.sql not found");
      Exec(url(), ddl);
      std::istringstream pidfile(ReadFile(fs::path(data()) / "postmaster.pid"));
      pidfile >> postmaster_;
      if (postmaster_ <= 0) Die("no postmaster.pid");
    } catch (...) {
      Remove();  // no destructor runs for an object whose constructor throws
      throw;
    }
  }
  ~Cluster() { Remove(); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  std::string url() const { return Url("kovra"); }
  pid_t postmaster() const { return postmaster_; }
  std::string pgbench() const { return bin_ + "/pgbench"; }

  static void Exec(const std::string& url, const std::string& sql) {
    try {
      pqxx::connection c(url);
      pqxx::nontransaction w(c);
      w.exec(sql);
    } catch (const std::exception& e) {
      Die(std::string("SQL failed: ") + e.what());
    }
  }

  /// Sets synchronous_commit for every session, the open ones included (at their next command).
  void SetCommit(const std::string& mode) {
    Exec(url(),
         std::string("ALTER SYSTEM SET synchronous_commit = ") + (mode == "async" ? "off" : "on"));
    Exec(url(), "SELECT pg_reload_conf()");
  }

 private:
  void Remove() {
    if (started_) {
      Shell(as_owner_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(data()) +
            " -m immediate -w stop >/dev/null 2>&1");
      started_ = false;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string data() const { return (dir_ / "data").string(); }
  std::string Url(const std::string& db) const {
    return "postgres://" + owner_ + "@127.0.0.1:" + std::to_string(port_) + "/" + db +
           "?sslmode=disable";
  }

  std::string bin_;
  fs::path dir_;
  std::string owner_;
  std::string as_owner_;
  int port_ = 0;
  pid_t postmaster_ = 0;
  bool started_ = false;
};

// Queries on one connection kept for the run, so that polling opens no sessions of its own; its
// server process is known, so that its CPU can be left out of the server's figures.
class Probe {
 public:
  explicit Probe(const std::string& url) : c_(url) {
    backend_ = static_cast<pid_t>(Long("SELECT pg_backend_pid()"));
  }
  long Long(const std::string& sql) {
    pqxx::nontransaction w(c_);
    return w.exec1(sql)[0].as<long>();
  }
  pqxx::result Rows(const std::string& sql) {
    pqxx::nontransaction w(c_);
    return w.exec(sql);
  }
  void Exec(const std::string& sql) {
    pqxx::nontransaction w(c_);
    w.exec(sql);
  }
  pid_t backend() const { return backend_; }

 private:
  pqxx::connection c_;
  pid_t backend_ = 0;
};

// The bench's own objects beside the shipped tables: a log of every member row write, filled by a
// trigger inside the writing statement.
void InstallWriteLog(const std::string& url) {
  Cluster::Exec(url, R"sql(
CREATE UNLOGGED TABLE bench_writes (user_id bigint, at timestamptz);
CREATE FUNCTION bench_note_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO bench_writes VALUES (NEW.user_id, clock_timestamp());
  RETURN NEW;
END $$;
CREATE TRIGGER bench_note_write AFTER INSERT OR UPDATE ON levels
  FOR EACH ROW EXECUTE FUNCTION bench_note_write();
)sql");
}

// Server CPU less the probe's own session.
struct ServerMark {
  double cluster_ms = 0;
  double probe_ms = 0;
};
ServerMark MarkServer(const Cluster& c, const Probe& p) {
  return {ClusterCpuMs(c.postmaster()), ProcessCpuMs(p.backend())};
}
double ServerMsBetween(const ServerMark& a, const ServerMark& b) {
  return (b.cluster_ms - a.cluster_ms) - (b.probe_ms - a.probe_ms);
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct Load {
  long injected = 0;
  long written = 0;
  double inject_seconds = 0;
  double seconds = 0;  // first event handed over to last row written
  std::vector<double> latencies_ms;
  std::vector<double> sent_s;  // each latency's message: when it was sent, from the first one
  double rate() const { return seconds > 0 ? static_cast<double>(written) / seconds : 0; }
};

// Pushes `messages` events round-robin over `members` members from `first_user` on, at `rate`
// per second (0: as fast as the emulator takes them), and waits (bounded) for their rows. The
// k-th write of a member belongs to its k-th message: one member's messages are `members` events
// apart, far more than the bot handles at once, so they do not overtake each other.
Load Push(testsupport::BotHarness& h, Probe& probe, long messages, long members,
          std::int64_t first_user, double rate, int max_seconds) {
  probe.Exec("TRUNCATE bench_writes");
  std::vector<std::int64_t> sent_us(static_cast<std::size_t>(messages), 0);
  Load l;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(max_seconds);
  fakediscord::MessageSpec m;
  m.guild_id = h.guild();
  m.channel_id = testsupport::world::kGeneral;
  m.content = "flood";
  // Unpaced, the events queue up in the emulator and go out together, so that building them
  // does not limit the flood: every one counts as handed over at the release.
  if (rate <= 0) h.discord().HoldGateway(true);
  for (long i = 0; i < messages; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate)));
    }
    if ((i & 255) == 0) {
      CheckInterrupted();
      if (Clock::now() > deadline) break;
    }
    m.author_id = std::to_string(first_user + i % members);
    sent_us[static_cast<std::size_t>(i)] = NowMicros();
    h.discord().InjectMessage(m);
    ++l.injected;
  }
  l.inject_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rate <= 0) {
    const std::int64_t release = NowMicros();
    std::fill(sent_us.begin(), sent_us.end(), release);
    h.discord().HoldGateway(false);
  }
  while (Clock::now() < deadline) {
    CheckInterrupted();
    l.written = probe.Long("SELECT count(*) FROM bench_writes");
    if (l.written >= l.injected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto rows = probe.Rows(
      "SELECT user_id, (extract(epoch FROM at) * 1000000)::bigint FROM bench_writes ORDER BY "
      "user_id, at");
  std::map<std::int64_t, long> seen;  // writes per member so far
  std::int64_t last_us = 0;
  for (const auto& r : rows) {
    const auto user = r[0].as<std::int64_t>();
    const auto at = r[1].as<std::int64_t>();
    const long i = seen[user]++ * members + (user - first_user);
    if (i < 0 || i >= l.injected) continue;
    l.latencies_ms.push_back(static_cast<double>(at - sent_us[static_cast<std::size_t>(i)]) /
                             1000.0);
    l.sent_s.push_back(static_cast<double>(sent_us[static_cast<std::size_t>(i)] - sent_us[0]) /
                       1e6);
    last_us = std::max(last_us, at);
  }
  if (last_us > 0) l.seconds = static_cast<double>(last_us - sent_us[0]) / 1e6;
  return l;
}

struct Pgbench {
  double tps = 0;
  double server_us_per_tx = 0;
  bool ok = false;
};

// pgbench with the bot's statements, `clients` clients (one thread each), `transactions` in all.
// One message per member is matched by drawing members from a range so wide that nearly every
// write is a new row; otherwise from messages/per-member members, so most writes update a row.
Pgbench RunPgbench(const Cluster& c, Probe& probe, long transactions, int per_member, int clients,
                   int max_seconds) {
  probe.Exec("TRUNCATE levels, bench_writes");
  const long members = per_member == 1 ? 1000000000000L : std::max(1L, transactions / per_member);
  const fs::path script = fs::path(KOVRA_SOURCE_DIR) / "bench" / "message_award.pgbench";
  const long per_client = std::max(1L, transactions / clients);
  const std::string cmd = "timeout " + std::to_string(max_seconds + 30) + " " + Quote(c.pgbench()) +
                          " -n -M prepared -c " + std::to_string(clients) + " -j " +
                          std::to_string(clients) + " -t " + std::to_string(per_client) +
                          " -D guild=" + std::to_string(1) +
                          " -D members=" + std::to_string(members) + " -f " +
                          Quote(script.string()) + " " + Quote(c.url()) + " 2>&1";
  probe.Exec(
      "INSERT INTO levelsettings (guild_id, levelsys) VALUES (1, true) ON CONFLICT "
      "(guild_id) DO UPDATE SET levelsys = true");
  std::string out;
  int status = -1;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    out = Shell(cmd, &status);
    done = true;
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{runner};
  // The server's figure starts once every client is connected, so that it holds the statements'
  // cost and not pgbench's session set-up.
  std::optional<ServerMark> from;
  long written_from = 0;
  while (!done) {
    if (probe.Long("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pgbench'") >=
        clients) {
      from = MarkServer(c, probe);
      written_from = probe.Long("SELECT count(*) FROM bench_writes");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  CheckInterrupted();
  const ServerMark to = MarkServer(c, probe);
  const long written_to = probe.Long("SELECT count(*) FROM bench_writes");
  Pgbench r;
  if (status != 0) {
    std::cerr << "pgbench failed (" << status << "):\n" << out << "\n";
    return r;
  }
  auto pos = out.find("tps = ");
  if (pos != std::string::npos) r.tps = std::stod(out.substr(pos + 6));
  if (from && written_to > written_from) {
    r.server_us_per_tx =
        ServerMsBetween(*from, to) * 1000.0 / static_cast<double>(written_to - written_from);
  }
  r.ok = r.tps > 0;
  return r;
}

struct Row {
  std::string commit;
  int per_member = 0;
  Load flood;
  double bot_ms_per_1000 = 0;
  double server_us_per_msg = 0;
  long sessions = 0;
  Pgbench pgbench;
  double paced_rate = 0;
  Load paced;
  double rss_idle_mb = 0;
  double rss_peak_mb = 0;
};

Row RunOne(const Options& o, Cluster& cluster, const std::string& commit, int per_member) {
  Row row;
  row.commit = commit;
  row.per_member = per_member;
  cluster.SetCommit(commit);
  Probe probe(cluster.url());

  testsupport::BotHarnessOptions ho;
  ho.database_url = cluster.url();
  // REST limits would only slow announcements, which this load never makes; lifted so that they
  // cannot shape the figures either.
  ho.emulator.global_limit = 0;
  ho.emulator.bucket_limit = 1000000;
  ho.emulator.echo_bot_messages = false;
  // Discord's own interval: a heartbeat acknowledgement queued behind a held flood must not look
  // like a dead connection to the bot.
  ho.emulator.heartbeat_interval = std::chrono::milliseconds(41250);
  for (const auto& [name, value] : o.env) ho.env[name] = value;
  testsupport::BotHarness h(ho);
  if (!h.started()) Die("the bot did not start:\n" + h.Log());
  auto bot = FindBot(std::getenv("KOVRA_BOT_BIN"));
  if (!bot) Die("cannot find the bot's process");
  probe.Exec("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h.guild() +
             ", true) ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.rss_idle_mb = static_cast<double>(StatusKb(*bot, "VmRSS")) / 1024.0;

  const long members = std::max(1L, o.messages / per_member);
  const long messages = members * per_member;
  if (o.warmup > 0) {
    Push(h, probe, o.warmup, std::max(1L, o.warmup / per_member), kWarmupUser, 0, o.max_seconds);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string sessions_sql =
      "SELECT sessions FROM pg_stat_database WHERE datname = current_database()";
  const long sessions_before = probe.Long(sessions_sql);
  const double bot_before = ProcessCpuMs(*bot);
  const ServerMark server_before = MarkServer(cluster, probe);
  row.flood = Push(h, probe, messages, members, kFirstUser, 0, o.max_seconds);
  const ServerMark server_after = MarkServer(cluster, probe);
  const double bot_after = ProcessCpuMs(*bot);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sessions count at first idle
  row.sessions = probe.Long(sessions_sql) - sessions_before;
  row.rss_peak_mb = static_cast<double>(StatusKb(*bot, "VmHWM")) / 1024.0;
  if (row.flood.written > 0) {
    row.bot_ms_per_1000 =
        (bot_after - bot_before) * 1000.0 / static_cast<double>(row.flood.written);
    row.server_us_per_msg = ServerMsBetween(server_before, server_after) * 1000.0 /
                            static_cast<double>(row.flood.written);
  }
  if (row.flood.written < row.flood.injected) {
    std::cerr << "flood: only " << row.flood.written << " of " << row.flood.injected
              << " messages written within " << o.max_seconds << " s\n";
  }

  row.paced_rate = o.paced_rate > 0 ? o.paced_rate : row.flood.rate() / 2;
  if (o.paced_seconds > 0 && row.paced_rate > 0) {
    probe.Exec("TRUNCATE levels");
    const long paced_messages =
        std::max<long>(per_member, static_cast<long>(row.paced_rate * o.paced_seconds));
    const long paced_members = std::max(1L, paced_messages / per_member);
    row.paced = Push(h, probe, paced_members * per_member, paced_members, kFirstUser,
                     row.paced_rate, o.max_seconds);
    if (!o.latencies.empty()) {
      const std::string path =
          o.latencies + "-" + commit + "-" + std::to_string(per_member) + ".csv";
      std::ofstream out(path);
      out << "sent_s,latency_ms\n";
      for (std::size_t i = 0; i < row.paced.latencies_ms.size(); ++i) {
        out << row.paced.sent_s[i] << "," << row.paced.latencies_ms[i] << "\n";
      }
      if (!out) Die("cannot write " + path);
    }
  }
  std::fprintf(stderr,
               "flood: %s, %d per member: %ld events injected in %.2f s, %ld written in %.2f s; "
               "paced %ld at %.0f/s\n",
               commit.c_str(), per_member, row.flood.injected, row.flood.inject_seconds,
               row.flood.written, row.flood.seconds, row.paced.written, row.paced_rate);
  return row;
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  ::setenv("KOVRA_BOT_BIN", o.bot.empty() ? KOVRA_BINARY_DIR "/kovra-bot" : o.bot.c_str(), 1);
  Cluster cluster;
  InstallWriteLog(cluster.url());
  std::vector<Row> rows;
  for (const auto& commit : o.commit) {
    for (int per_member : o.per_member) {
      Row row = RunOne(o, cluster, commit, per_member);
      Probe probe(cluster.url());
      row.pgbench =
          RunPgbench(cluster, probe, row.flood.injected, per_member, o.clients, o.max_seconds);
      rows.push_back(std::move(row));
    }
  }

  std::printf(
      "\nflood: %ld messages per run, %d pgbench clients; throwaway cluster, fsync on, "
      "autovacuum off\n\n",
      o.messages, o.clients);
  std::printf(
      "| commit | msgs/member | messages/s | pgbench tx/s | share | bot CPU ms/1000 msgs | "
      "server CPU us/msg (pgbench) | sessions opened | paced msg/s | p50 ms | p99 ms | "
      "RSS idle MB | RSS peak MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const double share = r.pgbench.tps > 0 ? r.flood.rate() / r.pgbench.tps : 0;
    std::printf(
        "| %s | %d | %.0f | %.0f | %.2f | %.1f | %.0f (%.0f) | %ld | %.0f | %.2f | %.2f | %.1f "
        "| %.1f |\n",
        r.commit.c_str(), r.per_member, r.flood.rate(), r.pgbench.tps, share, r.bot_ms_per_1000,
        r.server_us_per_msg, r.pgbench.server_us_per_tx, r.sessions, r.paced_rate,
        Percentile(r.paced.latencies_ms, 0.5), Percentile(r.paced.latencies_ms, 0.99),
        r.rss_idle_mb, r.rss_peak_mb);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    return Run(argc, argv);
  } catch (const Fatal& f) {
    std::cerr << "flood: " << f.what << "\n";
  } catch (const std::exception& e) {
    std::cerr << "flood: " << e.what() << "\n";
  }
  return 1;
}
