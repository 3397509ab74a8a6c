/*
 * Feeds Gateway and REST events into labelled counters and histograms. Per-shard metrics are
 * resolved together when TheShard first sees a shard, while counters whose labels are not known
 * ahead, such as close codes and route answers, are created by Lazy on first use. Rate-limit
 * scopes use a fixed table. Separately, a thread-local value carries the outcome of an interaction
 * answer from NoteInteractionAnswer to TakeInteractionAnswer, so both must run on the same thread.
 */
#include "discord/telemetry.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/metrics.hpp"

namespace discord::telemetry {
namespace {

namespace m = common::metrics;

// Only these types get a label of their own, which bounds the number of series per shard. A type
// added here gets its counter in the Shard constructor without further changes.
const char* const kEventTypes[] = {
    "READY",
    "RESUMED",
    "GUILD_CREATE",
    "GUILD_UPDATE",
    "GUILD_DELETE",
    "CHANNEL_CREATE",
    "CHANNEL_UPDATE",
    "CHANNEL_DELETE",
    "THREAD_CREATE",
    "THREAD_UPDATE",
    "THREAD_DELETE",
    "GUILD_ROLE_CREATE",
    "GUILD_ROLE_UPDATE",
    "GUILD_ROLE_DELETE",
    "MESSAGE_CREATE",
    "INTERACTION_CREATE",
};

// One shard's metrics, resolved once when the shard first counts something.
struct Shard {
  explicit Shard(const std::string& id)
      : identifies(m::GetCounter("kovra_gateway_identifies_total", "IDENTIFY payloads sent",
                                 {{"shard", id}})),
        resumes(
            m::GetCounter("kovra_gateway_resumes_total", "RESUME payloads sent", {{"shard", id}})),
        reconnects(m::GetCounter("kovra_gateway_reconnects_total",
                                 "Connections made again after one ended", {{"shard", id}})),
        heartbeat(m::GetHistogram("kovra_gateway_heartbeat_rtt_seconds",
                                  "Time from a heartbeat to its acknowledgement",
                                  {{"shard", id}})) {
    constexpr const char* kHelp = "Gateway dispatches received, by type";
    for (const char* t : kEventTypes) {
      events.emplace(
          t, m::GetCounter("kovra_gateway_events_total", kHelp, {{"shard", id}, {"type", t}}));
    }
    other_event =
        m::GetCounter("kovra_gateway_events_total", kHelp, {{"shard", id}, {"type", "other"}});
  }

  // The keys are views into the literals of kEventTypes, which live as long as the process. The
  // map is not changed after construction, so CountEvent can search it without a lock.
  std::unordered_map<std::string_view, m::Counter> events;
  m::Counter other_event;
  m::Counter identifies;
  m::Counter resumes;
  m::Counter reconnects;
  m::Histogram heartbeat;
};

// Shards never go away within a process; a map node's address is stable.
Shard& TheShard(int shard) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Shard>> shards;
  std::lock_guard<std::mutex> lock(mu);
  // A new slot starts as null and is filled under the same lock, so two threads cannot build the
  // same shard twice. The returned reference is used after the lock is released.
  auto& s = shards[shard];
  if (!s) s = std::make_unique<Shard>(std::to_string(shard));
  return *s;
}

// Children created on first use; the map is small (close codes, routes and statuses seen).
template <class Key>
class Lazy {
 public:
  // Returns the counter by value, so the caller's Inc runs after mu_ is released. The lock is held
  // while make runs, which keeps two threads from creating the same child, and make is called only
  // for a key not seen before.
  template <class Make>
  m::Counter Get(const Key& key, Make make) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = children_.find(key);
    if (it == children_.end()) it = children_.emplace(key, make()).first;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<Key, m::Counter> children_;
};

}  // namespace

void CountEvent(int shard, std::string_view type) {
  const Shard& s = TheShard(shard);
  // A type outside the table, such as "TYPING_START", is counted under "other".
  auto it = s.events.find(type);
  (it == s.events.end() ? s.other_event : it->second).Inc();
}

void CountIdentify(int shard) { TheShard(shard).identifies.Inc(); }
void CountResume(int shard) { TheShard(shard).resumes.Inc(); }
void CountReconnect(int shard) { TheShard(shard).reconnects.Inc(); }
void ObserveHeartbeat(int shard, double seconds) { TheShard(shard).heartbeat.Observe(seconds); }

void CountCloseCode(int shard, int code) {
  static Lazy<std::pair<int, int>> codes;
  codes
      .Get({shard, code},
           [shard, code] {
             return m::GetCounter(
                 "kovra_gateway_close_codes_total",
                 "Gateway connections closed by Discord, by close code",
                 {{"shard", std::to_string(shard)}, {"code", std::to_string(code)}});
           })
      .Inc();
}

// The route is both map key and label value, and entries are never removed, so it should be a
// template with placeholders: real ids in it would add an entry for each id. Status 404 is
// labelled "404", status 0 "error".
void CountRestAnswer(const std::string& route, int status, double seconds) {
  static Lazy<std::pair<std::string, int>> answers;
  answers
      .Get({route, status},
           [&] {
             return m::GetCounter(
                 "kovra_rest_requests_total",
                 "REST exchanges by route and status (\"error\": no answer)",
                 {{"route", route}, {"status", status == 0 ? "error" : std::to_string(status)}});
           })
      .Inc();
  // This histogram has no labels: exchanges of all routes and statuses, including those without an
  // answer, go into one distribution.
  static const m::Histogram duration =
      m::GetHistogram("kovra_rest_request_duration_seconds",
                      "Time of one REST exchange, rate-limit waits excluded");
  duration.Observe(seconds);
}

void CountRateLimited(std::string_view scope) {
  // Built once, on the first call. The array size and the list of names must change together, and
  // "unknown" must stay last because the fallback below takes the last entry.
  static const std::array<std::pair<std::string_view, m::Counter>, 5> kScopes = [] {
    constexpr const char* kHelp = "429 answers by scope (\"edge\": not Discord's own)";
    std::array<std::pair<std::string_view, m::Counter>, 5> a;
    const char* names[] = {"user", "global", "shared", "edge", "unknown"};
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = {names[i],
              m::GetCounter("kovra_rest_rate_limited_total", kHelp, {{"scope", names[i]}})};
    }
    return a;
  }();
  for (const auto& [name, counter] : kScopes) {
    if (name == scope) return counter.Inc();
  }
  kScopes.back().second.Inc();
}

namespace {
thread_local Answer last_answer = Answer::kNone;
}  // namespace

void NoteInteractionAnswer(bool ok) { last_answer = ok ? Answer::kOk : Answer::kFailed; }

// Resetting to kNone keeps the next handler on this thread from inheriting an old answer. After a
// failed and then a successful note, the first call gives kOk and a second one kNone.
Answer TakeInteractionAnswer() { return std::exchange(last_answer, Answer::kNone); }

}  // namespace discord::telemetry
