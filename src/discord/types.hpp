#pragma once

// Plain data of Discord's model that the bot reads or sends. No I/O here; JSON mapping lives in
// json.hpp (for the Discord layer and tests only). Snowflakes stay decimal text, as Discord sends
// them; callers parse them where they store or compare them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace discord {

/// Discord's longest user name, global name and nickname, in characters, and its longest avatar
/// hash ("a_" for an animated one, then 32 hex digits).
inline constexpr std::size_t kMaxNameChars = 32;
inline constexpr std::size_t kMaxAvatarBytes = 34;

struct User {
  std::string id;
  std::string username;
  std::string discriminator;  // "0" on the new username system, four digits for legacy users
  std::string global_name;    // empty when null or absent
  std::string avatar;         // avatar hash; empty when the user has none
  bool bot = false;           // absent in Discord's JSON means false
};

struct Member {
  std::optional<User> user;  // present in interactions, absent in MESSAGE_CREATE
  std::string nick;
  std::vector<std::string> roles;
  std::optional<std::uint64_t> permissions;  // interactions only: the member's permissions there
};

struct Channel {
  std::string id;
  std::string guild_id;  // empty for DM channels
  std::string name;
  int type = 0;
};

struct Role {
  std::string id;
  std::string name;
  std::uint64_t permissions = 0;
  int position = 0;
};

/// An option of a command definition as registered with Discord. Unset fields are not sent.
struct ApplicationCommandOption {
  int type = 0;
  std::string name;
  std::string description;
  bool required = false;
  std::vector<ApplicationCommandOption> options;
};

/// A command definition (what the bot registers) or a created command (as Discord returns it).
struct ApplicationCommand {
  std::string id;              // set by Discord
  std::string application_id;  // set by Discord
  std::string guild_id;        // set by Discord
  std::string name;
  std::string description;
  std::vector<ApplicationCommandOption> options;
  /// Sent only when set: the permission bits (decimal) a member needs to see the command, and
  /// the contexts it may be used in (0 guilds, 1 the bot's DMs, 2 private channels).
  std::string default_member_permissions;
  std::vector<int> contexts;
};

/// The value of an option in an invoked command: nothing (sub-commands), text (strings and
/// snowflakes), a JSON number (integers arrive as doubles) or a boolean.
using OptionValue = std::variant<std::monostate, std::string, double, bool>;

struct InteractionOption {
  std::string name;
  int type = 0;
  OptionValue value;
  std::vector<InteractionOption> options;  // nested options of a sub-command
};

struct ApplicationCommandData {
  std::string id;
  std::string name;
  int type = 0;
  std::vector<InteractionOption> options;
};

struct Interaction {
  std::string id;
  std::string application_id;
  int type = 0;          // 1 ping, 2 application command, 3 component, 4 autocomplete, 5 modal
  std::string token;     // secret: never log it
  std::string guild_id;  // empty outside a guild
  std::string channel_id;
  std::optional<Member> member;  // in guilds
  std::optional<User> user;      // outside guilds
  ApplicationCommandData data;   // meaningful for types 2 and 4
};

struct InteractionCreate {
  Interaction interaction;
};

struct Message {
  std::string id;
  std::string channel_id;
  std::string guild_id;  // empty for direct messages
  User author;
  std::optional<Member> member;
  std::string webhook_id;
  std::string content;
};

struct MessageCreate {
  Message message;
};

struct EmbedField {
  std::string name;
  std::string value;
  bool inline_ = false;
};

struct EmbedAuthor {
  std::string name;
  std::string url;       // omitted when empty
  std::string icon_url;  // omitted when empty
};

/// A rich embed. Empty texts and unset optionals are left out of the JSON.
struct Embed {
  std::string title;
  std::string description;
  std::string url;
  std::optional<int> color;
  std::optional<EmbedAuthor> author;
  std::vector<EmbedField> fields;
};

/// A file attached to a response or message. An empty content_type is sent as
/// application/octet-stream.
struct File {
  std::string name;
  std::string content_type;
  std::string data;
};

struct InteractionResponseData {
  std::string content;        // omitted when empty
  std::optional<int> flags;   // 64 = ephemeral
  std::vector<Embed> embeds;  // omitted when empty
  std::vector<File> files;    // sent as multipart when not empty
};

struct InteractionResponse {
  int type = 4;  // 4 = channel message with source
  InteractionResponseData data;
};

constexpr int kInteractionApplicationCommand = 2;
constexpr int kInteractionAutocomplete = 4;
constexpr int kResponseChannelMessageWithSource = 4;
constexpr int kMessageFlagEphemeral = 64;
constexpr std::uint64_t kPermissionManageGuild = 0x20;

constexpr int kOptionSubCommand = 1;
constexpr int kOptionString = 3;
constexpr int kOptionInteger = 4;
constexpr int kOptionUser = 6;
constexpr int kOptionChannel = 7;
constexpr int kOptionRole = 8;

}  // namespace discord
