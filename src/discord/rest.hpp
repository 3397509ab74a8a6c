#pragma once

// Discord's REST API over libcurl: one easy handle per calling thread, all sharing DNS, TLS
// sessions and connections; rate limits obeyed through a shared RateLimiter; bounded retries.
// Calls either block the caller (Do) or queue in the background (Submit), where a request that
// waits for a rate limit waits in its route's queue and holds no thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "discord/http_error.hpp"
#include "discord/ratelimit.hpp"

namespace discord {

/// One part of a multipart/form-data body. The content type is always sent explicitly.
struct HttpPart {
  std::string name;
  std::string filename;  // no filename parameter when empty
  std::string content_type;
  std::string data;
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT, DELETE, PATCH
  std::string path;    // relative to the API base, beginning with '/'
  std::string json;    // the JSON body; none when empty (a body-less PUT/POST sends length 0)
  std::vector<HttpPart> parts;  // a multipart body when not empty (json is then ignored)
  /// Texts that must never show in an error text (interaction tokens in the path).
  std::vector<std::string> secrets;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;
};

struct RestOptions {
  std::string api_base;       // "https://discord.com/api/v10"
  std::string authorization;  // "Bot <token>"
  std::string user_agent;
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  std::chrono::milliseconds connect_timeout{10000};
  int max_retries = 3;  // extra attempts after a 429, or a 5xx/network error of an idempotent call
  std::chrono::milliseconds max_wait{60000};  // longer rate-limit waits fail instead of blocking
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // defaults to sleep_for
  /// Background requests (Submit) queued or in flight at most; more are refused at once.
  std::size_t max_background = 10000;
  /// Threads that perform background exchanges (waits hold none of them).
  int background_senders = 3;
  /// Background requests of low priority sent per second at most (a rolling second).
  int low_priority_per_second = 5;
  /// With this many 401/403/429 answers in the last ten minutes (Discord bans the address at
  /// 10,000), background requests stay queued until the count falls below it again.
  std::size_t invalid_request_hold = 8000;
  /// How long a 429 that is not Discord's (an edge or proxy ban) stops every request when it
  /// names no Retry-After.
  std::chrono::milliseconds ban_wait{30000};
  /// For tests: the clock of the invalid-request count (steady_clock when empty).
  std::function<std::chrono::steady_clock::time_point()> invalid_request_clock;
};

class RestClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(common::Result<HttpResponse>)>;
  /// How a background request competes with the others for the global limit. A low one (a
  /// lookup nobody waits on) goes after every normal one ready at the same time, only while
  /// a fifth of the global limit is left unused, and at most low_priority_per_second a second.
  enum class Priority { kNormal, kLow };

  /// The CA file and folder of SSL_CERT_FILE and SSL_CERT_DIR, when set, are trusted as they
  /// are by OpenSSL's default paths (which the Gateway uses).
  explicit RestClient(RestOptions options);
  /// Stops the background threads (see StopBackground).
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  /// Sends the request, waiting for rate limits and retrying as Discord asks. A non-2xx answer
  /// becomes HTTPError; transport errors carry libcurl's message, with ErrorKind::kUnavailable
  /// when Discord could not be reached or the connection was lost. A time limit or the deadline
  /// that ends an exchange is ErrorKind::kDeadlineExceeded; a request not sent because of the
  /// deadline (or, in the background, because the background stopped) is ErrorKind::kCancelled.
  /// No error ever contains the authorization or a request secret. Thread-safe.
  common::Result<HttpResponse> Do(const HttpRequest& request);

  /// Sends the request in the background: one FIFO queue per route (and major parameter), one
  /// request of a queue in flight at a time, a rate-limit wait spent in the queue rather than on
  /// a thread, and a 429 putting the request back at the head of its queue for the advised
  /// wait. `done` runs exactly once with what Do would have returned, on a thread of the client
  /// (keep it short: it must not block). A request refused at once (the backlog is full, the
  /// deadline has passed, the background was stopped) runs `done` with an error before Submit
  /// returns, on the calling thread. Thread-safe.
  void Submit(HttpRequest request, Done done, Priority priority = Priority::kNormal);

  /// From now on no call runs or waits past `deadline`: a rate-limit wait longer than what
  /// remains fails at once, an exchange's time limit is cut to what remains, retries stop, and
  /// at the deadline the queued background requests fail.
  void SetDeadline(Clock::time_point deadline);

  /// Background requests accepted and not yet finished (queued, waiting or in flight).
  std::size_t BackgroundDepth() const;
  /// Waits until every background request has finished (its `done` returned) or `deadline`
  /// has passed; true when idle.
  bool WaitBackgroundIdle(Clock::time_point deadline);
  /// Stops the background threads: an exchange in flight is abandoned, every pending `done`
  /// runs with an error before this returns, and later Submits fail at once. Idempotent. It
  /// may be called from a `done` that runs on a sender thread, but not from one refused or
  /// failed by the queue itself (that one may run on the scheduler, which Stop joins), and the
  /// client must never be destroyed from a `done`.
  void StopBackground();

  /// 401, 403 and 429 answers (but shared-scope 429s) within the last ten minutes.
  std::size_t InvalidRequestCount() const { return invalid_.Count(); }

  RateLimiter& limiter() { return limiter_; }
  const RestOptions& options() const { return options_; }

 private:
  class Background;
  struct Step;

  Clock::time_point Deadline() const;
  std::vector<std::string> SecretsOf(const HttpRequest& request) const;
  // One exchange and what it teaches the limiter; never sleeps. `attempt` counts from 0.
  Step Exchange(const HttpRequest& request, const Route& route,
                const std::vector<std::string>& secrets, int attempt,
                std::chrono::milliseconds* backoff, const std::atomic<bool>* abort);
  // What a 429 teaches the limiter, and whether to wait and try again.
  Step RateLimited(const Route& route, const HttpResponse& response, const RateLimitHeaders& rl,
                   const std::vector<std::string>& secrets, bool may_retry);
  common::Result<HttpResponse> Perform(const HttpRequest& request, const std::atomic<bool>* abort);
  common::Status WaitForSlot(const Route& route);
  // Sleeps d, or less when the deadline comes first; false when the deadline has passed.
  bool Sleep(Clock::duration d);
  Background& background();

  RestOptions options_;
  std::string ca_file_;  // SSL_CERT_FILE
  std::string ca_path_;  // SSL_CERT_DIR
  RateLimiter limiter_;
  InvalidRequestCounter invalid_;
  // Set by the first 401: the token is dead, and every further authenticated request would only
  // count towards Discord's invalid-request limit.
  std::atomic<bool> unauthorized_{false};
  // steady_clock ticks; the maximum when no deadline was set.
  std::atomic<std::chrono::steady_clock::rep> deadline_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  common::Mutex sleep_mu_;
  common::CondVar sleep_cv_;  // a new deadline ends sleeps early
  mutable common::Mutex background_mu_;
  bool background_stopped_ GUARDED_BY(background_mu_) = false;
  // Last: its threads use everything above. Started by the first Submit; the pointer is read
  // under background_mu_, what it points to is thread-safe itself.
  std::unique_ptr<Background> background_ GUARDED_BY(background_mu_);
};

}  // namespace discord
