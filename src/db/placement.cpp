/*
 * Tells reads from possible writes by a statement's leading text, and sizes connection growth.
 */
#include "db/placement.hpp"

#include <cctype>

namespace db::internal {

bool MayWrite(std::string_view sql) {
  const auto at = sql.find_first_not_of(" \t\r\n(");
  // Text too short for "select" counts as a write.
  if (at == std::string_view::npos || sql.size() - at < 6) return true;
  static constexpr std::string_view kSelect = "select";
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(sql[at + i])) != kSelect[i]) return true;
  }
  return false;
}

std::size_t ConnectionsToAsk(std::size_t have, std::size_t max) {
  // Needs have < max to keep the bounds ordered; with max 64, 0 gives 1 and 40 gives 24.
  return std::clamp<std::size_t>(have, 1, max - have);
}

}  // namespace db::internal
