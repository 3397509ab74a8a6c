#pragma once

// The web leaderboard's output: the HTML page, the same data as JSON, and the page's style
// sheet. Pure functions of a Page; every text that came from a user is escaped here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct PageEntry {
  std::int64_t rank = 0;
  std::int64_t user_id = 0;
  std::int64_t level = 0;
  std::int64_t xp = 0;
  bool known = false;        // a name is known; else the member shows as a mention of the id
  std::string display_name;  // the global name, else the username (when known)
  std::string username;      // when known
  std::string avatar_url;    // always set: the member's avatar or the default one, on the CDN
};

struct PageReward {
  std::int64_t level = 0;
  std::int64_t role_id = 0;
  std::string role_name;  // empty when unknown
};

struct Page {
  std::int64_t guild_id = 0;
  std::int64_t xp_per_level = 100;
  std::vector<PageEntry> entries;
  std::vector<PageReward> rewards;
  std::string next;  // cursor of the next page; empty when this is the last
  std::string prev;  // cursor of the previous page; empty when this is the first
  std::int64_t limit = 50;
  bool limit_given = false;  // links carry the limit only when the request did
};

/// Escapes &, <, >, " and ' for text and attribute values alike.
std::string EscapeHTML(std::string_view text);

/// What a member is called on the page: the name, or the mention of the id when unknown.
std::string ShownName(const PageEntry& entry);

std::string RenderHTML(const Page& page);
std::string RenderJSON(const Page& page);
/// A short HTML page for refusals (404, 400, 429, 503), with the same style sheet.
std::string RenderErrorHTML(int status, std::string_view message);

std::string_view StyleSheet();

}  // namespace web
