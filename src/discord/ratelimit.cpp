#include "discord/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "discord/json.hpp"

namespace discord {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty segments are dropped, so "/channels//12/" gives "channels" and "12". The views point into
// path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::chrono::milliseconds SecondsToMillis(double s) {
  if (!std::isfinite(s) || s < 0) s = 0;
  // The cap of one day also keeps the cast below in range. Rounding up means a wait never ends
  // early: 1.2345 s becomes 1235 ms.
  if (s > 86400) s = 86400;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(s * 1000.0)));
}

}  // namespace

// "GET" with /channels/12/messages/34?limit=5 gives the key "GET /channels/{id}/messages/{id}" and
// the major "channels/12". The path must begin at the resource, since a prefix would hide the
// major parameter.
Route ClassifyRoute(std::string_view method, std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string_view> seg = Segments(path);
  Route r;
  std::size_t major_len = 0;  // how many leading segments form the major parameter
  if (seg.size() >= 2 && (seg[0] == "channels" || seg[0] == "guilds") && AllDigits(seg[1])) {
    major_len = 2;
  } else if (seg.size() >= 2 && seg[0] == "webhooks" && AllDigits(seg[1])) {
    major_len = seg.size() >= 3 ? 3 : 2;  // webhooks/{id}/{token}
  } else if (seg.size() >= 4 && seg[0] == "interactions" && seg[3] == "callback") {
    r.interaction_callback = true;
    major_len = 2;  // the interaction; its token stays out of the key
  }
  std::string key(method);
  key += ' ';
  for (std::size_t i = 0; i < seg.size(); ++i) {
    key += '/';
    if (i < major_len) {
      if (i > 0) r.major += '/';
      r.major += seg[i];
    }
    if (i == 0) {
      key += seg[i];
    } else if (r.interaction_callback && i == 2) {
      // With the token left in, each interaction would add its own entry to hash_of_route_, which
      // PruneLocked does not touch.
      key += "{token}";
    } else if (seg[0] == "webhooks" && i == 2) {
      key += "{token}";
    } else if (AllDigits(seg[i])) {
      key += "{id}";
    } else {
      key += seg[i];
    }
  }
  r.key = std::move(key);
  return r;
}

RetryAdvice AdviseRetry(const RateLimitHeaders& headers, std::string_view body) {
  RetryAdvice a;
  a.global = headers.global;
  if (auto j = ParseJSON(body); j.ok() && j->is_object()) {
    const Json& o = *j;
    if (auto it = o.find("retry_after"); it != o.end() && it->is_number()) {
      a.wait = SecondsToMillis(it->get<double>());
    }
    if (BoolField(o, "global")) a.global = true;
  }
  // The body's retry_after wins and the header is only the fallback, also when the body is no
  // JSON. With neither, wait stays empty.
  if (!a.wait && headers.retry_after) a.wait = SecondsToMillis(*headers.retry_after);
  return a;
}

// At least one per second, because with 0 TryAcquire would read the front of an empty queue.
RateLimiter::RateLimiter(Now now, int global_per_second)
    : now_(std::move(now)), global_per_second_(std::max(1, global_per_second)) {}

// The caller holds mu_. Until a response names a hash the route key stands in for it; afterwards
// the route moves to another bucket and the old one is left to pruning.
std::string RateLimiter::BucketKeyLocked(const Route& route) const {
  auto it = hash_of_route_.find(route.key);
  const std::string& id = it == hash_of_route_.end() ? route.key : it->second;
  return id + " " + route.major;
}

RateLimiter::Clock::duration RateLimiter::TryAcquire(const Route& route, int keep_free) {
  common::MutexLock lock(mu_);
  const Clock::time_point now = now_();
  if (++acquires_ % 1024 == 0) PruneLocked(now);
  if (now < all_blocked_until_) return all_blocked_until_ - now;
  if (!route.interaction_callback && now < global_blocked_until_) {
    return global_blocked_until_ - now;
  }
  Bucket& b = buckets_[BucketKeyLocked(route)];
  if (b.remaining <= 0) {
    if (now < b.reset_at) return b.reset_at - now;
    // The window has passed without a response telling us the new one: assume one of the
    // same length started now.
    b.remaining = std::max(b.limit, 1);
    b.reset_at = now + b.window;
  }
  if (!route.interaction_callback) {
    while (!global_sent_.empty() && global_sent_.front() + std::chrono::seconds(1) <= now) {
      global_sent_.pop_front();
    }
    // Sends that must leave the last second before this one may go, keeping keep_free unused.
    const auto over = static_cast<std::ptrdiff_t>(global_sent_.size()) +
                      std::clamp(keep_free, 0, global_per_second_ - 1) + 1 - global_per_second_;
    if (over > 0)
      return global_sent_[static_cast<std::size_t>(over - 1)] + std::chrono::seconds(1) - now;
    global_sent_.push_back(now);
  }
  // A bucket whose limit we have not learnt yet is not counted down: the first response tells.
  if (b.limit >= 0) --b.remaining;
  return Clock::duration::zero();
}

void RateLimiter::Update(const Route& route, int status, const RateLimitHeaders& headers,
                         std::optional<std::chrono::milliseconds> wait_429, bool global_429) {
  common::MutexLock lock(mu_);
  const Clock::time_point now = now_();
  if (headers.bucket && !headers.bucket->empty()) hash_of_route_[route.key] = *headers.bucket;
  Bucket& b = buckets_[BucketKeyLocked(route)];
  if (headers.limit) b.limit = std::max(*headers.limit, 0);
  if (headers.remaining) {
    b.remaining = std::max(*headers.remaining, 0);
    if (b.limit < 0) b.limit = std::max(*headers.remaining, 1);
  }
  if (headers.reset_after) {
    b.window = SecondsToMillis(*headers.reset_after);
    b.reset_at = now + b.window;
  }
  if (status != 429 || !wait_429) return;
  if (global_429) {
    global_blocked_until_ = std::max(global_blocked_until_, now + *wait_429);
    return;
  }
  // A 429 while the bucket still had requests left was a sub-limit: only that request waits.
  if (headers.remaining.value_or(0) > 0) return;
  b.remaining = 0;
  if (b.limit < 0) b.limit = 1;
  b.reset_at = std::max(b.reset_at, now + *wait_429);
}

void RateLimiter::BlockAll(Clock::duration wait) {
  common::MutexLock lock(mu_);
  all_blocked_until_ = std::max(all_blocked_until_, now_() + wait);
}

// Every interaction (and every channel) gets a bucket of its own; one whose window ended long ago
// knows nothing a fresh one would not learn from the next response, so it is dropped.
void RateLimiter::PruneLocked(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.reset_at + std::chrono::minutes(1) < now) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t RateLimiter::BucketCount() const {
  common::MutexLock lock(mu_);
  return buckets_.size();
}

std::optional<std::string> RateLimiter::BucketOf(const std::string& route_key) const {
  common::MutexLock lock(mu_);
  auto it = hash_of_route_.find(route_key);
  if (it == hash_of_route_.end()) return std::nullopt;
  return it->second;
}

bool CountsAsInvalid(int status, const RateLimitHeaders& headers) {
  if (status == 401 || status == 403) return true;
  // A 429 without a scope counts.
  return status == 429 && headers.scope != "shared";
}

// origin_ calls now_, so now_ must be declared before it in the class: members are initialised in
// the order of declaration.
InvalidRequestCounter::InvalidRequestCounter(Now now) : now_(std::move(now)), origin_(now_()) {}

// Moves the window so that its newest slot is `second`, emptying the slots that fell out of it.
void InvalidRequestCounter::AdvanceLocked(std::int64_t second) const {
  if (second <= newest_) return;
  const auto n = static_cast<std::int64_t>(slots_.size());
  // Going from second 5 to 8 clears the slots of 6, 7 and 8; a gap longer than the window clears
  // each slot once. total_ stays the sum of all slots.
  const std::int64_t steps = std::min(second - newest_, n);
  for (std::int64_t i = 1; i <= steps; ++i) {
    std::uint32_t& slot = slots_[static_cast<std::size_t>((newest_ + i) % n)];
    total_ -= slot;
    slot = 0;
  }
  newest_ = second;
}

void InvalidRequestCounter::Add() {
  common::MutexLock lock(mu_);
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now_() - origin_).count();
  AdvanceLocked(second);
  ++slots_[static_cast<std::size_t>(newest_ % static_cast<std::int64_t>(slots_.size()))];
  ++total_;
}

std::size_t InvalidRequestCounter::Count() const {
  common::MutexLock lock(mu_);
  AdvanceLocked(std::chrono::duration_cast<std::chrono::seconds>(now_() - origin_).count());
  return total_;
}

}  // namespace discord
