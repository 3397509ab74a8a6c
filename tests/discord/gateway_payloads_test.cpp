// The payloads this client sends on the Gateway, byte for byte, and the opcodes it reads.

#include "discord/gateway_payloads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace discord {
namespace {

// The payloads are compared as whole strings, so key order and spacing count as much as the
// values: keys stand in alphabetical order with no blanks. A count of 1 leaves "shard" out, while
// shard 2 of 3 gives [2,3]. An absent sequence number is written as null, not dropped. The
// heartbeat value 9007199254740993 is 2^53 + 1, which a double would round, so it shows that the
// number stays an integer on its way into the JSON.
TEST(GatewayPayloads, AreExactlyTheBytesSent) {
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  } cases[] = {
      {"IDENTIFY of a lone connection", IdentifyPayload("Bot abc", 3243773, 0, 1),
       R"({"d":{"intents":3243773,"properties":{"browser":"kovra","device":"kovra","os":"linux"},)"
       R"("token":"Bot abc"},"op":2})"},
      {"IDENTIFY of shard 2 of 3", IdentifyPayload("Bot abc", 513, 2, 3),
       R"({"d":{"intents":513,"properties":{"browser":"kovra","device":"kovra","os":"linux"},)"
       R"("shard":[2,3],"token":"Bot abc"},"op":2})"},
      {"RESUME", ResumePayload("Bot abc", "s1", 42),
       R"({"d":{"seq":42,"session_id":"s1","token":"Bot abc"},"op":6})"},
      {"RESUME before any dispatch", ResumePayload("Bot abc", "s1", std::nullopt),
       R"({"d":{"seq":null,"session_id":"s1","token":"Bot abc"},"op":6})"},
      {"heartbeat", HeartbeatPayload(9007199254740993), R"({"d":9007199254740993,"op":1})"},
      {"first heartbeat", HeartbeatPayload(std::nullopt), R"({"d":null,"op":1})"},
      {"a token that needs escaping", IdentifyPayload("Bot \"x\"\\", 1, 0, 1),
       R"({"d":{"intents":1,"properties":{"browser":"kovra","device":"kovra","os":"linux"},)"
       R"("token":"Bot \"x\"\\"},"op":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.payload, c.want) << c.name;
}

// Known opcodes have gaps between them (3, 4, 5 and 8), so a plain range check would not pass. 1LL
// << 40 has 32 zero low bits: narrowed to 32 bits before the lookup, it would turn into 0 and be
// read as kDispatch.
TEST(GatewayPayloads, OnlyTheOpcodesAClientReceivesOrSendsAreKnown) {
  struct Case {
    std::int64_t op;
    std::optional<Opcode> want;
  } cases[] = {
      {0, Opcode::kDispatch}, {1, Opcode::kHeartbeat},     {2, Opcode::kIdentify},
      {6, Opcode::kResume},   {7, Opcode::kReconnect},     {9, Opcode::kInvalidSession},
      {10, Opcode::kHello},   {11, Opcode::kHeartbeatAck}, {3, std::nullopt},
      {4, std::nullopt},      {5, std::nullopt},           {8, std::nullopt},
      {12, std::nullopt},     {-1, std::nullopt},          {1LL << 40, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OpcodeOf(c.op), c.want) << c.op;
}

}  // namespace
}  // namespace discord
