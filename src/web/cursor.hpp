#pragma once

// Page cursors of the web leaderboard. A cursor names the key (level, XP, user id) of the row a
// page ends or starts at, so the next page continues from there on the ranking index, and may
// carry that row's rank with a tag that shows the board issued it: ranks on later pages then
// cost nothing, however deep the page. A cursor without a valid tag (made by hand, or issued
// before a restart) still pages correctly; its rank is counted instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/repos/levelrepo/repo.hpp"

namespace web {

struct Cursor {
  levelrepo::RankKey key;
  /// The rank of the row named by key, when a valid tag vouched for it.
  std::optional<std::int64_t> rank;
};

/// Writes and reads cursors: "LEVEL.XP.USER" or "LEVEL.XP.USER.RANK.TAG", TAG 16 hex digits of
/// an HMAC-SHA256 over the guild and the rest under a key of the process. Thread-safe.
class CursorCodec {
 public:
  /// A codec with a fresh random key.
  CursorCodec();
  /// A codec with the given key (tests).
  explicit CursorCodec(std::string key);

  std::string Encode(std::int64_t guild_id, const levelrepo::RankKey& key, std::int64_t rank) const;
  /// Strict: decimal integers (level and XP may be negative; user id and rank positive), dots,
  /// nothing else. A well-formed cursor whose tag does not verify decodes without its rank.
  common::Result<Cursor> Decode(std::int64_t guild_id, std::string_view text) const;

 private:
  std::string Tag(std::int64_t guild_id, std::string_view body) const;

  std::string key_;
};

}  // namespace web
