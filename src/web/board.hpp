#pragma once

// The public web leaderboard: server-rendered pages (and the same data as JSON) of the guilds
// the operator listed, served by the operations listener. It reads the ranking with keyset
// pages, names members from a cache of what the bot saw plus a few background lookups per page
// (never waiting for one), and bounds what any client can make it do: requests per client,
// requests at once, and a database error is a 503, never a partial page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/worker_pool.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "discord/types.hpp"
#include "ops/http_server.hpp"
#include "web/client_limiter.hpp"
#include "web/cursor.hpp"
#include "web/render.hpp"
#include "web/request.hpp"
#include "web/user_cache.hpp"

namespace web {

/// Where the board gets what it shows.
struct BoardSources {
  std::shared_ptr<levelrepo::Repo> levels;
  std::shared_ptr<settingsrepo::Repo> settings;
  /// The guild's roles (best effort: an error leaves the ladder with role ids). May block.
  std::function<common::Result<std::vector<discord::Role>>(std::int64_t guild_id)> roles;
  /// Starts a lookup of a user that nobody waits for; `done` runs once, on any thread, and must
  /// not block. Empty: no lookups.
  std::function<void(std::int64_t user_id, std::function<void(common::Result<discord::User>)>)>
      fetch_user;
};

struct BoardOptions {
  std::vector<std::int64_t> guilds;  // the only guilds shown
  std::string cdn_base = "https://cdn.discordapp.com";
  std::size_t workers = 4;       // requests answered at once
  std::size_t max_waiting = 32;  // more waiting than this: 503 at once
  std::size_t lookups_per_page = 10;
  std::chrono::milliseconds db_timeout{2000};
  std::chrono::seconds roles_ttl{300};
  ClientLimiterOptions limiter;
  UserCacheOptions cache;
  /// Empty: a random key of the process.
  std::string cursor_key;
};

class Board {
 public:
  /// Fails when the CDN base cannot be named in a Content-Security-Policy.
  static common::Result<std::shared_ptr<Board>> New(BoardOptions options, BoardSources sources);
  /// Lets the requests being answered finish (bounded), drops the waiting ones.
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  /// The listener's hook (ops::HttpDeferredHandler): takes the board's addresses, leaves the
  /// rest, and answers on the board's own threads.
  bool Offer(const ops::HttpRequestView& request, const ops::HttpRespond& respond);

  /// Answers one request on the calling thread, without the per-client limit: what the board's
  /// threads run for each request taken. A non-board address gets 404.
  ops::HttpReply Handle(std::string_view path, std::string_view query);

  /// Feeds the name cache (the bot calls it for every author and interaction user it sees).
  void SawUser(const discord::User& user) { users_->Put(user); }
  UserCache& users() { return *users_; }

 private:
  Board(BoardOptions options, BoardSources sources, std::string image_source);

  struct RankSlice;

  ops::HttpReply Answer(const BoardRequest& request);
  ops::HttpReply StyleReply() const;
  // Decodes a cursor the request gave into `cursor`; the refusal when it is no valid one.
  std::optional<ops::HttpReply> ReadCursor(const BoardRequest& request,
                                           const std::optional<std::string>& text,
                                           std::optional<Cursor>& cursor);
  common::Result<RankSlice> SliceBefore(const common::Context& ctx, const BoardRequest& request,
                                        const Cursor& before);
  common::Result<RankSlice> SliceAfter(const common::Context& ctx, const BoardRequest& request,
                                       const std::optional<Cursor>& after);
  Page MakePage(const BoardRequest& request, const RankSlice& slice,
                const std::vector<settingsrepo::LevelReward>& rewards);
  // The role rewards with the names of their roles, where known.
  std::vector<PageReward> Ladder(std::int64_t guild_id,
                                 const std::vector<settingsrepo::LevelReward>& rewards);
  ops::HttpReply PageReply(const Page& page, bool json) const;
  ops::HttpReply Refusal(int status, std::string_view message, bool json) const;
  ops::HttpReply Unavailable(const BoardRequest& request, const common::Error& error);
  PageEntry Describe(std::int64_t rank, const levelrepo::Level& row, std::size_t& lookups);
  std::map<std::int64_t, std::string> RoleNames(std::int64_t guild_id);
  void Secure(ops::HttpReply& reply) const;

  BoardOptions options_;
  BoardSources sources_;
  std::string csp_;
  CursorCodec cursors_;
  ClientLimiter limiter_;
  std::shared_ptr<UserCache> users_;

  std::mutex roles_mu_;
  struct CachedRoles {
    std::map<std::int64_t, std::string> names;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::int64_t, CachedRoles> roles_;

  std::mutex log_mu_;
  std::chrono::steady_clock::time_point last_error_log_{};

  // Last: its threads use everything above.
  common::WorkerPool pool_;
};

/// The source expression of the CDN for img-src ("https://cdn.discordapp.com"): the scheme,
/// host and port of the base; an error when it is none (or holds characters a policy cannot).
common::Result<std::string> ImageSource(std::string_view cdn_base);

}  // namespace web
