#pragma once

// Small helpers the end-to-end load drivers share: reading a whole file, quoting for the shell,
// running a shell command for its output, and their --env option. Each driver reports a failure its
// own way.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace benchutil {

/// The whole file, or "" when it cannot be read (as for a process that has just ended).
// Adds the NAME=VALUE of an --env option to `env`; false when the text is not of that form.
inline bool AddEnvSetting(const std::string& text, std::map<std::string, std::string>& env) {
  const auto at = text.find('=');
  if (at == std::string::npos || at == 0) return false;
  env[text.substr(0, at)] = text.substr(at + 1);
  return true;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// `s` as one shell word, in single quotes.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

/// What `cmd` (run by /bin/sh) wrote to its standard output, and its exit status in `status`
/// (-1 when it did not exit normally); nullopt when it could not be started.
inline std::optional<std::string> RunShell(const std::string& cmd, int* status = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace benchutil
