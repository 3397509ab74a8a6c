#pragma once

// REST rate-limit bookkeeping: per-route buckets learnt from Discord's X-RateLimit-* headers, the
// global 50 requests per second, global 429 blocks, address-wide bans, and the rolling count of
// invalid requests. The clock is injectable so the arithmetic is tested without sleeping; nothing
// here ever sleeps (the REST client does, or queues).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.hpp"

namespace discord {

/// How a request is bucketed.
struct Route {
  std::string
      key;  // method + path with the non-major ids replaced, e.g. "POST /channels/{id}/messages"
  std::string major;  // the major parameter ("channels/123"), empty when the route has none
  bool interaction_callback = false;  // outside the global limit
};

/// Classifies a request by method and path relative to the API base ("/channels/1/messages").
/// A query string is ignored.
Route ClassifyRoute(std::string_view method, std::string_view path);

/// The rate-limit facts of one response.
struct RateLimitHeaders {
  std::optional<std::string> bucket;
  std::optional<int> limit;
  std::optional<int> remaining;
  std::optional<double> reset_after;  // seconds
  std::optional<double> retry_after;  // seconds: the Retry-After header
  bool global = false;                // X-RateLimit-Global: true, or scope "global"
  std::string scope;
};

/// The wait a 429 asks for: the body's retry_after (seconds, with decimals) when the body is JSON
/// carrying it, else the Retry-After header, else nullopt. `global` is set when either the
/// headers or the body say the limit was the global one.
struct RetryAdvice {
  std::optional<std::chrono::milliseconds> wait;
  bool global = false;
};
RetryAdvice AdviseRetry(const RateLimitHeaders& headers, std::string_view body);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit RateLimiter(Now now = Clock::now, int global_per_second = 50);

  /// Takes a slot for the route: returns zero when the request may go now (the slot is then
  /// counted), else how long to wait before asking again. With `keep_free`, a request under the
  /// global limit goes only if that many of the second's global slots stay unused after it.
  /// Thread-safe.
  Clock::duration TryAcquire(const Route& route, int keep_free = 0);

  /// Learns from a response: bucket mapping, remaining, reset. On a 429 with `global`, blocks
  /// every request (but interaction callbacks) for `wait`; otherwise a 429 empties the bucket
  /// until `wait` has passed when the headers said none remained.
  void Update(const Route& route, int status, const RateLimitHeaders& headers,
              std::optional<std::chrono::milliseconds> wait_429 = std::nullopt,
              bool global_429 = false);

  /// Blocks every request, interaction callbacks included, for `wait`: an edge or proxy ban (a
  /// 429 without Discord's JSON body) is per address, not per bucket.
  void BlockAll(Clock::duration wait);

  /// Requests per second allowed under the global limit.
  int global_per_second() const { return global_per_second_; }

  /// For tests: the bucket hash the route key is mapped to, if any.
  std::optional<std::string> BucketOf(const std::string& route_key) const;
  /// For tests: how many (bucket, major parameter) states are kept.
  std::size_t BucketCount() const;

 private:
  struct Bucket {
    int limit = -1;  // unknown until a response told us
    int remaining = 1;
    Clock::time_point reset_at{};
    Clock::duration window{};  // the last reset-after seen: the length of a fresh window
  };
  std::string BucketKeyLocked(const Route& route) const REQUIRES(mu_);
  void PruneLocked(Clock::time_point now) REQUIRES(mu_);

  Now now_;
  int global_per_second_;
  mutable common::Mutex mu_;
  std::map<std::string, std::string> hash_of_route_ GUARDED_BY(mu_);
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mu_);      // (hash or route key) + " " + major
  std::deque<Clock::time_point> global_sent_ GUARDED_BY(mu_);  // sends of the last second
  Clock::time_point global_blocked_until_ GUARDED_BY(mu_){};
  Clock::time_point all_blocked_until_ GUARDED_BY(mu_){};
  std::size_t acquires_ GUARDED_BY(mu_) = 0;
};

/// Whether an answer counts towards Discord's invalid-request limit: 401, 403, and 429 unless
/// its scope is "shared" (a shared resource's limit, which Discord does not hold against us).
bool CountsAsInvalid(int status, const RateLimitHeaders& headers);

/// A rolling ten-minute count of invalid requests (Discord bans the address at 10,000), kept in
/// one-second slots so that it needs the same small memory however busy the bot is.
class InvalidRequestCounter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{600};

  explicit InvalidRequestCounter(Now now = Clock::now);

  void Add();
  /// The answers counted within the last ten minutes. Thread-safe.
  std::size_t Count() const;

 private:
  void AdvanceLocked(std::int64_t second) const REQUIRES(mu_);

  Now now_;
  Clock::time_point origin_;
  mutable common::Mutex mu_;
  mutable std::array<std::uint32_t, static_cast<std::size_t>(kWindow.count())> slots_
      GUARDED_BY(mu_){};
  // The second (since origin_) the newest slot stands for.
  mutable std::int64_t newest_ GUARDED_BY(mu_) = 0;
  mutable std::size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace discord
