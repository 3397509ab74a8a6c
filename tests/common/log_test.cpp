#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What follows the time stamp "YYYY/MM/DD HH:MM:SS ".
std::string Entry(std::string_view message) { return common::FormatLogLine(message, 0).substr(20); }

TEST(LogLine, EveryEntryIsExactlyOneLine) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      // libpq's text for a refused connection, as it comes.
      {"Error creating database: connection to server at \"127.0.0.1\", port 1 failed: "
       "Connection refused\n\tIs the server running on that host and accepting TCP/IP "
       "connections?\n",
       "Error creating database: connection to server at \"127.0.0.1\", port 1 failed: "
       "Connection refused Is the server running on that host and accepting TCP/IP "
       "connections?\n"},
      {"a\nb", "a b\n"},
      {"a\r\nb", "a b\n"},
      {"a\rb", "a b\n"},
      {"a\n\n\t\tb\n\tc", "a b c\n"},
      {"ends with breaks\r\n\n", "ends with breaks\n"},
      {"\nleading", " leading\n"},
      {"\n", "\n"},
      // Tabs that follow no line break are the message's own.
      {"col\tcol", "col\tcol\n"},
      {"plain", "plain\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Entry(c.message), c.want) << c.message;
  }
}

TEST(LogLine, LogfWritesOneLineToStandardError) {
  // Standard error goes to a pipe for the duration of the call.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  common::Logf("Error creating database: {}", "failed: Connection refused\n\tIs the server up?\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string written;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, n);
  ::close(fds[0]);
  ASSERT_GT(written.size(), 20u);
  EXPECT_EQ(written.substr(20),
            "Error creating database: failed: Connection refused Is the server up?\n");
}

}  // namespace
