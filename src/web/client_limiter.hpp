#pragma once

// Requests per client of the web leaderboard: a token bucket for each client address, in a
// table of bounded size. A client leaves the table only once its bucket has filled up again, so
// that many other addresses cannot make the table forget a client's spent burst; while the
// table is full of clients still refilling, every client not in it draws on one shared bucket.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

struct ClientLimiterOptions {
  double burst = 30;      // requests a client may make at once
  double per_second = 1;  // and then on average
  std::size_t max_clients = 4096;
  /// For tests: the clock (steady_clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// Thread-safe.
class ClientLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientLimiter(ClientLimiterOptions options = {});

  /// Takes one request from the client's bucket: 0 when allowed, else the whole seconds to
  /// wait (at least 1) before the next one would be.
  int Take(std::string_view client);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
    std::list<std::string>::iterator order;
  };

  // The bucket for `client`, entered into the table when there is room; else the shared one.
  Bucket& BucketOf(const std::string& client, Clock::time_point now);
  bool Refilled(const Bucket& b, Clock::time_point now) const;

  ClientLimiterOptions options_;
  std::mutex mu_;
  Bucket overflow_;               // for clients the full table has no room for
  std::list<std::string> order_;  // most recently seen first
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace web
