#pragma once

// Start-up of the web leaderboard: builds the board on the bot's session and the repositories,
// feeds it the users the bot sees, and puts it on the operations listener.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace bot {
class Bot;
}
namespace ops {
class Service;
}
namespace levelrepo {
class Repo;
}
namespace settingsrepo {
class Repo;
}

namespace web {

/// Call before bot.Start (the bot attaches its handlers there) and after service.Start. The
/// board lives as long as the service's hook holds it. Fails when the session's CDN base cannot
/// be put in a Content-Security-Policy.
common::Status StartBoard(const std::vector<std::int64_t>& guilds, bot::Bot& bot,
                          ops::Service& service, std::shared_ptr<levelrepo::Repo> levels,
                          std::shared_ptr<settingsrepo::Repo> settings);

}  // namespace web
