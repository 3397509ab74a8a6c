// soak: the real kovra-bot against the local Discord emulator for a long time, while the emulator
// injects Gateway and REST faults at random. Not a test: it reports figures for a person to read.
//
// Usage: soak --bot PATH --database URL [--seconds N] [--seed N] [--fault-every-ms N]
//             [--dump-frames 0|1]
//
// It starts the emulator in this process (127.0.0.1 only), a guild with leveling switched on, and
// the bot against it and the given PostgreSQL database (whose tables must exist). Then, until the
// time is up, it sends /ping interactions and chat messages at a steady pace and, every few
// seconds, one fault: a dropped connection, op 7, op 9 (resumable or not), a zombie link (ACKs
// withheld), a resumable close, or a 429 or 5xx on a REST route the bot uses. At the end it stops
// the bot with SIGTERM and prints:
//   - interactions delivered by the Gateway and answered by the bot; every one not answered is
//     explained (its session was invalidated, which Discord does not replay, or its reply met an
//     injected 5xx, which a POST does not retry) or counted as lost;
//   - identifies, resumes and connections; the bot's RSS at start, end and peak; its exit status.
// With --dump-frames 1 it also lists every frame the bot sent, by connection and time, and prints
// the bot's log.
// Exit status 0 when nothing was lost and the bot exited 0, 1 otherwise.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace {

using fakediscord::Fault;
using fakediscord::Json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGuild = "960000000000000001";
constexpr const char* kGeneral = "960000000000000010";
constexpr const char* kLevelUps = "960000000000000011";
constexpr const char* kRoleAdmin = "960000000000000102";
constexpr const char* kAdmin = "361000000000000001";
constexpr int kMembers = 20;
constexpr milliseconds kHeartbeat{2000};

std::string MemberId(int i) { return std::to_string(361000000000000100LL + i); }

long ReadRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

struct Ping {
  std::string id;
  std::string session;  // the session it was dispatched into
};

class Soak {
 public:
  Soak(std::string bot, std::string database, std::chrono::seconds duration, unsigned seed,
       milliseconds fault_every, bool dump_frames)
      : bot_path_(std::move(bot)),
        database_(std::move(database)),
        duration_(duration),
        rng_(seed),
        fault_every_(fault_every),
        dump_frames_(dump_frames) {
    fakediscord::Options opt;
    opt.heartbeat_interval = kHeartbeat;
    // Replies to interactions replayed after a reconnect may come late; the deadline is not
    // what this run measures.
    opt.interaction_deadline = 120000ms;
    server_ = std::make_unique<fakediscord::Server>(opt);
  }

  int Run() {
    Setup();
    if (!StartBot()) return 1;
    if (!EnableLeveling()) return 1;
    Loop();
    Settle();
    const bool lost_nothing = Report();
    const bool clean_exit = StopBot();
    return lost_nothing && clean_exit ? 0 : 1;
  }

 private:
  void Setup() {
    fakediscord::Server& s = *server_;
    s.Start(0);
    s.AddUser({kAdmin, "admin", "0", "Admin", "", false, false});
    fakediscord::GuildSpec g;
    g.id = kGuild;
    g.name = "Soak";
    g.owner_id = kAdmin;
    g.channels = {{kGeneral, "general", 0, 0, "", fakediscord::ChannelAccess::kFull},
                  {kLevelUps, "level-ups", 0, 1, "", fakediscord::ChannelAccess::kFull}};
    g.roles = {{kGuild, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages,
                0, 0, false},
               {kRoleAdmin, "Admin", fakediscord::kPermAdministrator, 2, 0, false}};
    s.AddGuild(g);
    s.AddMember(kGuild, {kAdmin, {kRoleAdmin}, "", std::nullopt});
    for (int i = 0; i < kMembers; ++i) {
      s.AddUser({MemberId(i), "member" + std::to_string(i), "0", "", "", false, false});
      s.AddMember(kGuild, {MemberId(i), {}, "", std::nullopt});
    }
    std::printf("soak: emulator on %s, %lld s, a fault every ~%lld ms\n", s.api_base().c_str(),
                static_cast<long long>(duration_.count()),
                static_cast<long long>(fault_every_.count()));
  }

  bool StartBot() {
    testsupport::ProcessOptions po;
    po.program = bot_path_;
    po.working_dir = workdir_.path().string();
    workdir_.WriteFile(".env", "# the soak passes everything through the environment\n");
    po.env = testsupport::BotEnvironment(*server_, kGuild, database_);
    auto started = testsupport::Process::Start(po);
    if (!started.ok()) {
      std::printf("soak: cannot start the bot: %s\n", started.error().message().c_str());
      return false;
    }
    bot_ = std::move(started.value());
    if (!bot_->WaitForStdout("Bot is running...\n", 30s)) {
      std::printf("soak: the bot did not start; its log:\n%s\n", bot_->Stderr().c_str());
      return false;
    }
    rss_start_ = ReadRssKiB(bot_->pid());
    rss_peak_ = rss_start_;
    return true;
  }

  bool EnableLeveling() {
    fakediscord::InteractionSpec toggle;
    toggle.guild_id = kGuild;
    toggle.channel_id = kGeneral;
    toggle.user_id = kAdmin;
    toggle.command_name = "slvl";
    toggle.options = Json::array({{{"name", "toggle"}, {"type", 1}}});
    auto ii = server_->InjectInteraction(toggle);
    if (!server_->WaitForReply(ii.id, 15s)) {
      std::printf("soak: /slvl toggle got no answer\n");
      return false;
    }
    return true;
  }

  void InjectPing() {
    fakediscord::InteractionSpec ping;
    ping.guild_id = kGuild;
    ping.channel_id = kGeneral;
    ping.user_id = MemberId(static_cast<int>(rng_() % kMembers));
    ping.command_name = "ping";
    const std::string session = server_->SessionId();
    const int before = server_->LastSequence();
    auto ii = server_->InjectInteraction(ping);
    if (server_->LastSequence() > before) {
      pings_.push_back({ii.id, session});
    } else {
      ++undelivered_;  // no live session: Discord would not deliver it either
    }
  }

  void InjectMessage() {
    fakediscord::MessageSpec m;
    m.guild_id = kGuild;
    m.channel_id = kGeneral;
    m.author_id = MemberId(static_cast<int>(rng_() % kMembers));
    m.content = "soak message";
    server_->InjectMessage(m);
  }

  void InjectFault() {
    fakediscord::Server& s = *server_;
    const int kind = static_cast<int>(rng_() % 10);
    ++faults_[kind];
    switch (kind) {
      case 0:
        s.DropGateway();
        break;
      case 1:
        s.SendReconnect();
        break;
      case 2:
        s.SendInvalidSession(true);
        break;
      case 3:
        invalidated_.insert(s.SessionId());
        s.SendInvalidSession(false);
        break;
      case 4:
        // A zombie link: no ACK until the client gives up on it.
        s.SetHeartbeatAcks(false);
        acks_back_at_ = Clock::now() + 3 * kHeartbeat;
        break;
      case 5:
        s.CloseGateway(4000, "soak");
        break;
      case 6:
        s.QueueFault("POST", "/api/v10/interactions/*/*/callback", Fault::Bucket429(0.2), 3);
        break;
      case 7:
        s.QueueFault("*", "/api/v10/**", Fault::Global429(0.3), 2);
        break;
      case 8:
        s.QueueFault("POST", "/api/v10/interactions/*/*/callback",
                     Fault::ServerError(rng_() % 2 ? 500 : 502));
        break;
      case 9:
        s.QueueFault("POST", "/api/v10/channels/*/messages", Fault::ServerError(503), 2);
        break;
    }
  }

  void SampleRss() {
    const long rss = ReadRssKiB(bot_->pid());
    if (rss > rss_peak_) rss_peak_ = rss;
  }

  void Loop() {
    const auto start = Clock::now();
    const auto end = start + duration_;
    auto next_ping = start;
    auto next_message = start;
    auto next_fault = start + fault_every_;
    auto next_report = start + 60s;
    std::uniform_int_distribution<long long> fault_gap(fault_every_.count() / 2,
                                                       fault_every_.count() * 3 / 2);
    while (Clock::now() < end && bot_->Running()) {
      const auto now = Clock::now();
      if (now >= next_ping) {
        InjectPing();
        next_ping += 100ms;
      }
      if (now >= next_message) {
        InjectMessage();
        next_message += 100ms;
      }
      if (acks_back_at_ && now >= *acks_back_at_) {
        server_->SetHeartbeatAcks(true);
        acks_back_at_.reset();
      }
      if (now >= next_fault) {
        InjectFault();
        next_fault = now + milliseconds(fault_gap(rng_));
      }
      if (now >= next_report) {
        SampleRss();
        std::printf(
            "soak: %4lld s: %zu interactions delivered, %zu answered, %d connections, bot RSS "
            "%ld KiB\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
            pings_.size(), server_->Replies().size(),
            static_cast<int>(server_->Connections().size()), ReadRssKiB(bot_->pid()));
        std::fflush(stdout);
        next_report += 60s;
      }
      std::this_thread::sleep_for(5ms);
    }
    server_->SetHeartbeatAcks(true);
    server_->ClearFaults();
  }

  // Lets the bot catch up: answers keep coming until every delivered interaction is answered
  // or nothing has moved for a while.
  void Settle() {
    std::size_t last = 0;
    auto moved = Clock::now();
    const auto give_up = Clock::now() + 120s;
    while (Clock::now() < give_up && Clock::now() - moved < 15s) {
      const std::size_t answered = server_->Replies().size();
      if (answered != last) {
        last = answered;
        moved = Clock::now();
      }
      if (answered >= pings_.size() + 1) break;  // + the /slvl toggle
      std::this_thread::sleep_for(200ms);
    }
    SampleRss();
    rss_end_ = ReadRssKiB(bot_->pid());
  }

  bool Report() {
    std::set<std::string> answered;
    for (const auto& r : server_->Replies()) answered.insert(r.interaction_id);
    std::set<std::string> refused;                     // callbacks that met an injected 5xx
    std::map<std::string, std::vector<int>> attempts;  // interaction -> callback statuses
    for (const auto& r : server_->Requests()) {
      const std::string prefix = "/api/v10/interactions/";
      const auto id_end = r.path.find('/', prefix.size());
      if (r.path.rfind(prefix, 0) != 0 || id_end == std::string::npos) continue;
      const std::string id = r.path.substr(prefix.size(), id_end - prefix.size());
      attempts[id].push_back(r.status);
      if (r.status >= 500) refused.insert(id);
    }
    std::size_t handled = 0, lost_invalidated = 0, lost_5xx = 0, lost = 0;
    for (const Ping& p : pings_) {
      if (answered.count(p.id)) {
        ++handled;
      } else if (refused.count(p.id)) {
        ++lost_5xx;
      } else if (invalidated_.count(p.session)) {
        ++lost_invalidated;
      } else {
        if (++lost <= 10) {
          std::string tried;
          for (int st : attempts[p.id]) tried += " " + std::to_string(st);
          std::printf("soak: lost interaction %s of session %s; callback answers:%s\n",
                      p.id.c_str(), p.session.c_str(), tried.empty() ? " none" : tried.c_str());
        }
      }
    }
    int identify_frames = 0;
    for (const auto& f : server_->ClientFrames()) identify_frames += f.op == 2;
    static const char* kFaultNames[] = {"drop",         "op 7",        "op 9 true",    "op 9 false",
                                        "zombie",       "close 4000",  "callback 429", "global 429",
                                        "callback 5xx", "messages 5xx"};
    std::printf("\nsoak: faults injected:");
    for (const auto& [kind, n] : faults_) std::printf(" %s x%d;", kFaultNames[kind], n);
    std::printf("\n");
    std::printf("soak: interactions delivered %zu, handled %zu\n", pings_.size(), handled);
    std::printf("soak:   unanswered because their session was invalidated (not replayed): %zu\n",
                lost_invalidated);
    std::printf("soak:   unanswered because the reply met an injected 5xx (not retried): %zu\n",
                lost_5xx);
    std::printf("soak:   lost otherwise (after a resume, or never handled): %zu\n", lost);
    std::printf("soak: interactions not delivered (no live session at the time): %zu\n",
                undelivered_);
    std::printf("soak: identifies accepted %d (sent %d), resumes %d, connections %zu\n",
                server_->IdentifyCount(), identify_frames, server_->ResumeCount(),
                server_->Connections().size());
    std::printf("soak: bot RSS at start %ld KiB, at end %ld KiB, peak seen %ld KiB\n", rss_start_,
                rss_end_, rss_peak_);
    auto warnings = server_->Warnings();
    std::printf("soak: emulator warnings: %zu\n", warnings.size());
    for (const auto& w : warnings) std::printf("soak:   %s\n", w.c_str());
    if (dump_frames_) DumpFrames();
    return lost == 0;
  }

  // Every frame the bot sent, by connection, for reading a warning's context.
  void DumpFrames() {
    auto conns = server_->Connections();
    for (const auto& c : conns) {
      std::printf("soak: connection %d %s: client close %d, server close %d, dropped %d\n", c.index,
                  c.path.c_str(), c.client_close_code.value_or(-1),
                  c.server_close_code.value_or(-1), c.dropped ? 1 : 0);
    }
    for (const auto& f : server_->ClientFrames()) {
      const auto since = f.time - conns[f.connection].opened;
      std::printf("soak: connection %d: op %d at %lld ms\n", f.connection, f.op,
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(since).count()));
    }
  }

  bool StopBot() {
    bot_->Signal(SIGTERM);
    testsupport::ExitStatus st = bot_->WaitOrKill(30s);
    const std::string log = bot_->Stderr();
    std::size_t lines = 0;
    for (char c : log) lines += c == '\n';
    std::printf("soak: bot ended with %s after %zu log lines\n", st.Describe().c_str(), lines);
    if (dump_frames_) std::printf("soak: the bot's log:\n%s", log.c_str());
    server_->Stop();
    return st.Exited(0);
  }

  std::string bot_path_;
  std::string database_;
  std::chrono::seconds duration_;
  std::mt19937 rng_;
  milliseconds fault_every_;
  bool dump_frames_;
  std::unique_ptr<fakediscord::Server> server_;
  testsupport::TempDir workdir_;
  std::unique_ptr<testsupport::Process> bot_;
  std::vector<Ping> pings_;
  std::size_t undelivered_ = 0;
  std::set<std::string> invalidated_;
  std::map<int, int> faults_;
  std::optional<Clock::time_point> acks_back_at_;
  long rss_start_ = -1;
  long rss_end_ = -1;
  long rss_peak_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bot, database;
  long long seconds = 60, fault_every_ms = 8000;
  bool dump_frames = false;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--bot") {
      bot = v;
    } else if (a == "--database") {
      database = v;
    } else if (a == "--seconds") {
      seconds = std::stoll(v);
    } else if (a == "--seed") {
      seed = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--fault-every-ms") {
      fault_every_ms = std::stoll(v);
    } else if (a == "--dump-frames") {
      dump_frames = v == "1";
    }
  }
  if (bot.empty() || database.empty() || seconds <= 0 || fault_every_ms <= 0) {
    std::fprintf(stderr,
                 "usage: soak --bot PATH --database URL [--seconds N] [--seed N] "
                 "[--fault-every-ms N] [--dump-frames 0|1]\n");
    return 2;
  }
  std::printf("soak: seed %u\n", seed);
  return Soak(bot, database, std::chrono::seconds(seconds), seed, milliseconds(fault_every_ms),
              dump_frames)
      .Run();
}
