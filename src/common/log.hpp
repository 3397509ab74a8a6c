#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace common {

/// Writes one line to standard error: "YYYY/MM/DD HH:MM:SS message", local time, then a line
/// feed. Line breaks inside the message (with the tabs that follow them) become one blank and
/// those at its end are dropped, so every entry is exactly one line. Safe to call from any
/// thread; lines never interleave.
void Log(std::string_view message);

/// Log with {fmt} formatting.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

/// Formats the log line for the given message and Unix time (seconds) in local time.
std::string FormatLogLine(std::string_view message, long long unix_seconds);

}  // namespace common
