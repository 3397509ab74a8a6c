#include "discord/curl_easy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/curl_global.hpp"
#include "common/log.hpp"
#include "common/no_destructor.hpp"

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

using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// Everything but the body and the headers: where, how long, whom to trust, where answers go.
void SetTransfer(CURL* c, const EasyCall& call, HttpResponse* resp, char* errbuf,
                 Progress* progress) {
  curl_easy_setopt(c, CURLOPT_SHARE, Share());
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, call.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, call.user_agent->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp->body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp->headers);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, progress);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust as OpenSSL's default paths, which honour these two variables.
  if (!call.ca_file->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.ca_file->c_str());
  if (!call.ca_path->empty()) curl_easy_setopt(c, CURLOPT_CAPATH, call.ca_path->c_str());
}

// The method and the body: multipart, JSON, an empty write, or none.
void SetBody(CURL* c, const HttpRequest& req, SlistPtr& headers, MimePtr& mime) {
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
}

common::Error TransferError(CURLcode rc, const char* errbuf, const Progress& progress) {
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
  return common::Error(std::move(msg), kind);
}

}  // namespace

void PrepareCurlShare() { Share(); }

common::Result<HttpResponse> PerformEasy(const EasyCall& call) {
  CURL* c = ThreadHandle();
  if (c == nullptr) return common::Error("curl_easy_init failed");
  curl_easy_reset(c);
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Progress progress;
  progress.abort = call.abort;
  progress.deadline = call.deadline;
  SetTransfer(c, call, &resp, errbuf, &progress);

  SlistPtr headers;
  Append(headers, "Authorization: " + *call.authorization);
  Append(headers, "Expect:");  // no 100-continue round trip for uploads
  MimePtr mime;
  SetBody(c, *call.request, headers, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  if (rc != CURLE_OK) return TransferError(rc, errbuf, progress);
  long status = 0;  // NOLINT(runtime/int)
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace discord
