#pragma once

// What the message path counts for the process metrics: one atomic increment each.

namespace events::telemetry {

enum class Outcome { kOk, kFailed, kSkipped };

/// An XP award tried for a message (kFailed: the database refused it even after retrying).
void CountAward(Outcome outcome);
void CountLevelUp();
/// A level-up announcement: sent, failed, or skipped (its template could not be read).
void CountAnnouncement(Outcome outcome);
/// A reward role grant after a level-up.
void CountRoleGrant(Outcome outcome);

}  // namespace events::telemetry
