#pragma once

// The bot's connection to Discord: one Gateway connection per shard, all on a small fixed set of
// I/O threads, REST calls made on the calling thread (or queued in the background for the
// *Queued methods), and handlers run as tasks on fixed worker pools, one lane for messages and
// one for interactions, so that a backlog of message work never holds up an answer to a command.
// No Beast, libcurl or JSON type appears here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  std::size_t worker_threads = 64;       // the message lane
  std::size_t interaction_threads = 16;  // the interaction lane
  /// Bytes of message events waiting in the message lane, and of work its handlers left in
  /// flight (kHeldMessageBytes a token), at which the Gateway reader pauses until the lane
  /// catches up, so that a burst pushes back on the socket. Below it the reader goes on, so that
  /// interactions behind the messages are read however long the message work takes. No event is
  /// dropped for it.
  std::size_t message_queue_bytes = 8u << 20;
  std::chrono::milliseconds open_timeout{30000};  // Open gives up when READY has not come by then
  /// A connection whose IDENTIFY or RESUME got no READY or RESUMED by then is closed, and the
  /// shard reconnects as after any failed connection.
  std::chrono::milliseconds ready_timeout{15000};
  /// The shard count over every process of the bot; nullopt: Discord's recommended count, which
  /// also lets the session reshard by itself when Discord asks for more (close 4011).
  std::optional<int> shard_count;
  /// The shards this process runs, ascending; empty: all of them.
  std::vector<int> shard_ids;
  /// Discord lets max_concurrency IDENTIFYs through per this window (one per bucket). Used only
  /// when the bot has more than one shard; a lone connection identifies as it always did.
  std::chrono::milliseconds identify_window{5000};
  /// The I/O threads the shards share; 0: one per shard, at most four.
  int gateway_threads = 0;
  /// When set, the Gateway cache keeps the channels and roles of this guild only (the one guild
  /// whose commands resolve them), so memory does not grow with the guilds the bot is in.
  std::string cache_guild_id;
  /// When not empty, the same for several guilds (instead of cache_guild_id).
  std::vector<std::string> cache_guild_ids;
  /// Called once, on the Gateway thread, when the connection ends for good after Open succeeded
  /// (a close code such as 4004 after a token reset): nothing will arrive any more, and the
  /// process should shut down. Must be quick; it must not call back into the session.
  std::function<void(const std::string& reason)> on_fatal;
};

/// One shard's health and load.
struct ShardStats {
  int id = 0;
  bool ready = false;      // its connection carries a live session now
  bool running = false;    // it has not ended for good
  std::size_t guilds = 0;  // guilds on this shard (counted, not cached)
  int identifies = 0;      // IDENTIFYs it sent
  /// How long it has carried no live session; zero while it does.
  std::chrono::milliseconds down_for{0};
};

/// A snapshot of the session's load and health, cheap enough to take on every scrape.
struct SessionStats {
  bool gateway_ready = false;      // every shard's connection carries a live session now
  bool gateway_running = false;    // no shard has ended for good
  int shard_count = 0;             // over every process of the bot
  std::vector<ShardStats> shards;  // this process's, ascending
  std::size_t message_queued = 0;
  std::size_t message_running = 0;
  std::size_t interaction_queued = 0;
  std::size_t interaction_running = 0;
  std::size_t rest_background = 0;     // background REST requests not finished yet
  std::size_t invalid_requests = 0;    // 401/403/429 answers in the last ten minutes
  std::optional<int> identifies_left;  // session starts left today; nullopt when unknown
};

/// What one token of Session::HoldMessageLane counts towards message_queue_bytes: the memory a
/// message's work in flight keeps (an award waiting for the database, its statements queued),
/// about 0.9 KB as measured by the peak RSS of a flood whose awards all waited at once.
inline constexpr std::size_t kHeldMessageBytes = 1024;

class Session;

using InteractionHandler = std::function<void(Session&, const InteractionCreate&)>;
using MessageHandler = std::function<void(Session&, const MessageCreate&)>;

/// The bot is in a guild (GUILD_CREATE, at every start and when it is added) or was removed from
/// it (GUILD_DELETE without `unavailable`, which marks an outage instead).
struct GuildMembership {
  std::string guild_id;
  bool present = false;
};
using GuildMembershipHandler = std::function<void(Session&, const GuildMembership&)>;

/// A Discord client session. Thread-safe: REST methods may be called from any thread at once.
class Session {
 public:
  /// Makes the session without any network call. `authorization` is the full header value,
  /// "Bot " followed by the token.
  static Result<std::unique_ptr<Session>> New(std::string authorization, SessionOptions options);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Asks for the Gateway URL and shard count, connects each shard of this process, identifies
  /// them in Discord's order and pace, and returns once every READY has arrived, or with an
  /// error (a refused token, a fatal close code, a timeout). Reconnects by itself afterwards.
  Status Open();

  /// The shard count in use and whether this process runs the shard of `guild_id` (whose
  /// interactions arrive there). Meaningful after Open.
  int shard_count() const;
  bool RunsShardOf(std::string_view guild_id) const;

  /// Closes one shard's connection with 1000 for good (another process runs it now); the other
  /// shards go on. False when this process does not run it (any more).
  bool CloseShard(int shard);

  /// Closes the Gateway connection with the given close code (1000 ends the session for good),
  /// stops delivering events and waits (bounded) for running handler tasks to finish.
  Status CloseWithCode(int code);

  /// Stops taking new events and waits until every queued and running handler task of both
  /// lanes has finished, or `deadline` has passed; then gives the background REST queue
  /// (announcements, role grants) a short grace within the same deadline, since a busy channel
  /// may hold it back for minutes. Returns false when work was still left then.
  bool Drain(std::chrono::steady_clock::time_point deadline);

  /// From now on no REST call runs or waits past `deadline`: one that would fails at once.
  /// For a shutdown that must end in bounded time.
  void SetRestDeadline(std::chrono::steady_clock::time_point deadline);

  /// Queued calls given up because of the shutdown: messages not sent, role grants not made.
  struct GivenUp {
    std::size_t messages = 0;
    std::size_t role_grants = 0;
  };
  /// Lets the background REST queue send what it can until `deadline` (past the REST deadline
  /// its queued calls fail anyway), then stops it: what is left fails, and calls queued later
  /// fail at once. Returns every queued call given up so far, those failed here included.
  GivenUp FinishBackground(std::chrono::steady_clock::time_point deadline);

  /// Attaches a handler; every later event of that kind calls it on a task of its own, in the
  /// lane of that kind.
  void AddHandler(InteractionHandler handler);
  void AddHandler(MessageHandler handler);
  /// Attaches a message handler that runs on the shard's I/O thread as the event is read, before
  /// the next frame, which saves the hand-over of each message to the lane. It must return at
  /// once: work that takes longer goes elsewhere (HoldMessageLane, PostToMessageLane).
  void AddQuickHandler(MessageHandler handler);
  /// Attaches a handler of the guilds the bot is in and leaves. It runs on the shard's I/O thread
  /// as the event is read, and must return at once.
  void AddGuildMembershipHandler(GuildMembershipHandler handler);

  /// For a message handler whose work goes on after it returns (a completion on another
  /// thread): until the token is destroyed the message lane counts as busy, so that Drain and
  /// Close wait for that work, and the Gateway reader pauses for it as for a queued event.
  std::shared_ptr<void> HoldMessageLane();
  /// Runs `task` on the message lane, as a handler runs. False, dropping it, once the lane has
  /// stopped.
  bool PostToMessageLane(std::function<void()> task);

  /// Queues `fn` on the Gateway thread, for a check that its event loop still turns. Returns
  /// false, dropping it, when there is no Gateway to ask right now (before Open, during Open
  /// or Close, after Close). `fn` must be quick.
  bool PostToGateway(std::function<void()> fn);

  // REST. Errors carry Discord's message (and code) or the transport's error text.
  Result<ApplicationCommand> CreateGuildCommand(std::string_view app_id, std::string_view guild_id,
                                                const ApplicationCommand& command);
  Status DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                            std::string_view command_id);
  /// PUT /applications/{app}/commands: the application's global commands become exactly these
  /// (an empty list removes them all). Returns them as Discord stored them.
  Result<std::vector<ApplicationCommand>> BulkOverwriteGlobalCommands(
      std::string_view app_id, const std::vector<ApplicationCommand>& commands);
  /// Answers an interaction; as multipart when the response carries files.
  Status RespondInteraction(const Interaction& interaction, const InteractionResponse& response);
  /// Opens (or returns) the DM channel with a user.
  Result<Channel> CreateDM(std::string_view user_id);
  Status SendMessage(std::string_view channel_id, std::string_view content);
  Status SendEmbed(std::string_view channel_id, const Embed& embed);
  Status AddMemberRole(std::string_view guild_id, std::string_view user_id,
                       std::string_view role_id);
  /// Replaces the original response of an interaction that was answered before (a deferred one,
  /// type 5) with `data`; as multipart when it carries files.
  Status EditInteractionResponse(const Interaction& interaction,
                                 const InteractionResponseData& data);
  Result<User> GetUser(std::string_view user_id);
  /// The channel from the Gateway state, else from REST.
  Result<Channel> GetChannel(std::string_view channel_id);
  /// The guild's roles from the Gateway state, else from REST.
  Result<std::vector<Role>> GetGuildRoles(std::string_view guild_id);

  // The same calls through the background REST queue: they return at once, and `done` runs
  // exactly once with the outcome, on a thread of the REST client (or at once, on the caller's
  // thread, when an id is malformed). A wait for a rate limit holds no handler thread.
  void SendMessageQueued(std::string_view channel_id, std::string_view content,
                         std::function<void(Status)> done);
  void AddMemberRoleQueued(std::string_view guild_id, std::string_view user_id,
                           std::string_view role_id, std::function<void(Status)> done);
  /// GetUser through the background queue, for lookups nobody waits on: at low priority, so
  /// that they never slow announcements and role grants down (a few a second at most).
  void GetUserQueued(std::string_view user_id, std::function<void(Result<User>)> done);

  // Option resolution: never fails; a failed lookup gives a record that carries only the id.
  User ResolveUser(std::string_view user_id);
  Channel ResolveChannel(std::string_view channel_id);
  Role ResolveRole(std::string_view guild_id, std::string_view role_id);

  /// The user's avatar URL on the CDN at the given size ("256"), per Discord's CDN scheme.
  std::string AvatarURL(const User& user, std::string_view size) const;

  const SessionOptions& options() const;
  SessionStats Stats() const;

 private:
  class Impl;

  explicit Session(std::unique_ptr<Impl> impl);
  // GET /guilds/{id}/roles, for a guild the Gateway cache does not hold.
  static Result<std::vector<Role>> FetchGuildRoles(Impl& impl, std::string_view guild_id);

  std::unique_ptr<Impl> impl_;
};

/// The CDN address of a user's avatar (pure; used by Session::AvatarURL).
std::string AvatarURL(std::string_view cdn_base, const User& user, std::string_view size);

}  // namespace discord
