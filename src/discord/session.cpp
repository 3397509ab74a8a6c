#include "discord/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "common/int64.hpp"
#include "common/log.hpp"
#include "common/thread_annotations.hpp"
#include "common/worker_pool.hpp"
#include "discord/gateway.hpp"
#include "discord/json.hpp"
#include "discord/rest.hpp"
#include "discord/routes.hpp"
#include "discord/shards.hpp"
#include "discord/state.hpp"
#include "discord/telemetry.hpp"

namespace discord {
namespace {

constexpr const char* kUserAgent = "DiscordBot (https://github.com/kovra-bot/kovra-bot, 1.0)";
constexpr int kIntents = 3243773;
constexpr auto kHandlerDrainWait = std::chrono::seconds(5);
constexpr auto kBackgroundGrace = std::chrono::seconds(2);
constexpr int kMaxGatewayThreads = 4;
constexpr int kReconnectCode = 4200;  // not 1000: the sessions stay resumable
// A Discord that keeps closing with 4011 gets this many reshards an hour; then the bot stops.
constexpr int kMaxReshardsPerHour = 3;
// Reconnects of many shards at once ask Discord for its recommended count no more often.
constexpr auto kRecheckInterval = std::chrono::seconds(5);
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr auto kPastTheReset = std::chrono::milliseconds(500);

common::Result<Json> BodyJSON(const HttpResponse& resp) {
  auto j = ParseJSON(resp.body);
  if (!j.ok()) return common::Error("malformed JSON from Discord: " + j.error().message());
  return j;
}

// What a queued call's completion is told: success, or the error of the REST call. A call given
// up because of the shutdown is counted in `given_up` as well.
std::function<void(common::Result<HttpResponse>)> StatusOnly(
    std::function<void(common::Status)> done, std::atomic<std::size_t>* given_up) {
  return [done = std::move(done), given_up](common::Result<HttpResponse> r) {
    if (!r.ok() && r.error().kind() == common::ErrorKind::kCancelled) ++*given_up;
    if (!done) return;
    if (r.ok()) {
      done(common::Ok());
    } else {
      done(r.error());
    }
  };
}

// The outcome of a call whose answer carries nothing the caller needs.
common::Status NoBody(const common::Result<HttpResponse>& resp) {
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

// A user object from an answer's body.
common::Result<User> UserOf(const HttpResponse& resp) {
  auto j = BodyJSON(resp);
  if (!j.ok()) return j.error();
  User u = ParseUser(*j);
  if (u.id.empty()) return common::Error("the user carries no id");
  return u;
}

RestOptions MakeRestOptions(const std::string& api_base, const std::string& authorization) {
  RestOptions o;
  o.api_base = api_base;
  o.authorization = authorization;
  o.user_agent = kUserAgent;
  return o;
}

// Bytes held by one event's copy on the lane, strings counted by their length.
std::size_t EventBytes(const MessageCreate& ev) {
  const Message& m = ev.message;
  std::size_t n = sizeof(MessageCreate) + m.id.size() + m.channel_id.size() + m.guild_id.size() +
                  m.webhook_id.size() + m.content.size() + m.author.id.size() +
                  m.author.username.size() + m.author.discriminator.size() +
                  m.author.global_name.size() + m.author.avatar.size();
  if (m.member) {
    n += sizeof(Member) + m.member->nick.size();
    for (const std::string& r : m.member->roles) n += sizeof(std::string) + r.size();
  }
  return n;
}

// Adds its bytes to a count for as long as it lives.
class Charge {
 public:
  Charge(std::atomic<std::size_t>& total, std::size_t bytes) : total_(total), bytes_(bytes) {
    total_ += bytes_;
  }
  ~Charge() { total_ -= bytes_; }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

 private:
  std::atomic<std::size_t>& total_;
  std::size_t bytes_;
};

}  // namespace

class Session::Impl {
 public:
  Impl(std::string authorization, SessionOptions options)
      : opt_(std::move(options)),
        authorization_(std::move(authorization)),
        rest_(MakeRestOptions(opt_.api_base, authorization_)),
        message_pool_(opt_.worker_threads),
        interaction_pool_(opt_.interaction_threads) {
    if (!opt_.cache_guild_id.empty()) state_.KeepOnlyGuild(opt_.cache_guild_id);
    if (!opt_.cache_guild_ids.empty()) state_.KeepOnlyGuilds(opt_.cache_guild_ids);
  }

  ~Impl() {
    delivering_ = false;
    StopSupervisor();
    shards_.clear();
    io_.reset();
    StopLanes();
    // Completions of background requests reach back into the session: end them while every
    // member still lives (the client itself is destroyed last).
    rest_.StopBackground();
  }

  // Both lanes stop taking tasks and share one bounded wait. True when every task finished.
  bool StopLanes() {
    const auto deadline = std::chrono::steady_clock::now() + kHandlerDrainWait;
    auto left = [deadline] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()));
    };
    const bool messages_done = message_pool_.Stop(left());
    const bool interactions_done = interaction_pool_.Stop(left());
    return messages_done && interactions_done;
  }

  // Asked by the Gateway readers before each frame: message events queued past the bound in
  // bytes make them pause. Work a handler left in flight (an award on the database's threads)
  // holds no thread, only a few hundred bytes of state. The bound is one of memory, not of
  // events: a database that stops answering fills the lane with work in flight, and a reader
  // paused for that would leave the interactions behind it unread.
  bool Saturated() {
    const std::size_t bytes =
        queued_message_bytes_.load() + message_pool_.held() * kHeldMessageBytes;
    const bool full = bytes >= opt_.message_queue_bytes;
    if (full && !holding_back_.exchange(true)) {
      const auto now = std::chrono::steady_clock::now();
      common::MutexLock lock(holding_back_mu_);
      if (holding_back_log_.Admit(now)) {
        common::Logf(
            "discord: message events queued past {} bytes; the Gateway reader holds back until "
            "the message lane catches up",
            opt_.message_queue_bytes);
      }
    } else if (!full) {
      holding_back_ = false;
    }
    return full;
  }

  common::Result<Discovery> Discover() {
    auto resp = rest_.Do(routes::GatewayBot());
    if (!resp.ok()) return resp.error();
    auto j = BodyJSON(*resp);
    if (!j.ok()) return j.error();
    return ParseDiscovery(*j);
  }

  Status Open() EXCLUDES(open_mu_) {
    common::MutexLock lock(open_mu_);
    if (closed_) return common::Error("the session was closed");
    if (!shards_.empty()) return common::Error("session already opened");
    auto d = Discover();
    if (!d.ok()) return d.error();
    delivering_ = true;
    const int count = opt_.shard_count.value_or(d->shards);
    if (auto s = StartResharding(std::move(*d), count); !s.ok()) {
      delivering_ = false;
      return s;  // a later Open may try again
    }
    if (!opt_.shard_count) StartSupervisor();
    return common::Ok();
  }

  // Starts the shards on `count` and, while Discord refuses them as too few (4011) and the shard
  // count is Discord's, on the count the reshard policy allows instead. Caller holds open_mu_
  // and no shard runs; on failure none runs either.
  Status StartResharding(Discovery d, int count) REQUIRES(open_mu_) {
    for (;;) {
      auto s = StartShards(d, count);
      if (s.ok()) return s;
      const bool too_few = fatal_code_ == 4011 && !opt_.shard_count && !aborting_;
      StopShards(kReconnectCode);
      if (!too_few) return s;
      auto again = PlanReshard(count);
      if (!again.ok()) return again.error();
      const int next = again->second;
      common::Logf(
          "discord: Discord refused {} shard{} as too few (close 4011); starting {} shards", count,
          count == 1 ? "" : "s", next);
      d = std::move(again->first);
      count = next;
    }
  }

  // After a 4011 on `count` shards: Discord's figures as read now and the count to start, or
  // why no reshard may follow. Counts the reshard. Caller holds open_mu_.
  Result<std::pair<Discovery, int>> PlanReshard(int count) REQUIRES(open_mu_) {
    auto d = Discover();
    if (!d.ok())
      return common::Error("cannot ask Discord for the shard count: " + d.error().message());
    const std::optional<int> next = ReshardTarget(count, d->shards);
    if (!next) {
      return common::Error(fmt::format(
          "Discord recommends {} shards and refuses {} as too few; not resharding further",
          d->shards, count));
    }
    const auto now = std::chrono::steady_clock::now();
    const int needed = static_cast<int>(IDsFor(*next).size());
    if (std::string why = reshards_.Refusal(needed, d->limit, now); !why.empty()) {
      return common::Error("not resharding to " + std::to_string(*next) + " shards: " + why);
    }
    reshards_.Count(now);
    return std::make_pair(std::move(*d), *next);
  }

  std::vector<int> IDsFor(int count) const { return ShardIDs(count, opt_.shard_ids); }

  // Waits `wait` unless Close asks to give up first; false when it did.
  bool PatientWait(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(abort_mu_);
    return !abort_cv_.wait_for(lock, wait, [this] { return aborting_.load(); });
  }

  // Starts every shard of this process on `count` and waits for each READY. Caller holds
  // open_mu_ and no shard runs.
  Status StartShards(const Discovery& d, int count) REQUIRES(open_mu_) {
    fatal_code_ = 0;
    const std::vector<int> ids = IDsFor(count);
    if (ids.empty()) return common::Error("none of SHARD_IDS is below the shard count");
    const int needed = static_cast<int>(ids.size());
    auto limit = WaitForSessionStarts(d.limit, needed);
    if (!limit.ok()) return limit.error();
    const bool sharded = count > 1;
    scheduler_ = std::make_shared<IdentifyScheduler>(
        *limit, sharded ? opt_.identify_window : std::chrono::milliseconds(0));
    const int threads =
        opt_.gateway_threads > 0 ? opt_.gateway_threads : std::min(needed, kMaxGatewayThreads);
    io_ = std::make_unique<GatewayIO>(threads);
    count_ = count;
    for (int id : ids) shards_.push_back(MakeShard(id, count, *limit));
    if (!sharded && shards_.size() == 1) {
      // Exactly as an unsharded client always did.
      auto s = shards_[0].gateway->Open(d.url, opt_.open_timeout);
      if (!s.ok()) fatal_code_ = shards_[0].gateway->fatal_close_code();
      return s;
    }
    for (Shard& sh : shards_) {
      if (auto s = sh.gateway->Start(d.url); !s.ok()) return s;
    }
    // Each wave of max_concurrency identifies takes a window.
    const int per_window = d.limit ? std::max(1, d.limit->max_concurrency) : 1;
    const auto waves = (needed + per_window - 1) / per_window;
    const auto deadline =
        std::chrono::steady_clock::now() + opt_.open_timeout + opt_.identify_window * waves;
    if (auto s = WaitForShards(deadline); !s.ok()) return s;
    common::Logf("discord: {} of {} shards ready", shards_.size(), count);
    return common::Ok();
  }

  // Spending the last session starts resets the bot's token: with too few left for `needed`
  // shards, waits for the day's reset. Returns the limit the shards start with. A lone shard is
  // held back by its Gateway connection instead, which says so itself.
  Result<std::optional<SessionStartLimit>> WaitForSessionStarts(
      std::optional<SessionStartLimit> limit, int needed) {
    if (needed <= 1 || !limit || limit->remaining >= needed) return limit;
    common::Logf(
        "discord: {} session starts left (of {} a day) but {} shards to identify; waiting "
        "{} ms for the reset before starting them",
        limit->remaining, limit->total, needed, limit->reset_after.count());
    // A little past the reset, so that a figure rounded down is not met a moment early.
    if (!PatientWait(limit->reset_after + kPastTheReset)) {
      return common::Error("the session was closed");
    }
    // The whole day's total is there again.
    limit->remaining = limit->total;
    limit->reset_after = std::chrono::hours(24);
    return limit;
  }

  // One shard's connection on the session's I/O threads and scheduler, not started yet.
  Shard MakeShard(int id, int count, const std::optional<SessionStartLimit>& limit)
      REQUIRES(open_mu_) {
    Shard sh;
    sh.id = id;
    GatewayOptions gopt;
    gopt.token = authorization_;
    gopt.intents = kIntents;
    gopt.allow_plaintext = opt_.api_base.rfind("http://", 0) == 0;
    gopt.ready_timeout = opt_.ready_timeout;
    gopt.saturated = [this] { return Saturated(); };
    gopt.scheduler = scheduler_;
    gopt.shard_id = id;
    gopt.shard_count = count;
    gopt.on_fatal = [this](const std::string& reason) { OnShardFatal(reason); };
    if (!opt_.shard_count) {
      gopt.on_sharding_required = [this, id, count](const std::string& reason) {
        RequestReshard(fmt::format("shard {}: {}", id, reason), true, count);
      };
      // A new session is the moment Discord's recommended count matters: it may have grown.
      gopt.on_new_session = [this, count] { RequestReshard("", false, count); };
    }
    // Messages skip the JSON: they are most of what arrives, and the reader's thread is where
    // their awards start. Nothing else of the session reads them (not State, not the shard's
    // guilds).
    gopt.on_message = [this, id](MessageCreate&& m) {
      telemetry::CountEvent(id, "MESSAGE_CREATE");
      OnMessage(m);
    };
    gopt.session_start_limit = limit;
    sh.gateway = std::make_unique<Gateway>(
        gopt,
        [this, guilds = sh.guilds, id](const std::string& type, const Json& d) {
          guilds->Apply(type, d);
          OnDispatch(id, type, d);
        },
        *io_);
    return sh;
  }

  // Waits for each started shard's READY until `deadline`, in slices so that Close can cut
  // the wait short.
  Status WaitForShards(std::chrono::steady_clock::time_point deadline) REQUIRES(open_mu_) {
    for (Shard& sh : shards_) {
      for (;;) {
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kWaitSlice);
        auto s = sh.gateway->WaitOpen(slice);
        if (s.ok()) break;
        const bool timed_out = s.error().kind() == common::ErrorKind::kDeadlineExceeded;
        if (!timed_out || std::chrono::steady_clock::now() >= deadline || aborting_) {
          fatal_code_ = sh.gateway->fatal_close_code();
          return common::Error(fmt::format("shard {}: {}", sh.id, s.error().message()));
        }
      }
    }
    return common::Ok();
  }

  // Closes and drops every shard; caller holds open_mu_.
  void StopShards(int code) REQUIRES(open_mu_) {
    CloseShards(shards_, code);
    shards_.clear();
    io_.reset();
  }

  // A shard ended for good after Open: the process is told once.
  void OnShardFatal(const std::string& reason) {
    if (fatal_reported_.exchange(true)) return;
    if (opt_.on_fatal) opt_.on_fatal(reason);
  }

  // ---------- Resharding ----------

  void StartSupervisor() {
    if (supervisor_.joinable()) return;
    supervisor_ = std::thread([this] { Supervise(); });
  }

  void StopSupervisor() EXCLUDES(super_mu_) {
    {
      common::MutexLock lock(super_mu_);
      super_stop_ = true;
    }
    super_cv_.NotifyAll();
    if (supervisor_.joinable()) supervisor_.join();
  }

  // From a shard's I/O thread: must not block. `required`: a 4011 ended that shard; otherwise a
  // shard is about to identify afresh, the moment to see whether Discord recommends more now.
  void RequestReshard(std::string why, bool required, int count) EXCLUDES(super_mu_) {
    {
      common::MutexLock lock(super_mu_);
      if (required) {
        reshard_required_ = true;
        if (reshard_why_.empty()) reshard_why_ = std::move(why);
        reshard_refused_ = count;
      } else {
        recheck_ = true;
      }
    }
    super_cv_.NotifyAll();
  }

  struct ReshardAsk {
    bool required = false;  // a 4011; otherwise a recheck of Discord's recommendation
    std::string why;
    int refused = 0;
  };

  void Supervise() {
    auto last_check = std::chrono::steady_clock::now() - kRecheckInterval;
    ReshardAsk ask;
    while (NextAsk(ask, last_check)) {
      last_check = std::chrono::steady_clock::now();
      Reshard(ask.required, ask.why, ask.refused);
    }
  }

  // Waits for the next reshard asked for; false once the supervisor is to stop. Rechecks come
  // no sooner than kRecheckInterval after the last one, a 4011 at once.
  bool NextAsk(ReshardAsk& ask, std::chrono::steady_clock::time_point last_check)
      EXCLUDES(super_mu_) {
    common::MutexLock lock(super_mu_);
    for (;;) {
      while (!super_stop_ && !reshard_required_ && !recheck_) super_cv_.Wait(super_mu_);
      if (super_stop_) return false;
      if (std::exchange(reshard_required_, false)) {
        ask = {true, std::exchange(reshard_why_, ""), std::exchange(reshard_refused_, 0)};
        return true;
      }
      const auto next_check = last_check + kRecheckInterval;
      while (!super_stop_ && !reshard_required_ && std::chrono::steady_clock::now() < next_check) {
        super_cv_.WaitUntil(super_mu_, next_check);
      }
      if (super_stop_) return false;
      if (reshard_required_) continue;
      recheck_ = false;
      ask = ReshardAsk{};
      return true;
    }
  }

  // `refused`: the shard count a 4011 refused; a refusal of a count no longer in use (the other
  // shards of a reshard that has happened since) asks for nothing.
  void Reshard(bool required, const std::string& why, int refused) EXCLUDES(open_mu_) {
    // Open may hold the lock for many seconds, and a stop asked meanwhile (Close joins this
    // thread before it takes the lock) must not wait for that: poll, watching the stop flag.
    while (!open_mu_.TryLock()) {
      if (super_stop_flag()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ReshardLocked(required, why, refused);
    open_mu_.Unlock();
  }

  void ReshardLocked(bool required, const std::string& why, int refused) REQUIRES(open_mu_) {
    // After the session was reported as ended for good, only the process's exit is left.
    if (closed_ || shards_.empty() || fatal_reported_ || (required && refused != count_)) return;
    auto plan = required ? PlanReshard(count_) : PlanGrowth();
    if (!plan.ok()) {
      if (required) {
        common::Logf("discord: {}; {}", why, plan.error().message());
        OnShardFatal(why);
      }
      return;
    }
    auto& [d, next] = *plan;
    common::Logf("discord: {}; resharding from {} to {} shards (commands kept)",
                 required ? why : fmt::format("Discord recommends {} shards", d.shards), count_,
                 next);
    StopShards(1000);
    auto s = StartResharding(std::move(d), next);
    if (s.ok() || aborting_) return;
    common::Logf("discord: resharding failed: {}", s.error().message());
    OnShardFatal("resharding failed: " + s.error().message());
  }

  // Discord's figures and its recommended count, when that grew past the count in use.
  Result<std::pair<Discovery, int>> PlanGrowth() REQUIRES(open_mu_) {
    auto d = Discover();
    if (!d.ok()) return d.error();
    if (d->shards <= count_) return common::Error("no more shards recommended");
    const int next = d->shards;
    return std::make_pair(std::move(*d), next);
  }

  bool super_stop_flag() EXCLUDES(super_mu_) {
    common::MutexLock lock(super_mu_);
    return super_stop_;
  }

  Status Close(int code) EXCLUDES(open_mu_) {
    aborting_ = true;
    abort_cv_.notify_all();
    StopSupervisor();
    common::MutexLock lock(open_mu_);
    delivering_ = false;
    if (shards_.empty() || closed_) return common::Error("the gateway connection is not open");
    closed_ = true;
    bool was_running = true;
    for (const Shard& sh : shards_) was_running = was_running && sh.gateway->running();
    StopShards(code);
    if (!StopLanes()) {
      common::Log("discord: handler tasks still running after the close; leaving them behind");
    }
    if (!was_running) return common::Error("the gateway connection had already ended");
    return common::Ok();
  }

  bool Drain(std::chrono::steady_clock::time_point deadline) {
    delivering_ = false;
    // Handlers queue REST work as they finish, so the background queue is waited for last.
    const bool messages_done = message_pool_.WaitIdle(deadline);
    const bool interactions_done = interaction_pool_.WaitIdle(deadline);
    // Announcements held back by a busy channel may need minutes: they get a short grace, not
    // the whole budget, and whatever is left fails at the REST deadline.
    const auto grace = std::min(deadline, std::chrono::steady_clock::now() + kBackgroundGrace);
    return rest_.WaitBackgroundIdle(grace) && messages_done && interactions_done;
  }

  template <class H>
  void Add(std::vector<std::shared_ptr<const H>>& list, H handler) {
    common::MutexLock lock(handlers_mu_);
    list.push_back(std::make_shared<const H>(std::move(handler)));
  }

  // A shard's I/O thread: keep the cache current and queue one task per handler.
  void OnDispatch(int shard, const std::string& type, const Json& d) {
    telemetry::CountEvent(shard, type);
    state_.Apply(type, d);
    if (type == "GUILD_CREATE" || type == "GUILD_DELETE") OnMembership(type, d);
    if (!delivering_) return;
    if (type == "MESSAGE_CREATE") {
      if (auto ev = ParseMessageCreate(d)) OnMessage(*ev);
    } else if (type == "INTERACTION_CREATE") {
      auto ev = ParseInteractionCreate(d);
      if (!ev) return;
      Deliver(interaction_pool_, Snapshot(interaction_handlers_), *ev, "interaction");
    }
  }

  void OnMembership(const std::string& type, const Json& d) {
    if (type == "GUILD_DELETE" && BoolField(d, "unavailable")) return;  // an outage
    const GuildMembership ev{StringField(d, "id"), type == "GUILD_CREATE"};
    if (ev.guild_id.empty()) return;
    for (const auto& h : Snapshot(membership_handlers_)) RunHandler(*h, ev, "guild membership");
  }

  void OnMessage(const MessageCreate& ev) {
    if (!delivering_) return;
    for (const auto& h : Snapshot(quick_message_handlers_)) RunHandler(*h, ev, "message");
    Deliver(message_pool_, Snapshot(message_handlers_), ev, "message", &queued_message_bytes_);
  }

  template <class H>
  std::vector<std::shared_ptr<const H>> Snapshot(const std::vector<std::shared_ptr<const H>>& l) {
    common::MutexLock lock(handlers_mu_);
    return l;
  }

  template <class H, class E>
  void Deliver(common::WorkerPool& lane, const std::vector<std::shared_ptr<const H>>& handlers,
               const E& ev, const char* kind, std::atomic<std::size_t>* bytes = nullptr) {
    for (const auto& h : handlers) {
      // Each task owns its copy of the event, counted in `bytes` until the task is gone (run or
      // dropped). A full lane still takes it: the reader has been asked to pause, and an event
      // already read is never dropped.
      std::shared_ptr<Charge> charge;
      if constexpr (std::is_same_v<E, MessageCreate>) {
        if (bytes) charge = std::make_shared<Charge>(*bytes, EventBytes(ev));
      }
      lane.Post([this, h, ev, kind, charge] { RunHandler(*h, ev, kind); });
    }
  }

  // Runs one handler; whatever it throws is logged, and the session goes on.
  template <class H, class E>
  void RunHandler(const H& handler, const E& ev, const char* kind) {
    try {
      handler(*owner_, ev);
    } catch (const std::exception& e) {
      common::Logf("discord: {} handler failed: {}", kind, e.what());
    } catch (...) {
      common::Logf("discord: {} handler failed with an unknown exception", kind);
    }
  }

  // A request that could not be built (a malformed id) fails before anything is sent.
  common::Result<HttpResponse> Call(const common::Result<HttpRequest>& req) {
    if (!req.ok()) return req.error();
    return rest_.Do(*req);
  }

  SessionStats Stats() {
    SessionStats st;
    // Open and Close hold the lock for seconds; neither is a time to call the session ready.
    if (open_mu_.TryLock()) {
      ShardStatsLocked(st);
      open_mu_.Unlock();
    }
    st.message_queued = message_pool_.queued();
    st.message_running = message_pool_.running();
    st.interaction_queued = interaction_pool_.queued();
    st.interaction_running = interaction_pool_.running();
    st.rest_background = rest_.BackgroundDepth();
    st.invalid_requests = rest_.InvalidRequestCount();
    return st;
  }

  void ShardStatsLocked(SessionStats& st) REQUIRES(open_mu_) {
    {
      if (!shards_.empty() && !closed_) {
        st.gateway_running = true;
        st.gateway_ready = true;
        st.shard_count = count_;
        for (const Shard& sh : shards_) {
          ShardStats ss;
          ss.id = sh.id;
          ss.running = sh.gateway->running();
          ss.ready = ss.running && sh.gateway->ready();
          ss.guilds = sh.guilds->count.load();
          ss.identifies = sh.gateway->identify_count();
          ss.down_for =
              std::chrono::duration_cast<std::chrono::milliseconds>(sh.gateway->down_for());
          st.gateway_running = st.gateway_running && ss.running;
          st.gateway_ready = st.gateway_ready && ss.ready;
          st.shards.push_back(ss);
        }
        st.identifies_left = scheduler_ ? scheduler_->remaining() : std::nullopt;
      }
    }
  }

  const SessionOptions opt_;
  const std::string authorization_;
  RestClient rest_;
  // Queued messages and role grants given up because of the shutdown.
  std::atomic<std::size_t> messages_given_up_{0};
  std::atomic<std::size_t> grants_given_up_{0};
  State state_;
  common::WorkerPool message_pool_;
  common::WorkerPool interaction_pool_;
  std::atomic<bool> delivering_{false};
  std::atomic<std::size_t> queued_message_bytes_{0};  // message events the lane's tasks hold
  std::atomic<bool> holding_back_{false};
  common::Mutex holding_back_mu_;
  LogLimiter holding_back_log_ GUARDED_BY(holding_back_mu_){std::chrono::minutes(1)};
  Session* owner_ = nullptr;
  // Guards the handler lists; Add and Snapshot take it for the list they are handed.
  common::Mutex handlers_mu_;
  std::vector<std::shared_ptr<const InteractionHandler>> interaction_handlers_;
  std::vector<std::shared_ptr<const MessageHandler>> message_handlers_;
  std::vector<std::shared_ptr<const MessageHandler>> quick_message_handlers_;  // on the I/O thread
  std::vector<std::shared_ptr<const GuildMembershipHandler>> membership_handlers_;  // I/O thread
  common::Mutex open_mu_;  // Open, Close and a reshard, one at a time
  bool closed_ GUARDED_BY(open_mu_) = false;
  int count_ GUARDED_BY(open_mu_) = 0;
  int fatal_code_ GUARDED_BY(open_mu_) = 0;  // the close code that ended the last failed start
  std::shared_ptr<IdentifyScheduler> scheduler_ GUARDED_BY(open_mu_);
  ReshardGovernor reshards_ GUARDED_BY(open_mu_){kMaxReshardsPerHour};
  std::atomic<bool> fatal_reported_{false};
  // Close asks a start or a wait for the budget to give up.
  std::atomic<bool> aborting_{false};
  std::mutex abort_mu_;
  std::condition_variable abort_cv_;
  // The reshard supervisor (only when the shard count is Discord's).
  common::Mutex super_mu_;
  common::CondVar super_cv_;
  bool super_stop_ GUARDED_BY(super_mu_) = false;
  bool reshard_required_ GUARDED_BY(super_mu_) = false;
  bool recheck_ GUARDED_BY(super_mu_) = false;
  std::string reshard_why_ GUARDED_BY(super_mu_);
  int reshard_refused_ GUARDED_BY(super_mu_) = 0;
  std::thread supervisor_;
  // Last: destroyed first, so that no dispatch outlives what it touches; the I/O threads go
  // after the connections on them.
  std::unique_ptr<GatewayIO> io_ GUARDED_BY(open_mu_);
  std::vector<Shard> shards_ GUARDED_BY(open_mu_);
};

Result<std::unique_ptr<Session>> Session::New(std::string authorization, SessionOptions options) {
  if (authorization.empty()) return common::Error("empty authorization");
  if (authorization.find_first_of("\r\n") != std::string::npos) {
    return common::Error("the token holds a line break");
  }
  auto scheme_ok = [](const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  };
  if (!scheme_ok(options.api_base)) return common::Error("API base must be an http(s) URL");
  if (!scheme_ok(options.cdn_base)) return common::Error("CDN base must be an http(s) URL");
  while (options.cdn_base.size() > 1 && options.cdn_base.back() == '/') options.cdn_base.pop_back();
  if (options.worker_threads == 0) options.worker_threads = 1;
  if (options.interaction_threads == 0) options.interaction_threads = 1;
  if (options.message_queue_bytes == 0) options.message_queue_bytes = 1;
  return std::unique_ptr<Session>(
      new Session(std::make_unique<Impl>(std::move(authorization), std::move(options))));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner_ = this; }
Session::~Session() = default;

Status Session::Open() { return impl_->Open(); }

int Session::shard_count() const {
  common::MutexLock lock(impl_->open_mu_);
  return impl_->count_;
}

bool Session::RunsShardOf(std::string_view guild_id) const {
  common::MutexLock lock(impl_->open_mu_);
  const int shard = ShardOf(common::ParseUint64(guild_id).value_or(0), impl_->count_);
  for (const Shard& sh : impl_->shards_) {
    if (sh.id == shard) return true;
  }
  return false;
}
Status Session::CloseWithCode(int code) { return impl_->Close(code); }

bool Session::CloseShard(int shard) {
  common::MutexLock lock(impl_->open_mu_);
  for (Shard& sh : impl_->shards_) {
    if (sh.id != shard || !sh.gateway->running()) continue;
    sh.gateway->Close(1000);
    return true;
  }
  return false;
}

std::shared_ptr<void> Session::HoldMessageLane() { return impl_->message_pool_.Hold(); }

bool Session::PostToMessageLane(std::function<void()> task) {
  return impl_->message_pool_.Post(std::move(task));
}

bool Session::Drain(std::chrono::steady_clock::time_point deadline) {
  return impl_->Drain(deadline);
}
void Session::SetRestDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->rest_.SetDeadline(deadline);
}
Session::GivenUp Session::FinishBackground(std::chrono::steady_clock::time_point deadline) {
  (void)impl_->rest_.WaitBackgroundIdle(deadline);
  impl_->rest_.StopBackground();
  return GivenUp{impl_->messages_given_up_.load(), impl_->grants_given_up_.load()};
}

void Session::AddHandler(InteractionHandler handler) {
  impl_->Add(impl_->interaction_handlers_, std::move(handler));
}
void Session::AddHandler(MessageHandler handler) {
  impl_->Add(impl_->message_handlers_, std::move(handler));
}
void Session::AddQuickHandler(MessageHandler handler) {
  impl_->Add(impl_->quick_message_handlers_, std::move(handler));
}

void Session::AddGuildMembershipHandler(GuildMembershipHandler handler) {
  impl_->Add(impl_->membership_handlers_, std::move(handler));
}

Result<ApplicationCommand> Session::CreateGuildCommand(std::string_view app_id,
                                                       std::string_view guild_id,
                                                       const ApplicationCommand& command) {
  auto resp = impl_->Call(routes::CreateGuildCommand(app_id, guild_id, command));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  ApplicationCommand created = ParseApplicationCommand(*j);
  if (created.id.empty()) return common::Error("the created command carries no id");
  return created;
}

Status Session::DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                                   std::string_view command_id) {
  return NoBody(impl_->Call(routes::DeleteGuildCommand(app_id, guild_id, command_id)));
}

Result<std::vector<ApplicationCommand>> Session::BulkOverwriteGlobalCommands(
    std::string_view app_id, const std::vector<ApplicationCommand>& commands) {
  auto resp = impl_->Call(routes::BulkOverwriteGlobalCommands(app_id, commands));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  if (!j->is_array()) return common::Error("the overwritten commands are not a list");
  std::vector<ApplicationCommand> stored;
  for (const Json& c : *j) stored.push_back(ParseApplicationCommand(c));
  return stored;
}

Status Session::RespondInteraction(const Interaction& interaction,
                                   const InteractionResponse& response) {
  auto req = routes::InteractionCallback(interaction, response);
  if (!req.ok()) return req.error();
  auto resp = impl_->Call(req);
  telemetry::NoteInteractionAnswer(resp.ok());
  return NoBody(resp);
}

Status Session::EditInteractionResponse(const Interaction& interaction,
                                        const InteractionResponseData& data) {
  auto req = routes::EditOriginalResponse(interaction, data);
  if (!req.ok()) return req.error();
  auto resp = impl_->Call(req);
  telemetry::NoteInteractionAnswer(resp.ok());
  return NoBody(resp);
}

Result<Channel> Session::CreateDM(std::string_view user_id) {
  auto resp = impl_->Call(routes::CreateDM(user_id));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  Channel c = ParseChannel(*j);
  if (c.id.empty()) return common::Error("the DM channel carries no id");
  return c;
}

Status Session::SendMessage(std::string_view channel_id, std::string_view content) {
  return NoBody(impl_->Call(routes::SendMessage(channel_id, content)));
}

Status Session::SendEmbed(std::string_view channel_id, const Embed& embed) {
  return NoBody(impl_->Call(routes::SendEmbed(channel_id, embed)));
}

Status Session::AddMemberRole(std::string_view guild_id, std::string_view user_id,
                              std::string_view role_id) {
  return NoBody(impl_->Call(routes::AddMemberRole(guild_id, user_id, role_id)));
}

void Session::SendMessageQueued(std::string_view channel_id, std::string_view content,
                                std::function<void(Status)> done) {
  auto req = routes::SendMessage(channel_id, content);
  if (!req.ok()) {
    if (done) done(req.error());
    return;
  }
  impl_->rest_.Submit(std::move(*req), StatusOnly(std::move(done), &impl_->messages_given_up_));
}

void Session::AddMemberRoleQueued(std::string_view guild_id, std::string_view user_id,
                                  std::string_view role_id, std::function<void(Status)> done) {
  auto req = routes::AddMemberRole(guild_id, user_id, role_id);
  if (!req.ok()) {
    if (done) done(req.error());
    return;
  }
  impl_->rest_.Submit(std::move(*req), StatusOnly(std::move(done), &impl_->grants_given_up_));
}

void Session::GetUserQueued(std::string_view user_id, std::function<void(Result<User>)> done) {
  auto req = routes::GetUser(user_id);
  if (!req.ok()) {
    if (done) done(req.error());
    return;
  }
  // Nobody waits on a lookup: it must not slow announcements down.
  impl_->rest_.Submit(
      std::move(*req),
      [done = std::move(done)](common::Result<HttpResponse> resp) {
        if (!done) return;
        if (!resp.ok()) return done(resp.error());
        done(UserOf(*resp));
      },
      RestClient::Priority::kLow);
}

Result<User> Session::GetUser(std::string_view user_id) {
  auto resp = impl_->Call(routes::GetUser(user_id));
  if (!resp.ok()) return resp.error();
  return UserOf(*resp);
}

Result<Channel> Session::GetChannel(std::string_view channel_id) {
  if (auto c = impl_->state_.GetChannel(channel_id)) return *c;
  auto resp = impl_->Call(routes::GetChannel(channel_id));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  Channel c = ParseChannel(*j);
  if (c.id.empty()) return common::Error("the channel carries no id");
  return c;
}

Result<std::vector<Role>> Session::GetGuildRoles(std::string_view guild_id) {
  if (auto roles = impl_->state_.GetGuildRoles(guild_id)) return std::move(*roles);
  return FetchGuildRoles(*impl_, guild_id);
}

Result<std::vector<Role>> Session::FetchGuildRoles(Impl& impl, std::string_view guild_id) {
  auto resp = impl.Call(routes::GetGuildRoles(guild_id));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  if (!j->is_array()) return common::Error("the role list is not an array");
  return ParseRoles(*j);
}

User Session::ResolveUser(std::string_view user_id) {
  auto u = GetUser(user_id);
  if (u.ok()) return std::move(*u);
  User only_id;
  only_id.id = std::string(user_id);
  return only_id;
}

Channel Session::ResolveChannel(std::string_view channel_id) {
  auto c = GetChannel(channel_id);
  if (c.ok()) return std::move(*c);
  Channel only_id;
  only_id.id = std::string(channel_id);
  return only_id;
}

Role Session::ResolveRole(std::string_view guild_id, std::string_view role_id) {
  Role only_id;
  only_id.id = std::string(role_id);
  if (guild_id.empty()) return only_id;
  if (auto r = impl_->state_.GetRole(guild_id, role_id)) return *r;
  auto roles = FetchGuildRoles(*impl_, guild_id);
  if (!roles.ok()) return only_id;
  for (Role& r : *roles) {
    if (r.id == role_id) return std::move(r);
  }
  return only_id;
}

std::string Session::AvatarURL(const User& user, std::string_view size) const {
  return discord::AvatarURL(impl_->opt_.cdn_base, user, size);
}

const SessionOptions& Session::options() const { return impl_->opt_; }

SessionStats Session::Stats() const { return impl_->Stats(); }

bool Session::PostToGateway(std::function<void()> fn) {
  // Open and Close hold the lock for seconds; the caller asks again later.
  if (!impl_->open_mu_.TryLock()) return false;
  const bool posted = !impl_->shards_.empty() && !impl_->closed_;
  if (posted) impl_->shards_.front().gateway->Post(std::move(fn));
  impl_->open_mu_.Unlock();
  return posted;
}

std::string AvatarURL(std::string_view cdn_base, const User& user, std::string_view size) {
  std::string url(cdn_base);
  url += '/';
  if (user.avatar.empty()) {
    std::uint64_t index = 0;
    if (user.discriminator == "0") {
      index = (common::ParseUint64(user.id).value_or(0) >> 22) % 6;
    } else {
      index = common::ParseUint64(user.discriminator).value_or(0) % 5;
    }
    url += fmt::format("embed/avatars/{}.png", index);
  } else {
    const bool animated = user.avatar.rfind("a_", 0) == 0;
    url += fmt::format("avatars/{}/{}{}", user.id, user.avatar, animated ? ".gif" : ".png");
  }
  url += "?size=";
  url += size;
  return url;
}

}  // namespace discord
