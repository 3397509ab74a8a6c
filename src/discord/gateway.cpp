#include "discord/gateway.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "discord/gateway_payloads.hpp"
#include "discord/intake.hpp"
#include "discord/rest.hpp"
#include "discord/telemetry.hpp"

namespace discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kReconnectCloseCode = 4200;  // any code but 1000/1001 keeps the session resumable
constexpr std::size_t kMaxFrameBytes = 64u << 20;
// A read buffer that grew past this for one large frame is dropped afterwards, so that a single
// 50 MiB frame does not pin its memory until the next reconnect.
constexpr std::size_t kKeptReadBufferBytes = 1u << 20;
constexpr milliseconds kPauseStep{5};
constexpr milliseconds kComplaintInterval{60000};

// One connection attempt: the websocket and everything that lives and dies with it. Touched
// only on the Gateway thread.
template <class WS>
struct Conn {
  template <class... Args>
  Conn(asio::io_context& io, bool resume, Args&&... args)
      : ws(std::forward<Args>(args)...),
        resolver(io),
        resolve_deadline(io),
        heartbeat_timer(io),
        hello_timer(io),
        ready_timer(io),
        pause_timer(io),
        resuming(resume) {}

  WS ws;
  tcp::resolver resolver;
  tcp::resolver::results_type endpoints;
  asio::steady_timer resolve_deadline;  // the resolver has no deadline of its own
  asio::steady_timer heartbeat_timer;
  asio::steady_timer hello_timer;
  asio::steady_timer ready_timer;  // READY or RESUMED must follow IDENTIFY or RESUME in time
  asio::steady_timer pause_timer;
  std::deque<std::string> outbox;
  milliseconds interval{0};  // from HELLO; zero before it
  const bool resuming;       // RESUME instead of IDENTIFY
  Phase phase = Phase::kResolve;
  bool writing = false;  // a writer is draining the outbox
  bool closing = false;  // our close frame is on its way
  bool done = false;     // the read loop ended; timers and writers stop
  bool acked = true;     // the last heartbeat was acknowledged
  // When the heartbeat awaiting its ACK was sent.
  Clock::time_point beat_sent;
  std::optional<Clock::time_point> live_since;
  bool acked_while_live = false;
  bool identified = false;          // IDENTIFY sent on this connection
  std::optional<Decision> decided;  // set when this side chose to end the connection
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Ended {
  Outcome outcome;
  bool healthy = false;  // long enough up to reset the back-off
};

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

}  // namespace discord

// The I/O threads: one io_context per thread, so that a connection placed on one never has two
// of its steps running at once and needs no strand.
class discord::GatewayIO::Impl {
 public:
  explicit Impl(int threads) {
    ssl_ctx.set_default_verify_paths();
    ssl_ctx.set_verify_mode(ssl::verify_peer);
    const int n = std::max(1, threads);
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& io : contexts) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
  }

  ~Impl() {
    for (auto& io : contexts) io->stop();
    for (auto& t : threads_) t.join();
  }

  // The next thread in turn, so that shards spread evenly.
  asio::io_context& Next() { return *contexts[next.fetch_add(1) % contexts.size()]; }

  ssl::context ssl_ctx{ssl::context::tls_client};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next{0};
};

namespace discord {

GatewayIO::GatewayIO(int threads) : impl_(std::make_unique<Impl>(threads)) {}
GatewayIO::~GatewayIO() = default;
int GatewayIO::threads() const { return static_cast<int>(impl_->contexts.size()); }

class Gateway::Impl : public std::enable_shared_from_this<Gateway::Impl> {
 public:
  Impl(GatewayOptions options, DispatchFn on_dispatch, GatewayIO::Impl& io)
      : opt_(std::move(options)),
        dispatch_(std::move(on_dispatch)),
        secrets_(Secrets(opt_.token)),
        ssl_ctx_(io.ssl_ctx),
        io_(io.Next()),
        scheduler_(opt_.scheduler ? opt_.scheduler
                                  : std::make_shared<IdentifyScheduler>(opt_.session_start_limit,
                                                                        milliseconds(0))),
        backoff_(opt_.backoff_base, opt_.backoff_cap),
        rng_(std::random_device{}()) {}

  common::Status Start(std::string url) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_) return common::Error("gateway already opened");
      started_ = true;
    }
    gateway_url_ = std::move(url);
    // The first IDENTIFY's place is taken now, in the order the owner starts its shards.
    scheduler_->Enqueue(opt_.shard_id);
    Spawn(Run());
    return common::Ok();
  }

  common::Status WaitOpen(Clock::time_point deadline) {
    return Wait(deadline, "no READY from the gateway in time");
  }

  common::Status Open(std::string url, std::chrono::milliseconds timeout) {
    if (auto s = Start(std::move(url)); !s.ok()) return s;
    auto s = Wait(Clock::now() + timeout,
                  fmt::format("no READY from the gateway within {} ms", timeout.count()));
    if (!s.ok()) Stop(kReconnectCloseCode);
    return s;
  }

  common::Status Wait(Clock::time_point deadline, std::string timed_out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return open_state_ != OpenState::kPending; });
    if (open_state_ == OpenState::kReady) return common::Ok();
    if (open_state_ == OpenState::kFailed) return common::Error(open_error_);
    if (!last_error_.empty()) timed_out += " (last error: " + last_error_ + ")";
    return common::Error(timed_out, common::ErrorKind::kDeadlineExceeded);
  }

  // Ends the current connection with `code` and stops the loop; waits (bounded) until it has.
  // After that no dispatch and no callback comes from this connection any more.
  void Stop(int code) {
    auto begin_stop = [self = shared_from_this(), code] {
      self->stopping_ = true;
      self->stop_code_ = code;
      self->backoff_timer_.cancel();
      self->identify_timer_.cancel();
      if (self->abort_current_) self->abort_current_();
    };
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_ || finished_) {
        silenced_ = true;
        return;
      }
    }
    if (io_.get_executor().running_in_this_thread()) {
      // From a callback on this connection's thread, which cannot wait for itself: it ends by
      // itself.
      begin_stop();
      return;
    }
    asio::post(io_, begin_stop);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, opt_.close_timeout + std::chrono::seconds(1), [this] { return finished_; });
    // A connection stuck past that is left to end by itself, deaf and mute.
    silenced_ = true;
  }

  std::string session_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return session_id_;
  }
  std::optional<std::int64_t> seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
  }
  bool running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_ && !finished_;
  }
  int identify_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return identify_count_;
  }
  std::optional<int> identifies_left() const { return scheduler_->remaining(); }
  int shard_id() const { return opt_.shard_id; }
  int fatal_close_code() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_code_;
  }

 private:
  enum class OpenState { kPending, kReady, kFailed };

  // The token as configured ("Bot <token>") and bare: a server may echo either.
  static std::vector<std::string> Secrets(const std::string& token) {
    std::vector<std::string> s{token};
    if (token.rfind("Bot ", 0) == 0 && token.size() > 4) s.push_back(token.substr(4));
    return s;
  }

  // Pieces too: a close reason is at most 123 bytes, so an echoed token may arrive cut short.
  std::string Clean(std::string text) const { return RedactPieces(std::move(text), secrets_); }

  // Only while a connection carries a live session; the time it stopped is kept for down_for.
  void SetLive(bool live) {
    if (live_.exchange(live) == live) return;
    if (!live) down_since_ns_ = Clock::now().time_since_epoch().count();
  }

  void SetOpenState(OpenState s, std::string error = "") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (open_state_ != OpenState::kPending) return;
      open_state_ = s;
      open_error_ = std::move(error);
    }
    cv_.notify_all();
  }

  void NoteError(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = e;
  }

  // A line that a hostile or broken server could make us repeat without end.
  void Complain(LogLimiter& limiter, std::string_view line) {
    auto held = limiter.Admit(Clock::now());
    if (!held) return;
    if (*held == 0) {
      common::Log(line);
    } else {
      common::Logf("{} ({} more since the last such line)", line, *held);
    }
  }

  double Draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  milliseconds Uniform(milliseconds lo, milliseconds hi) {
    if (hi <= lo) return lo;
    return lo + milliseconds(static_cast<std::int64_t>(Draw() * (hi - lo).count()));
  }

  // ---------- The loop over connections ----------

  awaitable<void> Run() {
    std::string fatal;  // why the connection ended for good; empty when asked to stop
    try {
      fatal = co_await RunLoop();
    } catch (const std::exception& e) {
      fatal = "gateway loop failed: " + Clean(e.what());
      common::Logf("discord: {}", fatal);
    }
    bool was_ready = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      was_ready = open_state_ == OpenState::kReady;
      if (open_state_ == OpenState::kPending) {
        open_state_ = OpenState::kFailed;
        open_error_ = fatal.empty() ? "gateway stopped" : fatal;
      }
    }
    cv_.notify_all();
    // After Open succeeded nobody waits for this loop: without the callback the process would
    // stay up and deaf.
    auto& callback = fatal_close_code() == 4011 && opt_.on_sharding_required
                         ? opt_.on_sharding_required
                         : opt_.on_fatal;
    if (!fatal.empty() && was_ready && callback && !Silenced()) {
      try {
        callback(fatal);
      } catch (const std::exception& e) {
        common::Logf("discord: the fatal-close callback failed: {}", e.what());
      }
    }
  }

  bool Silenced() {
    std::lock_guard<std::mutex> lock(mu_);
    return silenced_;
  }

  // Runs `a` on this connection's thread, holding this object alive until it ends.
  void Spawn(awaitable<void> a) {
    asio::co_spawn(io_, Keep(shared_from_this(), std::move(a)), asio::detached);
  }
  static awaitable<void> Keep(std::shared_ptr<Impl> self, awaitable<void> a) {
    (void)self;
    co_await std::move(a);
  }

  // Returns the reason when the session ended for good, empty when asked to stop.
  awaitable<std::string> RunLoop() {
    for (;;) {
      if (stopping_) co_return "";
      const bool resume = !session_id().empty();
      if (!resume) {
        const milliseconds wait = scheduler_->BudgetWait();
        if (wait.count() > 0) {
          const std::string why = fmt::format(
              "no session starts left (of {} a day); waiting {} ms for the reset before "
              "identifying",
              scheduler_->total(), wait.count());
          common::Logf("discord: {}", why);
          NoteError(why);
          if (!co_await Sleep(wait)) co_return "";
          continue;
        }
      }
      const std::string& url = resume && !resume_url_.empty() ? resume_url_ : gateway_url_;
      Ended end = co_await Connect(url, resume);
      const Outcome& out = end.outcome;
      if (stopping_ || out.next == Next::kStop) co_return "";
      if (out.next == Next::kFatal) {
        common::Logf("discord: {}{}; not reconnecting", ShardPrefix(), out.reason);
        {
          std::lock_guard<std::mutex> lock(mu_);
          fatal_code_ = out.close_code.value_or(0);
        }
        co_return out.reason;
      }
      NoteError(out.reason);
      telemetry::CountReconnect(opt_.shard_id);
      if (out.next == Next::kIdentify && opt_.on_new_session) opt_.on_new_session();
      milliseconds delay =
          out.at_once ? backoff_.AtOnce(end.healthy, Draw()) : backoff_.Next(end.healthy, Draw());
      if (out.next == Next::kIdentify) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          session_id_.clear();
          seq_.reset();
        }
        resume_url_.clear();
        delay = std::max(delay, Uniform(opt_.reidentify_min, opt_.reidentify_max));
      }
      common::Logf("discord: {}gateway {}; {} in {} ms", ShardPrefix(), out.reason,
                   out.next == Next::kIdentify ? "identifying afresh" : "reconnecting",
                   delay.count());
      if (!co_await Sleep(delay)) co_return "";
    }
  }

  // Waits on the back-off timer (which Stop cancels); false when stopping.
  awaitable<bool> Sleep(milliseconds delay) {
    backoff_timer_.expires_after(delay);
    error_code ec;
    co_await backoff_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return !stopping_;
  }

  awaitable<Ended> Connect(std::string url, bool resume) {
    auto parsed = ParseGatewayURL(url);
    std::string refused;
    if (!parsed.ok()) {
      refused = "bad gateway URL: " + parsed.error().message();
    } else if (!parsed->tls && !opt_.allow_plaintext) {
      refused = "refusing an unencrypted ws:// gateway URL";
    }
    if (!refused.empty()) {
      ConnectionEnd e;
      e.phase = Phase::kCheckURL;
      e.error = std::move(refused);
      e.resuming = resume;
      e.stopping = stopping_;
      co_return Ended{DecideOutcome(e), false};
    }
    if (!resume) scheduler_->Enqueue(opt_.shard_id);
    if (parsed->tls) {
      co_return co_await Drive(std::make_shared<Conn<TlsWS>>(io_, resume, io_, ssl_ctx_), *parsed);
    }
    co_return co_await Drive(std::make_shared<Conn<PlainWS>>(io_, resume, io_), *parsed);
  }

  // ---------- One connection, step by step ----------

  template <class WS>
  awaitable<Ended> Drive(std::shared_ptr<Conn<WS>> c, GatewayURL url) {
    abort_current_ = [c] {
      c->resolver.cancel();
      beast::get_lowest_layer(c->ws).close();
    };
    error_code ec = co_await Resolve(c, url);
    if (!ec) ec = co_await ConnectSocket(c);
    if (!ec) ec = co_await HandshakeTls(c, url);
    if (!ec) ec = co_await HandshakeWebsocket(c, url);
    if (!ec) ec = co_await ReadUntilClosed(c);
    co_return Finish(c, ec);
  }

  template <class WS>
  awaitable<error_code> Resolve(std::shared_ptr<Conn<WS>> c, const GatewayURL& url) {
    c->phase = Phase::kResolve;
    if (stopping_) co_return asio::error::operation_aborted;
    auto expired = std::make_shared<bool>(false);
    c->resolve_deadline.expires_after(opt_.connect_timeout);
    c->resolve_deadline.async_wait([c, expired](error_code ec) {
      if (ec) return;
      *expired = true;
      c->resolver.cancel();
    });
    error_code ec;
    c->endpoints = co_await c->resolver.async_resolve(url.host, url.port,
                                                      asio::redirect_error(use_awaitable, ec));
    c->resolve_deadline.cancel();
    if (*expired) ec = asio::error::timed_out;
    co_return ec;
  }

  template <class WS>
  awaitable<error_code> ConnectSocket(std::shared_ptr<Conn<WS>> c) {
    c->phase = Phase::kConnect;
    if (stopping_) co_return asio::error::operation_aborted;
    auto& tcp_layer = beast::get_lowest_layer(c->ws);
    tcp_layer.expires_after(opt_.connect_timeout);
    error_code ec;
    co_await tcp_layer.async_connect(c->endpoints, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  }

  template <class WS>
  awaitable<error_code> HandshakeTls(std::shared_ptr<Conn<WS>> c, const GatewayURL& url) {
    if constexpr (!std::is_same_v<WS, TlsWS>) {
      co_return error_code();
    } else {
      c->phase = Phase::kTlsHandshake;
      if (stopping_) co_return asio::error::operation_aborted;
      auto& tls = c->ws.next_layer();
      // SNI and host-name verification are not implied by verify_peer: set both. SNI carries
      // host names only, never an address literal.
      if (!IsIPLiteral(url.host) &&
          !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      beast::get_lowest_layer(c->ws).expires_after(opt_.connect_timeout);
      error_code ec;
      co_await tls.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(use_awaitable, ec));
      co_return ec;
    }
  }

  template <class WS>
  awaitable<error_code> HandshakeWebsocket(std::shared_ptr<Conn<WS>> c, const GatewayURL& url) {
    c->phase = Phase::kWebsocketHandshake;
    if (stopping_) co_return asio::error::operation_aborted;
    // From here on the websocket's own timeouts apply, not the stream's.
    beast::get_lowest_layer(c->ws).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = opt_.connect_timeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    c->ws.set_option(to);
    c->ws.read_message_max(kMaxFrameBytes);
    error_code ec;
    co_await c->ws.async_handshake(HostHeader(url), url.target,
                                   asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    c->ws.text(true);
    to.handshake_timeout = opt_.close_timeout;  // now the closing handshake's
    c->ws.set_option(to);
    co_return ec;
  }

  template <class WS>
  awaitable<error_code> ReadUntilClosed(std::shared_ptr<Conn<WS>> c) {
    c->phase = Phase::kAwaitHello;
    if (stopping_) co_return asio::error::operation_aborted;
    abort_current_ = [this, c] { EndConn(c); };
    Spawn(HelloWatchdog(c));
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
      if (opt_.saturated) co_await PauseWhileSaturated(c);
      co_await c->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      const auto data = buffer.data();
      OnFrame(c, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBufferBytes) buffer = beast::flat_buffer();
    }
    co_return ec;
  }

  template <class WS>
  Ended Finish(const std::shared_ptr<Conn<WS>>& c, error_code ec) {
    c->done = true;
    // A place in the identify order that this connection never used would hold up the shards
    // behind it; the next connection takes a new one.
    if (!c->resuming && !c->identified) scheduler_->Cancel(opt_.shard_id);
    identify_timer_.cancel();
    c->heartbeat_timer.cancel();
    c->hello_timer.cancel();
    c->ready_timer.cancel();
    c->pause_timer.cancel();
    c->resolve_deadline.cancel();
    abort_current_ = nullptr;
    SetLive(false);
    ConnectionEnd e;
    e.phase = c->phase;
    e.resuming = c->resuming;
    e.stopping = stopping_;
    e.decided = c->decided;
    if (ec == websocket::error::closed) {
      const auto& reason = c->ws.reason();
      e.close_code = reason.code;
      telemetry::CountCloseCode(opt_.shard_id, reason.code);
      e.close_reason = Clean(std::string(reason.reason.data(), reason.reason.size()));
    } else {
      e.error = Clean(ec.message());
    }
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    const bool healthy =
        c->live_since && c->acked_while_live && Clock::now() - *c->live_since >= opt_.healthy_after;
    return Ended{DecideOutcome(e), healthy};
  }

  // The reader asks the hook before each frame and waits while it answers true, but never past
  // a quarter of the heartbeat interval, and while a heartbeat waits for its ACK never later
  // than half an interval before the next one is due: the ACK may be among the unread frames,
  // and one still missing then would make the link look dead. The reader then has that half
  // interval to read its way to the ACK. (It used not to pause at all while an ACK was due: in
  // a flood that let everything before the ACK in at once, tens of thousands of events.)
  template <class WS>
  awaitable<void> PauseWhileSaturated(std::shared_ptr<Conn<WS>> c) {
    if (c->interval.count() == 0) co_return;
    const auto until = Clock::now() + c->interval / 4;
    const auto may_pause = [&] {
      return c->acked || Clock::now() + c->interval / 2 < c->heartbeat_timer.expiry();
    };
    while (!c->done && !c->closing && may_pause() && Clock::now() < until && Saturated()) {
      c->pause_timer.expires_after(kPauseStep);
      error_code ec;
      co_await c->pause_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  bool Saturated() {
    try {
      return opt_.saturated();
    } catch (const std::exception& e) {
      common::Logf("discord: the saturation hook failed: {}", e.what());
      return false;
    }
  }

  // ---------- Frames ----------

  // MESSAGE_CREATE dispatches are read straight into `message` when the owner takes them so;
  // everything else as JSON.
  common::Result<Json> ReadFrame(std::string_view text, std::optional<MessageCreate>& message) {
    if (!opt_.on_message) return ParseGatewayFrame(text);
    auto read = ReadGatewayFrame(text);
    if (!read.ok()) return read.error();
    message = std::move(read->message);
    return std::move(read->frame);
  }

  template <class WS>
  void OnFrame(const std::shared_ptr<Conn<WS>>& c, std::string_view text) {
    std::optional<MessageCreate> message;
    common::Result<Json> parsed = ReadFrame(text, message);
    if (!parsed.ok() || !parsed->is_object()) {
      Complain(undecodable_log_, "discord: ignoring an undecodable gateway frame");
      return;
    }
    const Json& j = *parsed;
    static const Json kNull;
    auto d_it = j.find("d");
    const Json& d = d_it == j.end() ? kNull : *d_it;
    const std::optional<Opcode> op = OpcodeOf(IntField(j, "op").value_or(-1));
    if (!op) return;
    switch (*op) {
      case Opcode::kHello:
        OnHello(c, d);
        return;
      case Opcode::kHeartbeatAck:
        OnHeartbeatAck(c);
        return;
      case Opcode::kHeartbeat:
        SendHeartbeat(c);
        return;
      case Opcode::kReconnect:
        Decide(c, Next::kResume, "asked to reconnect (op 7)", true);
        return;
      case Opcode::kInvalidSession:
        if (d.is_boolean() && d.get<bool>()) {
          Decide(c, Next::kResume, "session invalidated (resumable)");
        } else {
          Decide(c, Next::kIdentify, "session invalidated");
        }
        return;
      case Opcode::kDispatch:
        OnDispatch(c, j, d, std::move(message));
        return;
      case Opcode::kIdentify:
      case Opcode::kResume:
        return;  // only ever sent
    }
  }

  template <class WS>
  void OnHeartbeatAck(const std::shared_ptr<Conn<WS>>& c) {
    if (!c->acked) {
      telemetry::ObserveHeartbeat(
          opt_.shard_id, std::chrono::duration<double>(Clock::now() - c->beat_sent).count());
    }
    c->acked = true;
    if (c->phase == Phase::kLive) c->acked_while_live = true;
  }

  template <class WS>
  void OnDispatch(const std::shared_ptr<Conn<WS>>& c, const Json& j, const Json& d,
                  std::optional<MessageCreate> message) {
    if (auto s = IntField(j, "s")) {
      std::lock_guard<std::mutex> lock(mu_);
      seq_ = *s;
    }
    const std::string type = StringField(j, "t");
    if (type == "READY") {
      if (!OnReady(c, d)) return;
    } else if (type == "RESUMED") {
      OnResumed(c);
    }
    try {
      if (Silenced()) return;
      if (message) {
        opt_.on_message(std::move(*message));
      } else if (dispatch_) {
        dispatch_(type, d);
      }
    } catch (const std::exception& e) {
      common::Logf("discord: dispatch of {} failed: {}", type, e.what());
    }
  }

  template <class WS>
  void OnHello(const std::shared_ptr<Conn<WS>>& c, const Json& d) {
    if (c->phase != Phase::kAwaitHello) return;
    c->phase = Phase::kAuthenticate;
    c->hello_timer.cancel();
    c->interval = ClampHeartbeatInterval(IntField(d, "heartbeat_interval"));
    Spawn(Heartbeat(c));
    if (c->resuming) {
      Send(c, ResumePayload(opt_.token, session_id(), seq()));
      telemetry::CountResume(opt_.shard_id);
      Spawn(ReadyWatchdog(c));
      return;
    }
    const milliseconds wait = scheduler_->Ask(opt_.shard_id);
    if (wait.count() == 0) {
      SendIdentify(c);
    } else {
      Spawn(IdentifyWhenAllowed(c, wait));
    }
  }

  // Heartbeats go on meanwhile, so the wait for a turn cannot make the link look dead.
  template <class WS>
  awaitable<void> IdentifyWhenAllowed(std::shared_ptr<Conn<WS>> c, milliseconds wait) {
    while (wait.count() > 0) {
      identify_timer_.expires_after(wait);
      error_code ec;
      co_await identify_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (c->done || c->closing || stopping_) co_return;
      wait = scheduler_->Ask(opt_.shard_id);
    }
    SendIdentify(c);
  }

  template <class WS>
  void SendIdentify(const std::shared_ptr<Conn<WS>>& c) {
    Send(c, IdentifyPayload(opt_.token, opt_.intents, opt_.shard_id, opt_.shard_count));
    Spawn(ReadyWatchdog(c));
    c->identified = true;
    telemetry::CountIdentify(opt_.shard_id);
    scheduler_->Spend();
    std::lock_guard<std::mutex> lock(mu_);
    ++identify_count_;
  }

  std::string ShardPrefix() const {
    if (opt_.shard_count <= 1) return "";
    return fmt::format("shard {}: ", opt_.shard_id);
  }

  // A READY counts only as the answer to this connection's IDENTIFY, and only with a session
  // id: anything else would drop the session we could still resume.
  template <class WS>
  bool OnReady(const std::shared_ptr<Conn<WS>>& c, const Json& d) {
    std::string id = StringField(d, "session_id");
    if (id.empty()) {
      Complain(stray_ready_log_, "discord: ignoring a READY without a session id");
      return false;
    }
    if (c->phase != Phase::kAuthenticate || c->resuming) {
      Complain(stray_ready_log_, "discord: ignoring a READY that answers no IDENTIFY");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_id_ = std::move(id);
    }
    resume_url_ = StringField(d, "resume_gateway_url");
    c->phase = Phase::kLive;
    c->live_since = Clock::now();
    c->ready_timer.cancel();
    SetLive(true);
    common::Logf("discord: {}gateway session ready", ShardPrefix());
    SetOpenState(OpenState::kReady);
    return true;
  }

  template <class WS>
  void OnResumed(const std::shared_ptr<Conn<WS>>& c) {
    if (c->phase != Phase::kAuthenticate || !c->resuming) return;
    c->phase = Phase::kLive;
    c->live_since = Clock::now();
    c->ready_timer.cancel();
    SetLive(true);
    common::Logf("discord: {}gateway session resumed", ShardPrefix());
  }

  // ---------- Ending a connection ----------

  template <class WS>
  void Decide(const std::shared_ptr<Conn<WS>>& c, Next next, std::string reason,
              bool at_once = false) {
    if (!c->decided) c->decided = Decision{next, std::move(reason), at_once};
    SetLive(false);
    CloseConn(c, kReconnectCloseCode);
  }

  // Stop: the close frame carries the owner's code. When a close to reconnect is already out,
  // the server's answer to it is not worth waiting for.
  template <class WS>
  void EndConn(const std::shared_ptr<Conn<WS>>& c) {
    if (c->done) return;
    c->pause_timer.cancel();
    if (c->closing) {
      beast::get_lowest_layer(c->ws).close();
    } else {
      CloseConn(c, stop_code_);
    }
  }

  template <class WS>
  void CloseConn(const std::shared_ptr<Conn<WS>>& c, int code) {
    if (c->closing || c->done) return;
    c->closing = true;
    Spawn(DoClose(c, code));
  }

  template <class WS>
  awaitable<void> DoClose(std::shared_ptr<Conn<WS>> c, int code) {
    error_code ec;
    co_await c->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                               asio::redirect_error(use_awaitable, ec));
    if (ec && !c->done) beast::get_lowest_layer(c->ws).close();
  }

  // ---------- Writing and heartbeats ----------

  template <class WS>
  void SendHeartbeat(const std::shared_ptr<Conn<WS>>& c) {
    c->beat_sent = Clock::now();
    Send(c, HeartbeatPayload(seq()));
  }

  template <class WS>
  void Send(const std::shared_ptr<Conn<WS>>& c, std::string text) {
    if (c->done || c->closing) return;
    c->outbox.push_back(std::move(text));
    if (!c->writing) {
      c->writing = true;
      Spawn(Writer(c));
    }
  }

  template <class WS>
  awaitable<void> Writer(std::shared_ptr<Conn<WS>> c) {
    while (!c->outbox.empty() && !c->done) {
      std::string msg = std::move(c->outbox.front());
      c->outbox.pop_front();
      error_code ec;
      co_await c->ws.async_write(asio::buffer(msg), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    c->outbox.clear();
    c->writing = false;
  }

  template <class WS>
  awaitable<void> Heartbeat(std::shared_ptr<Conn<WS>> c) {
    if (c->done) co_return;
    // The first beat comes after a random part of the interval, so that many clients
    // reconnecting at once do not beat in step.
    auto first = std::chrono::duration_cast<milliseconds>(c->interval * Draw());
    c->heartbeat_timer.expires_after(first);
    for (;;) {
      error_code ec;
      co_await c->heartbeat_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (c->done || c->closing) co_return;
      if (ec && ec != asio::error::operation_aborted) co_return;
      if (!c->acked) {
        Decide(c, Next::kResume, "heartbeat not acknowledged");
        co_return;
      }
      c->acked = false;
      SendHeartbeat(c);
      c->heartbeat_timer.expires_after(c->interval);
    }
  }

  // A server that takes the IDENTIFY or RESUME and never answers it would otherwise hold the
  // connection, heartbeats acknowledged and nothing delivered, for ever.
  template <class WS>
  awaitable<void> ReadyWatchdog(std::shared_ptr<Conn<WS>> c) {
    if (c->done || c->phase != Phase::kAuthenticate) co_return;
    c->ready_timer.expires_after(opt_.ready_timeout);
    error_code ec;
    co_await c->ready_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (c->done || c->closing || c->phase != Phase::kAuthenticate) co_return;
    Decide(c, Next::kResume,
           fmt::format("no {} within {} ms", c->resuming ? "RESUMED" : "READY",
                       opt_.ready_timeout.count()));
  }

  template <class WS>
  awaitable<void> HelloWatchdog(std::shared_ptr<Conn<WS>> c) {
    if (c->done || c->phase != Phase::kAwaitHello) co_return;
    c->hello_timer.expires_after(opt_.hello_timeout);
    error_code ec;
    co_await c->hello_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (c->done || c->phase != Phase::kAwaitHello) co_return;
    Decide(c, Next::kResume, "no HELLO from the gateway");
  }

  const GatewayOptions opt_;
  const DispatchFn dispatch_;
  const std::vector<std::string> secrets_;
  ssl::context& ssl_ctx_;  // the GatewayIO's, shared by every connection on it
  asio::io_context& io_;   // outlives this object (see GatewayIO)
  const std::shared_ptr<IdentifyScheduler> scheduler_;
  asio::steady_timer backoff_timer_{io_};
  asio::steady_timer identify_timer_{io_};
  // Gateway thread only:
  std::function<void()> abort_current_;
  Backoff backoff_;
  LogLimiter undecodable_log_{kComplaintInterval};
  LogLimiter stray_ready_log_{kComplaintInterval};
  std::mt19937_64 rng_;
  std::string resume_url_;
  bool stopping_ = false;
  int stop_code_ = kReconnectCloseCode;
  std::string gateway_url_;  // set before the loop starts

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  bool silenced_ = false;  // stopped: no dispatch and no callback from here on
  OpenState open_state_ = OpenState::kPending;
  std::string open_error_;
  std::string last_error_;
  std::string session_id_;
  std::optional<std::int64_t> seq_;
  int identify_count_ = 0;
  int fatal_code_ = 0;

 public:
  std::atomic<bool> live_{false};  // see Gateway::ready
  std::atomic<Clock::rep> down_since_ns_{Clock::now().time_since_epoch().count()};
  Clock::duration down_for() const {
    if (live_.load()) return Clock::duration::zero();
    return Clock::now() - Clock::time_point(Clock::duration(down_since_ns_.load()));
  }
  void Post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
};

Gateway::Gateway(GatewayOptions options, DispatchFn on_dispatch)
    : own_io_(std::make_unique<GatewayIO>(1)),
      impl_(std::make_shared<Impl>(std::move(options), std::move(on_dispatch), *own_io_->impl_)) {}

Gateway::Gateway(GatewayOptions options, DispatchFn on_dispatch, GatewayIO& io)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(on_dispatch), *io.impl_)) {}

Gateway::~Gateway() {
  impl_->Stop(kReconnectCloseCode);
  impl_.reset();
  // own_io_ goes next: its thread ends, and whatever steps of the connection were still pending
  // are dropped with it.
}

common::Status Gateway::Open(std::string url, std::chrono::milliseconds timeout) {
  return impl_->Open(std::move(url), timeout);
}
common::Status Gateway::Start(std::string url) { return impl_->Start(std::move(url)); }
common::Status Gateway::WaitOpen(std::chrono::steady_clock::time_point deadline) {
  return impl_->WaitOpen(deadline);
}
int Gateway::shard_id() const { return impl_->shard_id(); }
int Gateway::fatal_close_code() const { return impl_->fatal_close_code(); }

void Gateway::Close(int code) { impl_->Stop(code); }

std::string Gateway::session_id() const { return impl_->session_id(); }
std::optional<std::int64_t> Gateway::seq() const { return impl_->seq(); }
bool Gateway::running() const { return impl_->running(); }
bool Gateway::ready() const { return impl_->live_.load(); }
std::chrono::steady_clock::duration Gateway::down_for() const { return impl_->down_for(); }
void Gateway::Post(std::function<void()> fn) { impl_->Post(std::move(fn)); }
int Gateway::identify_count() const { return impl_->identify_count(); }
std::optional<int> Gateway::identifies_left() const { return impl_->identifies_left(); }

}  // namespace discord
