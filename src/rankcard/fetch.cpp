// The avatar download: one GET, bounded as a whole by one time limit. Handles are kept between
// downloads with their open connections, so that the next card from the same CDN skips the
// TCP and TLS handshakes, which take longer than drawing the card.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/curl_global.hpp"
#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Idle handles for the next downloads. A handle goes back only after a reset, so that nothing of
// one download's settings reaches the next; what stays is its connection and TLS session caches,
// which libcurl reuses only for the same scheme, host, port and TLS settings, and never for a
// connection that died or whose transfer was cut short.
class HandlePool {
 public:
  EasyPtr Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        EasyPtr h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyPtr(curl_easy_init());
  }

  void Give(EasyPtr h) {
    curl_easy_reset(h.get());
    std::lock_guard<std::mutex> lock(mu_);
    // A few suffice: cards are drawn one at a time per handler thread, a few at once at most.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<EasyPtr> idle_;
};

HandlePool& Pool() {
  // Deliberately never destroyed: a handler thread may still be fetching while the process ends.
  static HandlePool* pool = new HandlePool;
  return *pool;
}

// Takes a handle from the pool and returns it there when it goes out of scope.
class PooledHandle {
 public:
  PooledHandle() : h_(Pool().Take()) {}
  ~PooledHandle() {
    if (h_) Pool().Give(std::move(h_));
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  EasyPtr h_;
};

struct Transfer {
  CURL* curl = nullptr;
  const common::Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
  bool ctx_ended = false;
};

bool Success(long code) { return code >= 200 && code <= 299; }  // NOLINT(runtime/int)

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;  // NOLINT(runtime/int)
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Other answers are read to their end and thrown away; only a picture is kept.
  if (!Success(code)) return n;
  curl_off_t announced = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kMaxImageBytes) || t->body.size() + n > kMaxImageBytes) {
    t->too_large = true;
    return 0;  // anything short of n aborts the transfer at once
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->ctx_ended = true;
    return 1;
  }
  return 0;
}

common::Error ContextError(const common::Context& ctx) {
  if (ctx.deadline() && Clock::now() >= *ctx.deadline()) {
    return common::Error("context deadline exceeded", common::ErrorKind::kDeadlineExceeded);
  }
  return common::Error("context canceled");
}

}  // namespace

common::Result<Image> fetchImage(const common::Context& ctx, const std::string& url,
                                 std::chrono::milliseconds timeout) {
  common::Result<Download> body = downloadImage(ctx, url, timeout);
  if (!body.ok()) return body.error();
  return decodeDownload(ctx, *body);
}

common::Result<Image> decodeDownload(const common::Context& ctx, const Download& body) {
  common::Result<Image> picture = decodeImage(body.bytes);
  // Decoding counts against the same limit as the download.
  if (const auto now = Clock::now(); now > body.deadline) {
    if (ctx.deadline() && now >= *ctx.deadline()) return ContextError(ctx);
    return common::Error(
        fmt::format(
            "avatar fetch timed out after {} milliseconds while decoding",
            std::chrono::duration_cast<std::chrono::milliseconds>(now - body.start).count()),
        common::ErrorKind::kDeadlineExceeded);
  }
  return picture;
}

namespace {

using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The URL as libcurl parses it; its error text when it cannot.
common::Result<UrlPtr> ParseUrl(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed) return common::Error("out of memory");
  if (url.find('\0') != std::string::npos) {
    return common::Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return common::Error(curl_url_strerror(uc));
  }
  return parsed;
}

// A GET of `url` into `t` within `budget`, its error text into `errbuf`.
void SetTransferOptions(CURL* c, CURLU* url, Transfer& t, char* errbuf,
                        std::chrono::milliseconds budget) {
  curl_easy_setopt(c, CURLOPT_CURLU, url);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The avatar URL comes from outside: only web schemes, also after redirects, so that a URL
  // can never make the bot read a local file or speak another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRequests - 1));  // NOLINT
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(  // NOLINT
                       budget.count(), 1)));
  // The same trust as OpenSSL's default paths (and so the Gateway), which honour these.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
}

}  // namespace

common::Result<Download> downloadImage(const common::Context& ctx, const std::string& url,
                                       std::chrono::milliseconds timeout) {
  if (url.empty()) return common::Error("empty avatar url");
  if (common::Status init = common::InitCurl(); !init.ok()) return init.error();

  common::Result<UrlPtr> parsed = ParseUrl(url);
  if (!parsed.ok()) return parsed.error();

  const Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + timeout;
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  if (ctx.Done()) return ContextError(ctx);
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);

  PooledHandle curl;
  if (curl.get() == nullptr) return common::Error("curl_easy_init failed");
  Transfer t;
  t.curl = curl.get();
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  SetTransferOptions(c, parsed->get(), t, errbuf, budget);

  const CURLcode rc = curl_easy_perform(c);
  if (t.too_large) {
    return common::Error(fmt::format("image: larger than {} bytes", kMaxImageBytes));
  }
  if (t.ctx_ended) return ContextError(ctx);
  if (rc != CURLE_OK) {
    return common::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc),
                         rc == CURLE_OPERATION_TIMEDOUT ? common::ErrorKind::kDeadlineExceeded
                                                        : common::ErrorKind::kOther);
  }

  long code = 0;  // NOLINT(runtime/int)
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (!Success(code)) {
    return common::Error::Http(fmt::format("avatar fetch status {}", code), static_cast<int>(code));
  }

  return Download{std::move(t.body), start, deadline};
}

}  // namespace rankcard
