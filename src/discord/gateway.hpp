#pragma once

// The Gateway connection: one websocket on a thread of its own (an io_context), heartbeats,
// IDENTIFY/RESUME, and reconnection with back-off. Dispatches are handed to a callback on that
// thread; the callback must be quick (parse and queue), never a handler itself.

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
#include "discord/json.hpp"

namespace discord {

struct GatewayOptions {
  std::string token;  // sent in IDENTIFY and RESUME; never logged
  int intents = 3243773;
  /// ws:// is used only when allowed (the REST base is plain http:// too, as with a local
  /// emulator); otherwise the token never travels unencrypted.
  bool allow_plaintext = false;
  std::chrono::milliseconds connect_timeout{10000};  // resolve + TCP + TLS + websocket handshake
  std::chrono::milliseconds hello_timeout{20000};
  std::chrono::milliseconds close_timeout{5000};  // the closing handshake
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{60000};
  // The wait before identifying afresh after the session was invalidated.
  std::chrono::milliseconds reidentify_min{1000};
  std::chrono::milliseconds reidentify_max{5000};
  /// Asked before each frame is read: while it answers true the reader pauses (the socket then
  /// pushes back on the sender), for a bounded time that keeps heartbeats answered. May be empty.
  std::function<bool()> saturated;
  /// Called once when the connection ends for good after READY (see SessionOptions::on_fatal).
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

/// What a close code from the server asks of the client.
enum class CloseAction { kResume, kIdentify, kFatal };
CloseAction ActionForCloseCode(int code);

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

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace discord
