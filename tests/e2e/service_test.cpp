// Whole-process tests of the operator's side of the bot: with HTTP_ADDR set, /metrics counts
// exactly what happened in a session and passes promtool, /readyz follows the Gateway and the
// database, and bad requests leave the bot serving; without it, no port is opened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/http_probe.hpp"
#include "support/notify_receiver.hpp"
#include "support/pg.hpp"
#include "support/pg_cluster.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::BotHarness;
using testsupport::HttpGet;
namespace world = testsupport::world;

// Every sample of a scrape by its series ("name{labels}"); "# HELP"/"# TYPE" lines skipped.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& text) {
  Samples out;
  for (const auto& line : testsupport::SplitLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

double At(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? 0 : it->second;
}

// Socket inodes among a process's descriptors ("self" for this one).
std::set<std::string> SocketInodes(const std::string& pid) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Sockets that a process opened itself and that listen on TCP (IPv4 or IPv6), from its
// descriptors and the kernel's socket tables. Sockets it inherited from this test process (the
// emulator's, say) are not its own.
int ListeningSockets(pid_t pid) {
  std::set<std::string> inodes = SocketInodes(std::to_string(pid));
  for (const auto& inherited : SocketInodes("self")) inodes.erase(inherited);
  int listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if (state == "0A" && inodes.count(inode) > 0) ++listening;  // 0A: LISTEN
    }
  }
  return listening;
}

// A socket listening on 127.0.0.1:port, or -1.
int ListenOn(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

testsupport::BotHarnessOptions WithListener(std::uint16_t port) {
  testsupport::BotHarnessOptions o;
  o.env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  // The bot's own announcements would come back as events and blur the event counts.
  o.emulator.echo_bot_messages = false;
  o.emulator.identify_interval = 0ms;
  return o;
}

// Polls the listener until /readyz answers `status`; its last body.
std::optional<std::string> WaitForReadyz(std::uint16_t port, int status,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = HttpGet(port, "/readyz");
    if (r.status == status) return r.body;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void SwitchOn(const std::string& guild) {
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + guild +
                       ", true) ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
}

class ServiceE2E : public ::testing::Test {
 protected:
  std::uint16_t port_ = testsupport::UnusedLocalPort();
};

TEST_F(ServiceE2E, MetricsCountExactlyWhatHappenedAndPassPromtool) {
  BotHarness h(WithListener(port_));
  ASSERT_TRUE(h.started());
  EXPECT_EQ(ListeningSockets(h.process()->pid()), 1);

  SwitchOn(h.guild());
  testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES (" + h.guild() +
                       ", " + world::kMember + ", 4, 99)");  // the next message levels up
  const Samples before = ParseSamples(HttpGet(port_, "/metrics").body);

  // One 429 on the announcement, which the bot waits out and sends again.
  h.discord().QueueFault("POST", "/api/v10/channels/*/messages",
                         fakediscord::Fault::Bucket429(0.2));
  for (const char* user : {world::kLegacy, world::kAnimated, world::kAdmin, world::kMember}) {
    h.discord().InjectMessage({h.guild(), world::kGeneral, user, "hello", "", {}});
  }
  ASSERT_TRUE(h.discord().WaitForMessages(1, 10s)) << h.Log();
  EXPECT_FALSE(h.Invoke(h.Command("ping")) == std::nullopt);
  EXPECT_FALSE(h.Invoke(h.Command("help")) == std::nullopt);

  // The announcement's completion and the command counters land just after the replies.
  Samples after;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string text;
  do {
    text = HttpGet(port_, "/metrics").body;
    after = ParseSamples(text);
  } while ((At(after, R"(kovra_levelup_announcements_total{outcome="sent"})") -
                    At(before, R"(kovra_levelup_announcements_total{outcome="sent"})") <
                1 ||
            At(after, R"(kovra_gateway_heartbeat_rtt_seconds_count{shard="0"})") == 0) &&
           std::chrono::steady_clock::now() < deadline);

  auto delta = [&](const std::string& series) { return At(after, series) - At(before, series); };
  EXPECT_EQ(delta(R"(kovra_gateway_events_total{shard="0",type="MESSAGE_CREATE"})"), 4);
  EXPECT_EQ(delta(R"(kovra_gateway_events_total{shard="0",type="INTERACTION_CREATE"})"), 2);
  EXPECT_EQ(delta(R"(kovra_xp_awards_total{outcome="ok"})"), 4);
  EXPECT_EQ(delta(R"(kovra_xp_awards_total{outcome="failed"})"), 0);
  EXPECT_EQ(delta("kovra_level_ups_total"), 1);
  EXPECT_EQ(delta(R"(kovra_levelup_announcements_total{outcome="sent"})"), 1);
  EXPECT_EQ(delta(R"(kovra_levelup_announcements_total{outcome="failed"})"), 0);
  EXPECT_EQ(delta(R"(kovra_role_grants_total{outcome="granted"})"), 0);
  EXPECT_EQ(delta(R"(kovra_commands_total{command="ping",outcome="answered"})"), 1);
  EXPECT_EQ(delta(R"(kovra_commands_total{command="help",outcome="answered"})"), 1);
  EXPECT_EQ(
      delta(R"(kovra_rest_requests_total{route="POST /channels/{id}/messages",status="429"})"), 1);
  // The announcement after its 429, and the help text sent by DM.
  EXPECT_EQ(
      delta(R"(kovra_rest_requests_total{route="POST /channels/{id}/messages",status="200"})"), 2);
  EXPECT_EQ(delta(R"(kovra_rest_requests_total{route="POST /users/@me/channels",status="200"})"),
            1);
  EXPECT_EQ(
      delta(
          R"(kovra_rest_requests_total{route="POST /interactions/{id}/{token}/callback",status="204"})"),
      2);
  EXPECT_EQ(delta(R"(kovra_rest_rate_limited_total{scope="user"})"), 1);
  EXPECT_EQ(At(after, "kovra_rest_invalid_requests"), 1);
  // Every award runs statements, each observed once.
  double statements = 0;
  for (const auto& [series, value] : after) {
    if (series.rfind("kovra_db_statement_duration_seconds_count{", 0) == 0) {
      statements += value - At(before, series);
    }
  }
  EXPECT_GE(statements, 4);

  // Gauges read at scrape time.
  EXPECT_EQ(At(after, R"(kovra_gateway_up{shard="0"})"), 1);
  EXPECT_GE(At(after, R"(kovra_db_connections{state="open"})"), 1);
  EXPECT_EQ(At(after, R"(kovra_db_connections{state="open"})"),
            At(after, R"(kovra_db_connections{state="idle"})") +
                At(after, R"(kovra_db_connections{state="in_use"})"));
  EXPECT_EQ(At(after, R"(kovra_handler_queue_depth{lane="message"})"), 0);
  EXPECT_GE(At(after, "kovra_db_connections_opened_total"),
            At(after, R"(kovra_db_connections{state="open"})"));
  EXPECT_GT(At(after, "kovra_process_resident_memory_bytes"), 1e6);
  EXPECT_GE(At(after, R"(kovra_gateway_identifies_total{shard="0"})"), 1);
  EXPECT_GT(At(after, R"(kovra_gateway_heartbeat_rtt_seconds_count{shard="0"})"), 0);

  // Prometheus's own checker accepts the exposition as it is.
  testsupport::ProcessOptions promtool;
  promtool.program = "/usr/bin/promtool";
  promtool.args = {"check", "metrics"};
  promtool.stdin_data = text;
  auto p = testsupport::Process::Start(promtool);
  ASSERT_TRUE(p.ok()) << "promtool: " << p.error().message();
  const auto status = (*p)->WaitOrKill(30s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << (*p)->Stdout() << (*p)->Stderr();
}

TEST_F(ServiceE2E, ReadyzFollowsTheGatewayAndTheDatabase) {
  testsupport::PrivateCluster db;
  ASSERT_TRUE(db.ok());
  auto options = WithListener(port_);
  options.database_url = db.url();
  BotHarness h(options);
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(WaitForReadyz(port_, 200, 5s));
  const double identifies = At(ParseSamples(HttpGet(port_, "/metrics").body),
                               R"(kovra_gateway_identifies_total{shard="0"})");
  const double budget = At(ParseSamples(HttpGet(port_, "/metrics").body),
                           R"(kovra_gateway_identify_budget_remaining{shard="0"})");

  // A session Discord ends: the bot waits a moment before it identifies afresh.
  h.discord().SendInvalidSession(false);
  auto reason = WaitForReadyz(port_, 503, 5s);
  ASSERT_TRUE(reason) << h.Log();
  EXPECT_EQ(*reason, "gateway: not connected\n");
  EXPECT_EQ(HttpGet(port_, "/healthz").status, 200);  // alive all the same
  ASSERT_TRUE(WaitForReadyz(port_, 200, 20s)) << h.Log();
  const Samples after = ParseSamples(HttpGet(port_, "/metrics").body);
  EXPECT_EQ(At(after, R"(kovra_gateway_identifies_total{shard="0"})"), identifies + 1);
  EXPECT_EQ(At(after, R"(kovra_gateway_identify_budget_remaining{shard="0"})"), budget - 1);

  ASSERT_TRUE(db.Halt());
  reason = WaitForReadyz(port_, 503, 10s);
  ASSERT_TRUE(reason) << h.Log();
  EXPECT_EQ(*reason, "database: not answering\n");
  ASSERT_TRUE(db.Resume());
  EXPECT_TRUE(WaitForReadyz(port_, 200, 20s)) << h.Log();
}

TEST_F(ServiceE2E, BadRequestsGetAnErrorAndLeaveTheBotServing) {
  BotHarness h(WithListener(port_));
  ASSERT_TRUE(h.started());

  // A client that sends half a request and then nothing holds one connection, and no more.
  const int slow = testsupport::ConnectLoopback(port_);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "GET /metr", 9, MSG_NOSIGNAL), 9);

  EXPECT_EQ(testsupport::RawExchange(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                                std::string(64 * 1024, 'p') + "\r\n\r\n")
                .status,
            431);
  EXPECT_EQ(HttpGet(port_, "/admin").status, 404);
  EXPECT_EQ(HttpGet(port_, "/metrics", "POST").status, 405);
  EXPECT_EQ(testsupport::RawExchange(port_, "\x16\x03\x01\x02\x00garbage\r\n\r\n").status, 400);
  EXPECT_EQ(HttpGet(port_, "/healthz").status, 200);
  EXPECT_TRUE(h.Invoke(h.Command("ping")));

  // The slow client is dropped at the read deadline (5 s).
  char buf[16];
  const auto t0 = std::chrono::steady_clock::now();
  const ssize_t n = ::recv(slow, buf, sizeof(buf), 0);
  EXPECT_LE(n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ::close(slow);
  EXPECT_EQ(HttpGet(port_, "/readyz").status, 200);
}

// Under a service manager: READY=1 once the bot runs, watchdog pings while it does, STOPPING=1
// when it is told to stop.
TEST_F(ServiceE2E, TellsTheServiceManagerWhenReadyAliveAndStopping) {
  testsupport::TempDir dir;
  const std::string socket = (dir.path() / "notify").string();
  testsupport::NotifyReceiver manager(socket);
  ASSERT_TRUE(manager.bound());
  testsupport::BotHarnessOptions options;
  options.env["NOTIFY_SOCKET"] = socket;
  options.env["WATCHDOG_USEC"] = "200000";
  auto h = std::make_unique<BotHarness>(options);
  ASSERT_TRUE(h->started());
  std::vector<std::string> got;
  for (int i = 0; i < 50 && got.size() < 4; ++i) {
    auto d = manager.Receive();
    if (!d.empty() && d != "WATCHDOG=1") got.push_back(d);
    if (d == "WATCHDOG=1" && std::count(got.begin(), got.end(), "WATCHDOG=1") < 3) {
      got.push_back(d);
    }
  }
  EXPECT_NE(std::find(got.begin(), got.end(), "READY=1"), got.end());
  EXPECT_EQ(std::count(got.begin(), got.end(), "WATCHDOG=1"), 3) << "pings every 100 ms";
  h.reset();  // SIGTERM, and an orderly exit with status 0
  std::string last;
  for (std::string d; !(d = manager.Receive()).empty();) last = d == "WATCHDOG=1" ? last : d;
  EXPECT_EQ(last, "STOPPING=1");
}

TEST_F(ServiceE2E, WithoutHttpAddrNoPortIsOpened) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  EXPECT_EQ(ListeningSockets(h.process()->pid()), 0);
}

// A bad HTTP_ADDR, or one that cannot be bound, ends the start with one fatal line and status 1.
TEST_F(ServiceE2E, AnUnusableHttpAddrIsFatalAtStart) {
  fakediscord::Server server;
  server.Start();
  server.SeedExample();
  testsupport::TempDir dir;
  dir.WriteFile(".env", "");

  // A listener already on the port.
  const int occupied = ListenOn(port_);
  ASSERT_GE(occupied, 0);
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"9464", "Error loading config: HTTP_ADDR \"9464\" is not an address to listen on"},
      {"localhost:9464", "Error loading config: HTTP_ADDR \"localhost:9464\" is not an address"},
      {"127.0.0.1:" + std::to_string(port_),
       "Error starting HTTP listener: Address already in use"},
  };
  for (const Case& c : cases) {
    testsupport::ProcessOptions opts;
    const char* bin = std::getenv("KOVRA_BOT_BIN");
    opts.program = bin != nullptr && *bin != '\0' ? bin : KOVRA_BINARY_DIR "/kovra-bot";
    opts.working_dir = dir.path().string();
    opts.env = testsupport::BotEnvironment(server, fakediscord::example::kGuild,
                                           testsupport::TestDatabaseURL());
    opts.env["HTTP_ADDR"] = c.value;
    auto p = testsupport::Process::Start(opts);
    ASSERT_TRUE(p.ok());
    const auto status = (*p)->WaitOrKill(30s);
    EXPECT_TRUE(status.Exited(1)) << c.value << ": " << status.Describe();
    EXPECT_THAT((*p)->Stderr(), HasSubstr(c.line)) << c.value;
    EXPECT_EQ(testsupport::SplitLines((*p)->Stderr()).size(), 1u) << (*p)->Stderr();
    EXPECT_EQ((*p)->Stdout(), "") << c.value;
  }
  ::close(occupied);
}

}  // namespace
