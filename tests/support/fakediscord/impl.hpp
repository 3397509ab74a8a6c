#pragma once

// Internals of the emulator shared by its .cpp files. Not for tests.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

// After the standard headers: Boost.Asio uses std::exchange without including <utility>.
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
};

struct GuildState {
  GuildSpec shape;
  std::map<std::string, MemberSpec> members;
};

struct GatewaySession {
  std::string id;
  int seq = 0;
  std::deque<std::pair<int, std::string>> log;  // (s, frame), the newest replay_log_limit
  std::uint64_t intents = 0;
  bool alive = true;
  std::weak_ptr<WsConn> conn;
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
  explicit Impl(Options o) : opt(std::move(o)) {}

  Options opt;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<int> port{0};
  std::atomic<bool> running{false};

  // All state below is guarded by mu.
  mutable std::mutex mu;
  std::map<std::string, UserSpec> users;
  std::map<std::string, GuildState> guilds;
  std::vector<std::string> guild_order;
  std::map<std::string, std::string> channel_guild;   // guild channel -> guild
  std::map<std::string, std::string> dm_by_user;      // user -> DM channel
  std::map<std::string, std::string> dm_user;         // DM channel -> user
  std::map<std::string, std::vector<Json>> commands;  // guild -> commands in creation order
  std::map<std::string, std::vector<Clock::time_point>> command_creates;  // guild -> times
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
  std::shared_ptr<GatewaySession> live;
  int identify_count = 0;
  int resume_count = 0;
  int session_starts = 0;  // IDENTIFYs accepted in the current session-start window
  Clock::time_point session_window_reset;
  int fatal_close_code = 0;  // the last 4004/4010-4014 sent; a client must not come back
  std::optional<Clock::time_point> last_identify;
  bool heartbeat_acks = true;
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
  Json UserJson(const UserSpec& u) const;
  Json RoleJson(const RoleSpec& r) const;
  Json ChannelJson(const ChannelSpec& c, const std::string& guild_id, bool with_guild_id) const;
  Json DmChannelJson(const std::string& channel_id, const std::string& user_id) const;
  Json MemberJson(const std::string& guild_id, const MemberSpec& m, bool with_user) const;
  Json GuildCreateJson(const GuildState& g) const;
  std::uint64_t MemberPermissions(const GuildState& g, const MemberSpec& m) const;
  std::uint64_t BotPermissions(const GuildState& g) const;
  const UserSpec* FindUser(const std::string& id) const;
  GuildState* FindGuild(const std::string& id);
  ChannelSpec* FindChannel(const std::string& channel_id, std::string* guild_id);
  std::string OpenDmLocked(const std::string& user_id);

  /// Appends a dispatch to the live session and sends it; returns its s (0 = not sent because
  /// there is no session or the session lacks `intent`).
  int DispatchLocked(const std::string& event, Json d, std::uint64_t intent = 0);
  void EchoBotMessageLocked(const Json& message);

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
  Answer HandleCdn(const RestRequest& rec);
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
