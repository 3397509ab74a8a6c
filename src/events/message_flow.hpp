#pragma once

// The message handler's logic with the two Discord calls it makes behind an interface, so that
// it can be driven without a Gateway (the Session in production, a recorder in tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/services/services.hpp"
#include "discord/types.hpp"

namespace events {

/// Expands a level-up template: every "{user}" becomes "<@userID>", then every "{level}" in the
/// result becomes the level in decimal. Occurrences are replaced left to right, non-overlapping.
std::string ExpandLevelUpTemplate(std::string_view tmpl, std::string_view userID,
                                  std::int64_t level);

/// Where level-up announcements and role grants go. Both calls may return before the work is
/// done; `done` then runs exactly once with the outcome, on any thread (at once is fine too).
class LevelUpSink {
 public:
  using Done = std::function<void(common::Status)>;
  virtual ~LevelUpSink() = default;
  virtual void SendMessage(std::string_view channelID, std::string_view content, Done done) = 0;
  virtual void AddMemberRole(std::string_view guildID, std::string_view userID,
                             std::string_view roleID, Done done) = 0;
};

/// Where the handling of a message goes on after the handler has returned: the message lane in
/// production.
class Lane {
 public:
  virtual ~Lane() = default;
  /// A token that keeps the lane busy until it is destroyed: a shutdown waits for it.
  virtual std::shared_ptr<void> Hold() = 0;
  /// Runs `task` on the lane, where it may block.
  virtual void Post(std::function<void()> task) = 0;
};

/// The reaction to one message: award XP and, on a level-up, announce it and, once that attempt
/// has finished (failed or not), grant the reward role through `sink`. Returns without waiting
/// for any of it: the award runs on the database's event threads, and what may block (a retry,
/// a level-up's template read) is posted to `lane`, which is held until then. The completions
/// keep `sink`, `lane` and the services alive. Never fails. An award that meets a database
/// outage is retried for about a minute (see award_retry.hpp); it logs only a failed role grant
/// and the outage's two lines.
void HandleMessageWith(const std::shared_ptr<LevelUpSink>& sink, const std::shared_ptr<Lane>& lane,
                       const discord::Message& m, const services::Services& svc);

/// The same, returning once the award and everything it posted has run (on this thread), with
/// the announcement and role grant handed to `sink`. For tests and load tools.
void HandleMessageWith(const std::shared_ptr<LevelUpSink>& sink, const discord::Message& m,
                       const services::Services& svc);

}  // namespace events
