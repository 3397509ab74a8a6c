/*
 * Turns a filled Page into an HTML document or a JSON body, and builds the error page and style
 * sheet that go with it. RenderHTML appends to one string from top to bottom, handing rewards,
 * rows and page links to helpers that write whole fragments. Text is escaped at the point where it
 * enters the markup, so a Page must carry raw text. The class names written here are the ones the
 * style sheet selects on, so the two must change together.
 */
#include "web/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace web {
namespace {

using Json = nlohmann::json;

// The cursor goes in without percent-encoding, which suits the digits, minus signs, dots and hex
// of a cursor. Escaping comes last, over the whole address, so that its own '&' is valid in an
// attribute: guild 5, "after", cursor 3.40.7 and a given limit of 25 yield
// /leaderboard/5?after=3.40.7&amp;limit=25. The caller must not escape the result again.
std::string PageLink(const Page& page, std::string_view direction, const std::string& cursor) {
  std::string href = fmt::format("/leaderboard/{}?{}={}", page.guild_id, direction, cursor);
  if (page.limit_given) href += fmt::format("&limit={}", page.limit);
  return EscapeHTML(href);
}

// Leaves the head element open: both HTML pages add their title and style sheet link, then close
// it.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n";

}  // namespace

// A single pass over the input, so the '&' of an entity it has just written is not escaped again.
// Calling it twice on the same text would do that and show "&amp;" to the reader. Bytes of
// multi-byte UTF-8 characters match no case and pass through unchanged.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  // An eighth extra is a guess at the growth; text with more special characters still fits, at the
  // cost of a reallocation.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns raw text, and the fallback itself holds markup characters: user 42 gives <@42>, which
// must be escaped before it goes into HTML. A known member with an empty display name gets the
// mention too, even when a username is set.
std::string ShownName(const PageEntry& entry) {
  if (entry.known && !entry.display_name.empty()) return entry.display_name;
  return fmt::format("<@{}>", entry.user_id);
}

namespace {

void AppendRewards(std::string& out, const Page& page) {
  out +=
      "<section class=\"rewards\" aria-labelledby=\"rewards-title\">\n"
      "<h2 id=\"rewards-title\">Reward roles</h2>\n<ol class=\"ladder\">\n";
  for (const PageReward& r : page.rewards) {
    // The fallback is fixed text and a number, so the role name is the one part that needs
    // escaping.
    const std::string role =
        r.role_name.empty() ? fmt::format("role {}", r.role_id) : EscapeHTML(r.role_name);
    out += fmt::format(
        "<li><span class=\"reward-level\">Level {}</span> <span class=\"role\">{}</span></li>\n",
        r.level, role);
  }
  out += "</ol>\n</section>\n";
}

void AppendEntry(std::string& out, const PageEntry& e, std::int64_t xp_per_level) {
  // The bar needs a value between 0 and its maximum, while the text keeps the stored number: XP of
  // -20 with 100 per level draws an empty bar labelled "-20 / 100 XP". std::clamp requires
  // xp_per_level to be at least 0.
  const std::int64_t shown_xp = std::clamp<std::int64_t>(e.xp, 0, xp_per_level);
  out += fmt::format("<li class=\"row\" data-rank=\"{}\" data-user=\"{}\">", e.rank, e.user_id);
  out += fmt::format("<span class=\"rank\">#{}</span>", e.rank);
  // The empty alt marks the picture as decoration, since the member's name follows it.
  out += fmt::format("<img class=\"avatar\" src=\"{}\" alt=\"\" width=\"40\" height=\"40\">",
                     EscapeHTML(e.avatar_url));
  out += "<span class=\"who\">";
  out += fmt::format("<span class=\"name\">{}</span>", EscapeHTML(ShownName(e)));
  // Skipped when it equals the display name, so a member without a separate global name is not
  // named twice.
  if (e.known && !e.username.empty() && e.username != e.display_name) {
    out += fmt::format("<span class=\"handle\">@{}</span>", EscapeHTML(e.username));
  }
  out += "</span>";
  out += fmt::format("<span class=\"level\">Level <b>{}</b></span>", e.level);
  // Numbered placeholders let the maximum and the true XP appear several times. The text inside
  // the progress element is what browsers without that element show.
  out += fmt::format(
      "<span class=\"xp\"><progress max=\"{0}\" value=\"{1}\">{2} / {0} XP</progress>"
      "<span class=\"xp-text\">{2} / {0} XP</span></span>",
      xp_per_level, shown_xp, e.xp);
  out += "</li>\n";
}

// Either link may be missing. A lone "Next" still sits at the right edge, because the style sheet
// gives it an automatic left margin.
void AppendPager(std::string& out, const Page& page) {
  out += "<nav class=\"pager\" aria-label=\"Pages\">";
  if (!page.prev.empty()) {
    out += fmt::format("<a rel=\"prev\" href=\"{}\">&larr; Previous</a>",
                       PageLink(page, "before", page.prev));
  }
  if (!page.next.empty()) {
    out += fmt::format("<a rel=\"next\" href=\"{}\">Next &rarr;</a>",
                       PageLink(page, "after", page.next));
  }
  out += "</nav>\n";
}

}  // namespace

std::string RenderHTML(const Page& page) {
  std::string out;
  // A rough size that avoids repeated growth: 50 entries reserve 1024 + 50 * 640 = 33024 bytes.
  // Longer output still works.
  out.reserve(1024 + page.entries.size() * 640);
  out += kHead;
  out += "<title>Leaderboard</title>\n<link rel=\"stylesheet\" href=\"/leaderboard.css\">\n";
  out += "</head>\n<body>\n<main>\n<header>\n<h1>Leaderboard</h1>\n";
  if (page.entries.empty()) {
    out += "<p class=\"sub\">No one has earned any XP here yet.</p>\n</header>\n";
  } else {
    // front() and back() need at least one entry, which this branch ensures. The range is right
    // when the entries come in rank order.
    out += fmt::format("<p class=\"sub\">Ranks {} to {}</p>\n</header>\n",
                       page.entries.front().rank, page.entries.back().rank);
  }
  if (!page.rewards.empty()) AppendRewards(out, page);
  if (!page.entries.empty()) {
    out += "<ol class=\"board\">\n";
    for (const PageEntry& e : page.entries) AppendEntry(out, e, page.xp_per_level);
    out += "</ol>\n";
  }
  if (!page.prev.empty() || !page.next.empty()) AppendPager(out, page);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

// Ids are written as strings because JavaScript numbers are exact only up to 2^53, and larger ids
// would be rounded by such a reader. XP is passed on as stored, without the clamping of the HTML
// bar. Names are left unescaped for HTML, so a client that puts them into a page has to do that
// itself.
std::string RenderJSON(const Page& page) {
  Json members = Json::array();
  for (const PageEntry& e : page.entries) {
    // Both arms of each conditional are wrapped in Json because they need a common type. An
    // unknown member gets null rather than an empty string or a mention.
    members.push_back({{"rank", e.rank},
                       {"user_id", std::to_string(e.user_id)},
                       {"level", e.level},
                       {"xp", e.xp},
                       {"xp_for_next_level", page.xp_per_level},
                       {"name", e.known ? Json(e.display_name) : Json(nullptr)},
                       {"username", e.known ? Json(e.username) : Json(nullptr)},
                       {"avatar_url", e.avatar_url}});
  }
  Json rewards = Json::array();
  for (const PageReward& r : page.rewards) {
    rewards.push_back({{"level", r.level},
                       {"role_id", std::to_string(r.role_id)},
                       {"role_name", r.role_name.empty() ? Json(nullptr) : Json(r.role_name)}});
  }
  // An absent neighbour page is null, so a client can stop paging on that without comparing
  // strings.
  Json body = {{"guild_id", std::to_string(page.guild_id)},
               {"limit", page.limit},
               {"members", std::move(members)},
               {"rewards", std::move(rewards)},
               {"next", page.next.empty() ? Json(nullptr) : Json(page.next)},
               {"prev", page.prev.empty() ? Json(nullptr) : Json(page.prev)}};
  // Invalid UTF-8 in a name (Discord sends none, but a lookup could) is replaced, not thrown.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The status is used as both title and heading. The shared head is copied in rather than passed
// through the formatter.
std::string RenderErrorHTML(int status, std::string_view message) {
  std::string out(kHead);
  out += fmt::format(
      "<title>{0}</title>\n<link rel=\"stylesheet\" href=\"/leaderboard.css\">\n</head>\n"
      "<body>\n<main>\n<header>\n<h1>{0}</h1>\n<p class=\"sub\">{1}</p>\n</header>\n</main>\n"
      "</body>\n</html>\n",
      status, EscapeHTML(message));
  return out;
}

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it. On narrow screens the grid drops its fifth column and the XP cell takes a full line of
// its own.
std::string_view StyleSheet() {
  static constexpr std::string_view kCSS = R"css(:root {
  color-scheme: dark;
  --bg: #15171c;
  --card: #1e2128;
  --line: #2c3039;
  --text: #e8eaf0;
  --muted: #9aa1b1;
  --accent: #f59e0b;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text); }
body { font: 16px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 860px; margin: 0 auto; padding: 24px 16px 48px; }
h1 { margin: 0; font-size: 1.8rem; }
h2 { font-size: 1rem; margin: 0 0 8px; color: var(--muted); text-transform: uppercase;
     letter-spacing: .06em; }
.sub { margin: 4px 0 20px; color: var(--muted); }
.rewards { background: var(--card); border: 1px solid var(--line); border-radius: 12px;
           padding: 12px 16px; margin-bottom: 20px; }
.ladder { list-style: none; margin: 0; padding: 0; display: flex; flex-wrap: wrap; gap: 8px; }
.ladder li { background: var(--bg); border: 1px solid var(--line); border-radius: 999px;
             padding: 4px 12px; font-size: .9rem; max-width: 100%; overflow-wrap: anywhere; }
.reward-level { color: var(--accent); font-weight: 600; }
.board { list-style: none; margin: 0; padding: 0; }
.row { display: grid; grid-template-columns: 3.5rem 40px minmax(0, 1fr) 6.5rem minmax(0, 11rem);
       align-items: center; gap: 12px; padding: 10px 12px; margin-bottom: 8px;
       background: var(--card); border: 1px solid var(--line); border-radius: 12px; }
.rank { font-weight: 700; color: var(--muted); font-variant-numeric: tabular-nums; }
.row:nth-child(-n+3) .rank { color: var(--accent); }
.avatar { width: 40px; height: 40px; border-radius: 50%; background: var(--line); }
.who { min-width: 0; display: flex; flex-direction: column; }
.name, .handle { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.name { font-weight: 600; }
.handle { color: var(--muted); font-size: .85rem; }
.level { white-space: nowrap; }
.xp { display: flex; flex-direction: column; gap: 2px; min-width: 0; }
.xp-text { color: var(--muted); font-size: .8rem; font-variant-numeric: tabular-nums; }
progress { width: 100%; height: 8px; appearance: none; -webkit-appearance: none; border: 0;
           border-radius: 4px; background: var(--line); overflow: hidden; }
progress::-webkit-progress-bar { background: var(--line); border-radius: 4px; }
progress::-webkit-progress-value { background: var(--accent); border-radius: 4px; }
progress::-moz-progress-bar { background: var(--accent); border-radius: 4px; }
.pager { display: flex; justify-content: space-between; gap: 12px; margin-top: 16px; }
.pager a { color: var(--text); background: var(--card); border: 1px solid var(--line);
           border-radius: 8px; padding: 8px 14px; text-decoration: none; }
.pager a[rel="next"] { margin-left: auto; }
.pager a:hover, .pager a:focus { border-color: var(--accent); }
@media (max-width: 600px) {
  main { padding: 16px 10px 32px; }
  .row { grid-template-columns: 2.6rem 32px minmax(0, 1fr) auto; gap: 8px; padding: 8px 10px; }
  .avatar { width: 32px; height: 32px; }
  .xp { grid-column: 1 / -1; }
}
)css";
  return kCSS;
}

}  // namespace web
