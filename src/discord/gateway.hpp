#pragma once

// The Gateway connection of one shard: one websocket, heartbeats, IDENTIFY/RESUME, and
// reconnection with back-off. Each connection runs on one I/O thread of a GatewayIO, which many
// shards share; dispatches are handed to a callback on that thread, which must be quick (parse
// and queue), never a handler itself. The decisions (close codes, back-off, the identify budget
// and pace) live in gateway_policy.hpp.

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
#include "discord/gateway_url.hpp"
#include "discord/identify_scheduler.hpp"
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
  /// The wait for READY or RESUMED once IDENTIFY or RESUME was sent; then the connection is
  /// closed and the next one resumes or identifies as after any failed connection.
  std::chrono::milliseconds ready_timeout{15000};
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
  /// Read only when no scheduler is given.
  std::optional<SessionStartLimit> session_start_limit;
  /// The identify pace and budget shared by every shard of the bot; null = one of its own, made
  /// from session_start_limit, that paces nothing (a lone connection waits only for the budget).
  std::shared_ptr<IdentifyScheduler> scheduler;
  /// This connection's shard. IDENTIFY carries "shard": [id, count] only when count > 1.
  int shard_id = 0;
  int shard_count = 1;
  /// Asked on the Gateway thread before each frame is read: while it answers true the reader
  /// pauses (the socket then pushes back on the sender). Heartbeats go on meanwhile; a pause
  /// lasts at most a quarter of the heartbeat interval, and while a heartbeat waits for its ACK
  /// it ends half an interval before the next heartbeat is due, so that no pause can make the
  /// link look dead. No frame is dropped. May be empty.
  std::function<bool()> saturated;
  /// Called once, on the Gateway thread, when the connection ends for good after Open succeeded
  /// (see SessionOptions::on_fatal). May be empty.
  std::function<void(const std::string& reason)> on_fatal;
  /// When set, a close with 4011 (sharding required) after Open calls this instead of on_fatal:
  /// the owner reshards. The connection has ended for good either way.
  std::function<void(const std::string& reason)> on_sharding_required;
  /// When set, MESSAGE_CREATE dispatches come here instead of to the dispatch function, read
  /// straight from the frame (see ReadGatewayFrame); one whose d is no object goes to the
  /// dispatch function as before. On the Gateway thread, in the order of the frames. May be
  /// empty.
  std::function<void(MessageCreate&& message)> on_message;
  /// Called on the Gateway thread each time the session was lost and the next connection will
  /// identify afresh (a resume does not call it). Must be quick. May be empty.
  std::function<void()> on_new_session;
};

/// The I/O threads that the Gateway connections of a session share, and their one TLS context.
/// Each connection stays on one thread for its whole life, so its steps never run at once.
/// Must outlive every Gateway made on it.
class GatewayIO {
 public:
  explicit GatewayIO(int threads);
  /// Stops the threads and drops whatever work is left on them.
  ~GatewayIO();

  GatewayIO(const GatewayIO&) = delete;
  GatewayIO& operator=(const GatewayIO&) = delete;

  int threads() const;

 private:
  friend class Gateway;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class Gateway {
 public:
  /// Called on the Gateway thread for every dispatch (op 0), READY and RESUMED included.
  using DispatchFn = std::function<void(const std::string& type, const Json& d)>;

  /// A connection with an I/O thread of its own.
  Gateway(GatewayOptions options, DispatchFn on_dispatch);
  /// A connection on one of `io`'s threads; `io` must outlive it.
  Gateway(GatewayOptions options, DispatchFn on_dispatch, GatewayIO& io);
  /// Stops without ending the session on Discord's side (no 1000).
  ~Gateway();

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// Starts the connection on `url` (from /gateway/bot) and waits until READY, a fatal close
  /// code, or the timeout. On failure the connection is stopped again. Call once.
  common::Status Open(std::string url, std::chrono::milliseconds timeout);
  /// Open in two halves, for many shards at once: Start returns at once (the shard's place in
  /// the identify order is taken here, in the caller's order); WaitOpen waits as Open does, but
  /// until `deadline`, and leaves stopping to the caller.
  common::Status Start(std::string url);
  common::Status WaitOpen(std::chrono::steady_clock::time_point deadline);

  /// Closes the websocket with `code`, stops reconnecting and joins the thread (bounded).
  void Close(int code);

  /// Session facts, for logs and tests.
  std::string session_id() const;
  std::optional<std::int64_t> seq() const;
  bool running() const;
  /// True while a connection carries a live session (READY or RESUMED seen on it).
  bool ready() const;
  /// How long no live session was carried (since construction, or since the last one ended);
  /// zero while one is.
  std::chrono::steady_clock::duration down_for() const;
  /// Queues `fn` to run on the Gateway thread: it runs soon unless that thread is stuck or has
  /// ended (then never). For liveness checks; `fn` must be quick.
  void Post(std::function<void()> fn);
  /// IDENTIFYs this connection sent since Open (each one spends one of the day's session starts).
  int identify_count() const;
  /// Session starts left by this client's count (shared by the shards of a scheduler); nullopt
  /// when Discord's figure is unknown.
  std::optional<int> identifies_left() const;
  int shard_id() const;
  /// The close code that ended the connection for good (4004, 4011, ...); 0 when none did.
  int fatal_close_code() const;

 private:
  class Impl;
  // The I/O thread of a connection made without a GatewayIO; empty otherwise. Declared first so
  // that it is destroyed last, after the connection it runs.
  std::unique_ptr<GatewayIO> own_io_;
  // Shared with the connection's own coroutines, which may outlive a Stop by a few steps on a
  // shared I/O thread (a closing handshake, a write that fails): each holds the object it runs
  // on, so the last one to finish frees it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace discord
