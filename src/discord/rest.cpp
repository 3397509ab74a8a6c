#include "discord/rest.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "common/int64.hpp"
#include "discord/json.hpp"

namespace discord {
namespace {

// One process-wide share for DNS, TLS sessions and connections. It outlives every easy handle:
// it is created on first use and never freed while a handle may still point at it.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  CURLSH* get() const { return share_; }

 private:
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
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

CURLSH* Share() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Deliberately never destroyed: worker threads may still hold easy handles at exit.
  static CurlShare* share = [] {
    static std::aligned_storage_t<sizeof(CurlShare), alignof(CurlShare)> storage;
    return ::new (&storage) CurlShare();
  }();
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

}  // namespace

std::string HTTPErrorText(int status, std::string_view body) {
  std::string text = fmt::format("HTTP {}", status);
  if (auto reason = ReasonPhrase(status); !reason.empty())
    fmt::format_to(std::back_inserter(text), " {}", reason);
  auto j = ParseJSON(body);
  if (j.ok() && j->is_object() && (j->contains("message") || j->contains("code"))) {
    const Json& o = *j;
    std::string message = StringField(o, "message");
    text += ", {\"message\": ";
    text += Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto code = IntField(o, "code"))
      fmt::format_to(std::back_inserter(text), ", \"code\": {}", *code);
    text += "}";
    return text;
  }
  // Some other body (an edge proxy's HTML page): a short, one-line excerpt helps the reader.
  std::string excerpt;
  bool space = false;
  for (char c : body) {
    if (excerpt.size() >= 120) break;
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
  return text;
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

RestClient::RestClient(RestOptions options) : options_(std::move(options)) {
  while (!options_.api_base.empty() && options_.api_base.back() == '/')
    options_.api_base.pop_back();
  Share();
}

void RestClient::Sleep(std::chrono::steady_clock::duration d) {
  // Shutdown deadline: no wait outlasts it (the call then fails at its next step).
  d = std::min(
      d,
      std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration(deadline_.load())} -
          std::chrono::steady_clock::now());
  if (d <= d.zero()) return;
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

common::Status RestClient::WaitForSlot(const Route& route) {
  for (;;) {
    if (std::chrono::steady_clock::now().time_since_epoch().count() >= deadline_.load()) {
      return common::Error("not sent: the shutdown deadline has passed");
    }
    auto wait = limiter_.TryAcquire(route);
    if (wait <= wait.zero()) return common::Ok();
    if (wait > options_.max_wait) {
      return common::Error(
          fmt::format("rate limited: {} s to wait",
                      std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1));
    }
    Sleep(wait);
  }
}

common::Result<HttpResponse> RestClient::Perform(const HttpRequest& req) {
  CURL* c = ThreadHandle();
  if (c == nullptr) return common::Error("curl_easy_init failed");
  curl_easy_reset(c);
  std::string url = options_.api_base + req.path;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_SHARE, Share());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Shutdown deadline: the transfer ends with it at the latest.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration(deadline_.load())} -
      std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) {
    return common::Error(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min(options_.timeout, left).count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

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
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    std::vector<std::string> secrets = req.secrets;
    secrets.push_back(options_.authorization);
    return common::Error(
        Redact(fmt::format("{} {}: {}", req.method, "request failed", msg), secrets));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

void RestClient::Submit(HttpRequest request,
                        std::function<void(common::Result<HttpResponse>)> done) {
  // For now on the caller's thread; the background queue replaces this.
  auto r = Do(request);
  if (done) done(std::move(r));
}

void RestClient::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

common::Result<HttpResponse> RestClient::Do(const HttpRequest& req) {
  const Route route = ClassifyRoute(req.method, req.path);
  const std::chrono::steady_clock::time_point deadline{
      std::chrono::steady_clock::duration(deadline_.load())};
  if (std::chrono::steady_clock::now() >= deadline) {
    return common::Error(fmt::format("{} not sent: the shutdown deadline has passed", req.method));
  }
  std::vector<std::string> secrets = req.secrets;
  secrets.push_back(options_.authorization);
  if (auto sp = options_.authorization.find(' '); sp != std::string::npos) {
    secrets.push_back(options_.authorization.substr(sp + 1));
  }
  // Interaction callbacks are authorised by their own token, so a refused bot token stops
  // everything else only.
  if (!route.interaction_callback && unauthorized_.load()) {
    return common::Error(
        "HTTP 401 Unauthorized: not sent, Discord refused the bot token on an earlier request");
  }
  std::chrono::milliseconds backoff(250);
  for (int attempt = 0;; ++attempt) {
    const bool may_retry = attempt < options_.max_retries;
    if (auto s = WaitForSlot(route); !s.ok()) return s.error();
    auto r = Perform(req);
    if (!r.ok()) {
      if (may_retry && Idempotent(req.method)) {
        Sleep(backoff);
        backoff *= 2;
        continue;
      }
      return r.error();
    }
    HttpResponse& resp = *r;
    if (resp.status == 401 && !route.interaction_callback) unauthorized_.store(true);
    const RateLimitHeaders rl = ParseRateLimitHeaders(resp.headers);
    if (resp.status == 429) {
      RetryAdvice advice = AdviseRetry(rl, resp.body);
      // Without any figure (an edge proxy's page), hold everything back for a long while.
      auto wait = advice.wait.value_or(std::chrono::milliseconds(30000));
      limiter_.Update(route, resp.status, rl, wait, advice.global || !advice.wait);
      if (may_retry && advice.wait && *advice.wait <= options_.max_wait) {
        Sleep(*advice.wait);
        continue;
      }
      return common::Error(Redact(HTTPErrorText(resp.status, resp.body), secrets));
    }
    limiter_.Update(route, resp.status, rl);
    if (Success(resp.status)) return std::move(resp);
    if (resp.status >= 500 && may_retry && Idempotent(req.method)) {
      Sleep(backoff);
      backoff *= 2;
      continue;
    }
    return common::Error(Redact(HTTPErrorText(resp.status, resp.body), secrets));
  }
}

}  // namespace discord
