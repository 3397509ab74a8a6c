#include "discord/gateway_payloads.hpp"

#include <utility>

#include "discord/json.hpp"

namespace discord {

namespace {

Json SeqJSON(std::optional<std::int64_t> seq) { return seq ? Json(*seq) : Json(nullptr); }

}  // namespace

std::optional<Opcode> OpcodeOf(std::int64_t op) {
  switch (op) {
    case 0:
    case 1:
    case 2:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
      return static_cast<Opcode>(op);
    default:
      return std::nullopt;
  }
}

std::string IdentifyPayload(const std::string& token, int intents, int shard_id, int shard_count) {
  Json d = {{"token", token},
            {"intents", intents},
            {"properties", {{"os", "linux"}, {"browser", "kovra"}, {"device", "kovra"}}}};
  if (shard_count > 1) d["shard"] = {shard_id, shard_count};
  Json payload = {{"op", static_cast<int>(Opcode::kIdentify)}, {"d", std::move(d)}};
  return payload.dump();
}

std::string ResumePayload(const std::string& token, const std::string& session_id,
                          std::optional<std::int64_t> seq) {
  Json payload = {{"op", static_cast<int>(Opcode::kResume)},
                  {"d", {{"token", token}, {"session_id", session_id}, {"seq", SeqJSON(seq)}}}};
  return payload.dump();
}

std::string HeartbeatPayload(std::optional<std::int64_t> seq) {
  Json beat = {{"op", static_cast<int>(Opcode::kHeartbeat)}, {"d", SeqJSON(seq)}};
  return beat.dump();
}

}  // namespace discord
