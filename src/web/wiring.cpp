#include "web/wiring.hpp"

#include <string>
#include <utility>

#include "bot/bot.hpp"
#include "common/log.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "discord/session.hpp"
#include "ops/service.hpp"
#include "web/board.hpp"

namespace web {

common::Status StartBoard(const std::vector<std::int64_t>& guilds, bot::Bot& bot,
                          ops::Service& service, std::shared_ptr<levelrepo::Repo> levels,
                          std::shared_ptr<settingsrepo::Repo> settings) {
  discord::Session* session = bot.Session.get();
  BoardOptions options;
  options.guilds = guilds;
  options.cdn_base = session->options().cdn_base;
  BoardSources sources;
  sources.levels = std::move(levels);
  sources.settings = std::move(settings);
  // The session outlives the board: the process ends without destroying either.
  sources.roles = [session](std::int64_t guild_id) {
    return session->GetGuildRoles(std::to_string(guild_id));
  };
  // Through the background queue: a lookup waits out rate limits in its route's queue, on no
  // thread of the board, and the page never waits for it.
  sources.fetch_user = [session](std::int64_t user_id,
                                 std::function<void(common::Result<discord::User>)> done) {
    session->GetUserQueued(std::to_string(user_id), std::move(done));
  };
  auto board = Board::New(std::move(options), std::move(sources));
  if (!board.ok()) return board.error();
  std::shared_ptr<Board> b = std::move(board).value();
  bot.OnUserSeen = [b](const discord::User& user) { b->SawUser(user); };
  service.SetRequestHook([b](const ops::HttpRequestView& request, const ops::HttpRespond& respond) {
    return b->Offer(request, respond);
  });
  common::Logf("web leaderboard: serving {} guild{} on the HTTP listener", guilds.size(),
               guilds.size() == 1 ? "" : "s");
  return common::Ok();
}

}  // namespace web
