#pragma once

// Internals of the emulator shared by its .cpp files. Not for tests.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

// After the standard headers: this Boost's asio uses std::exchange without including <utility>.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fakediscord/fakediscord.hpp"

namespace fakediscord {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class WsConn;

/// A plain answer: status, headers, body. The network layer serialises it.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  enum class Action { kNormal, kDelayHeaders, kSlowBody, kDrop } action = Action::kNormal;
  milliseconds delay{0};
  // Set once the request is in the log: a route's handler logs it under the same lock as the
  // state it changed, so that a test never sees the change without the request that made it.
  bool logged = false;
};

/// One REST request on its way through a route's handler: the request, the route's path
/// parameters, the time it arrived and whether its body is multipart.
struct RestCall {
  RestRequest& rec;
  std::map<std::string, std::string>& params;
  Clock::time_point now;
  bool is_multipart = false;
};

struct GuildState {
  GuildShape shape;
  std::map<std::string, MemberShape> members;
};

struct GatewaySession {
  std::string id;
  int seq = 0;
  std::deque<std::pair<int, std::string>> log;  // (s, frame), the newest replay_log_limit
  std::uint64_t intents = 0;
  bool alive = true;
  std::weak_ptr<WsConn> conn;
  int shard_id = 0;
  int shard_count = 1;
};

struct InteractionState {
  std::string id;
  std::string token;
  int type = 2;
  Clock::time_point created;
  bool replied = false;
  std::string channel_id;
  std::string guild_id;
};

struct QueuedFault {
  std::string method;
  std::string pattern;
  Fault fault;
  int remaining = 0;
};

struct BucketState {
  int remaining = 0;
  Clock::time_point reset;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Options o) : opt(std::move(o)) {
    recommended_shards = opt.recommended_shards;
    max_concurrency = opt.max_concurrency;
    max_guilds_per_shard = opt.max_guilds_per_shard;
  }

  Options opt;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<int> port{0};
  std::atomic<bool> running{false};

  // All state below is guarded by mu.
  mutable std::mutex mu;
  std::map<std::string, UserShape> users;
  std::map<std::string, GuildState> guilds;
  std::vector<std::string> guild_order;
  std::map<std::string, std::string> channel_guild;   // guild channel -> guild
  std::map<std::string, std::string> dm_by_user;      // user -> DM channel
  std::map<std::string, std::string> dm_user;         // DM channel -> user
  std::map<std::string, std::vector<Json>> commands;  // guild -> commands in creation order
  std::map<std::string, std::vector<Clock::time_point>> command_creates;  // guild -> times
  std::vector<Json> global_commands;  // the application's global commands, in their order
  std::vector<CommandEvent> command_log;
  std::vector<SentMessage> messages;
  std::vector<RoleGrant> grants;
  std::vector<InteractionReply> replies;
  std::map<std::string, InteractionState> interactions;
  std::vector<RestRequest> requests;
  std::vector<GatewayFrame> frames;
  std::vector<GatewayConnection> connections;
  std::vector<std::weak_ptr<WsConn>> conns;
  std::vector<std::string> warnings;
  std::map<std::string, std::shared_ptr<GatewaySession>> sessions;
  /// The session each shard's dispatches go to: shard count -> shard id -> session. A newer
  /// IDENTIFY of the same shard takes the place; sessions of another count (a client that
  /// reshards) live beside it, as on Discord.
  std::map<int, std::map<int, std::shared_ptr<GatewaySession>>> live;
  std::shared_ptr<GatewaySession> newest;  // the last one identified or resumed
  int identify_count = 0;
  int resume_count = 0;
  std::map<int, int> resumes_by_shard;
  std::vector<IdentifyRecord> identify_log;
  std::uint64_t dispatches = 0;  // dispatches handed to a session, for "delivered" answers
  int session_starts = 0;        // IDENTIFYs accepted in the current session-start window
  Clock::time_point session_window_reset;
  int fatal_close_code = 0;  // the last 4004/4010/4012-4014 sent; a client must not come back
  int sharding_required_count = 0;                 // the shard count last refused with 4011
  std::map<int, Clock::time_point> last_identify;  // identify bucket -> last accepted IDENTIFY
  int recommended_shards = 1;
  int max_concurrency = 1;
  int max_guilds_per_shard = 2500;
  /// Guilds by shard for each shard count an IDENTIFY used: count -> shard id -> guilds in the
  /// order they were added. Built once per count, then kept up to date by AddGuild, so that a
  /// READY costs the shard's guilds and not all of them.
  std::map<int, std::unordered_map<int, std::vector<const GuildState*>>> shard_guilds;
  bool heartbeat_acks = true;
  int unanswered_identifies = 0;  // the next ones are taken and never answered
  int unanswered_resumes = 0;
  bool sharding_required_after_ready = false;  // every READY is followed by close 4011
  std::vector<QueuedFault> faults;
  std::map<std::string, BucketState> buckets;
  std::deque<Clock::time_point> global_window;
  std::deque<Clock::time_point> invalid_requests;
  struct CdnFile {
    std::string bytes;
    std::string content_type;
    std::string location;
    int status = 200;
  };
  std::map<std::string, CdnFile> cdn_files;
  std::vector<OriginalEdit> edits;
  std::map<std::string, std::pair<int, milliseconds>> channel_limits;  // channel -> limit, window
  std::uint64_t snowflake_counter = 0;
  std::uint64_t token_counter = 0;
  Clock::time_point started = Clock::now();

  std::function<std::string(const std::string&)> control_handler;

  // Change notification for the waiting helpers.
  mutable std::mutex wait_mu;
  mutable std::condition_variable wait_cv;
  std::uint64_t version = 0;
  void Notify();

  // Helpers (callers hold mu unless said otherwise).
  std::string NextSnowflake();
  std::string NextToken();
  void Warn(std::string text);  // takes mu
  void WarnLocked(std::string text);
  std::string GatewayUrl() const;
  std::string ResumeUrl() const;
  std::string HostPort() const;  // "127.0.0.1:PORT" or "[::1]:PORT"
  /// GET /gateway/bot's session_start_limit, rolling the window over when it has reset.
  Json SessionStartLimitJsonLocked(Clock::time_point now);
  void RollSessionWindowLocked(Clock::time_point now);

  // JSON builders.
  Json UserJson(const UserShape& u) const;
  Json RoleJson(const RoleShape& r) const;
  Json ChannelJson(const ChannelShape& c, const std::string& guild_id, bool with_guild_id) const;
  Json DmChannelJson(const std::string& channel_id, const std::string& user_id) const;
  Json MemberJson(const std::string& guild_id, const MemberShape& m, bool with_user) const;
  Json GuildCreateJson(const GuildState& g) const;
  std::uint64_t MemberPermissions(const GuildState& g, const MemberShape& m) const;
  std::uint64_t BotPermissions(const GuildState& g) const;
  const UserShape* FindUser(const std::string& id) const;
  GuildState* FindGuild(const std::string& id);
  ChannelShape* FindChannel(const std::string& channel_id, std::string* guild_id);
  std::string OpenDmLocked(const std::string& user_id);

  /// The sessions that receive dispatches of `guild_id` (empty: a DM or an event of no guild,
  /// which go to shard 0): one per shard count in use.
  std::vector<GatewaySession*> TargetsLocked(const std::string& guild_id);
  /// Appends a dispatch to the session's log and sends it on its connection; returns its s.
  int SendDispatchLocked(GatewaySession& session, const std::string& event, Json d);
  /// Logs an already built dispatch frame of sequence `s` and sends it on the connection.
  void LogAndSendLocked(GatewaySession& session, int s, std::string text);
  /// Dispatches to the live session of the guild's shard (see TargetsLocked); returns its s
  /// (0 = not sent because there is no session or the session lacks `intent`).
  int DispatchLocked(const std::string& event, Json d, std::uint64_t intent = 0,
                     const std::string& guild_id = "");
  void EchoBotMessageLocked(const Json& message);
  const std::unordered_map<int, std::vector<const GuildState*>>& ShardGuildsLocked(int count);
  /// The newest open connection (not closed by the emulator) carrying a session of `shard`.
  std::shared_ptr<WsConn> NewestConnOfShardLocked(int shard);
  /// Closes a connection with a code, with what the code does to its session.
  void CloseConnLocked(WsConn& conn, int code, const std::string& reason);

  // Gateway (called on a connection's strand).
  void OnGatewayOpen(const std::shared_ptr<WsConn>& conn, const std::string& path,
                     const std::string& query);
  void OnGatewayText(const std::shared_ptr<WsConn>& conn, const std::string& text);
  void OnGatewayClosed(const std::shared_ptr<WsConn>& conn, std::optional<int> client_code,
                       bool dropped);
  std::shared_ptr<WsConn> NewestConnLocked();
  using CloseFn = std::function<void(int, const char*)>;
  void HandleOpLocked(const std::shared_ptr<WsConn>& conn, int op, const Json& msg,
                      const CloseFn& close);
  void IdentifyLocked(const std::shared_ptr<WsConn>& conn, const Json& d, const CloseFn& close);
  void ResumeLocked(const std::shared_ptr<WsConn>& conn, const Json& d, const CloseFn& close);

  // HTTP (called on a connection's strand, without mu).
  Answer HandleHttp(const http::request<http::string_body>& req);
  Answer HandleRest(RestRequest& rec, const Fault* fault);
  // Appends `rec` with the status of `a` to the request log; `mu` is held.
  void LogRequestLocked(RestRequest rec, const Answer& a);
  Answer HandleCdn(const RestRequest& rec);

  // One handler per REST route (rest.cpp's kRoutes), called with mu held.
  Answer GetGatewayBot(RestCall& call);
  Answer ListCommands(RestCall& call);
  Answer UpsertCommand(RestCall& call);
  Answer GetCommand(RestCall& call);
  Answer DeleteCommand(RestCall& call);
  Answer ListGlobalCommands(RestCall& call);
  Answer OverwriteGlobalCommands(RestCall& call);
  // The global commands become `list` (validated); the ids of commands kept by name and type
  // stay, and unchanged ones keep their version.
  Answer ReplaceGlobalCommandsLocked(const Json& list, Clock::time_point now);
  Answer InteractionCallback(RestCall& call);
  Answer CreateMessage(RestCall& call);
  Answer GetChannel(RestCall& call);
  Answer AddMemberRole(RestCall& call);
  Answer RemoveMemberRole(RestCall& call);
  Answer GetGuildRoles(RestCall& call);
  Answer GetUser(RestCall& call);
  Answer CreateDm(RestCall& call);
  Answer EditOriginal(RestCall& call);
  std::optional<Answer> CommandGuildRefusal(RestCall& call);
  Answer ChangeMemberRole(RestCall& call, bool grant);
};

/// One gateway websocket connection. All I/O runs on its strand; Send/Close/Drop may be called
/// from any thread.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Server::Impl> impl, tcp::socket socket, int index);
  void Start(http::request<http::string_body> req);
  void Send(std::string text);
  void Close(int code, std::string reason);
  void Drop();
  void ArmHeartbeatTimer();
  void SetHold(bool held);
  int index() const { return index_; }

  // Per-connection gateway state, touched only under Impl::mu.
  bool identified = false;
  std::shared_ptr<GatewaySession> session;
  std::deque<Clock::time_point> sends;
  std::atomic<bool> server_closed{false};  // a close or drop was requested
  std::optional<Clock::time_point> last_beat;
  bool beat_requested = false;  // a server op 1 is outstanding

 private:
  struct Out {
    bool close = false;
    int code = 0;
    std::string text;
  };
  void DoRead();
  void OnRead(beast::error_code ec, std::size_t);
  void Pump();
  void Finish(std::optional<int> client_code, bool dropped);

  std::shared_ptr<Server::Impl> impl_;
  websocket::stream<beast::tcp_stream> ws_;
  net::any_io_executor strand_;  // the socket's strand
  net::steady_timer hb_timer_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool close_queued_ = false;
  bool finished_ = false;
  bool held_ = false;  // frames queue up unsent (HoldGateway)
  bool open_ = false;
  int index_;
};

// Free helpers.
std::string ToLower(std::string s);
bool MatchPattern(const std::string& pattern, const std::string& path);
std::vector<std::string> SplitPath(const std::string& path);
bool IsSnowflake(const std::string& s);
std::string IsoTimestamp(std::chrono::system_clock::time_point t);
std::string UrlDecode(const std::string& s);
/// Parses a multipart/form-data body; false when the boundary or framing is broken.
bool ParseMultipart(const std::string& content_type, const std::string& body,
                    std::vector<MultipartPart>* parts, std::string* error);
std::string RandomHex(std::size_t n);

}  // namespace fakediscord
