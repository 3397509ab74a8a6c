/*
 * Turns typed arguments into HttpRequest values and sends nothing. A builder that takes ids runs
 * CheckIDs first and hands back its error, so ids reach the path as plain digits. Req then fills
 * in method, path and JSON, or SetMessageBody does the body where files may come along.
 * Interaction tokens are not checked for their form but escaped. No state is kept between calls,
 * so their order does not matter.
 */
#include "discord/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "discord/json.hpp"

namespace discord::routes {

namespace {

// Twenty digits are enough for the largest 64-bit number, 18446744073709551615. Only the form is
// checked: twenty nines pass too. Allowing digits alone also keeps "/" and "?" out of the paths,
// which is why ids are not escaped.
bool IsSnowflake(std::string_view id) {
  return !id.empty() && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stops at the first bad id; the message does not repeat the id or say which one it was.
common::Status CheckIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!IsSnowflake(id)) return common::Error("invalid snowflake id: not a decimal number");
  }
  return common::Ok();
}

// A path segment that cannot leave its place in the path, whatever it holds.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a signed one above 127 would give a negative index into kHex. "/"
  // is 0x2F and becomes %2F; "%" becomes %25, so text that is already escaped would be escaped
  // twice.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Without a third argument the JSON stays empty, as the GET, DELETE and role requests here need
// it.
HttpRequest Req(std::string method, std::string path, std::string json = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.json = std::move(json);
  return r;
}

// The body of a message-bearing request: JSON alone, or multipart with the JSON as payload_json
// followed by files[0], files[1], ... in order.
void SetMessageBody(HttpRequest& req, std::string payload, const std::vector<File>& files) {
  // Fills either json or parts, not both. Two files give three parts: payload_json, files[0] and
  // files[1].
  if (files.empty()) {
    req.json = std::move(payload);
    return;
  }
  req.parts.push_back(HttpPart{"payload_json", "", "application/json", std::move(payload)});
  for (std::size_t n = 0; n < files.size(); ++n) {
    req.parts.push_back(
        HttpPart{fmt::format("files[{}]", n), files[n].name,
                 files[n].content_type.empty() ? "application/octet-stream" : files[n].content_type,
                 files[n].data});
  }
}

}  // namespace

// No id to check, so it cannot fail and returns no Result.
HttpRequest GatewayBot() { return Req("GET", "/gateway/bot"); }

Result<HttpRequest> CreateGuildCommand(std::string_view app_id, std::string_view guild_id,
                                       const ApplicationCommand& command) {
  if (auto s = CheckIDs({app_id, guild_id}); !s.ok()) return s.error();
  return Req("POST", fmt::format("/applications/{}/guilds/{}/commands", app_id, guild_id),
             CommandJSON(command).dump());
}

Result<HttpRequest> BulkOverwriteGlobalCommands(std::string_view app_id,
                                                const std::vector<ApplicationCommand>& commands) {
  if (auto s = CheckIDs({app_id}); !s.ok()) return s.error();
  // Starts as an array, so that no commands give [] and not null. As the PUT replaces the whole
  // list, an empty one clears it.
  Json body = Json::array();
  for (const ApplicationCommand& c : commands) body.push_back(CommandJSON(c));
  return Req("PUT", fmt::format("/applications/{}/commands", app_id), body.dump());
}

Result<HttpRequest> DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                                       std::string_view command_id) {
  if (auto s = CheckIDs({app_id, guild_id, command_id}); !s.ok()) return s.error();
  return Req("DELETE",
             fmt::format("/applications/{}/guilds/{}/commands/{}", app_id, guild_id, command_id));
}

Result<HttpRequest> InteractionCallback(const Interaction& interaction,
                                        const InteractionResponse& response) {
  if (auto s = CheckIDs({interaction.id}); !s.ok()) return s.error();
  // An empty token would leave an empty segment in the path, as in /interactions/1//callback.
  if (interaction.token.empty()) return common::Error("the interaction carries no token");
  HttpRequest req;
  req.method = "POST";
  req.path =
      fmt::format("/interactions/{}/{}/callback", interaction.id, EscapeSegment(interaction.token));
  // Both forms are listed because the path holds the escaped one: for a token a/b that is a%2Fb,
  // which a search for the raw text would miss.
  req.secrets = {interaction.token, EscapeSegment(interaction.token)};
  SetMessageBody(req, InteractionResponseJSON(response).dump(), response.data.files);
  return req;
}

Result<HttpRequest> EditOriginalResponse(const Interaction& interaction,
                                         const InteractionResponseData& data) {
  // This path goes by the application's id and the token; the interaction's own id is not used or
  // checked.
  if (auto s = CheckIDs({interaction.application_id}); !s.ok()) return s.error();
  if (interaction.token.empty()) return common::Error("the interaction carries no token");
  HttpRequest req;
  req.method = "PATCH";
  req.path = fmt::format("/webhooks/{}/{}/messages/@original", interaction.application_id,
                         EscapeSegment(interaction.token));
  req.secrets = {interaction.token, EscapeSegment(interaction.token)};
  // The edit takes the message itself, which is what a response carries as its data.
  InteractionResponse as_response;
  // Wrapping the data reuses InteractionResponseJSON, so callback and edit write a message the
  // same way. The at("data") below relies on that JSON having the key even for a response with
  // nothing else set.
  as_response.data = data;
  SetMessageBody(req, InteractionResponseJSON(as_response).at("data").dump(), data.files);
  return req;
}

// The id goes into the body here, not the path, but is checked all the same.
Result<HttpRequest> CreateDM(std::string_view user_id) {
  if (auto s = CheckIDs({user_id}); !s.ok()) return s.error();
  return Req("POST", "/users/@me/channels", DMChannelJSON(user_id).dump());
}

// Only the channel id is checked; empty or overlong content is passed on as it is.
Result<HttpRequest> SendMessage(std::string_view channel_id, std::string_view content) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s.error();
  return Req("POST", fmt::format("/channels/{}/messages", channel_id),
             MessageContentJSON(content).dump());
}

// Same method and path as SendMessage; only the body differs.
Result<HttpRequest> SendEmbed(std::string_view channel_id, const Embed& embed) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s.error();
  return Req("POST", fmt::format("/channels/{}/messages", channel_id),
             MessageEmbedJSON(embed).dump());
}

Result<HttpRequest> AddMemberRole(std::string_view guild_id, std::string_view user_id,
                                  std::string_view role_id) {
  if (auto s = CheckIDs({guild_id, user_id, role_id}); !s.ok()) return s.error();
  // The path says everything, as in /guilds/1/members/2/roles/3, so the PUT has no body.
  return Req("PUT", fmt::format("/guilds/{}/members/{}/roles/{}", guild_id, user_id, role_id));
}

Result<HttpRequest> GetUser(std::string_view user_id) {
  if (auto s = CheckIDs({user_id}); !s.ok()) return s.error();
  return Req("GET", fmt::format("/users/{}", user_id));
}

Result<HttpRequest> GetChannel(std::string_view channel_id) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s.error();
  return Req("GET", fmt::format("/channels/{}", channel_id));
}

// Asks for the guild's whole list; the session's ResolveRole picks a single role out of it.
Result<HttpRequest> GetGuildRoles(std::string_view guild_id) {
  if (auto s = CheckIDs({guild_id}); !s.ok()) return s.error();
  return Req("GET", fmt::format("/guilds/{}/roles", guild_id));
}

}  // namespace discord::routes
