/*
 * Talks to a loopback port with hand-written requests and picks the reply apart. HttpGet builds a
 * request for RawExchange, which connects through ConnectLoopback, sends, reads until close or
 * deadline and hands the bytes to ParseRawReply. Failures show in the RawReply, not as exceptions.
 */
#include "support/http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

int ConnectLoopback(std::uint16_t port, bool v6) {
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

RawReply ParseRawReply(const std::string& raw, bool closed) {
  RawReply r;
  r.closed = closed;
  const auto end = raw.find("\r\n\r\n");
  // Bytes that do not begin with a status line, or whose head never ended, leave status 0 and
  // empty texts.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(raw.c_str() + 9);
  r.headers = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // Only the first reply's body when Content-Length tells where it ends.
  std::string lower = r.headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading "\r\n" ties the match to a line start, so "X-Content-Length:" is not taken; 17 is
  // the length of the searched text.
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    const std::size_t n = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    // A body shorter than announced is kept as it came.
    if (r.body.size() > n) r.body.resize(n);
  }
  return r;
}

RawReply RawExchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout, bool v6) {
  const int s = ConnectLoopback(port, v6);
  if (s < 0) return RawReply{0, "", "", true};
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close on an oversized request before reading it all
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  bool closed = false;
  // One deadline for all reads, so a server that dribbles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
    // A reset counts as closed, like an orderly end.
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return ParseRawReply(raw, closed);
}

RawReply HttpGet(std::uint16_t port, std::string_view path, std::string_view method, bool v6) {
  // "Connection: close" lets the read end with the reply instead of at the timeout.
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  return RawExchange(port, req, std::chrono::milliseconds(5000), v6);
}

}  // namespace testsupport
