#pragma once

// A local Discord for tests and the offline demo: one HTTP/WebSocket server on 127.0.0.1 (an
// ephemeral port) that serves the REST API under /api/v10, the Gateway websocket and the CDN,
// keeps the state a test asserts on, and injects events and faults on demand. It behaves the way
// Discord's documented protocol says Discord behaves (error codes, close codes, rate-limit
// headers), not the way any particular client expects, so that a client bug shows up here first.
//
// Thread safety: every public method may be called from any thread while the server runs. The
// accessors return copies (snapshots). Waiting helpers block the caller up to their timeout and
// never sleep longer than needed.
//
// clang-format off
// URLs:
//   REST      http://127.0.0.1:PORT/api/v10/...
//   CDN       http://127.0.0.1:PORT/avatars/{user}/{hash}.{png|jpg|jpeg|gif}
//             http://127.0.0.1:PORT/embed/avatars/{0-5}.png
//   Gateway   ws://127.0.0.1:PORT/gateway          (what GET /gateway/bot returns; clients append
//                                                  /?v=10&encoding=json)
//   Resume    ws://127.0.0.1:PORT/gateway-resume   (READY's resume_gateway_url, without a query)
// clang-format on
// Both websocket paths accept IDENTIFY and RESUME, as Discord's do; the path and query of every
// connection are recorded so a test can check which URL a client used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fakediscord {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Permission bits the emulator checks.
inline constexpr std::uint64_t kPermAdministrator = 1ull << 3;
inline constexpr std::uint64_t kPermViewChannel = 1ull << 10;
inline constexpr std::uint64_t kPermSendMessages = 1ull << 11;
inline constexpr std::uint64_t kPermEmbedLinks = 1ull << 14;
inline constexpr std::uint64_t kPermAttachFiles = 1ull << 15;
inline constexpr std::uint64_t kPermManageRoles = 1ull << 28;
/// Every permission bit that exists today (bits 0..52), what an administrator gets.
inline constexpr std::uint64_t kAllPermissions = (1ull << 53) - 1;

// Privileged intents: GUILD_MEMBERS, GUILD_PRESENCES, MESSAGE_CONTENT.
inline constexpr std::uint64_t kIntentGuildMembers = 1ull << 1;
inline constexpr std::uint64_t kIntentGuildPresences = 1ull << 8;
inline constexpr std::uint64_t kIntentMessageContent = 1ull << 15;

struct UserShape {
  std::string id;
  std::string username;
  std::string discriminator = "0";  // "0" for the new username system; bots keep four digits
  std::string global_name;          // empty = null
  std::string avatar;               // avatar hash; empty = null (default avatar); "a_..." animated
  bool bot = false;
  bool dms_closed = false;  // the DM channel opens, but messages into it get 403 / 50007
};

struct RoleShape {
  std::string id;  // the @everyone role has the guild's id
  std::string name;
  std::uint64_t permissions = 0;
  int position = 0;
  int color = 0;
  bool managed = false;
};

/// What the bot may do in a guild channel.
enum class ChannelAccess {
  kFull,      // view and send
  kNoSend,    // visible, but sending gives 403 / 50013
  kNoAccess,  // invisible: every call on it gives 403 / 50001
};

struct ChannelShape {
  std::string id;
  std::string name;
  int type = 0;  // 0 text, 2 voice, 4 category, 5 announcement, ...
  int position = 0;
  std::string parent_id;  // empty = none
  ChannelAccess bot_access = ChannelAccess::kFull;
};

struct MemberShape {
  std::string user_id;
  std::vector<std::string> roles;
  std::string nick;  // empty = null
  /// The member's permissions as sent in interactions (member.permissions); nullopt = computed
  /// from @everyone and the member's roles (administrators get every bit).
  std::optional<std::uint64_t> permissions;
};

struct GuildShape {
  std::string id;
  std::string name;
  std::string owner_id;
  std::vector<ChannelShape> channels;
  std::vector<RoleShape> roles;  // add the @everyone role (id == guild id) yourself, or let
                                 // AddGuild add one with position 0 and no permissions
  /// Position of the bot's highest role: a role at or above it cannot be granted (403 / 50013).
  int bot_highest_role_position = 10;
  /// The bot's guild-wide permissions (checked for sending and granting roles).
  std::uint64_t bot_permissions =
      kPermViewChannel | kPermSendMessages | kPermEmbedLinks | kPermAttachFiles | kPermManageRoles;
  /// false: creating commands here gives 403 / 50001 (the app is not authorised in the guild).
  bool commands_authorized = true;
};

/// An application id that no other Options of this process, nor of another process running at
/// the same time, gets by default: bots of tests that share one database then never claim each
/// other's shards there. Near 1100000000000000001, the bot user's id.
std::string UniqueApplicationID();

struct Options {
  std::string token = "fake-bot-token";  // the bare token; clients send "Bot " + token
  std::string application_id = UniqueApplicationID();
  UserShape bot_user{"1100000000000000001", "kovrabot", "4821", "", "", true, false};
  milliseconds heartbeat_interval{1000};
  /// A connection that sends no heartbeat for heartbeat_interval * this factor is closed with
  /// heartbeat_timeout_close_code (the session stays resumable, as with Discord).
  double heartbeat_timeout_factor = 2.0;
  int heartbeat_timeout_close_code = 4000;
  milliseconds interaction_deadline{3000};
  /// Privileged intent bits "enabled in the developer portal"; others in IDENTIFY give 4014.
  std::uint64_t enabled_privileged_intents = 0;
  /// The window of one identify bucket: accepted IDENTIFYs of the same bucket
  /// (shard_id % max_concurrency) closer together than this get op 9 false (Discord: 5 s).
  /// Tests that re-identify on purpose may set 0.
  milliseconds identify_interval{5000};
  /// GET /gateway/bot's session_start_limit.max_concurrency: the number of identify buckets.
  int max_concurrency = 1;
  /// GET /gateway/bot's recommended shard count (`shards`); SetRecommendedShards changes it.
  int recommended_shards = 1;
  /// An IDENTIFY whose shard would hold more guilds than this is closed with 4011 (sharding
  /// required), as Discord does at 2,500 guilds; tests use small numbers.
  int max_guilds_per_shard = 2500;
  int session_start_total = 1000;
  int gateway_send_limit = 120;  // client payloads per window, else close 4008
  milliseconds gateway_send_window{60000};
  /// Per-bucket REST limit: requests per window for each (bucket, major parameter).
  int bucket_limit = 50;
  milliseconds bucket_window{1000};
  /// Global REST limit per second (interaction callbacks are exempt); 0 = none.
  int global_limit = 50;
  /// Echo the bot's own sent messages back as MESSAGE_CREATE, as Discord does.
  bool echo_bot_messages = true;
  /// Byte limit of one file in an upload (413 / 40005 above it).
  std::size_t max_file_size = 10 * 1024 * 1024;
  /// Dispatches kept per session for RESUME; a resume from before the oldest gets op 9 false.
  std::size_t replay_log_limit = 50000;
  /// Number of io threads.
  int threads = 2;

  // Gateway budgets and hostile behaviour.
  /// Session starts left at Start (GET /gateway/bot's session_start_limit.remaining); -1 = the
  /// whole total. An IDENTIFY with none left before the reset is refused with 4004 and a warning,
  /// and every open session is closed with 4004 too (Discord ends them all and resets the token;
  /// the emulator keeps the token).
  int session_start_remaining = -1;
  /// Time from Start until the session-start count resets (reset_after); then once a day.
  milliseconds session_start_reset_after{86400000};
  /// Every accepted IDENTIFY is answered by READY, the GUILD_CREATEs and then op 9 false.
  bool invalidate_after_ready = false;
  /// Listen on [::1] instead of 127.0.0.1 (the URLs then carry "[::1]").
  bool ipv6 = false;
  /// The heartbeat_interval HELLO announces, when not 0; heartbeat_interval still times the
  /// emulator's own heartbeat timeout.
  long long hello_heartbeat_interval_ms = 0;
};

// ---------- Recorders ----------

struct MultipartPart {
  std::string name;
  std::string filename;      // empty when the part had none
  std::string content_type;  // empty when the part had none
  std::string body;
};

struct RestRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::string query;                           // without '?'
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<Json> json;  // a JSON body (or payload_json of a multipart body), parsed
  std::vector<MultipartPart> parts;
  int status = 0;         // what the emulator answered (0 = connection dropped)
  std::string route_key;  // e.g. "POST /channels/{channel_id}/messages" (major id kept in major)
  std::string major;      // the major parameter's value, empty if none
  Clock::time_point time;
};

struct SentMessage {
  std::string id;
  std::string channel_id;
  std::string guild_id;  // empty for DMs
  std::string content;
  Json embeds = Json::array();
  Json body;  // the request body as sent (JSON or payload_json)
  std::vector<MultipartPart> files;
};

struct RoleGrant {
  std::string guild_id;
  std::string user_id;
  std::string role_id;
  std::string audit_log_reason;  // X-Audit-Log-Reason, URL-decoded; empty if none
};

struct ReplyFile {
  std::string part_name;  // "files[0]", or a legacy "file"/"file0"
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct InteractionReply {
  std::string interaction_id;
  int type = 0;
  Json data;     // the response's data (null if none)
  Json payload;  // the whole response object
  bool multipart = false;
  bool legacy_file_names = false;  // files sent as file/file0/... instead of files[n]
  std::vector<ReplyFile> files;
  milliseconds latency{0};  // time from the event being injected to the reply
};

/// An edit of an interaction's original response:
/// PATCH /webhooks/{application_id}/{interaction_token}/messages/@original.
struct OriginalEdit {
  std::string interaction_id;
  Json payload;  // the JSON body, or payload_json of a multipart body: the message fields
  bool multipart = false;
  std::vector<ReplyFile> files;
  milliseconds latency{0};  // time from the event being injected to the edit
};

enum class CommandChange { kCreated, kOverwritten, kDeleted };

struct CommandEvent {
  CommandChange change;
  std::string guild_id;  // empty for a global command
  std::string id;
  std::string name;
  Json command;  // the command object as returned (for deletes: as it was)
};

struct GatewayFrame {
  int connection = 0;  // index into Connections()
  int op = -1;         // -1 when the frame was not valid JSON
  Json d;
  std::string raw;
  Clock::time_point time;
};

struct GatewayConnection {
  int index = 0;
  std::string path;
  std::string query;  // without '?', e.g. "v=10&encoding=json"
  Clock::time_point opened;
  bool open = true;
  std::optional<int> client_close_code;  // close code the client sent, if it sent one
  std::optional<int> server_close_code;  // close code the emulator sent, if it did
  bool dropped = false;                  // ended without a close frame
  std::string session_id;                // the session identified or resumed on it
  std::string host;                      // the Host header of the upgrade request
  /// The shard of the session identified or resumed on it ([0, 1] without a `shard` field);
  /// -1 and 0 until then.
  int shard_id = -1, shard_count = 0;
  std::optional<Clock::time_point> identified;  // when its IDENTIFY was accepted
};

/// One accepted IDENTIFY (READY sent).
struct IdentifyRecord {
  int shard_id = 0;
  int shard_count = 1;
  Clock::time_point time;
  int connection = 0;  // index into Connections()
};

/// A session that receives its shard's dispatches (connected, or disconnected but resumable).
struct ShardSession {
  int shard_id = 0;
  int shard_count = 1;
  std::string session_id;
  int seq = 0;             // its last s
  bool connected = false;  // a connection carries it now
  int connection = -1;     // index into Connections() of that connection, -1 if none
};

// ---------- Event injection ----------

struct MessageShape {
  std::string guild_id;  // empty = a DM (then channel_id is the DM channel; see OpenDm)
  std::string channel_id;
  std::string author_id;  // a user added with AddUser
  std::string content;
  std::string webhook_id;  // non-empty: a webhook message (no member; author is the webhook)
  std::vector<std::string> mention_ids;
};

struct InteractionShape {
  std::string guild_id;  // empty = in a DM (top-level user, no member)
  std::string channel_id;
  std::string user_id;
  std::string command_name;
  /// The data.options array exactly as Discord would send it, e.g.
  /// [{"name":"set","type":1,"options":[{"name":"level","type":4,"value":12}]}].
  /// data.resolved is built from USER/ROLE/CHANNEL/MENTIONABLE values.
  Json options = Json::array();
  /// Overrides member.permissions (otherwise from the member's roles).
  std::optional<std::uint64_t> member_permissions;
  std::string command_id;  // empty = the id of the registered command of that name, if any
  int type = 2;            // 2 APPLICATION_COMMAND; 1 PING, 4 AUTOCOMPLETE ...
};

// The shapes' former names, kept so that tests written against them still build.
using UserSpec = UserShape;
using RoleSpec = RoleShape;
using ChannelSpec = ChannelShape;
using MemberSpec = MemberShape;
using GuildSpec = GuildShape;
using MessageSpec = MessageShape;
using InteractionSpec = InteractionShape;

struct InjectedInteraction {
  std::string id;
  std::string token;
  Json event;  // the INTERACTION_CREATE payload (d)
};

// ---------- Scripted REST/CDN failures ----------

struct Fault {
  enum class Kind {
    kStatus,         // status + Discord's JSON error body {"code", "message"}
    kBucket429,      // per-route 429 with retry_after and X-RateLimit-* + Retry-After
    kGlobal429,      // global 429: X-RateLimit-Global: true, scope global
    kShared429,      // shared-resource 429 (scope shared)
    kCloudflare429,  // 429 with an HTML body and no rate-limit headers (see EdgeBan429)
    kDelayHeaders,   // answer normally after `delay`
    kSlowBody,       // send the headers, then the body in small pieces over `delay`
    kDrop,           // close the connection without an answer
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  int code = 0;
  std::string message;
  double retry_after = 1.0;  // seconds, with decimals
  milliseconds delay{0};
  std::string body;          // kStatus: a raw body instead of Discord's JSON error (e.g. HTML)
  std::string content_type;  // with `body`

  static Fault Status(int status, int code, std::string message);
  static Fault ServerError(int status = 500);  // 500 JSON, 502/503/504 an HTML page
  static Fault Bucket429(double retry_after);
  static Fault Global429(double retry_after);
  static Fault Shared429(double retry_after);
  static Fault Cloudflare429();
  static Fault DelayHeaders(milliseconds delay);
  static Fault SlowBody(milliseconds duration);
  static Fault Drop();

  /// An edge's ban of the address: a 429 with an HTML body, no X-RateLimit-* headers and a
  /// Retry-After of `retry_after` seconds (rounded up to whole seconds, as HTTP sends it).
  static Fault EdgeBan429(double retry_after);
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds 127.0.0.1 (port 0 = ephemeral), starts the io threads, returns the port. Aborts the
  /// program on a bind error (a test cannot go on without its server).
  int Start(int port = 0);
  /// Closes every connection and joins the threads. Idempotent.
  void Stop();

  int port() const;
  std::string api_base() const;     // "http://127.0.0.1:PORT/api/v10"
  std::string cdn_base() const;     // "http://127.0.0.1:PORT"
  std::string gateway_url() const;  // "ws://127.0.0.1:PORT/gateway"
  std::string resume_url() const;   // "ws://127.0.0.1:PORT/gateway-resume"
  const Options& options() const;
  std::string token() const;        // the bare token
  std::string auth_header() const;  // "Bot " + token

  // ---------- Setup ----------
  void AddUser(const UserShape& user);
  void AddGuild(GuildShape guild);  // adds the bot as a member
  /// AddGuild while the bot runs: the bot joins the guild, and its shard gets the GUILD_CREATE
  /// Discord sends then (with the GUILDS intent).
  void JoinGuild(GuildShape guild);
  void AddMember(const std::string& guild_id, const MemberShape& member);
  void AddChannel(const std::string& guild_id, const ChannelShape& channel,
                  bool dispatch = false);  // dispatch: CHANNEL_CREATE to the client
  void UpdateChannel(const std::string& guild_id, const ChannelShape& channel,
                     bool dispatch = true);
  void DeleteChannel(const std::string& guild_id, const std::string& channel_id,
                     bool dispatch = true);
  void AddRole(const std::string& guild_id, const RoleShape& role, bool dispatch = false);
  void UpdateRole(const std::string& guild_id, const RoleShape& role, bool dispatch = true);
  void DeleteRole(const std::string& guild_id, const std::string& role_id, bool dispatch = true);
  void SetChannelAccess(const std::string& channel_id, ChannelAccess access);
  void SetBotPermissions(const std::string& guild_id, std::uint64_t permissions);
  void SetBotHighestRolePosition(const std::string& guild_id, int position);
  void SetDmsClosed(const std::string& user_id, bool closed);
  /// Opens (or returns) the DM channel between the bot and a user, as POST /users/@me/channels.
  std::string OpenDm(const std::string& user_id);
  /// A small fixed world: guild example::kGuild with a text channel, a second channel, roles and
  /// users alice, bob, carol (members) and dave (not a member).
  void SeedExample();

  // ---------- State ----------
  std::vector<std::string> MemberRoles(const std::string& guild_id,
                                       const std::string& user_id) const;
  /// Current commands of a guild as returned by the API.
  std::vector<Json> Commands(const std::string& guild_id) const;
  /// The application's global commands (PUT /applications/{app}/commands), in their order.
  std::vector<Json> GlobalCommands() const;
  std::vector<CommandEvent> CommandLog() const;
  std::vector<SentMessage> Messages() const;
  std::vector<SentMessage> MessagesIn(const std::string& channel_id) const;
  std::vector<RoleGrant> RoleGrants() const;
  std::vector<InteractionReply> Replies() const;
  std::optional<InteractionReply> ReplyTo(const std::string& interaction_id) const;
  std::vector<RestRequest> Requests() const;
  std::vector<GatewayFrame> ClientFrames() const;  // every frame any client sent, in order
  std::vector<GatewayConnection> Connections() const;
  int IdentifyCount() const;         // accepted IDENTIFYs (READY sent)
  int ResumeCount() const;           // successful RESUMEs (RESUMED sent)
  int ResumeCount(int shard) const;  // successful RESUMEs of sessions of that shard id
  /// Every accepted IDENTIFY in order, with its shard and time.
  std::vector<IdentifyRecord> IdentifyLog() const;
  /// The newest session (last READY or RESUMED), empty if none or it ended.
  std::string SessionId() const;
  /// The newest session's last s.
  int LastSequence() const;
  /// The sessions that receive dispatches now, one per shard (sorted by count, then id).
  std::vector<ShardSession> ShardSessions() const;
  /// shard id -> session id of ShardSessions() with the newest session's shard count.
  std::map<int, std::string> SessionIds() const;
  /// The guild's shard: (guild_id >> 22) % count (0 for an id that is not a number).
  static int ShardOf(const std::string& guild_id, int count);
  /// 401/403/429 answers (except shared 429s) within the last 10 minutes.
  int InvalidRequestCount() const;
  /// Protocol mistakes the emulator noticed but tolerated (legacy upload names, a gateway URL
  /// without ?v=10&encoding=json, a missing User-Agent, a resume sent to the discovery URL ...).
  std::vector<std::string> Warnings() const;
  /// Clears the request log, frames, messages, replies, grants and warnings (not the world).
  /// Returns how many replies it cleared, counted under the same lock, so that a caller that
  /// counts replies across clears misses none that arrive meanwhile.
  std::size_t ClearRecords();

  // Edits of original interaction responses, in the order they were accepted.
  std::vector<OriginalEdit> Edits() const;
  std::optional<OriginalEdit> WaitForEdit(const std::string& interaction_id,
                                          milliseconds timeout) const;

  // ---------- Waiting ----------
  /// Evaluates `predicate` (which may call any accessor) whenever the state changes, until it is
  /// true or the timeout passes. Returns its last value.
  bool WaitFor(const std::function<bool()>& predicate, milliseconds timeout) const;
  std::optional<InteractionReply> WaitForReply(const std::string& interaction_id,
                                               milliseconds timeout) const;
  /// Waits until at least n IDENTIFYs were accepted in all.
  bool WaitForIdentify(int n, milliseconds timeout) const;
  bool WaitForResume(int n, milliseconds timeout) const;
  /// Waits until at least n gateway connections were opened in all.
  bool WaitForConnections(int n, milliseconds timeout) const;
  /// Waits until at least n messages were sent in all (any channel).
  bool WaitForMessages(std::size_t n, milliseconds timeout) const;
  /// Waits until at least n REST requests matching method and pattern were answered.
  bool WaitForRequests(const std::string& method, const std::string& path_pattern, std::size_t n,
                       milliseconds timeout) const;

  // ---------- Gateway events ----------
  /// Sends a MESSAGE_CREATE built like Discord's (author.bot absent for humans, no guild_id or
  /// member in DMs, member without user, content emptied without MESSAGE_CONTENT ...). Returns
  /// the message id.
  std::string InjectMessage(const MessageShape& message);
  InjectedInteraction InjectInteraction(const InteractionShape& interaction);
  /// Sends any dispatch to the live session (or, while it is disconnected but resumable, only
  /// logs it for replay). Returns its s, or 0 when there is no session.
  int Dispatch(const std::string& event, Json d);

  /// Dispatch with `d` given as JSON text and sent exactly as written, for payloads that a Json
  /// value cannot carry safely (nesting deep enough to exhaust the stack of a recursive dump).
  int DispatchRaw(const std::string& event, const std::string& d_text);

  // ---------- Gateway faults (act on the newest open connection) ----------
  void SendReconnect();                     // op 7
  void SendInvalidSession(bool resumable);  // op 9 (false also ends the session)
  void SendHeartbeatRequest();              // server op 1
  void CloseGateway(int code, const std::string& reason = "");
  void DropGateway();                   // TCP close without a close frame
  void SetHeartbeatAcks(bool enabled);  // false: heartbeats are not acknowledged
  /// The next `identifies` IDENTIFYs and `resumes` RESUMEs (on any connection) are taken and
  /// never answered: no READY, RESUMED, op 9 or close; heartbeats are still acknowledged.
  void LeaveUnanswered(int identifies, int resumes);
  /// Forgets every session: a later RESUME gets op 9 false.
  void InvalidateSessions();

  // The same faults on the newest open connection that carries a session of shard `shard`
  // (any shard count); nothing happens when there is none.
  void SendReconnect(int shard);
  void SendInvalidSession(bool resumable, int shard);
  void CloseGateway(int code, const std::string& reason, int shard);
  void DropGateway(int shard);
  void HoldGateway(bool held, int shard);  // see HoldGateway(bool) below

  // ---------- Sharding knobs at run time ----------
  void SetRecommendedShards(int shards);  // GET /gateway/bot's `shards` from now on
  void SetMaxConcurrency(int buckets);    // identify buckets, and session_start_limit's field
  /// Session starts left in the current window (clamped to 0..total).
  void SetSessionStartRemaining(int remaining);
  void SetMaxGuildsPerShard(int guilds);  // the 4011 threshold for later IDENTIFYs
  /// true: every later READY is followed at once by close 4011 (sharding required), whatever
  /// the shard count and the recommendation, as a Discord whose figure went stale might.
  void SetShardingRequiredAfterReady(bool enabled);

  // ---------- Floods (for load drivers) ----------
  /// true: frames for the newest open connection queue up unsent; false: the queue goes out back
  /// to back, as fast as the socket takes it. Events injected while held thus arrive as one
  /// flood from a standing start, however long building them took.
  void HoldGateway(bool held);

  // ---------- Hostile gateway frames (act on the newest open connection) ----------
  /// Sends `text` as one text frame, exactly as given (need not be JSON).
  void SendGatewayFrame(const std::string& text);

  // ---------- REST/CDN faults ----------
  /// The next `times` requests whose method ("*" = any) and path match get `fault`. The pattern
  /// matches the full path without query; '*' matches within one segment, "**" anything.
  /// Example: QueueFault("POST", "/api/v10/channels/*/messages", Fault::Bucket429(0.25)).
  void QueueFault(const std::string& method, const std::string& path_pattern, Fault fault,
                  int times = 1);
  void ClearFaults();

  /// Gives one channel's message bucket (POST /channels/{id}/messages) a limit of its own:
  /// `limit` messages per `window`, announced in the X-RateLimit-* headers and enforced with
  /// 429s, as Discord does for a busy channel. A limit of 0 restores the default bucket.
  void SetChannelRateLimit(const std::string& channel_id, int limit, milliseconds window);

  // ---------- CDN ----------
  /// Serves exactly these bytes at `path` (e.g. "/avatars/1/abc.png").
  void SetCdnFile(const std::string& path, std::string bytes, const std::string& content_type);
  /// Answers `path` with a redirect (301/302/307/308) to `location`.
  void SetCdnRedirect(const std::string& path, const std::string& location, int status = 302);
  /// A real PNG (8-bit RGB(A)) of a solid colour, via cairo.
  static std::string MakePNG(int width, int height, std::uint32_t rgb);
  /// A real baseline JPEG of a solid colour, via TurboJPEG.
  static std::string MakeJPEG(int width, int height, std::uint32_t rgb);
  /// A real one-frame GIF.
  static std::string MakeGIF(int width, int height, std::uint32_t rgb);

  // ---------- Control (for the emulator program and demo scripts) ----------
  /// Runs one line of the control language and returns its output (one line of JSON or text).
  /// Also served as POST /_control (body = the line). `help` lists the commands.
  std::string Control(const std::string& line);

  struct Impl;  // the emulator's internals (impl.hpp); not for tests

 private:
  std::shared_ptr<Impl> impl_;
};

/// Ids of the world SeedExample builds.
namespace example {
inline constexpr const char* kGuild = "900000000000000001";
inline constexpr const char* kGeneral = "900000000000000010";      // text channel
inline constexpr const char* kAnnounce = "900000000000000011";     // text channel
inline constexpr const char* kVoice = "900000000000000012";        // voice channel
inline constexpr const char* kHidden = "900000000000000013";       // bot has no access (50001)
inline constexpr const char* kReadOnly = "900000000000000014";     // bot cannot send (50013)
inline constexpr const char* kRoleMember = "900000000000000101";   // position 1
inline constexpr const char* kRoleVeteran = "900000000000000102";  // position 2
inline constexpr const char* kRoleBot = "900000000000000103";      // position 10 (the bot's)
inline constexpr const char* kRoleAdmin = "900000000000000104";    // position 20, above the bot
inline constexpr const char* kAlice = "300000000000000001";  // member, avatar hash, admin role
inline constexpr const char* kBob = "300000000000000002";    // member, no avatar
inline constexpr const char* kCarol = "300000000000000003";  // member, DMs closed, legacy tag
inline constexpr const char* kDave = "300000000000000004";   // user, not a member
}  // namespace example

}  // namespace fakediscord
