#pragma once

// The Gateway connection: one websocket on a thread of its own (an io_context), heartbeats,
// IDENTIFY/RESUME, and reconnection with back-off. Dispatches are handed to a callback on that
// thread; the callback must be quick (parse and queue), never a handler itself. The decisions
// (close codes, back-off, the identify budget) live in gateway_policy.hpp.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "discord/gateway_policy.hpp"
#include "discord/json.hpp"

namespace discord {

struct GatewayOptions {
  std::string token;  // sent in IDENTIFY and RESUME; never logged
  int intents = 3243773;
  /// ws:// is used only when allowed (the REST base is plain http:// too, as with a local
  /// emulator); otherwise the token never travels unencrypted.
  bool allow_plaintext = false;
  std::chrono::milliseconds connect_timeout{
      10000};  // each of resolve, TCP, TLS, websocket handshake
  std::chrono::milliseconds hello_timeout{20000};
  std::chrono::milliseconds close_timeout{5000};  // the closing handshake
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{60000};
  // The wait before identifying afresh after the session was invalidated.
  std::chrono::milliseconds reidentify_min{1000};
  std::chrono::milliseconds reidentify_max{5000};
  /// A connection resets the back-off only once its session is live, a heartbeat has been
  /// acknowledged, and it has stayed up this long.
  std::chrono::milliseconds healthy_after{60000};
  /// The day's identify budget from GET /gateway/bot; nullopt = unknown (never held back).
  std::optional<SessionStartLimit> session_start_limit;
  /// Asked on the Gateway thread before each frame is read: while it answers true the reader
  /// pauses (the socket then pushes back on the sender). Heartbeats go on meanwhile; a pause
  /// lasts at most a quarter of the heartbeat interval and none is made while a heartbeat waits
  /// for its ACK, so that no pause can make the link look dead. No frame is dropped. May be empty.
  std::function<bool()> saturated;
  /// Called once, on the Gateway thread, when the connection ends for good after Open succeeded
  /// (see SessionOptions::on_fatal). May be empty.
  std::function<void(const std::string& reason)> on_fatal;
};

/// The parts of a Gateway URL ("wss://host:port/path?query").
struct GatewayURL {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query, never empty
};

/// Parses a ws:// or wss:// URL and adds "?v=10&encoding=json" when it has no query.
common::Result<GatewayURL> ParseGatewayURL(std::string_view url);

/// The Host header for a Gateway URL: an IPv6 literal in brackets, the port only when it is not
/// the scheme's default.
std::string HostHeader(const GatewayURL& url);

/// session_start_limit of a GET /gateway/bot answer; nullopt when it is absent or malformed.
std::optional<SessionStartLimit> ParseSessionStartLimit(const Json& gateway_bot);

class Gateway {
 public:
  /// Called on the Gateway thread for every dispatch (op 0), READY and RESUMED included.
  using DispatchFn = std::function<void(const std::string& type, const Json& d)>;

  Gateway(GatewayOptions options, DispatchFn on_dispatch);
  /// Stops without ending the session on Discord's side (no 1000).
  ~Gateway();

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// Starts the Gateway thread on `url` (from /gateway/bot) and waits until READY, a fatal close
  /// code, or the timeout. On failure the thread is stopped again. Call once.
  common::Status Open(std::string url, std::chrono::milliseconds timeout);

  /// Closes the websocket with `code`, stops reconnecting and joins the thread (bounded).
  void Close(int code);

  /// Session facts, for logs and tests.
  std::string session_id() const;
  std::optional<std::int64_t> seq() const;
  bool running() const;
  /// True while a connection carries a live session (READY or RESUMED seen on it).
  bool ready() const;
  /// Queues `fn` to run on the Gateway thread: it runs soon unless that thread is stuck or has
  /// ended (then never). For liveness checks; `fn` must be quick.
  void Post(std::function<void()> fn);
  /// IDENTIFYs sent since Open (each one spends one of the day's session starts).
  int identify_count() const;
  /// Session starts left by this client's count; nullopt when Discord's figure is unknown.
  std::optional<int> identifies_left() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
