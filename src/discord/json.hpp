#pragma once

// JSON mapping of the Discord model (for the Discord layer and its tests only). Parsers read with
// .contains/.at/.value on const objects, so they never insert into the input, and they tolerate
// missing or mistyped fields: a field that is absent or of the wrong kind reads as its empty value.
// Builders produce exactly the fields Discord needs and nothing else.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "discord/types.hpp"

namespace discord {

using Json = nlohmann::json;

/// Parses text into JSON; a syntax error becomes an Error with the parser's message. An escape
/// of a lone surrogate (which names no character) reads as U+FFFD, so that one bad name does not
/// cost the whole event.
common::Result<Json> ParseJSON(std::string_view text);

/// `text` with every `\u` escape of a lone surrogate replaced by `\ufffd` (the same length, so
/// positions stay); other text is left as it is.
std::string MendLoneSurrogates(std::string_view text);

// Field readers: absent or mistyped fields give the empty value.

/// A string field; a JSON integer (a snowflake sent as a number) is turned into its decimal text.
std::string StringField(const Json& obj, std::string_view key);
/// What StringField makes of a value it found.
std::string StringValue(const Json& v);
/// The strings of an array as StringField reads each (elements that are neither strings nor
/// integers are passed over); empty for anything but an array.
std::vector<std::string> StringValues(const Json& a);
/// A permissions value: decimal text (as Discord sends it) or an unsigned number; nullopt for
/// anything else, or text that is no unsigned 64-bit number.
std::optional<std::uint64_t> PermissionsValue(const Json& p);
std::optional<std::int64_t> IntField(const Json& obj, std::string_view key);
bool BoolField(const Json& obj, std::string_view key);

/// How deeply options may nest (counting the outermost options array as 1). Discord nests three
/// levels at most (group, sub-command, value); parsers never descend further, whatever the input.
inline constexpr int kMaxOptionDepth = 8;

/// Parsers cut a user name, global name or nickname longer than kMaxNameChars (at a
/// character's boundary), and drop an avatar longer than any avatar hash, so that what a peer
/// sends cannot make a user take more room than Discord's own would.
/// A name as parsers keep it.
std::string CutName(std::string name);
/// What parsers keep of the names and avatar of a user they read (see kMaxNameChars).
void KeepDiscordLengths(User& user);

// Parsers of Discord objects. Options below kMaxOptionDepth are left out.
User ParseUser(const Json& j);
Member ParseMember(const Json& j);
Channel ParseChannel(const Json& j);
Role ParseRole(const Json& j);
std::vector<Role> ParseRoles(const Json& j);
ApplicationCommand ParseApplicationCommand(const Json& j);
InteractionOption ParseInteractionOption(const Json& j);
Interaction ParseInteraction(const Json& j);
Message ParseMessage(const Json& j);

/// The event payloads; nullopt when `d` is not an object, or (interactions) when its options
/// nest deeper than kMaxOptionDepth.
std::optional<MessageCreate> ParseMessageCreate(const Json& d);
std::optional<InteractionCreate> ParseInteractionCreate(const Json& d);

// Builders of request bodies.

/// A command definition: name, description and options (when any). Options carry type, name,
/// description, required and their nested options (when any), nothing else.
Json CommandJSON(const ApplicationCommand& command);
Json CommandOptionJSON(const ApplicationCommandOption& option);

/// The whole interaction response {type, data}. With files, data.attachments lists each file as
/// {id: n, filename} in the order of the files, matching the multipart parts "files[n]".
Json InteractionResponseJSON(const InteractionResponse& response);

Json EmbedJSON(const Embed& embed);
/// A message body with text content.
Json MessageContentJSON(std::string_view content);
/// A message body with one embed.
Json MessageEmbedJSON(const Embed& embed);
/// The body that opens a DM channel with a user.
Json DMChannelJSON(std::string_view recipient_id);

}  // namespace discord
