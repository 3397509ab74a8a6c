/*
 * Answers whether a client may make a request now, by refilling its token bucket for the time
 * passed and spending one token, under one mutex that guards the bucket map and the recency list
 * together.
 */
#include "web/client_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace web {

ClientLimiter::ClientLimiter(ClientLimiterOptions options) : options_(std::move(options)) {
  options_.burst = std::max(options_.burst, 1.0);
  options_.per_second = std::max(options_.per_second, 1e-3);
  options_.max_clients = std::max<std::size_t>(options_.max_clients, 1);
}

int ClientLimiter::Take(std::string_view client) {
  const auto now = options_.now ? options_.now() : Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(std::string(client));
  if (it == buckets_.end()) {
    while (buckets_.size() >= options_.max_clients && !order_.empty()) {
      buckets_.erase(order_.back());
      order_.pop_back();
    }
    order_.emplace_front(client);
    it = buckets_.emplace(std::string(client), Bucket{options_.burst, now, order_.begin()}).first;
  } else {
    order_.splice(order_.begin(), order_, it->second.order);
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.updated).count();
  // The clock is read before the lock, so another thread may have stored a later time; a negative
  // gap then adds no tokens.
  b.tokens = std::min(options_.burst, b.tokens + std::max(elapsed, 0.0) * options_.per_second);
  b.updated = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // With 0.25 tokens left at 0.5 per second, 0.75 / 0.5 = 1.5 seconds, rounded up to 2.
  return std::max(1, static_cast<int>(std::ceil((1 - b.tokens) / options_.per_second)));
}

}  // namespace web
