#pragma once

// The Gateway's opcodes and the payloads this client sends, built as text without I/O. Each
// payload's bytes are fixed here (keys in order, no spaces), so that what goes on the wire is
// what the tests pin down.

#include <cstdint>
#include <optional>
#include <string>

namespace discord {

/// Gateway opcodes (the "op" of every frame).
enum class Opcode : int {
  kDispatch = 0,        // receive: an event (READY, MESSAGE_CREATE, ...)
  kHeartbeat = 1,       // send, and receive as a request for one at once
  kIdentify = 2,        // send: start a session
  kResume = 6,          // send: take up a session again
  kReconnect = 7,       // receive: Discord asks for a reconnect and resume
  kInvalidSession = 9,  // receive: the session is gone (d false) or may be resumed (d true)
  kHello = 10,          // receive: first frame, with the heartbeat interval
  kHeartbeatAck = 11,   // receive: a heartbeat arrived
};

/// The opcode of a frame's "op" figure; nullopt for one this client has no use for (presence
/// and voice opcodes are only sent, never received) or that Discord does not define.
std::optional<Opcode> OpcodeOf(std::int64_t op);

/// IDENTIFY. "shard": [id, count] only when count > 1, so that a lone connection identifies
/// exactly as an unsharded client does.
std::string IdentifyPayload(const std::string& token, int intents, int shard_id, int shard_count);
/// RESUME of `session_id` from `seq` (null when no dispatch was seen).
std::string ResumePayload(const std::string& token, const std::string& session_id,
                          std::optional<std::int64_t> seq);
/// A heartbeat carrying the last sequence number seen (null when none was).
std::string HeartbeatPayload(std::optional<std::int64_t> seq);

}  // namespace discord
