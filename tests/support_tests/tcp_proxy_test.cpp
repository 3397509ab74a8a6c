// The loopback proxy of the database tests: it forwards both ways, and once made deaf it
// forwards nothing more on the connections it had, without closing them, while new ones work.

#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Echoes whatever each of its connections sends, until it ends.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        echoes_.emplace_back([c] {
          char buf[256];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : echoes_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> echoes_;
};

int Dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What comes back for `text` within `wait_ms`: "" when nothing does.
std::string RoundTrip(int fd, const std::string& text, int wait_ms) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (got.size() < text.size() && ::poll(&p, 1, wait_ms) == 1) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(TcpProxy, ADeafConnectionStaysOpenAndSilentWhileNewOnesAreForwarded) {
  EchoServer echo;
  testsupport::TcpProxy proxy(echo.port());
  ASSERT_TRUE(proxy.ok());
  const int old_fd = Dial(proxy.port());
  EXPECT_EQ(RoundTrip(old_fd, "before", 10000), "before");
  EXPECT_EQ(proxy.Blackhole(), 1u);
  // A wait that proves an absence: a forwarded echo comes back within a millisecond.
  EXPECT_EQ(RoundTrip(old_fd, "deaf", 300), "");
  const int new_fd = Dial(proxy.port());
  EXPECT_EQ(RoundTrip(new_fd, "after", 10000), "after");
  EXPECT_EQ(proxy.open(), 2u) << "the deaf connection was closed";
  ::close(new_fd);
  ::close(old_fd);
}

TEST(TcpProxy, PortsOfURLs) {
  EXPECT_EQ(testsupport::PortOf("postgres://u@127.0.0.1:5433/kovra?sslmode=disable"), 5433);
  EXPECT_EQ(testsupport::WithPort("postgres://u@127.0.0.1:5433/kovra?sslmode=disable", 7),
            "postgres://u@127.0.0.1:7/kovra?sslmode=disable");
  EXPECT_EQ(testsupport::WithPort("postgres://127.0.0.1/kovra", 7), "postgres://127.0.0.1:7/kovra");
}

}  // namespace
