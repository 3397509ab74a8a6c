/*
 * Runs blocking REST calls against Discord and turns each answer into a result or an error with
 * its secrets redacted. A call is classified into a route, waits for a slot from the shared
 * limiter, then makes one exchange at a time. Each exchange feeds its outcome back to the limiter
 * and hands over a result plus whether, and after what wait, to try again. The deadline and the
 * refused-token flag are atomics shared by concurrent calls, and they are checked again on each
 * round because another thread may change them during a wait.
 */
#include "discord/rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "discord/curl_easy.hpp"
#include "discord/http_error.hpp"
#include "discord/rest_background.hpp"
#include "discord/telemetry.hpp"

namespace discord {
namespace {

// Gates retries after network errors and 5xx answers, where the request may already have taken
// effect: repeating a POST could post twice.
bool Idempotent(const std::string& method) {
  return method == "GET" || method == "PUT" || method == "DELETE";
}

bool Success(int status) { return status >= 200 && status < 300; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

common::Error RefusedToken() {
  return common::Error::Http(
      "HTTP 401 Unauthorized: not sent, Discord refused the bot token on an earlier request", 401);
}

}  // namespace

RestClient::RestClient(RestOptions options)
    : options_(std::move(options)),
      ca_file_(Env("SSL_CERT_FILE")),
      ca_path_(Env("SSL_CERT_DIR")),
      invalid_(options_.invalid_request_clock ? options_.invalid_request_clock
                                              : InvalidRequestCounter::Now(Clock::now)) {
  // Request paths begin with '/', so a base kept as ".../v10/" would give ".../v10//channels/1".
  while (!options_.api_base.empty() && options_.api_base.back() == '/')
    options_.api_base.pop_back();
  PrepareCurlShare();
}

RestClient::~RestClient() { StopBackground(); }

void RestClient::SetDeadline(Clock::time_point deadline) {
  // The store comes before the brief lock on purpose. A sleeper holds sleep_mu_ from reading the
  // deadline until it waits, so it either sees the new value or is already waiting when notified;
  // without the lock the wake-up could fall between the two and be lost.
  deadline_.store(deadline.time_since_epoch().count());
  { common::MutexLock lock(sleep_mu_); }
  sleep_cv_.NotifyAll();
  common::MutexLock lock(background_mu_);
  if (background_) background_->Wake();
}

RestClient::Clock::time_point RestClient::Deadline() const {
  return Clock::time_point(Clock::duration(deadline_.load()));
}

std::vector<std::string> RestClient::SecretsOf(const HttpRequest& req) const {
  std::vector<std::string> secrets = req.secrets;
  secrets.push_back(options_.authorization);
  // "Bot abc" is listed whole and as "abc", since the token may turn up in a text without its
  // scheme.
  if (auto sp = options_.authorization.find(' '); sp != std::string::npos) {
    secrets.push_back(options_.authorization.substr(sp + 1));
  }
  return secrets;
}

bool RestClient::Sleep(Clock::duration d) {
  const Clock::time_point until = Clock::now() + std::max(d, Clock::duration::zero());
  if (options_.sleep) {
    // An injected sleep cannot be woken by SetDeadline, so the deadline is checked before and
    // after it.
    if (until >= Deadline()) return false;
    if (d > d.zero()) options_.sleep(d);
    return Clock::now() < Deadline();
  }
  common::MutexLock lock(sleep_mu_);
  for (;;) {
    // Re-read each time: SetDeadline wakes the sleepers so that a new deadline counts at once.
    const Clock::time_point deadline = Deadline();
    // A wait that would end at or past the deadline fails now instead of sleeping up to it.
    if (until >= deadline) return false;
    if (Clock::now() >= until) return true;
    sleep_cv_.WaitUntil(sleep_mu_, until);
  }
}

// Loops because a slot is only counted when TryAcquire returns zero: after the sleep, another
// thread may have taken it. max_wait bounds each single wait, not their sum.
common::Status RestClient::WaitForSlot(const Route& route) {
  for (;;) {
    auto wait = limiter_.TryAcquire(route);
    if (wait <= wait.zero()) return common::Ok();
    if (wait > options_.max_wait) {
      return common::Error(fmt::format("rate limited: {} s to wait", CeilSeconds(wait)));
    }
    if (!Sleep(wait)) {
      return ShutdownError(
          fmt::format("rate limited: {} s to wait, past the shutdown deadline", CeilSeconds(wait)));
    }
  }
}

common::Result<HttpResponse> RestClient::Perform(const HttpRequest& req,
                                                 const std::atomic<bool>* abort) {
  // The cast truncates, so 0.4 ms left counts as nothing left.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - Clock::now());
  if (remaining.count() <= 0) {
    return ShutdownError(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  // libcurl reads 0 as "no limit": every limit here is at least a millisecond.
  const auto timeout = std::max<long long>(1, std::min(options_.timeout, remaining).count());
  // With 3 s left, a 20 s timeout and a 10 s connect timeout both become 3000 ms.
  const auto connect_timeout =
      std::max<long long>(1, std::min<long long>(options_.connect_timeout.count(), timeout));
  EasyCall call;
  call.request = &req;
  call.url = options_.api_base + req.path;
  call.authorization = &options_.authorization;
  call.user_agent = &options_.user_agent;
  call.ca_file = &ca_file_;
  call.ca_path = &ca_path_;
  call.timeout_ms = static_cast<long>(timeout);                  // NOLINT(runtime/int)
  call.connect_timeout_ms = static_cast<long>(connect_timeout);  // NOLINT(runtime/int)
  call.abort = abort;
  // Passed by address, so a deadline moved during the exchange is visible to the call.
  call.deadline = &deadline_;
  auto r = PerformEasy(call);
  if (r.ok()) return r;
  return common::Error(
      RedactPieces(fmt::format("{} {}: {}", req.method, "request failed", r.error().message()),
                   SecretsOf(req)),
      r.error().kind());
}

RestClient::Step RestClient::Exchange(const HttpRequest& req, const Route& route,
                                      const std::vector<std::string>& secrets, int attempt,
                                      std::chrono::milliseconds* backoff,
                                      const std::atomic<bool>* abort) {
  Step step;
  // Interaction callbacks are authorised by their own token, so a refused bot token stops
  // everything else only.
  if (!route.interaction_callback && unauthorized_.load()) {
    step.result.emplace(RefusedToken());
    return step;
  }
  const bool may_retry = attempt < options_.max_retries;
  // Only these retries double the backoff: 250, 500, then 1000 ms with three retries. A 429 uses
  // up an attempt but brings its own wait.
  auto back_off = [&] {
    step.retry = true;
    step.wait = *backoff;
    *backoff *= 2;
  };
  const auto started = Clock::now();
  auto r = Perform(req, abort);
  telemetry::CountRestAnswer(route.key, r.ok() ? r->status : 0,
                             std::chrono::duration<double>(Clock::now() - started).count());
  if (!r.ok()) {
    step.result.emplace(r.error());
    // The slot taken for a failed exchange is not given back, and with no headers the limiter
    // learns nothing.
    if (may_retry && Idempotent(req.method) && !(abort != nullptr && abort->load())) back_off();
    return step;
  }
  HttpResponse& resp = *r;
  const RateLimitHeaders rl = ParseRateLimitHeaders(resp.headers);
  if (CountsAsInvalid(resp.status, rl)) invalid_.Add();
  if (resp.status == 401 && !route.interaction_callback) unauthorized_.store(true);
  // Handled before the Update below, as RateLimited does its own with the advised wait.
  if (resp.status == 429) return RateLimited(route, resp, rl, secrets, may_retry);
  limiter_.Update(route, resp.status, rl);
  if (Success(resp.status)) {
    step.result.emplace(std::move(resp));
    return step;
  }
  step.result.emplace(HTTPError(resp.status, resp.body, secrets));
  if (resp.status >= 500 && may_retry && Idempotent(req.method)) back_off();
  return step;
}

RestClient::Step RestClient::RateLimited(const Route& route, const HttpResponse& resp,
                                         const RateLimitHeaders& rl,
                                         const std::vector<std::string>& secrets, bool may_retry) {
  const RetryAdvice advice = AdviseRetry(rl, resp.body);
  const bool discords = IsDiscordBody(resp.body);
  telemetry::CountRateLimited(!discords           ? "edge"
                              : !rl.scope.empty() ? rl.scope
                              : advice.global     ? "global"
                                                  : "user");
  // A Discord 429 that names no wait is passed on as global, which stops all routes but
  // interaction callbacks for ban_wait.
  if (discords) {
    // Without any figure, hold everything back for a long while.
    limiter_.Update(route, resp.status, rl, advice.wait.value_or(options_.ban_wait),
                    advice.global || !advice.wait);
  } else {
    // An edge's or a proxy's page: the ban is on the address, callbacks included.
    limiter_.Update(route, resp.status, rl);
    // The Update above got no wait, so it only learnt from the headers; the block itself is set
    // here.
    limiter_.BlockAll(advice.wait.value_or(options_.ban_wait));
  }
  Step step;
  step.result.emplace(HTTPError(resp.status, resp.body, secrets));
  // Any method may be repeated here, as a 429 means the request was turned away. Without an
  // advised wait the call fails at once, while the limiter still holds back later ones.
  if (may_retry && advice.wait && *advice.wait <= options_.max_wait) {
    step.retry = true;
    step.wait = *advice.wait;
  }
  return step;
}

common::Result<HttpResponse> RestClient::Do(const HttpRequest& req) {
  const Route route = ClassifyRoute(req.method, req.path);
  if (Clock::now() >= Deadline()) {
    return ShutdownError(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  if (!route.interaction_callback && unauthorized_.load()) {
    return RefusedToken();
  }
  const std::vector<std::string> secrets = SecretsOf(req);
  std::chrono::milliseconds backoff(250);
  for (int attempt = 0;; ++attempt) {
    if (auto s = WaitForSlot(route); !s.ok()) return s.error();
    Step step = Exchange(req, route, secrets, attempt, &backoff, nullptr);
    // When the deadline rules out the wait, the caller gets the last exchange's error. With
    // max_retries at 3, at most four exchanges are made.
    if (!step.retry || !Sleep(step.wait)) return std::move(*step.result);
  }
}

}  // namespace discord
