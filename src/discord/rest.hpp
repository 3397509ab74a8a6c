#pragma once

// Discord's REST API over libcurl: one easy handle per calling thread, all sharing DNS, TLS
// sessions and connections; rate limits obeyed through a shared RateLimiter; bounded retries.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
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
};

/// "HTTP 403 Forbidden, {"message": "Missing Permissions", "code": 50013}" from Discord's JSON
/// error body; a non-JSON body (an HTML 429 page) adds a short, flattened excerpt of it instead.
std::string HTTPErrorText(int status, std::string_view body);

/// Reads the X-RateLimit-* and Retry-After headers (names in lower case).
RateLimitHeaders ParseRateLimitHeaders(const std::map<std::string, std::string>& headers);

/// Replaces every occurrence of each secret in text by "<redacted>".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

class RestClient {
 public:
  explicit RestClient(RestOptions options);

  /// Sends the request, waiting for rate limits and retrying as Discord asks. A non-2xx answer
  /// becomes an Error with HTTPErrorText; transport errors carry libcurl's message. Neither ever
  /// contains the authorization or a request secret. Thread-safe.
  common::Result<HttpResponse> Do(const HttpRequest& request);

  /// Sends the request in the background: a request that must wait for a rate limit holds no
  /// thread meanwhile. `done` runs exactly once with what Do would have returned, on a thread
  /// of the client. Thread-safe.
  void Submit(HttpRequest request, std::function<void(common::Result<HttpResponse>)> done);

  /// Waits until no submitted request is queued or in flight, or `deadline` has passed; true
  /// if idle then.
  bool WaitBackgroundIdle(std::chrono::steady_clock::time_point deadline);

  /// From now on no call runs or waits past `deadline`; one that would fails at once.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  RateLimiter& limiter() { return limiter_; }
  const RestOptions& options() const { return options_; }

 private:
  common::Result<HttpResponse> Perform(const HttpRequest& request);
  common::Status WaitForSlot(const Route& route);
  void Sleep(std::chrono::steady_clock::duration d);

  RestOptions options_;
  RateLimiter limiter_;
  // Set by the first 401: the token is dead, and every further authenticated request would only
  // count towards Discord's invalid-request limit.
  std::atomic<bool> unauthorized_{false};
  // steady_clock ticks; the maximum when no deadline was set.
  std::atomic<std::chrono::steady_clock::rep> deadline_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace discord
