#pragma once

// What the bot offers when it runs as a service, all of it off unless configured: the HTTP
// listener for metrics and health checks (HTTP_ADDR), and the service manager's readiness and
// watchdog protocol (NOTIFY_SOCKET, WATCHDOG_USEC). Unconfigured, it opens nothing, sends
// nothing and logs nothing.

#include <chrono>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "ops/http_server.hpp"

namespace db {
class Pool;
}
namespace discord {
class Session;
struct SessionStats;
}  // namespace discord

namespace ops {

/// How long a shard may go without a live session, reconnecting, before the watchdog pings stop
/// and the service manager restarts the bot: past the longest back-off and the time limits of
/// the next connection's steps.
inline constexpr std::chrono::seconds kGatewayReconnectBound{300};

/// Whether the watchdog may be fed: every shard carries a live session or has carried none for
/// less than `bound`. A snapshot without shards (the session is opening, closing or
/// resharding, which have time limits of their own) does not stop the pings.
bool GatewayAlive(const discord::SessionStats& stats, std::chrono::milliseconds bound);

class Service {
 public:
  /// Reads HTTP_ADDR from the environment: unset or empty means no listener; a malformed value
  /// is an error naming the variable.
  static common::Result<std::unique_ptr<Service>> FromEnvironment();
  /// No listener; only the service manager's protocol when its variables are set.
  explicit Service(std::optional<ListenAddress> http, HttpServerOptions http_options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Starts the listener (when configured) and the watchdog pings (when the manager asks for
  /// them). An error carries the reason the address could not be bound.
  common::Status Start();

  /// From now on /readyz and the on-demand gauges read the session and the pool, which must
  /// outlive the service (or the process must end without destroying it).
  void Attach(discord::Session& session, std::shared_ptr<db::Pool> pool);

  /// From now on every GET and HEAD is offered to `hook` first (see HttpDeferredHandler); an
  /// empty hook gives every request back to the operations endpoints. Without a listener it is
  /// never called.
  void SetRequestHook(HttpDeferredHandler hook);

  /// READY=1 and STOPPING=1 to the service manager, when there is one.
  void NotifyReady();
  void NotifyStopping();

  /// The port the listener bound (0 without one).
  std::uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ops
