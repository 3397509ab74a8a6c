// Gateway intake cost per frame: the whole parse (ParseJSON, as the Gateway did before) against
// the lean one (ParseGatewayFrame), each followed by what the session does with the result
// (ParseMessageCreate for a message), and the message read straight from the text
// (ReadGatewayFrame, as the Gateway's reader does now). Frames: a message as the emulator sends it,
// one as Discord sends it in a busy guild (member, mentions, an embed, a quoted message), and a
// presence update the bot never reads.

#include <benchmark/benchmark.h>

#include <string>

#include "discord/intake.hpp"
#include "discord/json.hpp"

namespace {

const std::string kSmallMessage =
    R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":{"id":"1200000000000000042","channel_id":)"
    R"("320000000000000010","guild_id":"300000000000000001","author":{"id":)"
    R"("500000000000000001","username":"user1","discriminator":"0","global_name":null,)"
    R"("avatar":null},"member":{"roles":[],"nick":null},"content":"flood","type":0,)"
    R"("mentions":[],"timestamp":"2024-01-01T00:00:00.000000+00:00"}})";

std::string DiscordMessage() {
  const std::string user =
      R"({"id":"310000000000000002","username":"ben","global_name":"Ben","discriminator":"0",)"
      R"("avatar":"0123456789abcdef0123456789abcdef","public_flags":64,"avatar_decoration_data":)"
      R"(null,"clan":null,"primary_guild":null})";
  std::string d =
      R"({"type":19,"tts":false,"timestamp":"2024-06-11T12:00:00.000000+00:00","pinned":false,)"
      R"("nonce":"1250000000000000000","mentions":[)" +
      user + "," + user +
      R"(],"mention_roles":["330000000000000101"],"mention_everyone":false,"member":{"roles":)"
      R"(["330000000000000101","330000000000000102","330000000000000104"],"premium_since":null,)"
      R"("pending":false,"nick":"Ada","mute":false,"joined_at":"2020-01-01T00:00:00.000000+00:00",)"
      R"("flags":0,"deaf":false,"communication_disabled_until":null,"banner":null,"avatar":null},)"
      R"("id":"1250000000000000001","flags":0,"embeds":[{"type":"rich","title":"A link",)"
      R"("description":"Some text that a link preview would carry, a sentence or two long.",)"
      R"("url":"https://example.com/a/page","color":5814783,"thumbnail":{"url":)"
      R"("https://example.com/a.png","width":400,"height":300}}],"edited_timestamp":null,)"
      R"("content":"<@310000000000000002> have a look at this, \"quoted\" and all",)"
      R"("components":[],"channel_id":"320000000000000010","author":)" +
      user +
      R"(,"attachments":[],"guild_id":"300000000000000001","referenced_message":{"type":0,)"
      R"("content":"an earlier message that this one answers","mentions":[],"id":)"
      R"("1250000000000000000","channel_id":"320000000000000010","author":)" +
      user + R"(,"attachments":[],"embeds":[],"timestamp":"2024-06-11T11:59:00.000000+00:00"}})";
  return R"({"t":"MESSAGE_CREATE","s":43,"op":0,"d":)" + d + "}";
}

const std::string kPresence =
    R"({"t":"PRESENCE_UPDATE","s":44,"op":0,"d":{"user":{"id":"310000000000000002"},"status":)"
    R"("online","guild_id":"300000000000000001","client_status":{"desktop":"online"},)"
    R"("activities":[{"type":0,"name":"A Game","id":"abcdef","created_at":1718100000000,)"
    R"("timestamps":{"start":1718090000000},"application_id":"400000000000000000","details":)"
    R"("In a match","state":"Ranked","assets":{"large_image":"123","large_text":"Map"}}]}})";

void Whole(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto j = discord::ParseJSON(frame);
    if (const auto d = j->find("d"); d != j->end() && j->value("t", "") == "MESSAGE_CREATE") {
      benchmark::DoNotOptimize(discord::ParseMessageCreate(*d));
    }
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void Lean(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto j = discord::ParseGatewayFrame(frame);
    if (const auto d = j->find("d"); d != j->end() && j->value("t", "") == "MESSAGE_CREATE") {
      benchmark::DoNotOptimize(discord::ParseMessageCreate(*d));
    }
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// As the Gateway's reader does it: a message straight from the text, without its JSON.
void Direct(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto r = discord::ReadGatewayFrame(frame);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

BENCHMARK_CAPTURE(Whole, EmulatorMessage, kSmallMessage);
BENCHMARK_CAPTURE(Lean, EmulatorMessage, kSmallMessage);
BENCHMARK_CAPTURE(Direct, EmulatorMessage, kSmallMessage);
BENCHMARK_CAPTURE(Whole, DiscordMessage, DiscordMessage());
BENCHMARK_CAPTURE(Lean, DiscordMessage, DiscordMessage());
BENCHMARK_CAPTURE(Direct, DiscordMessage, DiscordMessage());
BENCHMARK_CAPTURE(Whole, Presence, kPresence);
BENCHMARK_CAPTURE(Lean, Presence, kPresence);

}  // namespace

BENCHMARK_MAIN();
