#pragma once

// What the Discord layer counts for the process metrics (see common/metrics.hpp). Each call is
// an atomic update of a metric resolved once; none of them blocks on I/O.

#include <string>
#include <string_view>

namespace discord::telemetry {

// The Gateway's figures are kept per shard, labelled with its id.

/// A dispatch received, by its type (types outside the known set count as "other").
void CountEvent(int shard, std::string_view type);
/// IDENTIFY sent (each one spends one of the day's session starts), RESUME sent, a reconnect
/// after a connection ended, a close code from Discord.
void CountIdentify(int shard);
void CountResume(int shard);
void CountReconnect(int shard);
void CountCloseCode(int shard, int code);
/// The time from a heartbeat to its acknowledgement.
void ObserveHeartbeat(int shard, double seconds);

/// One REST answer on a route ("POST /channels/{id}/messages"); status 0 when no answer came.
void CountRestAnswer(const std::string& route, int status, double seconds);
/// A 429 by scope: "user", "global", "shared", or "edge" when it was not Discord's own.
void CountRateLimited(std::string_view scope);

/// Notes, for the thread's current interaction handler, whether an answer (a callback or an
/// edit of the original) reached Discord; the last one counts.
void NoteInteractionAnswer(bool ok);
/// What the calling thread noted since the last call, and forgets it.
enum class Answer { kNone, kOk, kFailed };
Answer TakeInteractionAnswer();

}  // namespace discord::telemetry
