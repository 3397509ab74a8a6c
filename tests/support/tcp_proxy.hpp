#pragma once

// A loopback TCP proxy that a test can make deaf: it forwards every connection it accepts to a
// server on 127.0.0.1, until Blackhole() makes it stop forwarding on the connections open at that
// moment, in both directions, without closing them, as a failed-over address or a dropped NAT
// entry leaves them. Connections accepted afterwards are forwarded as before.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  /// Listens on a free loopback port; check ok().
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  /// Stops forwarding on every connection open now; returns how many there were.
  std::size_t Blackhole();
  /// Connections accepted and not closed by either side (the deaf ones included).
  std::size_t open() const;

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool deaf = false;
  };

  void Run();
  void Accept();
  // Moves what is waiting on `from` to `to`; false once either side is closed.
  static bool Forward(int from, int to);

  const std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<Pair> pairs_;
  bool stop_ = false;
  std::thread thread_;
};

/// `url` (postgres://user@host:port/...) with its port replaced by `port`.
std::string WithPort(const std::string& url, std::uint16_t port);
/// The port of such a URL; 0 when it names none.
std::uint16_t PortOf(const std::string& url);

}  // namespace testsupport
