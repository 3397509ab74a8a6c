#include "bot/last_resort.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string_view>

namespace bot {
namespace {

// Last resort for an exception no one caught, on any thread: one log line instead of an abort
// with the runtime's own message. Written without allocating (memory may be what ran out) and
// without the logger's lock (the thread that failed may hold it).
[[noreturn]] void OnTerminate() {
  static std::atomic_flag once = ATOMIC_FLAG_INIT;
  if (once.test_and_set()) {
    for (;;) pause();  // another thread is already writing the line and ending the process
  }
  const char* what = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    what = "unknown exception";
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  char line[1024];
  std::size_t n = 0;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &tm);
  }
  static constexpr std::string_view kPrefix = "Fatal error: uncaught exception: ";
  for (char c : kPrefix) line[n++] = c;
  for (const char* p = what; *p != '\0' && n < sizeof line - 1; ++p) {
    line[n++] = (*p == '\n' || *p == '\r') ? ' ' : *p;  // one entry, one line
  }
  line[n++] = '\n';
  for (std::size_t off = 0; off < n;) {
    const ssize_t w = ::write(STDERR_FILENO, line + off, n - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  std::_Exit(1);
}

}  // namespace

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

}  // namespace bot
