#pragma once

// The bot's connection to Discord: one Gateway connection on a thread of its own, REST calls made
// on the calling thread, and handlers run as tasks on a fixed worker pool. No Beast, libcurl or
// JSON type appears here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "discord/types.hpp"

namespace discord {

using common::Result;
using common::Status;

struct SessionOptions {
  std::string api_base = "https://discord.com/api/v10";
  std::string cdn_base = "https://cdn.discordapp.com";
  std::size_t worker_threads = 64;
  std::chrono::milliseconds open_timeout{30000};  // Open gives up when READY has not come by then
  /// Called once, on the Gateway thread, when the connection ends for good after Open succeeded
  /// (a close code such as 4004 after a token reset): nothing will arrive any more, and the
  /// process should shut down. Must be quick; it must not call back into the session.
  std::function<void(const std::string& reason)> on_fatal;
};

class Session;

using InteractionHandler = std::function<void(Session&, const InteractionCreate&)>;
using MessageHandler = std::function<void(Session&, const MessageCreate&)>;

/// A Discord client session. Thread-safe: REST methods may be called from any thread at once.
class Session {
 public:
  /// Makes the session without any network call. `authorization` is the full header value,
  /// "Bot " followed by the token.
  static Result<std::unique_ptr<Session>> New(std::string authorization, SessionOptions options);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Asks for the Gateway URL, connects, identifies and returns once READY has arrived, or with
  /// an error (a refused token, a fatal close code, a timeout). Reconnects by itself afterwards.
  Status Open();

  /// Closes the Gateway connection with the given close code (1000 ends the session for good),
  /// stops delivering events and waits (bounded) for running handler tasks to finish.
  Status CloseWithCode(int code);

  /// Stops taking new events and waits until every queued and running handler task has
  /// finished, or `deadline` has passed. Returns false when tasks were still left then.
  bool Drain(std::chrono::steady_clock::time_point deadline);

  /// From now on no REST call runs or waits past `deadline`: one that would fails at once.
  /// For a shutdown that must end in bounded time.
  void SetRestDeadline(std::chrono::steady_clock::time_point deadline);

  /// Attaches a handler; every later event of that kind calls it on a task of its own.
  void AddHandler(InteractionHandler handler);
  void AddHandler(MessageHandler handler);

  // REST. Errors carry Discord's message (and code) or the transport's error text.
  Result<ApplicationCommand> CreateGuildCommand(std::string_view app_id, std::string_view guild_id,
                                                const ApplicationCommand& command);
  Status DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                            std::string_view command_id);
  /// Answers an interaction; as multipart when the response carries files.
  Status RespondInteraction(const Interaction& interaction, const InteractionResponse& response);
  /// Opens (or returns) the DM channel with a user.
  Result<Channel> CreateDM(std::string_view user_id);
  Status SendMessage(std::string_view channel_id, std::string_view content);
  Status SendEmbed(std::string_view channel_id, const Embed& embed);
  Status AddMemberRole(std::string_view guild_id, std::string_view user_id,
                       std::string_view role_id);
  Result<User> GetUser(std::string_view user_id);
  /// The channel from the Gateway state, else from REST.
  Result<Channel> GetChannel(std::string_view channel_id);
  /// The guild's roles from the Gateway state, else from REST.
  Result<std::vector<Role>> GetGuildRoles(std::string_view guild_id);

  // Option resolution: never fails; a failed lookup gives a record that carries only the id.
  User ResolveUser(std::string_view user_id);
  Channel ResolveChannel(std::string_view channel_id);
  Role ResolveRole(std::string_view guild_id, std::string_view role_id);

  /// The user's avatar URL on the CDN at the given size ("256"), per Discord's CDN scheme.
  std::string AvatarURL(const User& user, std::string_view size) const;

  const SessionOptions& options() const;

  class Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The CDN address of a user's avatar (pure; used by Session::AvatarURL).
std::string AvatarURL(std::string_view cdn_base, const User& user, std::string_view size);

}  // namespace discord
