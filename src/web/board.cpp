/*
 * Turns a request for a leaderboard address into an HTTP reply, as HTML, JSON or a style sheet.
 * Offer parses, applies the client limit and the queue limit, then posts the work to the pool,
 * where Answer runs; Handle reaches the same Answer on the calling thread with neither limit.
 * Answer checks the guild list and cursors before it touches the database, fetches one slice of
 * the ranking, and passes it through MakePage to PageReply. Pool threads share the role name cache
 * and the error log time, each under its own mutex, and the user cache, which lookup callbacks may
 * also fill after the page has been sent.
 */
#include "web/board.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "common/context.hpp"
#include "common/int64.hpp"
#include "common/log.hpp"
#include "db/services/level/service.hpp"
#include "discord/session.hpp"

namespace web {
namespace {

// Limit handed to the role reward query, so the ladder on a page has a bounded length.
constexpr std::int64_t kMaxRewards = 100;
constexpr std::chrono::seconds kErrorLogEvery{60};
// How long a failed role fetch is remembered before the source is asked again; a successful one
// lasts options_.roles_ttl instead.
constexpr std::chrono::seconds kRolesRetry{30};
constexpr const char* kAvatarSize = "64";

// Accepts exactly 32 lowercase hex digits, optionally after the "a_" that Discord puts before
// animated avatars. Uppercase digits, other lengths and the empty string are refused.
bool IsAvatarHash(std::string_view hash) {
  if (hash.substr(0, 2) == "a_") hash.remove_prefix(2);
  if (hash.size() != 32) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ops::HttpReply Text(int status, std::string body) {
  return ops::HttpReply{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

common::Result<std::string> ImageSource(std::string_view cdn_base) {
  const auto bad = [&] {
    return common::Error("\"" + std::string(cdn_base) +
                         "\" is not a CDN base the page may load avatars from (an http:// or "
                         "https:// URL such as https://cdn.discordapp.com)");
  };
  std::string_view rest;
  std::string_view scheme;
  if (cdn_base.substr(0, 8) == "https://") {
    scheme = "https://";
  } else if (cdn_base.substr(0, 7) == "http://") {
    scheme = "http://";
  } else {
    return bad();
  }
  rest = cdn_base.substr(scheme.size());
  // The authority ends at the first slash, question mark or hash; without one, find_first_of gives
  // npos and substr takes the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  for (char c : authority) {
    // Letters, digits, dots and hyphens cover host names, the colon a port, and the brackets an
    // IPv6 literal. A space or semicolon would end the source or the directive inside the policy,
    // so anything else is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return bad();
  }
  return std::string(scheme) + std::string(authority);
}

common::Result<std::shared_ptr<Board>> Board::New(BoardOptions options, BoardSources sources) {
  auto source = ImageSource(options.cdn_base);
  if (!source.ok()) return source.error();
  if (options.guilds.empty()) return common::Error("no guild to show");
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<Board>(
      new Board(std::move(options), std::move(sources), std::move(source).value()));
}

// The members after options_ read options_, not the parameter, which has been moved from by then;
// this relies on options_ being declared first. At least one worker is started even when the
// option is 0.
Board::Board(BoardOptions options, BoardSources sources, std::string image_source)
    : options_(std::move(options)),
      sources_(std::move(sources)),
      csp_(fmt::format("default-src 'none'; style-src 'self'; img-src {}; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'",
                       image_source)),
      cursors_(options_.cursor_key.empty() ? CursorCodec() : CursorCodec(options_.cursor_key)),
      limiter_(options_.limiter),
      users_(std::make_shared<UserCache>(options_.cache)),
      pool_(std::max<std::size_t>(options_.workers, 1)) {}

// Posted tasks capture the raw this pointer, so the pool is stopped before any member is
// destroyed.
Board::~Board() { (void)pool_.Stop(std::chrono::seconds(5)); }

// Appends without looking for existing headers, so call it once per reply. Refusal, StyleReply and
// PageReply each do so, and replies built on Refusal must not do it again.
void Board::Secure(ops::HttpReply& reply) const {
  reply.headers.emplace_back("Content-Security-Policy", csp_);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
}

// The message goes into the JSON body unescaped, so it must hold no quote, backslash or control
// character.
ops::HttpReply Board::Refusal(int status, std::string_view message, bool json) const {
  ops::HttpReply reply;
  reply.status = status;
  if (json) {
    reply.content_type = "application/json";
    reply.body = fmt::format("{{\"error\":\"{}\"}}\n", message);  // messages are our own ASCII
  } else {
    reply.content_type = "text/html; charset=utf-8";
    reply.body = RenderErrorHTML(status, message);
  }
  reply.headers.emplace_back("Cache-Control", "no-store");
  Secure(reply);
  return reply;
}

bool Board::Offer(const ops::HttpRequestView& request, const ops::HttpRespond& respond) {
  ParsedRequest parsed = ParseRequest(request.path, request.query);
  // A negative status means the address is not the board's: respond is not called and no client
  // allowance is used.
  if (parsed.status < 0) return false;
  const bool json = parsed.request.resource == Resource::kJSON;
  // Taken before the parse status is looked at, so malformed board requests count against the
  // client too.
  if (const int wait = limiter_.Take(request.client); wait > 0) {
    ops::HttpReply reply = Refusal(429, "too many requests", json);
    reply.headers.emplace_back("Retry-After", std::to_string(wait));
    respond(std::move(reply));
    return true;
  }
  if (parsed.status != 0) {
    respond(Refusal(parsed.status, parsed.message, json));
    return true;
  }
  // The style sheet needs no database, so it is answered right here and still works while the pool
  // is full.
  if (parsed.request.resource == Resource::kStyle) {
    respond(Answer(parsed.request));
    return true;
  }
  if (pool_.queued() >= options_.max_waiting) {
    ops::HttpReply reply = Refusal(503, "busy, try again shortly", json);
    reply.headers.emplace_back("Retry-After", "1");
    respond(std::move(reply));
    return true;
  }
  // The request is moved into the task and respond is copied, as both must outlive this call. The
  // json flag was read earlier because parsed.request is no longer usable after the move.
  const bool posted = pool_.Post([this, req = std::move(parsed.request), respond] {
    ops::HttpReply reply;
    try {
      reply = Answer(req);
    } catch (const std::exception& e) {
      reply = Unavailable(req, common::Error(e.what()));
    }
    // Kept outside the try block, so an exception thrown by respond cannot lead to a second reply
    // for the same request.
    respond(std::move(reply));
  });
  // A task that was not accepted will never respond, so the refusal has to be sent from here.
  if (!posted) respond(Refusal(503, "shutting down", json));
  return true;
}

ops::HttpReply Board::Handle(std::string_view path, std::string_view query) {
  ParsedRequest parsed = ParseRequest(path, query);
  if (parsed.status < 0) return Text(404, "not found\n");
  if (parsed.status != 0) {
    return Refusal(parsed.status, parsed.message, parsed.request.resource == Resource::kJSON);
  }
  return Answer(parsed.request);
}

// The error text goes only to the log; the client gets a fixed message. One log time serves all
// guilds, so a failure of a second guild within the same 60 seconds is not logged.
ops::HttpReply Board::Unavailable(const BoardRequest& request, const common::Error& error) {
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(log_mu_);
    // The default time point means nothing has been logged yet. It is tested separately because a
    // steady clock may itself read less than 60 seconds, which would swallow the first error.
    if (last_error_log_ == std::chrono::steady_clock::time_point{} ||
        now - last_error_log_ >= kErrorLogEvery) {
      last_error_log_ = now;
      common::Logf("web: leaderboard of guild {} unavailable: {}", request.guild_id,
                   error.message());
    }
  }
  ops::HttpReply reply =
      Refusal(503, "the leaderboard is unavailable right now", request.resource == Resource::kJSON);
  reply.headers.emplace_back("Retry-After", "5");
  return reply;
}

// Builds one row from what the cache holds now and may start a lookup for a later page. The caller
// passes the same lookups counter for every row: with lookups_per_page at 10, a page of 25 unknown
// users starts at most 10.
PageEntry Board::Describe(std::int64_t rank, const levelrepo::Level& row, std::size_t& lookups) {
  PageEntry e;
  e.rank = rank;
  e.user_id = row.UserID;
  e.level = row.Level;
  e.xp = row.XP;
  discord::User shown;
  shown.id = std::to_string(row.UserID);
  shown.discriminator = "0";
  const UserCache::Entry cached = users_->Get(row.UserID);
  if (cached.state == UserCache::State::kKnown) {
    e.known = true;
    e.username = cached.user.username;
    e.display_name =
        cached.user.global_name.empty() ? cached.user.username : cached.user.global_name;
    shown.discriminator = cached.user.discriminator.empty() ? "0" : cached.user.discriminator;
    // Only a hash of Discord's own form goes into the CDN address.
    if (IsAvatarHash(cached.user.avatar)) shown.avatar = cached.user.avatar;
    // Neither a global name nor a username was cached, so the row counts as unnamed.
    if (e.display_name.empty()) e.known = false;
  } else if (cached.state == UserCache::State::kUnknown && sources_.fetch_user &&
             lookups < options_.lookups_per_page && users_->BeginLookup(row.UserID)) {
    ++lookups;
    // The callback may run after the board is gone, so it holds the cache weakly and captures no
    // this pointer.
    std::weak_ptr<UserCache> users = users_;
    const std::int64_t id = row.UserID;
    sources_.fetch_user(id, [users, id](common::Result<discord::User> user) {
      auto cache = users.lock();
      if (!cache) return;
      // A failed lookup, a bot or a reply for another id is recorded as missing. Both outcomes
      // then reach EndLookup, which pairs with the BeginLookup that allowed this fetch.
      if (user.ok() && !user->bot && user->id == std::to_string(id)) {
        cache->Put(*user);
      } else {
        cache->PutMissing(id);
      }
      cache->EndLookup(id);
    });
  }
  e.avatar_url = discord::AvatarURL(options_.cdn_base, shown, kAvatarSize);
  return e;
}

// Returns a copy, because another thread may replace the cached entry once the lock is released.
std::map<std::int64_t, std::string> Board::RoleNames(std::int64_t guild_id) {
  if (!sources_.roles) return {};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(roles_mu_);
    if (auto it = roles_.find(guild_id); it != roles_.end() && now < it->second.expires) {
      return it->second.names;
    }
  }
  CachedRoles fresh;
  // Runs without the lock because the source may block. Two threads can therefore fetch the same
  // guild at once, and the later store wins.
  auto roles = sources_.roles(guild_id);
  if (roles.ok()) {
    for (const discord::Role& r : *roles) {
      if (auto id = common::ParseInt64(r.id)) fresh.names[*id] = r.name;
    }
    fresh.expires = now + options_.roles_ttl;
  } else {
    // The failure is cached with no names, replacing any older ones, so the ladder shows bare role
    // ids until the retry.
    fresh.expires = now + kRolesRetry;
  }
  std::lock_guard<std::mutex> lock(roles_mu_);
  roles_[guild_id] = fresh;
  return fresh.names;
}

// The rows of one page and where they stand in the ranking.
struct Board::RankSlice {
  std::vector<levelrepo::Level> rows;
  std::int64_t first_rank = 1;
  bool more_after = false;
};

ops::HttpReply Board::Answer(const BoardRequest& request) {
  const bool json = request.resource == Resource::kJSON;
  if (request.resource == Resource::kStyle) return StyleReply();
  // Unlisted guilds are turned away before any query, with the same reply as guilds whose level
  // system is off.
  if (std::find(options_.guilds.begin(), options_.guilds.end(), request.guild_id) ==
      options_.guilds.end()) {
    return Refusal(404, "no such leaderboard", json);
  }
  std::optional<Cursor> after;
  std::optional<Cursor> before;
  if (auto refused = ReadCursor(request, request.after, after)) return *refused;
  if (auto refused = ReadCursor(request, request.before, before)) return *refused;

  const common::Context ctx = common::Context::Background().WithTimeout(options_.db_timeout);
  auto enabled = sources_.settings->IsLevelSystemEnabled(ctx, request.guild_id);
  if (!enabled.ok()) return Unavailable(request, enabled.error());
  if (!*enabled) return Refusal(404, "no such leaderboard", json);

  // When both cursors are given, before decides, though an undecodable after has already been
  // refused above.
  auto slice = before ? SliceBefore(ctx, request, *before) : SliceAfter(ctx, request, after);
  if (!slice.ok()) return Unavailable(request, slice.error());
  auto rewards = sources_.settings->ListRoleRewards(ctx, request.guild_id, kMaxRewards);
  if (!rewards.ok()) return Unavailable(request, rewards.error());
  return PageReply(MakePage(request, *slice, *rewards), json);
}

ops::HttpReply Board::StyleReply() const {
  ops::HttpReply reply{200, "text/css; charset=utf-8", std::string(StyleSheet())};
  reply.headers.emplace_back("Cache-Control", "public, max-age=3600");
  Secure(reply);
  return reply;
}

std::optional<ops::HttpReply> Board::ReadCursor(const BoardRequest& request,
                                                const std::optional<std::string>& text,
                                                std::optional<Cursor>& cursor) {
  if (!text) return std::nullopt;
  auto c = cursors_.Decode(request.guild_id, *text);
  if (!c.ok()) return Refusal(400, c.error().message(), request.resource == Resource::kJSON);
  cursor = *c;
  return std::nullopt;
}

// The page that ends just above `before`. Its first rank comes from the cursor's when the page
// is full, else from counting (fewer rows than asked for: nothing is left above).
common::Result<Board::RankSlice> Board::SliceBefore(const common::Context& ctx,
                                                    const BoardRequest& request,
                                                    const Cursor& before) {
  const std::int64_t limit = request.limit;
  auto page = sources_.levels->RankPageBefore(ctx, request.guild_id, before.key, limit);
  if (!page.ok()) return page.error();
  RankSlice slice;
  slice.rows = std::move(page).value();
  slice.more_after = true;  // the row the cursor named, at least, comes after
  std::optional<std::int64_t> start;
  if (static_cast<std::int64_t>(slice.rows.size()) < limit) {
    // A short page reached the top of the ranking, so its first row is rank 1 whatever the cursor
    // says.
    start = 1;
  } else if (before.rank && *before.rank - limit >= 1) {
    // A cursor at rank 51 with limit 25 gives 26, for rows 26 to 50. A full page under a cursor at
    // rank 20 would give -5, so that rank is dropped and the top row is counted instead.
    start = *before.rank - limit;
  }
  if (!start && !slice.rows.empty()) {
    const levelrepo::Level& top = slice.rows.front();
    auto counted =
        sources_.levels->CountRankedThrough(ctx, request.guild_id, {top.Level, top.XP, top.UserID});
    if (!counted.ok()) return counted.error();
    start = *counted;
  }
  slice.first_rank = start.value_or(1);
  return slice;
}

// The page that starts just below `after` (or at the top): one row more than shown tells
// whether another page follows.
common::Result<Board::RankSlice> Board::SliceAfter(const common::Context& ctx,
                                                   const BoardRequest& request,
                                                   const std::optional<Cursor>& after) {
  const std::int64_t limit = request.limit;
  std::optional<levelrepo::RankKey> key;
  if (after) key = after->key;
  auto page = sources_.levels->RankPageAfter(ctx, request.guild_id, key, limit + 1);
  if (!page.ok()) return page.error();
  RankSlice slice;
  slice.rows = std::move(page).value();
  if (static_cast<std::int64_t>(slice.rows.size()) > limit) {
    slice.rows.resize(static_cast<std::size_t>(limit));
    slice.more_after = true;
  }
  if (after && after->rank) {
    // The cursor names the last row already shown, so rank 50 makes this page start at 51. Only a
    // cursor without a rank costs the extra count below.
    slice.first_rank = *after->rank + 1;
  } else if (after) {
    auto counted = sources_.levels->CountRankedThrough(ctx, request.guild_id, after->key);
    if (!counted.ok()) return counted.error();
    slice.first_rank = *counted + 1;
  }
  return slice;
}

// Cursors name the edge rows of this page together with their ranks. With first_rank 26 and 25
// rows, prev carries 26 and next carries 26 + 25 - 1 = 50. An empty slice gets neither.
Page Board::MakePage(const BoardRequest& request, const RankSlice& slice,
                     const std::vector<settingsrepo::LevelReward>& rewards) {
  Page page;
  page.guild_id = request.guild_id;
  page.xp_per_level = services::level::kXPPerLevel;
  page.limit = request.limit;
  page.limit_given = request.limit_given;
  std::size_t lookups = 0;
  page.entries.reserve(slice.rows.size());
  for (std::size_t i = 0; i < slice.rows.size(); ++i) {
    page.entries.push_back(
        Describe(slice.first_rank + static_cast<std::int64_t>(i), slice.rows[i], lookups));
  }
  if (!rewards.empty()) page.rewards = Ladder(request.guild_id, rewards);
  if (!slice.rows.empty()) {
    const levelrepo::Level& first = slice.rows.front();
    const levelrepo::Level& last = slice.rows.back();
    if (slice.first_rank > 1) {
      page.prev = cursors_.Encode(request.guild_id, {first.Level, first.XP, first.UserID},
                                  slice.first_rank);
    }
    if (slice.more_after) {
      page.next =
          cursors_.Encode(request.guild_id, {last.Level, last.XP, last.UserID},
                          slice.first_rank + static_cast<std::int64_t>(slice.rows.size()) - 1);
    }
  }
  return page;
}

std::vector<PageReward> Board::Ladder(std::int64_t guild_id,
                                      const std::vector<settingsrepo::LevelReward>& rewards) {
  const auto names = RoleNames(guild_id);
  std::vector<PageReward> ladder;
  for (const settingsrepo::LevelReward& r : rewards) {
    PageReward pr;
    pr.level = r.Level;
    pr.role_id = r.RoleID;
    // A role missing from the names keeps its id and an unset name; the reward is still listed.
    if (auto it = names.find(r.RoleID); it != names.end()) pr.role_name = it->second;
    ladder.push_back(std::move(pr));
  }
  return ladder;
}

ops::HttpReply Board::PageReply(const Page& page, bool json) const {
  ops::HttpReply reply;
  reply.status = 200;
  if (json) {
    reply.content_type = "application/json";
    reply.body = RenderJSON(page);
  } else {
    reply.content_type = "text/html; charset=utf-8";
    reply.body = RenderHTML(page);
  }
  // Unlike the no-store of refusals, this lets a browser keep the page but makes it revalidate
  // before reuse.
  reply.headers.emplace_back("Cache-Control", "no-cache");
  Secure(reply);
  return reply;
}

}  // namespace web
