/*
 * Sends state strings to the service manager as unix datagrams and reads its watchdog settings
 * from the environment. Notify looks up the socket name and passes it to NotifyTo, which opens a
 * socket for that one message, so nothing is kept between calls.
 */
#include "ops/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"

namespace ops {
namespace {

// The whole value must be decimal digits that fit the type: "15s", "-1" or an overflowing number
// gives nullopt, the same as an unset or empty variable.
std::optional<unsigned long long> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  unsigned long long n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

common::Status NotifyTo(std::string_view socket_name, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_name.empty() || socket_name.size() >= sizeof(addr.sun_path)) {
    return common::Error("NOTIFY_SOCKET is not a usable socket name");
  }
  if (socket_name.front() != '/' && socket_name.front() != '@') {
    return common::Error("NOTIFY_SOCKET must be an absolute path or start with '@'");
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  // The length counts only the bytes in use, as an abstract name ends where the length says.
  // "@abc" gives the offset plus 4, its '@' becoming NUL; "/run/x" gives the offset plus 6, and 1
  // more for the terminator, already zero from addr{}.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name.front() == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace: no terminating NUL counts
  } else {
    len += 1;
  }
  const common::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return common::Error(std::string("socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(s.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  if (sent < 0) return common::Error(std::string("sendto: ") + std::strerror(errno));
  return common::Ok();
}

common::Status Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return common::Ok();
  return NotifyTo(name, state);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') return std::nullopt;
  auto usec = EnvNumber("WATCHDOG_USEC");
  if (!usec || *usec == 0) return std::nullopt;
  if (auto pid = EnvNumber("WATCHDOG_PID"); pid && *pid != static_cast<unsigned>(::getpid())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace ops
