#pragma once

// One HTTP exchange over libcurl, for the REST client: on the calling thread's easy handle,
// which is kept for the thread's life, with every handle of the process sharing DNS, TLS
// sessions and connections. Only this file's .cpp sees libcurl.

#include <atomic>
#include <chrono>
#include <string>

#include "common/result.hpp"
#include "discord/rest.hpp"

namespace discord {

/// What one exchange needs besides the request; the pointers must outlive the call.
struct EasyCall {
  const HttpRequest* request = nullptr;
  std::string url;
  const std::string* authorization = nullptr;  // the whole header value, "Bot <token>"
  const std::string* user_agent = nullptr;
  const std::string* ca_file = nullptr;  // trusted in place of the default when not empty
  const std::string* ca_path = nullptr;
  long timeout_ms = 1;          // NOLINT(runtime/int): the whole exchange, at least 1
  long connect_timeout_ms = 1;  // NOLINT(runtime/int)
  /// Cut the exchange short when set (null: never).
  const std::atomic<bool>* abort = nullptr;
  /// steady_clock ticks at which the exchange is cut short.
  const std::atomic<std::chrono::steady_clock::rep>* deadline = nullptr;
};

/// Makes the process-wide share (once; said once in the log when libcurl cannot, after which
/// every handle keeps caches of its own).
void PrepareCurlShare();

/// Performs the exchange. Any answer is a response, whatever its status. A transfer that failed
/// is an error whose message is libcurl's text, "the REST client stopped" (abort) or "the
/// shutdown deadline passed", with ErrorKind::kUnavailable when the peer could not be reached or
/// was lost and ErrorKind::kDeadlineExceeded for a time limit or the deadline.
common::Result<HttpResponse> PerformEasy(const EasyCall& call);

}  // namespace discord
