#include "discord/rest.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/curl_global.hpp"
#include "common/int64.hpp"
#include "common/log.hpp"
#include "common/no_destructor.hpp"
#include "discord/json.hpp"
#include "discord/telemetry.hpp"

namespace discord {
namespace {

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// One process-wide share for DNS, TLS sessions and connections, made after libcurl's set-up.
// When libcurl cannot make it (said once in the log), get() is null and every handle keeps
// caches of its own: slower, but still correct.
class CurlShare {
 public:
  CurlShare() : share_(Make(this)) {}
  CURLSH* get() const { return share_.get(); }

 private:
  using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

  static SharePtr Make(CurlShare* self) {
    if (common::Status init = common::InitCurl(); !init.ok()) {
      return Unshared(init.error().message());
    }
    SharePtr share(curl_share_init());
    if (!share) return Unshared("curl_share_init failed");
    CURLSH* s = share.get();
    CURLSHcode rc = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_USERDATA, self);
    for (curl_lock_data data :
         {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_SHARE, data);
    }
    if (rc != CURLSHE_OK) {
      return Unshared(std::string("curl_share_setopt: ") + curl_share_strerror(rc));
    }
    return share;
  }
  static SharePtr Unshared(const std::string& why) {
    common::Logf("discord: REST connections are not shared between threads: {}", why);
    return nullptr;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mu_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  // Before the share, which calls back into them while it is cleaned up.
  std::array<std::mutex, kLocks> mu_;
  SharePtr share_;
};

// Made on first use. Never destroyed: worker threads may still hold easy handles pointing at it
// at exit.
CURLSH* Share() {
  static common::NoDestructor<CurlShare> share;
  return share->get();
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The calling thread's easy handle; kept for the thread's life so connections are reused.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  if (!handle) handle.reset(curl_easy_init());
  return handle.get();
}

void Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a 100 Continue or a redirect) starts a fresh set of headers.
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  (*headers)[name] = std::string(value);
  return size * n;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::optional<double> ParseDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double d = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Idempotent(const std::string& method) {
  return method == "GET" || method == "PUT" || method == "DELETE";
}

bool Success(int status) { return status >= 200 && status < 300; }

// Discord's own answers are JSON objects; an edge's or a proxy's are pages of some other kind.
bool DiscordBody(std::string_view body) {
  auto j = ParseJSON(body);
  return j.ok() && j->is_object();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

long long CeilSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1;
}

// Cuts an exchange short: the background is stopping, or the deadline passed meanwhile.
struct Progress {
  const std::atomic<bool>* abort = nullptr;
  const std::atomic<std::chrono::steady_clock::rep>* deadline = nullptr;
  bool aborted = false;
  bool past_deadline = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  if (p->abort != nullptr && p->abort->load()) {
    p->aborted = true;
    return 1;
  }
  const std::chrono::steady_clock::time_point deadline{
      std::chrono::steady_clock::duration(p->deadline->load())};
  if (std::chrono::steady_clock::now() >= deadline) {
    p->past_deadline = true;
    return 1;
  }
  return 0;
}

// Discord's error codes are five or six digits; anything that does not fit is no code of theirs.
int CodeOf(std::optional<std::int64_t> code) {
  if (!code || *code <= 0 || *code > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*code);
}

common::Error DeadlineError(std::string message) {
  return common::Error(std::move(message), common::ErrorKind::kDeadlineExceeded);
}

common::Error RefusedToken() {
  return common::Error::Http(
      "HTTP 401 Unauthorized: not sent, Discord refused the bot token on an earlier request", 401);
}

// A transfer that failed before any answer: a peer that could not be reached or was lost may
// answer the same call later; a deadline is its own kind; anything else (a malformed address,
// an untrusted certificate) is a refusal to work at all.
common::ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return common::ErrorKind::kDeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return common::ErrorKind::kUnavailable;
    default:
      return common::ErrorKind::kOther;
  }
}

constexpr std::size_t kPiece = 12;        // a run this long of a secret is redacted too
constexpr std::size_t kPieceSecret = 24;  // ... for secrets at least this long
constexpr std::size_t kExcerpt = 120;

}  // namespace

std::string HTTPErrorText(int status, std::string_view body,
                          const std::vector<std::string>& secrets) {
  return HTTPError(status, body, secrets).message();
}

common::Error HTTPError(int status, std::string_view body,
                        const std::vector<std::string>& secrets) {
  std::string text = fmt::format("HTTP {}", status);
  if (auto reason = ReasonPhrase(status); !reason.empty())
    fmt::format_to(std::back_inserter(text), " {}", reason);
  auto j = ParseJSON(body);
  if (j.ok() && j->is_object() && (j->contains("message") || j->contains("code"))) {
    const Json& o = *j;
    std::string message = StringField(o, "message");
    text += ", {\"message\": ";
    text += Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::optional<std::int64_t> code = IntField(o, "code");
    if (code) fmt::format_to(std::back_inserter(text), ", \"code\": {}", *code);
    text += "}";
    return common::Error::Http(RedactPieces(std::move(text), secrets), status, CodeOf(code));
  }
  // Some other body (an edge proxy's HTML page): a short, one-line excerpt helps the reader.
  // Secrets go first: cut first, and the cut could leave most of a token behind.
  const std::string clean = Redact(std::string(body), secrets);
  std::string excerpt;
  bool space = false;
  for (char c : clean) {
    if (excerpt.size() >= kExcerpt) break;
    auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || u < 0x20 || u >= 0x7f) {
      space = !excerpt.empty();
      continue;
    }
    if (space) excerpt += ' ';
    space = false;
    excerpt += c;
  }
  if (!excerpt.empty()) text += ", " + excerpt;
  return common::Error::Http(RedactPieces(std::move(text), secrets), status);
}

RateLimitHeaders ParseRateLimitHeaders(const std::map<std::string, std::string>& h) {
  RateLimitHeaders r;
  auto get = [&h](const char* name) -> const std::string* {
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
  };
  if (auto* v = get("x-ratelimit-bucket")) r.bucket = *v;
  if (auto* v = get("x-ratelimit-limit")) {
    if (auto n = common::ParseInt64(*v); n && *n >= 0 && *n < 1000000)
      r.limit = static_cast<int>(*n);
  }
  if (auto* v = get("x-ratelimit-remaining")) {
    if (auto n = common::ParseInt64(*v); n && *n >= 0 && *n < 1000000) {
      r.remaining = static_cast<int>(*n);
    }
  }
  if (auto* v = get("x-ratelimit-reset-after")) r.reset_after = ParseDouble(*v);
  if (auto* v = get("retry-after")) r.retry_after = ParseDouble(*v);
  if (auto* v = get("x-ratelimit-scope")) r.scope = *v;
  if (auto* v = get("x-ratelimit-global")) r.global = *v == "true" || *v == "True";
  if (r.scope == "global") r.global = true;
  return r;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), "<redacted>");
      pos += 10;
    }
  }
  return text;
}

std::string RedactPieces(std::string text, const std::vector<std::string>& secrets) {
  text = Redact(std::move(text), secrets);
  for (const std::string& s : secrets) {
    if (s.size() < kPieceSecret || text.size() < kPiece) continue;
    std::string out;
    out.reserve(text.size());
    const std::string_view t = text;
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t run = 0;
      if (t.size() - i >= kPiece && s.find(t.substr(i, kPiece)) != std::string::npos) {
        run = kPiece;
        while (i + run < t.size() && s.find(t.substr(i, run + 1)) != std::string::npos) ++run;
      }
      if (run > 0) {
        out += "<redacted>";
        i += run;
      } else {
        out += t[i++];
      }
    }
    text = std::move(out);
  }
  return text;
}

// ---------- One exchange ----------

// What an exchange ended with: a result to hand back, or a wait and another attempt (with the
// result to hand back should the retry not happen).
struct RestClient::Step {
  bool retry = false;
  Clock::duration wait{};
  std::optional<common::Result<HttpResponse>> result;
};

RestClient::Clock::time_point RestClient::Deadline() const {
  return Clock::time_point(Clock::duration(deadline_.load()));
}

std::vector<std::string> RestClient::SecretsOf(const HttpRequest& req) const {
  std::vector<std::string> secrets = req.secrets;
  secrets.push_back(options_.authorization);
  if (auto sp = options_.authorization.find(' '); sp != std::string::npos) {
    secrets.push_back(options_.authorization.substr(sp + 1));
  }
  return secrets;
}

bool RestClient::Sleep(Clock::duration d) {
  const Clock::time_point until = Clock::now() + std::max(d, Clock::duration::zero());
  if (options_.sleep) {
    if (until >= Deadline()) return false;
    if (d > d.zero()) options_.sleep(d);
    return Clock::now() < Deadline();
  }
  std::unique_lock<std::mutex> lock(sleep_mu_);
  for (;;) {
    // Re-read each time: SetDeadline wakes the sleepers so that a new deadline counts at once.
    const Clock::time_point deadline = Deadline();
    if (until >= deadline) return false;
    if (Clock::now() >= until) return true;
    sleep_cv_.wait_until(lock, until);
  }
}

common::Status RestClient::WaitForSlot(const Route& route) {
  for (;;) {
    auto wait = limiter_.TryAcquire(route);
    if (wait <= wait.zero()) return common::Ok();
    if (wait > options_.max_wait) {
      return common::Error(fmt::format("rate limited: {} s to wait", CeilSeconds(wait)));
    }
    if (!Sleep(wait)) {
      return DeadlineError(
          fmt::format("rate limited: {} s to wait, past the shutdown deadline", CeilSeconds(wait)));
    }
  }
}

common::Result<HttpResponse> RestClient::Perform(const HttpRequest& req,
                                                 const std::atomic<bool>* abort) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - Clock::now());
  if (remaining.count() <= 0) {
    return DeadlineError(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  // libcurl reads 0 as "no limit": every limit here is at least a millisecond.
  const auto timeout = std::max<long long>(1, std::min(options_.timeout, remaining).count());
  const auto connect_timeout =
      std::max<long long>(1, std::min<long long>(options_.connect_timeout.count(), timeout));

  CURL* c = ThreadHandle();
  if (c == nullptr) return common::Error("curl_easy_init failed");
  curl_easy_reset(c);
  std::string url = options_.api_base + req.path;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Progress progress;
  progress.abort = abort;
  progress.deadline = &deadline_;

  curl_easy_setopt(c, CURLOPT_SHARE, Share());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust as OpenSSL's default paths, which honour these two variables.
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_path_.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_path_.c_str());

  SlistPtr headers;
  Append(headers, "Authorization: " + options_.authorization);
  Append(headers, "Expect:");  // no 100-continue round trip for uploads

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const bool has_body = !req.parts.empty() || !req.json.empty();
  if (!req.parts.empty()) {
    mime.reset(curl_mime_init(c));
    for (const HttpPart& p : req.parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      curl_mime_type(part,
                     p.content_type.empty() ? "application/octet-stream" : p.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (has_body) {
    Append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.json.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A body-less write still states its length; libcurl would otherwise add a form type.
    Append(headers, "Content-Type:");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    common::ErrorKind kind = KindOf(rc);
    if (progress.aborted) {
      msg = "the REST client stopped";
      kind = common::ErrorKind::kOther;
    }
    if (progress.past_deadline) {
      msg = "the shutdown deadline passed";
      kind = common::ErrorKind::kDeadlineExceeded;
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return common::Error(
        RedactPieces(fmt::format("{} {}: {}", req.method, "request failed", msg), SecretsOf(req)),
        kind);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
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
  auto retry_after = [&](Clock::duration wait) {
    step.retry = true;
    step.wait = wait;
  };
  const auto started = Clock::now();
  auto r = Perform(req, abort);
  telemetry::CountRestAnswer(route.key, r.ok() ? r->status : 0,
                             std::chrono::duration<double>(Clock::now() - started).count());
  if (!r.ok()) {
    step.result.emplace(r.error());
    if (may_retry && Idempotent(req.method) && !(abort != nullptr && abort->load())) {
      retry_after(*backoff);
      *backoff *= 2;
    }
    return step;
  }
  HttpResponse& resp = *r;
  const RateLimitHeaders rl = ParseRateLimitHeaders(resp.headers);
  if (CountsAsInvalid(resp.status, rl)) invalid_.Add();
  if (resp.status == 401 && !route.interaction_callback) unauthorized_.store(true);
  if (resp.status == 429) {
    const RetryAdvice advice = AdviseRetry(rl, resp.body);
    telemetry::CountRateLimited(!DiscordBody(resp.body) ? "edge"
                                : !rl.scope.empty()     ? rl.scope
                                : advice.global         ? "global"
                                                        : "user");
    if (DiscordBody(resp.body)) {
      // Without any figure, hold everything back for a long while.
      limiter_.Update(route, resp.status, rl, advice.wait.value_or(options_.ban_wait),
                      advice.global || !advice.wait);
    } else {
      // An edge's or a proxy's page: the ban is on the address, callbacks included.
      limiter_.Update(route, resp.status, rl);
      limiter_.BlockAll(advice.wait.value_or(options_.ban_wait));
    }
    step.result.emplace(HTTPError(resp.status, resp.body, secrets));
    if (may_retry && advice.wait && *advice.wait <= options_.max_wait) retry_after(*advice.wait);
    return step;
  }
  limiter_.Update(route, resp.status, rl);
  if (Success(resp.status)) {
    step.result.emplace(std::move(resp));
    return step;
  }
  step.result.emplace(HTTPError(resp.status, resp.body, secrets));
  if (resp.status >= 500 && may_retry && Idempotent(req.method)) {
    retry_after(*backoff);
    *backoff *= 2;
  }
  return step;
}

common::Result<HttpResponse> RestClient::Do(const HttpRequest& req) {
  const Route route = ClassifyRoute(req.method, req.path);
  if (Clock::now() >= Deadline()) {
    return DeadlineError(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  if (!route.interaction_callback && unauthorized_.load()) {
    return RefusedToken();
  }
  const std::vector<std::string> secrets = SecretsOf(req);
  std::chrono::milliseconds backoff(250);
  for (int attempt = 0;; ++attempt) {
    if (auto s = WaitForSlot(route); !s.ok()) return s.error();
    Step step = Exchange(req, route, secrets, attempt, &backoff, nullptr);
    if (!step.retry || !Sleep(step.wait)) return std::move(*step.result);
  }
}

// ---------- The background ----------

// Queues per route (and major parameter), a scheduler thread that wakes each queue when its
// rate limit allows and hands its head to a small pool of senders. A queue has at most one
// request in flight, so that what the answer teaches about the bucket counts for the next one.
class RestClient::Background {
 public:
  explicit Background(RestClient& client) : client_(client) {
    scheduler_ = std::thread([this] { RunScheduler(); });
    const int senders = std::max(1, client_.options_.background_senders);
    for (int i = 0; i < senders; ++i) senders_.emplace_back([this] { RunSender(); });
  }
  ~Background() { Stop(); }

  void Submit(HttpRequest request, Done done) {
    Job job;
    job.route = ClassifyRoute(request.method, request.path);
    job.lane = job.route.key + " " + job.route.major;
    job.secrets = client_.SecretsOf(request);
    job.request = std::move(request);
    job.done = std::move(done);
    std::optional<common::Error> refused;
    std::size_t drops_to_log = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        refused.emplace(
            fmt::format("{} not sent: the REST client has stopped", job.request.method));
      } else if (Clock::now() >= client_.Deadline()) {
        refused = DeadlineError(
            fmt::format("{} not sent: the shutdown deadline has passed", job.request.method));
      } else if (depth_ >= client_.options_.max_background) {
        refused.emplace(
            fmt::format("{} not sent: the background queue is full", job.request.method));
        ++dropped_;
        const Clock::time_point now = Clock::now();
        if (!drop_logged_ || now - last_drop_log_ >= std::chrono::minutes(1)) {
          drops_to_log = std::exchange(dropped_, 0);
          last_drop_log_ = now;
          drop_logged_ = true;
        }
      } else {
        ++depth_;
        const std::string key = job.lane;
        Lane& lane = lanes_[key];
        lane.jobs.push_back(std::move(job));
        if (!lane.in_flight && !lane.scheduled) {
          lane.scheduled = true;
          ready_.push_back(key);
        }
      }
    }
    if (drops_to_log > 0) LogDrops(drops_to_log);
    if (!refused) {
      cv_.notify_one();
    } else {
      Call(job.done, std::move(*refused));
    }
  }

  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_one();
  }

  std::size_t Depth() const {
    std::lock_guard<std::mutex> lock(mu_);
    return depth_;
  }

  bool WaitIdle(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_until(lock, deadline, [this] { return depth_ == 0; });
  }

  void Stop() {
    std::lock_guard<std::mutex> stop_lock(stop_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      abort_.store(true);
    }
    cv_.notify_all();
    send_cv_.notify_all();
    // A `done` that stops the client runs on one of these threads, which ends once it returns.
    auto join = [](std::thread& t) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    };
    join(scheduler_);
    for (std::thread& t : senders_) join(t);
    std::vector<Job> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, lane] : lanes_) {
        for (Job& job : lane.jobs) left.push_back(std::move(job));
      }
      for (Job& job : outbox_) left.push_back(std::move(job));
      lanes_.clear();
      outbox_.clear();
      ready_.clear();
      timers_.clear();
    }
    for (Job& job : left) {
      Call(job.done, common::Error(fmt::format("{} not sent: the REST client has stopped",
                                               job.request.method)));
    }
    Finished(left.size());
  }

 private:
  struct Job {
    HttpRequest request;
    Route route;
    std::string lane;
    std::vector<std::string> secrets;
    Done done;
    int attempt = 0;
    std::chrono::milliseconds backoff{250};
  };
  struct Lane {
    std::deque<Job> jobs;    // waiting, oldest first
    bool in_flight = false;  // its head is with a sender
    bool scheduled = false;  // its key is in ready_ or timers_ (exactly once)
  };
  struct Failure {
    Done done;
    common::Error error;
  };

  static void Call(const Done& done, common::Result<HttpResponse> result) {
    if (!done) return;
    try {
      done(std::move(result));
    } catch (const std::exception& e) {
      common::Logf("discord: a background request's callback failed: {}", e.what());
    } catch (...) {
      common::Log("discord: a background request's callback failed with an unknown exception");
    }
  }

  static void LogDrops(std::size_t n) {
    common::Logf("discord: background queue full; dropped {} request{} in the last minute", n,
                 n == 1 ? "" : "s");
  }

  void Finished(std::size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    depth_ -= std::min(depth_, n);
    if (depth_ == 0) idle_cv_.notify_all();
  }

  void Schedule(const std::string& key, Lane& lane, std::optional<Clock::time_point> at) {
    lane.scheduled = true;
    if (at) {
      timers_.emplace(*at, key);
    } else {
      ready_.push_back(key);
    }
  }

  // With mu_ held, once the deadline has passed: fails every queued request (not those with a
  // sender).
  void FailQueuedLocked(std::vector<Failure>& failures) {
    for (auto& [key, lane] : lanes_) {
      for (Job& job : lane.jobs) {
        failures.push_back(
            {std::move(job.done), DeadlineError(fmt::format("{} not sent: {}", job.request.method,
                                                            "the shutdown deadline has passed"))});
      }
      lane.jobs.clear();
    }
  }

  // With mu_ held: a queue whose head waits until after the deadline cannot send anything
  // before it, so all of it fails now rather than at the deadline.
  void FailPastDeadlineLocked(Clock::time_point now, Clock::time_point deadline,
                              std::vector<Failure>& failures) {
    for (auto it = timers_.lower_bound(deadline); it != timers_.end(); it = timers_.erase(it)) {
      auto lane = lanes_.find(it->second);
      if (lane == lanes_.end()) continue;
      for (Job& job : lane->second.jobs) {
        failures.push_back(
            {std::move(job.done),
             DeadlineError(fmt::format("rate limited: {} s to wait, past the shutdown deadline",
                                       CeilSeconds(it->first - now)))});
      }
      lane->second.jobs.clear();
      lane->second.scheduled = false;
      if (!lane->second.in_flight) lanes_.erase(lane);
    }
  }

  void RunScheduler() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      std::vector<Failure> failures;
      std::optional<std::string> line;
      const Clock::time_point now = Clock::now();
      const Clock::time_point deadline = client_.Deadline();
      if (now >= deadline) FailQueuedLocked(failures);
      while (!timers_.empty() && timers_.begin()->first <= now) {
        ready_.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      FailPastDeadlineLocked(now, deadline, failures);
      const std::size_t invalid = client_.invalid_.Count();
      const bool hold = invalid >= client_.options_.invalid_request_hold;
      if (hold != held_) {
        held_ = hold;
        line = hold ? fmt::format(
                          "discord: {} invalid requests (401, 403, 429) in the last ten minutes; "
                          "holding back background requests",
                          invalid)
                    : fmt::format(
                          "discord: invalid requests in the last ten minutes down to {}; sending "
                          "background requests again",
                          invalid);
      }
      if (!held_) DispatchLocked(now, deadline, failures);
      if (dropped_ > 0 && now - last_drop_log_ >= std::chrono::minutes(1)) {
        const std::size_t n = std::exchange(dropped_, 0);
        last_drop_log_ = now;
        lock.unlock();
        LogDrops(n);
        lock.lock();
      }
      if (!failures.empty() || line) {
        lock.unlock();
        if (line) common::Log(*line);
        for (Failure& f : failures) Call(f.done, std::move(f.error));
        Finished(failures.size());
        lock.lock();
        continue;
      }
      Clock::time_point wake = Clock::time_point::max();
      if (!timers_.empty()) wake = timers_.begin()->first;
      if (held_) wake = std::min(wake, now + std::chrono::seconds(1));
      if (dropped_ > 0) wake = std::min(wake, last_drop_log_ + std::chrono::minutes(1));
      if (depth_ > 0 && deadline > now) wake = std::min(wake, deadline);
      if (!held_ && !ready_.empty()) continue;
      if (wake == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, wake);
      }
    }
  }

  // With mu_ held: gives each ready queue's head to a sender, or a timer for when its rate
  // limit allows.
  void DispatchLocked(Clock::time_point now, Clock::time_point deadline,
                      std::vector<Failure>& failures) {
    for (std::size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
      const std::string key = std::move(ready_.front());
      ready_.pop_front();
      auto it = lanes_.find(key);
      if (it == lanes_.end()) continue;
      Lane& lane = it->second;
      lane.scheduled = false;
      if (lane.in_flight) continue;
      if (lane.jobs.empty()) {
        lanes_.erase(it);
        continue;
      }
      Job& head = lane.jobs.front();
      const Clock::duration wait = client_.limiter_.TryAcquire(head.route);
      if (wait > wait.zero()) {
        if (now + wait >= deadline) {
          failures.push_back(
              {std::move(head.done),
               DeadlineError(fmt::format("rate limited: {} s to wait, past the shutdown deadline",
                                         CeilSeconds(wait)))});
          lane.jobs.pop_front();
          Schedule(key, lane, std::nullopt);
        } else {
          Schedule(key, lane, now + wait);
        }
        continue;
      }
      lane.in_flight = true;
      outbox_.push_back(std::move(head));
      lane.jobs.pop_front();
      send_cv_.notify_one();
    }
  }

  void RunSender() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      send_cv_.wait(lock, [this] { return stopping_ || !outbox_.empty(); });
      if (stopping_) return;
      Job job = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      Step step;
      try {
        step = client_.Exchange(job.request, job.route, job.secrets, job.attempt, &job.backoff,
                                &abort_);
      } catch (const std::exception& e) {
        // Only an allocation could fail here; the request fails, the sender goes on.
        step = Step{};
        step.result.emplace(
            common::Error(fmt::format("{} request failed: {}", job.request.method, e.what())));
      }
      lock.lock();
      Lane& lane = lanes_[job.lane];
      lane.in_flight = false;
      const Clock::time_point at = Clock::now() + step.wait;
      if (step.retry && !stopping_ && at < client_.Deadline()) {
        // Back to the head of its queue, for the advised wait.
        ++job.attempt;
        const std::string key = job.lane;
        lane.jobs.push_front(std::move(job));
        Schedule(key, lane, at);
        cv_.notify_one();
        continue;
      }
      if (!lane.jobs.empty()) {
        Schedule(job.lane, lane, std::nullopt);
        cv_.notify_one();
      } else if (!lane.scheduled) {
        lanes_.erase(job.lane);
      }
      lock.unlock();
      Call(job.done, std::move(*step.result));
      Finished(1);
      lock.lock();
    }
  }

  RestClient& client_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // the scheduler: work, a finished exchange, a new deadline
  std::condition_variable send_cv_;  // the senders: a request to send
  std::condition_variable idle_cv_;  // depth_ fell to zero
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;                         // queues to try now
  std::multimap<Clock::time_point, std::string> timers_;  // queues to try later
  std::deque<Job> outbox_;                                // slot taken, waiting for a sender
  std::size_t depth_ = 0;
  bool stopping_ = false;
  bool held_ = false;
  std::size_t dropped_ = 0;  // refused since the last line about it
  bool drop_logged_ = false;
  Clock::time_point last_drop_log_{};
  std::atomic<bool> abort_{false};
  std::mutex stop_mu_;
  std::thread scheduler_;
  std::vector<std::thread> senders_;
};

RestClient::RestClient(RestOptions options)
    : options_(std::move(options)),
      ca_file_(Env("SSL_CERT_FILE")),
      ca_path_(Env("SSL_CERT_DIR")),
      invalid_(options_.invalid_request_clock ? options_.invalid_request_clock
                                              : InvalidRequestCounter::Now(Clock::now)) {
  while (!options_.api_base.empty() && options_.api_base.back() == '/')
    options_.api_base.pop_back();
  Share();
}

RestClient::~RestClient() { StopBackground(); }

void RestClient::SetDeadline(Clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
  { std::lock_guard<std::mutex> lock(sleep_mu_); }
  sleep_cv_.notify_all();
  std::lock_guard<std::mutex> lock(background_mu_);
  if (background_) background_->Wake();
}

void RestClient::Submit(HttpRequest request, Done done) {
  Background* background = nullptr;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    if (!background_stopped_) {
      if (!background_) background_ = std::make_unique<Background>(*this);
      background = background_.get();
    }
  }
  if (background == nullptr) {
    if (done) {
      done(common::Error(fmt::format("{} not sent: the REST client has stopped", request.method)));
    }
    return;
  }
  background->Submit(std::move(request), std::move(done));
}

std::size_t RestClient::BackgroundDepth() const {
  std::lock_guard<std::mutex> lock(background_mu_);
  return background_ ? background_->Depth() : 0;
}

bool RestClient::WaitBackgroundIdle(Clock::time_point deadline) {
  Background* background = nullptr;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    background = background_.get();
  }
  return background == nullptr || background->WaitIdle(deadline);
}

void RestClient::StopBackground() {
  Background* background = nullptr;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    background_stopped_ = true;
    background = background_.get();
  }
  if (background != nullptr) background->Stop();
}

}  // namespace discord
