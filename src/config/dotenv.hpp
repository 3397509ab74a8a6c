#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace config::dotenv {

/// Parses the text of a .env file into assignments in file order (a later one for the same name
/// replaces the earlier one's value in place of first appearance). Expansion of $NAME and ${NAME}
/// uses only earlier assignments of the same text.
common::Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text);

/// Reads the file at path and sets each variable it assigns that the environment does not hold
/// yet (even with an empty value). A missing or unreadable file is an error.
common::Status Load(const std::string& path);

/// The text in double quotes, escaped so that every byte can be told apart: quotes and backslashes
/// get a backslash; \a \b \f \n \r \t \v stand for their controls; other controls and bytes that
/// are not valid UTF-8 become \xNN; code points that do not print become \uNNNN (or \UNNNNNNNN
/// above U+FFFF); printable characters stay as they are.
std::string Quote(std::string_view text);

/// A set of environment variables that tells an unset variable from one set to the empty text.
class Environment {
 public:
  virtual ~Environment() = default;
  /// The variable's value, or nullopt when it is not set at all.
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  /// Sets the variable, replacing any value it has.
  virtual common::Status Set(const std::string& name, const std::string& value) = 0;
  /// Sets variables the environment does not hold yet, with names unique among them, in time
  /// linear in their number; each Set in turn unless overridden. Checks them all before setting
  /// any, where it can.
  virtual common::Status SetNew(const std::vector<std::pair<std::string, std::string>>& vars);
};

/// The process environment (getenv/setenv). Like setenv itself, not safe while another thread
/// reads or writes the environment; start-up uses it before any other thread exists.
Environment& ProcessEnvironment();

/// Parses text and sets, in env, each variable it assigns that env does not hold yet.
common::Status Apply(std::string_view text, Environment& env);

/// The whole content of a file; errors carry the system's wording, e.g.
/// "open .env: no such file or directory".
common::Result<std::string> ReadFile(const std::string& path);

}  // namespace config::dotenv
