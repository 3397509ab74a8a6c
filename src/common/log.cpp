#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace common {

std::string FormatLogLine(std::string_view message, long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  // One entry, one line: a line break inside the message (library texts hold them, often with a
  // tab to indent what follows) becomes one blank, and those at its end give way to the line feed.
  for (std::size_t i = 0; i < message.size();) {
    const char c = message[i];
    if (c != '\n' && c != '\r') {
      line.push_back(c);
      ++i;
      continue;
    }
    while (i < message.size() && (message[i] == '\n' || message[i] == '\r' || message[i] == '\t')) {
      ++i;
    }
    if (i < message.size()) line.push_back(' ');
  }
  line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  static std::mutex mu;
  std::string line = FormatLogLine(message, static_cast<long long>(std::time(nullptr)));
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace common
