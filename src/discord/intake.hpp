#pragma once

// The Gateway's intake: a frame is read into JSON only as far as the bot will look at it.
//
// Most of what Discord sends is of no use to the bot (typing, presences, reactions, edits), and
// what it does use is mostly messages, whose payload is many times larger than the few fields
// read from it (mentions, embeds, attachments, a quoted message). A frame is therefore scanned
// once without building anything, which validates it exactly as the JSON parser would and finds
// its "op", "s", "t" and "d" wherever they stand; then only the parts wanted are parsed:
//   - dispatches the bot ignores keep op, s and t, and lose d;
//   - a MESSAGE_CREATE keeps of d only the members that ParseMessage reads (or is read straight
//     into its message: ReadGatewayFrame);
//   - every other frame (other opcodes, READY, RESUMED, interactions, guild and channel events,
//     anything that is no object) is parsed whole.
// For the Discord layer only.

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "discord/json.hpp"

namespace discord {

/// Parses a Gateway frame. It fails exactly when ParseJSON(text) fails, with the same error;
/// otherwise the result agrees with ParseJSON(text) in op, s and t, and in d as far as the bot
/// reads it (see above): Session and State see the same data either way.
common::Result<Json> ParseGatewayFrame(std::string_view text);

/// A frame as ParseGatewayFrame reads it, except that a MESSAGE_CREATE dispatch whose d is an
/// object comes as `message`, read straight from the text into what ParseMessageCreate would
/// make of it (field for field); `frame` then keeps op, s and t only. For the Gateway's reader,
/// where a message is most of what arrives and building its JSON first was most of its cost.
struct GatewayFrame {
  Json frame;
  std::optional<MessageCreate> message;
};
common::Result<GatewayFrame> ReadGatewayFrame(std::string_view text);

/// The envelope of a frame that is a JSON object: its op, s and t members (each absent from the
/// object when the frame lacks it), and the text of its d member (nullopt when absent). nullopt
/// when `text` is not valid JSON or not an object. Duplicate keys: the last one counts, as in
/// ParseJSON.
struct FrameEnvelope {
  Json head;  // an object with the frame's op, s and t members as parsed
  std::optional<std::string_view> d;
};
std::optional<FrameEnvelope> PeekFrame(std::string_view text);

/// True when ParseJSON(text) would succeed; builds nothing.
bool IsValidJSON(std::string_view text);

}  // namespace discord
