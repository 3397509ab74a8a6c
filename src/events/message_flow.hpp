#pragma once

// The message handler's logic with the two Discord calls it makes behind an interface, so that
// it can be driven without a Gateway (the Session in production, a recorder in tests).

#include <cstdint>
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

/// Where level-up announcements and role grants go.
class LevelUpSink {
 public:
  virtual ~LevelUpSink() = default;
  virtual common::Status SendMessage(std::string_view channelID, std::string_view content) = 0;
  virtual common::Status AddMemberRole(std::string_view guildID, std::string_view userID,
                                       std::string_view roleID) = 0;
};

/// The reaction to one message: award XP and, on a level-up, announce it and grant the reward
/// role through `sink`. Never fails. An award that meets a database outage is retried for about
/// a minute (see award_retry.hpp); it logs only a failed role grant and the outage's two lines.
void HandleMessageWith(LevelUpSink& sink, const discord::Message& m, const services::Services& svc);

}  // namespace events
