#pragma once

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

/// Go-style %q quoting: double quotes, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);

}  // namespace config::dotenv
