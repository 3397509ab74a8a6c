#pragma once

// A deliberately plain HTTP/1.1 client over a raw TCP socket, for testing a listener with
// requests a well-behaved client library would refuse to send (huge headers, bodies, slow
// dribbles) as well as ordinary GETs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct RawReply {
  int status = 0;       // 0 when no status line came back
  std::string headers;  // the header block, lines joined with "\r\n"
  std::string body;
  bool closed = false;  // the server closed the connection after the reply (or without one)
};

/// A connected socket to 127.0.0.1:port (or [::1] when v6); -1 on failure. The caller closes it.
int ConnectLoopback(std::uint16_t port, bool v6 = false);

/// Sends `request` as is, then reads until the server closes or `timeout` passes, and parses
/// the first reply.
RawReply RawExchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                     bool v6 = false);

/// GET (or another method) of a path with "Connection: close".
RawReply HttpGet(std::uint16_t port, std::string_view path, std::string_view method = "GET",
                 bool v6 = false);

/// Parses the first reply in raw bytes read from a socket.
RawReply ParseRawReply(const std::string& raw, bool closed);

}  // namespace testsupport
