#pragma once

// A small HTTP/1.1 listener for operators (metrics and health checks): one thread of its own,
// so that a scrape never delays the Gateway or a handler, GET and HEAD only, no request body,
// bounded header size and connection count, and a deadline on every read and write so that a
// slow client is dropped rather than waited for. No Beast or Asio type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ops {

/// An IP literal and a port: "127.0.0.1:9464" or "[::1]:9464".
struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

/// Parses "IPv4:PORT" or "[IPv6]:PORT" (port 1-65535). Host names are refused: what the
/// listener binds to must not depend on a resolver.
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  /// Further header fields, sent as given (names and values must be valid field text).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

/// Answers one GET (or HEAD, whose body is then left out) for a path without its query.
/// Runs on the listener's thread.
using HttpHandler = std::function<HttpReply(std::string_view path)>;

/// One request as a deferred handler sees it; the views live until it returns.
struct HttpRequestView {
  std::string_view path;    // the target up to '?'
  std::string_view query;   // after '?', still percent-encoded; empty when none
  std::string_view client;  // the peer's IP address as text
};

/// Takes the answer to `respond`, exactly once, from any thread.
using HttpRespond = std::function<void(HttpReply)>;

/// Offered every GET and HEAD first, on the listener's thread: returns false to leave the
/// request to the HttpHandler, true when it has taken it and will call `respond` (later, from
/// any thread, or before it returns). It must not block. A respond called after the server
/// stopped is ignored.
using HttpDeferredHandler =
    std::function<bool(const HttpRequestView& request, const HttpRespond& respond)>;

/// Room is kept for newcomers: a connection over either cap closes the oldest idle keep-alive
/// connection (over the per-client cap: that client's, or else its oldest one still sending a
/// request) and is closed at once only when there is none.
struct HttpServerOptions {
  std::size_t max_connections = 64;
  std::size_t max_connections_per_client = 16;  // by the peer's address
  std::size_t max_header_bytes = 8192;
  std::chrono::milliseconds read_timeout{5000};  // for each request, from the first byte wait
  std::chrono::milliseconds write_timeout{5000};
  /// How long a keep-alive connection may wait for its next request's first byte.
  std::chrono::milliseconds idle_timeout{3000};
  /// Unset: every request goes to the HttpHandler.
  HttpDeferredHandler deferred;
};

class HttpServer {
 public:
  /// Binds, listens and starts the thread. Fails with the system's reason (address in use...).
  static common::Result<std::unique_ptr<HttpServer>> Start(const ListenAddress& address,
                                                           HttpHandler handler,
                                                           HttpServerOptions options = {});
  /// Closes the listener and every connection and joins the thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The port bound.
  std::uint16_t port() const;
  /// Connections open now.
  std::size_t connections() const;

 private:
  class Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ops
