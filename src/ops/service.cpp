#include "ops/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/metrics.hpp"
#include "db/db.hpp"
#include "discord/session.hpp"
#include "ops/endpoints.hpp"
#include "ops/notify.hpp"

namespace ops {
namespace {

namespace m = common::metrics;

// A database that has not answered by then is not one to call ready.
constexpr std::chrono::seconds kPingTimeout{2};

// Resident set size in bytes from /proc/self/statm (pages), 0 when it cannot be read.
double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  // The second field counts pages, so with 4096-byte pages a reading of 2560 becomes 10485760
  // bytes.
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Brings a counter up to a total kept elsewhere (which only grows).
void CatchUp(const m::Counter& c, double total) {
  // Adds only the difference: a counter at 5 with a total of 8 grows by 3. A total equal to or
  // below the counter changes nothing, so the counter never goes down.
  if (const double behind = total - c.Value(); behind > 0) c.Inc(behind);
}

// The gauges read on demand, resolved once.
struct Gauges {
  m::Gauge gateway_up =
      m::GetGauge("kovra_gateway_up", "1 while the Gateway connection carries a live session",
                  {{"shard", "0"}});
  m::Gauge queue_message =
      m::GetGauge("kovra_handler_queue_depth", "Handler tasks queued and not started, per lane",
                  {{"lane", "message"}});
  m::Gauge queue_interaction =
      m::GetGauge("kovra_handler_queue_depth", "", {{"lane", "interaction"}});
  m::Gauge running_message =
      m::GetGauge("kovra_handler_tasks_in_flight", "Handler tasks running now, per lane",
                  {{"lane", "message"}});
  m::Gauge running_interaction =
      m::GetGauge("kovra_handler_tasks_in_flight", "", {{"lane", "interaction"}});
  m::Gauge rest_background =
      m::GetGauge("kovra_rest_background_requests", "Background REST requests queued or in flight");
  m::Gauge invalid = m::GetGauge("kovra_rest_invalid_requests",
                                 "401, 403 and 429 answers in the last ten minutes "
                                 "(Discord bans the address at 10000)");
  m::Gauge pool_open = m::GetGauge(
      "kovra_db_connections", "Database connections of the pool, by state", {{"state", "open"}});
  m::Gauge pool_idle = m::GetGauge("kovra_db_connections", "", {{"state", "idle"}});
  m::Gauge pool_in_use = m::GetGauge("kovra_db_connections", "", {{"state", "in_use"}});
  // The pool keeps these totals itself; the counters follow them at each scrape.
  m::Counter pool_opened =
      m::GetCounter("kovra_db_connections_opened_total", "Database connections opened");
  m::Counter pool_waits = m::GetCounter("kovra_db_connection_waits_total",
                                        "Checkouts that had to wait for a free connection");
  m::Gauge identify_budget = m::GetGauge(
      "kovra_gateway_identify_budget_remaining",
      "Session starts (IDENTIFYs) left today by Discord's figure at start, less those spent since",
      {{"shard", "0"}});
  m::Gauge rss = m::GetGauge("kovra_process_resident_memory_bytes", "Resident memory size");
  std::map<int, m::Gauge> shards_up;  // shards other than 0, made when first seen
};

// Shard 0 maps to the gauge made with the struct; another id gets its gauge on first sight and
// finds it again later. The reference stays valid as more shards appear, since std::map does not
// move its elements.
m::Gauge& ShardUp(Gauges& g, int shard) {
  if (shard == 0) return g.gateway_up;
  auto it = g.shards_up.find(shard);
  if (it == g.shards_up.end()) {
    it =
        g.shards_up
            .emplace(shard, m::GetGauge("kovra_gateway_up", "", {{"shard", std::to_string(shard)}}))
            .first;
  }
  return it->second;
}

}  // namespace

bool GatewayAlive(const discord::SessionStats& stats, std::chrono::milliseconds bound) {
  return std::all_of(stats.shards.begin(), stats.shards.end(),
                     [bound](const discord::ShardStats& sh) { return sh.down_for < bound; });
}

class Service::Impl {
 public:
  Impl(std::optional<ListenAddress> http, HttpServerOptions http_options)
      : http_(std::move(http)), http_options_(http_options) {}

  ~Impl() {
    {
      // Set under the mutex so that the watchdog cannot check the flag, miss the change and then
      // sleep through the notify for a whole tick.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (hook_ != 0) m::Registry::RemoveScrapeHook(hook_);
    // The handlers on the listener's thread use endpoints_, mu_ and hook_fn_, so the server goes
    // while those members still exist.
    server_.reset();
  }

  common::Status Start() {
    if (http_) {
      // Registered before the first scrape, so every metric shows from the start.
      static Gauges gauges;
      gauges_ = &gauges;
      hook_ = m::Registry::AddScrapeHook([this] { Collect(); });
      HttpServerOptions options = http_options_;
      options.deferred = [this](const HttpRequestView& request, const HttpRespond& respond) {
        if (endpoints_.Defer(request, respond)) return true;
        HttpDeferredHandler hook;
        {
          std::lock_guard<std::mutex> lock(mu_);
          hook = hook_fn_;
        }
        return hook && hook(request, respond);
      };
      auto server = HttpServer::Start(
          *http_, [this](std::string_view path) { return endpoints_.Handle(path); }, options);
      if (!server.ok()) return server.error();
      server_ = std::move(server).value();
    }
    if (auto interval = WatchdogInterval()) {
      watchdog_ = std::thread([this, every = *interval / 2] { Watchdog(every); });
    }
    return common::Ok();
  }

  void Attach(discord::Session& session, std::shared_ptr<db::Pool> pool) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_ = &session;
      pool_ = pool;
    }
    endpoints_.SetReadyProbe(AllReady({
        [s = &session] {
          return std::string(s->Stats().gateway_ready ? "" : "gateway: not connected");
        },
        // Statements no answer came for past the pool's deadline: a dead link the pool has not
        // given up yet, though a fresh connection may still answer the ping.
        [p = pool] {
          const std::size_t stuck = p ? p->Stats().stuck : 0;
          return stuck == 0 ? std::string()
                            : "database: " + std::to_string(stuck) + " connections not answering";
        },
        [p = std::move(pool)] {
          const bool up =
              p && p->Ping(common::Context::Background().WithTimeout(kPingTimeout)).ok();
          return std::string(up ? "" : "database: not answering");
        },
    }));
  }

  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  void SetRequestHook(HttpDeferredHandler hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_fn_ = std::move(hook);
  }

 private:
  // On the listener's thread, before each scrape.
  void Collect() {
    // Both pointers are copied under the mutex and the Stats calls run without it, so a slow one
    // holds up neither Attach nor the watchdog. The shared_ptr copy keeps the pool alive
    // meanwhile; the session is a plain pointer and relies on the caller's lifetime promise.
    discord::Session* session;
    std::shared_ptr<db::Pool> pool;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session = session_;
      pool = pool_;
    }
    Gauges& g = *gauges_;
    if (session != nullptr) {
      const discord::SessionStats st = session->Stats();
      // Per shard, by its id; shard 0's gauge exists from the start, as a lone shard's did.
      if (st.shards.empty()) g.gateway_up.Set(st.gateway_ready ? 1 : 0);
      for (const discord::ShardStats& sh : st.shards) {
        ShardUp(g, sh.id).Set(sh.ready ? 1 : 0);
      }
      g.queue_message.Set(static_cast<double>(st.message_queued));
      g.queue_interaction.Set(static_cast<double>(st.interaction_queued));
      g.running_message.Set(static_cast<double>(st.message_running));
      g.running_interaction.Set(static_cast<double>(st.interaction_running));
      g.rest_background.Set(static_cast<double>(st.rest_background));
      g.invalid.Set(static_cast<double>(st.invalid_requests));
      // Without a figure the gauge keeps its last value rather than showing a false zero.
      if (st.identifies_left) g.identify_budget.Set(*st.identifies_left);
    }
    if (pool) {
      const db::PoolStats st = pool->Stats();
      g.pool_open.Set(static_cast<double>(st.open));
      g.pool_idle.Set(static_cast<double>(st.idle));
      g.pool_in_use.Set(static_cast<double>(st.in_use));
      CatchUp(g.pool_opened, static_cast<double>(st.opened_total));
      CatchUp(g.pool_waits, static_cast<double>(st.waits));
    }
    g.rss.Set(ResidentBytes());
  }

  // Pings the manager twice per interval while the Gateway's event loop turns and every shard
  // has a live session or is reconnecting within kGatewayReconnectBound: each tick asks the
  // Gateway thread to answer, and pings only when the previous question was answered. Until
  // the session is attached the pings are unconditional (start-up has its own time limit). A
  // loop that is stuck, a thread that has ended, or a shard deaf for too long stops the pings,
  // and the manager restarts the bot.
  void Watchdog(std::chrono::microseconds every) {
    auto answered = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t asked = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      discord::Session* session = session_;
      lock.unlock();
      const bool alive =
          session == nullptr ||
          (answered->load() == asked && GatewayAlive(session->Stats(), kGatewayReconnectBound));
      if (alive) (void)Notify("WATCHDOG=1");
      if (session != nullptr && answered->load() == asked) {
        const std::uint64_t question = asked + 1;
        if (session->PostToGateway([answered, question] { answered->store(question); })) {
          asked = question;
        }
      }
      lock.lock();
      cv_.wait_for(lock, every, [this] { return stopping_; });
    }
  }

  std::optional<ListenAddress> http_;
  HttpServerOptions http_options_;
  Endpoints endpoints_;
  Gauges* gauges_ = nullptr;
  int hook_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  discord::Session* session_ = nullptr;
  std::shared_ptr<db::Pool> pool_;
  HttpDeferredHandler hook_fn_;

  std::thread watchdog_;
  std::unique_ptr<HttpServer> server_;  // last: stopped first
};

common::Result<std::unique_ptr<Service>> Service::FromEnvironment() {
  std::optional<ListenAddress> http;
  if (const char* v = std::getenv("HTTP_ADDR"); v != nullptr && *v != '\0') {
    auto parsed = ParseListenAddress(v);
    // A malformed address fails here, before a Service exists; a well-formed one is not bound
    // until Start.
    if (!parsed.ok()) return common::Error("HTTP_ADDR " + parsed.error().message());
    http = std::move(parsed).value();
  }
  return std::make_unique<Service>(std::move(http));
}

Service::Service(std::optional<ListenAddress> http, HttpServerOptions http_options)
    : impl_(std::make_unique<Impl>(std::move(http), http_options)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Service::~Service() = default;

common::Status Service::Start() { return impl_->Start(); }
void Service::Attach(discord::Session& session, std::shared_ptr<db::Pool> pool) {
  impl_->Attach(session, std::move(pool));
}
void Service::SetRequestHook(HttpDeferredHandler hook) { impl_->SetRequestHook(std::move(hook)); }
// The result is dropped on purpose: a failed notification does not reach the caller.
void Service::NotifyReady() { (void)Notify("READY=1"); }
void Service::NotifyStopping() { (void)Notify("STOPPING=1"); }
std::uint16_t Service::port() const { return impl_->port(); }

}  // namespace ops
