/*
 * Relays TCP connections from a loopback port to a target port on the same host, and can make open
 * connections go silent without closing them. One background thread runs the poll loop, which
 * accepts clients, pairs each with a new connection to the target and copies bytes both ways. The
 * pair list and the stop flag are shared with callers under one mutex, and a byte written to a
 * pipe makes the sleeping loop look at them again. Two helpers at the end rewrite or read the port
 * in a URL.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Binding to port 0 lets the kernel choose, so getsockname has to read the real port back. If a
// step fails, port_ is not set here and no thread starts.
TcpProxy::TcpProxy(std::uint16_t target_port) : target_(target_port) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 128) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // The flag is set before this byte is written, so the woken loop is sure to see it. Sockets are
  // closed only after the join, when the loop can no longer be using them.
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Marks every pair deaf but leaves its sockets open, so neither end sees a close. Only newly
// silenced pairs count: with three open and one already deaf, it returns 2.
std::size_t TcpProxy::Blackhole() {
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Pair& p : pairs_) {
      if (!p.deaf) ++n;
      p.deaf = true;
    }
  }
  const char c = 0;
  [[maybe_unused]] const auto w = ::write(wake_[1], &c, 1);  // the loop stops watching them
  return n;
}

std::size_t TcpProxy::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pairs_.size();
}

void TcpProxy::Accept() {
  const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ConnectTo(target_);
  if (server < 0) {
    ::close(client);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> lock(mu_);
  pairs_.push_back(Pair{client, server, false});
}

bool TcpProxy::Forward(int from, int to) {
  char buf[65536];
  const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  // Nothing to read right now is no failure, so the pair is kept.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  for (ssize_t sent = 0; sent < n;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the test process.
    const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

void TcpProxy::Run() {
  for (;;) {
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      for (const Pair& p : pairs_) {
        if (p.deaf) continue;
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      char drain[64];
      [[maybe_unused]] const auto n = ::read(wake_[0], drain, sizeof drain);
    }
    if ((fds[0].revents & POLLIN) != 0) Accept();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const bool from_client = it->client == fds[i].fd;
        // Deafness is checked again because Blackhole may have run while poll slept on the older
        // list.
        if (it->deaf || (!from_client && it->server != fds[i].fd)) continue;
        if (!Forward(fds[i].fd, from_client ? it->server : it->client)) {
          ::close(it->client);
          ::close(it->server);
          pairs_.erase(it);
        }
        // Leaving here is required after erase, which invalidates the iterator.
        break;
      }
    }
  }
}

std::string WithPort(const std::string& url, std::uint16_t port) {
  const auto host = url.find("://");
  if (host == std::string::npos) return url;
  const auto at = url.find('@', host + 3);
  const auto start = at == std::string::npos ? host + 3 : at + 1;
  const auto colon = url.find(':', start);
  const auto end = url.find_first_of("/?", start);
  if (colon == std::string::npos || (end != std::string::npos && colon > end)) {
    return url.substr(0, end) + ":" + std::to_string(port) +
           (end == std::string::npos ? "" : url.substr(end));
  }
  return url.substr(0, colon + 1) + std::to_string(port) +
         (end == std::string::npos ? "" : url.substr(end));
}

std::uint16_t PortOf(const std::string& url) {
  const auto host = url.find("://");
  if (host == std::string::npos) return 0;
  const auto at = url.find('@', host + 3);
  const auto start = at == std::string::npos ? host + 3 : at + 1;
  const auto colon = url.find(':', start);
  const auto end = url.find_first_of("/?", start);
  if (colon == std::string::npos || (end != std::string::npos && colon > end)) return 0;
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, end - colon - 1)));
}

}  // namespace testsupport
