/*
 * Tokens are refilled lazily: no timer runs, and a bucket is brought up to date from the elapsed
 * time when Take uses it. Take holds the mutex while BucketOf finds, creates or substitutes a
 * bucket, then refills and charges that bucket. The list and the map hold the same clients, so an
 * entry must enter or leave both together.
 */
#include "web/client_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace web {

ClientLimiter::ClientLimiter(ClientLimiterOptions options) : options_(std::move(options)) {
  options_.burst = std::max(options_.burst, 1.0);
  options_.per_second = std::max(options_.per_second, 1e-3);
  options_.max_clients = std::max<std::size_t>(options_.max_clients, 1);
  overflow_.tokens = options_.burst;
  overflow_.updated = options_.now ? options_.now() : Clock::now();
}

bool ClientLimiter::Refilled(const Bucket& b, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.updated).count();
  return b.tokens + std::max(elapsed, 0.0) * options_.per_second >= options_.burst;
}

ClientLimiter::Bucket& ClientLimiter::BucketOf(const std::string& client, Clock::time_point now) {
  auto it = buckets_.find(client);
  if (it != buckets_.end()) {
    order_.splice(order_.begin(), order_, it->second.order);
    return it->second;
  }
  // A full bucket is as good as none: only such clients make room.
  while (buckets_.size() >= options_.max_clients && Refilled(buckets_.at(order_.back()), now)) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    buckets_.erase(order_.back());
    order_.pop_back();
  }
  if (buckets_.size() >= options_.max_clients) return overflow_;
  order_.emplace_front(client);
  return buckets_.emplace(client, Bucket{options_.burst, now, order_.begin()}).first->second;
}

int ClientLimiter::Take(std::string_view client) {
  const auto now = options_.now ? options_.now() : Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  Bucket& b = BucketOf(std::string(client), now);
  const double elapsed = std::chrono::duration<double>(now - b.updated).count();
  b.tokens = std::min(options_.burst, b.tokens + std::max(elapsed, 0.0) * options_.per_second);
  b.updated = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // A refusal takes no token. With 0.25 tokens at 0.5 per second, 0.75 / 0.5 = 1.5 rounds up to 2
  // seconds.
  return std::max(1, static_cast<int>(std::ceil((1 - b.tokens) / options_.per_second)));
}

}  // namespace web
