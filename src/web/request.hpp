#pragma once

// The web leaderboard's addresses, parsed strictly: what is not exactly one of them is either
// left to the other endpoints of the listener or refused with a short reason.
//
//   /leaderboard.css                      the page's style sheet
//   /leaderboard/{guild_id}[?query]       the HTML page
//   /api/leaderboard/{guild_id}[?query]   the same page as JSON
//
// query: after=CURSOR or before=CURSOR (not both), limit=1..100 (default 50), each at most once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 100;

enum class Resource { kStyle, kPage, kJSON };

struct BoardRequest {
  Resource resource = Resource::kPage;
  std::int64_t guild_id = 0;
  std::optional<std::string> after;   // percent-decoded, not yet checked as a cursor
  std::optional<std::string> before;  // percent-decoded, not yet checked as a cursor
  std::int64_t limit = kDefaultLimit;
  bool limit_given = false;
};

struct ParsedRequest {
  /// 0: `request` holds a board request; -1: not a board address at all; else the status to
  /// answer (400, 404) with `message`.
  int status = 0;
  std::string message;
  BoardRequest request;
};

/// Parses a path (without its query) and a still percent-encoded query.
ParsedRequest ParseRequest(std::string_view path, std::string_view query);

}  // namespace web
