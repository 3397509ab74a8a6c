#pragma once

// The REST requests of the session, built without I/O: method, path and body of each call,
// after the ids in the path were checked. A malformed id is an error here, before anything is
// sent; an interaction token is escaped in the path and listed among the request's secrets.
// Adding a route is one function here and one call in the session.

#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "discord/rest.hpp"
#include "discord/types.hpp"

namespace discord::routes {

using common::Result;

/// GET /gateway/bot.
HttpRequest GatewayBot();

Result<HttpRequest> CreateGuildCommand(std::string_view app_id, std::string_view guild_id,
                                       const ApplicationCommand& command);
/// PUT of the application's whole global command list, in order.
Result<HttpRequest> BulkOverwriteGlobalCommands(std::string_view app_id,
                                                const std::vector<ApplicationCommand>& commands);
Result<HttpRequest> DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                                       std::string_view command_id);
/// As multipart when the response carries files.
Result<HttpRequest> InteractionCallback(const Interaction& interaction,
                                        const InteractionResponse& response);
/// PATCH of the original response; as multipart when `data` carries files.
Result<HttpRequest> EditOriginalResponse(const Interaction& interaction,
                                         const InteractionResponseData& data);
Result<HttpRequest> CreateDM(std::string_view user_id);
Result<HttpRequest> SendMessage(std::string_view channel_id, std::string_view content);
Result<HttpRequest> SendEmbed(std::string_view channel_id, const Embed& embed);
Result<HttpRequest> AddMemberRole(std::string_view guild_id, std::string_view user_id,
                                  std::string_view role_id);
Result<HttpRequest> GetUser(std::string_view user_id);
Result<HttpRequest> GetChannel(std::string_view channel_id);
Result<HttpRequest> GetGuildRoles(std::string_view guild_id);

}  // namespace discord::routes
