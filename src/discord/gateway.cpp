// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include "discord/gateway.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
#include <random>
#include <utility>

#include "common/log.hpp"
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

namespace {

constexpr int kReconnectCloseCode = 4200;  // any code but 1000/1001 keeps the session resumable

// kResume: reconnect and resume when a session exists (identify otherwise). kIdentify: the session
// is gone; drop it and identify afresh after a pause.
enum class Next { kResume, kIdentify, kFatal, kStop };

struct Outcome {
  Next next = Next::kResume;
  bool healthy = false;  // READY or RESUMED was seen on this connection
  std::string reason;
  int close_code = 0;
};

std::string_view FatalMeaning(int code) {
  switch (code) {
    case 4004:
      return "authentication failed";
    case 4010:
      return "invalid shard";
    case 4011:
      return "sharding required";
    case 4012:
      return "invalid API version";
    case 4013:
      return "invalid intents";
    case 4014:
      return "disallowed intents";
    default:
      return "fatal";
  }
}

template <class WS>
struct Conn {
  template <class... Args>
  explicit Conn(asio::io_context& io, Args&&... args)
      : ws(std::forward<Args>(args)...), resolver(io), heartbeat_timer(io), hello_timer(io) {}

  WS ws;
  tcp::resolver resolver;
  asio::steady_timer heartbeat_timer;
  asio::steady_timer hello_timer;
  std::deque<std::string> outbox;
  std::chrono::milliseconds interval{0};
  bool writing = false;
  bool open = false;     // the websocket handshake completed
  bool closing = false;  // our close frame is on its way
  bool done = false;     // the read loop ended; timers and writers stop
  bool hello = false;
  bool acked = true;
  std::chrono::steady_clock::time_point beat_sent;  // of the heartbeat awaiting its ACK
  bool healthy = false;
  std::optional<Next> decided;  // set when this side chose to end the connection
  std::string decided_reason;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

common::Result<GatewayURL> ParseGatewayURL(std::string_view url) {
  GatewayURL u;
  if (url.substr(0, 6) == "wss://") {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.substr(0, 5) == "ws://") {
    u.tls = false;
    url.remove_prefix(5);
  } else {
    return common::Error("gateway URL must begin with ws:// or wss://");
  }
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("gateway URL has a bad host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("gateway URL has a bad host");
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return common::Error("gateway URL has no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  std::string target(rest);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (target.find('?') == std::string::npos) target += "?v=10&encoding=json";
  u.target = std::move(target);
  return u;
}

CloseAction ActionForCloseCode(int code) {
  if (code == 4004 || (code >= 4010 && code <= 4014)) return CloseAction::kFatal;
  if (code == 4003 || code == 4005 || code == 4007 || code == 4009) return CloseAction::kIdentify;
  return CloseAction::kResume;
}

class Gateway::Impl {
 public:
  Impl(GatewayOptions options, DispatchFn on_dispatch)
      : opt_(std::move(options)), dispatch_(std::move(on_dispatch)), rng_(std::random_device{}()) {
    ssl_ctx_.set_default_verify_paths();
    ssl_ctx_.set_verify_mode(ssl::verify_peer);
  }

  ~Impl() { Stop(kReconnectCloseCode); }

  common::Status Open(std::string url, std::chrono::milliseconds timeout) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_) return common::Error("gateway already opened");
      started_ = true;
    }
    gateway_url_ = std::move(url);
    asio::co_spawn(io_, Run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return open_state_ != OpenState::kPending; });
    if (open_state_ == OpenState::kReady) return common::Ok();
    std::string error;
    if (open_state_ == OpenState::kFailed) {
      error = open_error_;
    } else {
      error = fmt::format("no READY from the gateway within {} ms", timeout.count());
      if (!last_error_.empty()) error += " (last error: " + last_error_ + ")";
    }
    lock.unlock();
    Stop(kReconnectCloseCode);
    return common::Error(error);
  }

  // Ends the current connection with `code`, stops the loop and joins the thread (bounded).
  void Stop(int code) {
    if (!thread_.joinable()) return;
    asio::post(io_, [this, code] {
      stopping_ = true;
      stop_code_ = code;
      backoff_timer_.cancel();
      if (abort_current_) abort_current_();
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, opt_.close_timeout + std::chrono::seconds(1),
                   [this] { return finished_; });
    }
    io_.stop();
    thread_.join();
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

 private:
  enum class OpenState { kPending, kReady, kFailed };

  std::string Clean(std::string text) const { return Redact(std::move(text), {opt_.token}); }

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

  std::chrono::milliseconds Uniform(std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
    if (hi <= lo) return lo;
    std::uniform_int_distribution<std::int64_t> d(lo.count(), hi.count() - 1);
    return std::chrono::milliseconds(d(rng_));
  }

  // Full back-off after consecutive failures; a connection that had been healthy reconnects
  // almost at once.
  std::chrono::milliseconds Backoff() {
    if (failures_ == 0)
      return Uniform(std::chrono::milliseconds(0), std::chrono::milliseconds(500));
    auto base = opt_.backoff_base;
    for (int i = 1; i < failures_ && base < opt_.backoff_cap; ++i) base *= 2;
    base = std::min(base, opt_.backoff_cap);
    return base / 2 +
           Uniform(std::chrono::milliseconds(0), base / 2 + std::chrono::milliseconds(1));
  }

  awaitable<void> Run() {
    try {
      co_await RunLoop();
    } catch (const std::exception& e) {
      common::Logf("discord: gateway loop failed: {}", Clean(e.what()));
      SetOpenState(OpenState::kFailed, Clean(e.what()));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      if (open_state_ == OpenState::kPending) {
        open_state_ = OpenState::kFailed;
        open_error_ = "gateway stopped";
      }
    }
    cv_.notify_all();
  }

  awaitable<void> RunLoop() {
    for (;;) {
      if (stopping_) co_return;
      bool resume = !session_id().empty();
      const std::string& url = resume && !resume_url_.empty() ? resume_url_ : gateway_url_;
      Outcome out = co_await Connect(url, resume);
      live_ = false;
      if (stopping_ || out.next == Next::kStop) co_return;
      if (out.next == Next::kFatal) {
        common::Logf("discord: {}; not reconnecting", out.reason);
        SetOpenState(OpenState::kFailed, out.reason);
        co_return;
      }
      NoteError(out.reason);
      telemetry::CountReconnect();
      failures_ = out.healthy ? 0 : failures_ + 1;
      auto delay = Backoff();
      if (out.next == Next::kIdentify) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          session_id_.clear();
          seq_.reset();
        }
        resume_url_.clear();
        delay = std::max(delay, Uniform(opt_.reidentify_min, opt_.reidentify_max));
      }
      common::Logf("discord: gateway {}; {} in {} ms", out.reason,
                   out.next == Next::kIdentify ? "identifying afresh" : "reconnecting",
                   delay.count());
      backoff_timer_.expires_after(delay);
      error_code ec;
      co_await backoff_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  awaitable<Outcome> Connect(std::string url, bool resume) {
    auto parsed = ParseGatewayURL(url);
    if (!parsed.ok()) {
      Outcome out;
      out.reason = "bad gateway URL: " + parsed.error().message();
      // A bad resume URL only costs the session; a bad discovery URL can never work.
      out.next = resume ? Next::kIdentify : Next::kFatal;
      co_return out;
    }
    if (!parsed->tls && !opt_.allow_plaintext) {
      Outcome out;
      out.reason = "refusing an unencrypted ws:// gateway URL";
      out.next = resume ? Next::kIdentify : Next::kFatal;
      co_return out;
    }
    if (parsed->tls) {
      auto c = std::make_shared<Conn<TlsWS>>(io_, io_, ssl_ctx_);
      co_return co_await Drive(c, *parsed, resume);
    }
    auto c = std::make_shared<Conn<PlainWS>>(io_, io_);
    co_return co_await Drive(c, *parsed, resume);
  }

  template <class WS>
  awaitable<Outcome> Drive(std::shared_ptr<Conn<WS>> c, GatewayURL url, bool resume) {
    Outcome out;
    error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(c->ws);
    abort_current_ = [c] {
      c->resolver.cancel();
      beast::get_lowest_layer(c->ws).close();
    };
    auto fail = [&](std::string_view step) {
      abort_current_ = nullptr;
      out.next = stopping_ ? Next::kStop : Next::kResume;
      out.reason = fmt::format("connection failed ({}: {})", step, ec.message());
      return out;
    };

    auto endpoints = co_await c->resolver.async_resolve(url.host, url.port,
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec || stopping_) co_return fail("resolve");
    tcp_layer.expires_after(opt_.connect_timeout);
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec || stopping_) co_return fail("connect");
    if constexpr (std::is_same_v<WS, TlsWS>) {
      auto& tls = c->ws.next_layer();
      // SNI and host-name verification are not implied by verify_peer: set both.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        co_return fail("tls");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      co_await tls.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(use_awaitable, ec));
      if (ec || stopping_) co_return fail("tls");
    }
    tcp_layer.expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = opt_.connect_timeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    c->ws.set_option(to);
    c->ws.read_message_max(64u << 20);
    std::string host = url.host;
    if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
    co_await c->ws.async_handshake(host, url.target, asio::redirect_error(use_awaitable, ec));
    if (ec || stopping_) co_return fail("websocket handshake");
    c->ws.text(true);
    to.handshake_timeout = opt_.close_timeout;
    c->ws.set_option(to);
    c->open = true;
    abort_current_ = [this, c] { CloseConn(c, stop_code_); };
    asio::co_spawn(io_, HelloWatchdog(c), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await c->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      OnFrame(c, beast::buffers_to_string(buffer.data()), resume);
    }
    c->done = true;
    c->heartbeat_timer.cancel();
    c->hello_timer.cancel();
    abort_current_ = nullptr;
    out.healthy = c->healthy;
    if (ec == websocket::error::closed) {
      out.close_code = c->ws.reason().code;
      telemetry::CountCloseCode(out.close_code);
    }
    error_code ignored;
    tcp_layer.socket().close(ignored);

    if (stopping_) {
      out.next = Next::kStop;
    } else if (c->decided) {
      out.next = *c->decided;
      out.reason = c->decided_reason;
    } else if (ec == websocket::error::closed) {
      const int code = out.close_code;
      const auto& reason = c->ws.reason().reason;
      std::string why = Clean(std::string(reason.data(), reason.size()));
      switch (ActionForCloseCode(code)) {
        case CloseAction::kFatal:
          out.next = Next::kFatal;
          out.reason = fmt::format("gateway closed with code {} ({}{}{})", code, FatalMeaning(code),
                                   why.empty() ? "" : ": ", why);
          break;
        case CloseAction::kIdentify:
          out.next = Next::kIdentify;
          out.reason = fmt::format("closed with code {}", code);
          break;
        case CloseAction::kResume:
          out.next = Next::kResume;
          out.reason = fmt::format("closed with code {}", code);
          break;
      }
    } else {
      out.next = Next::kResume;
      out.reason = fmt::format("connection lost ({})", ec.message());
    }
    co_return out;
  }

  template <class WS>
  void OnFrame(const std::shared_ptr<Conn<WS>>& c, const std::string& text, bool resume) {
    auto parsed = ParseJSON(text);
    if (!parsed.ok() || !parsed->is_object()) {
      common::Log("discord: ignoring an undecodable gateway frame");
      return;
    }
    const Json& j = *parsed;
    const int op = static_cast<int>(IntField(j, "op").value_or(-1));
    static const Json kNull;
    auto d_it = j.find("d");
    const Json& d = d_it == j.end() ? kNull : *d_it;
    switch (op) {
      case 10: {  // HELLO
        if (c->hello) return;
        c->hello = true;
        c->hello_timer.cancel();
        auto ms = IntField(d, "heartbeat_interval").value_or(0);
        if (ms <= 0) ms = 41250;
        c->interval = std::chrono::milliseconds(ms);
        asio::co_spawn(io_, Heartbeat(c), asio::detached);
        if (resume) {
          Json payload = {
              {"op", 6},
              {"d", {{"token", opt_.token}, {"session_id", session_id()}, {"seq", SeqJSON()}}}};
          Send(c, payload.dump());
          telemetry::CountResume();
        } else {
          Json payload = {
              {"op", 2},
              {"d",
               {{"token", opt_.token},
                {"intents", opt_.intents},
                {"properties", {{"os", "linux"}, {"browser", "kovra"}, {"device", "kovra"}}}}}};
          Send(c, payload.dump());
          telemetry::CountIdentify();
        }
        return;
      }
      case 11:
        if (!c->acked) {
          telemetry::ObserveHeartbeat(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - c->beat_sent)
                  .count());
        }
        c->acked = true;
        return;
      case 1:
        SendHeartbeat(c);
        return;
      case 7:
        Decide(c, Next::kResume, "asked to reconnect (op 7)");
        return;
      case 9:
        if (d.is_boolean() && d.get<bool>()) {
          Decide(c, Next::kResume, "session invalidated (resumable)");
        } else {
          Decide(c, Next::kIdentify, "session invalidated");
        }
        return;
      case 0:
        break;
      default:
        return;
    }
    if (auto s = IntField(j, "s")) {
      std::lock_guard<std::mutex> lock(mu_);
      seq_ = *s;
    }
    const std::string type = StringField(j, "t");
    if (type == "READY") {
      {
        std::lock_guard<std::mutex> lock(mu_);
        session_id_ = StringField(d, "session_id");
      }
      resume_url_ = StringField(d, "resume_gateway_url");
      c->healthy = true;
      live_ = true;
      common::Log("discord: gateway session ready");
      SetOpenState(OpenState::kReady);
    } else if (type == "RESUMED") {
      c->healthy = true;
      live_ = true;
      common::Log("discord: gateway session resumed");
    }
    try {
      if (dispatch_) dispatch_(type, d);
    } catch (const std::exception& e) {
      common::Logf("discord: dispatch of {} failed: {}", type, e.what());
    }
  }

  Json SeqJSON() const {
    auto s = seq();
    return s ? Json(*s) : Json(nullptr);
  }

  template <class WS>
  void Decide(const std::shared_ptr<Conn<WS>>& c, Next next, std::string reason) {
    if (!c->decided) {
      c->decided = next;
      c->decided_reason = std::move(reason);
    }
    CloseConn(c, kReconnectCloseCode);
  }

  template <class WS>
  void CloseConn(const std::shared_ptr<Conn<WS>>& c, int code) {
    if (c->closing || c->done) return;
    c->closing = true;
    asio::co_spawn(io_, DoClose(c, code), asio::detached);
  }

  template <class WS>
  awaitable<void> DoClose(std::shared_ptr<Conn<WS>> c, int code) {
    error_code ec;
    co_await c->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                               asio::redirect_error(use_awaitable, ec));
    if (ec && !c->done) beast::get_lowest_layer(c->ws).close();
  }

  template <class WS>
  void SendHeartbeat(const std::shared_ptr<Conn<WS>>& c) {
    Json beat = {{"op", 1}, {"d", SeqJSON()}};
    c->beat_sent = std::chrono::steady_clock::now();
    Send(c, beat.dump());
  }

  template <class WS>
  void Send(const std::shared_ptr<Conn<WS>>& c, std::string text) {
    if (c->done || c->closing) return;
    c->outbox.push_back(std::move(text));
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io_, Writer(c), asio::detached);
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
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(c->interval * jitter(rng_));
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

  template <class WS>
  awaitable<void> HelloWatchdog(std::shared_ptr<Conn<WS>> c) {
    if (c->done || c->hello) co_return;
    c->hello_timer.expires_after(opt_.hello_timeout);
    error_code ec;
    co_await c->hello_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (c->done || c->hello) co_return;
    Decide(c, Next::kResume, "no HELLO from the gateway");
  }

  const GatewayOptions opt_;
  const DispatchFn dispatch_;
  ssl::context ssl_ctx_{ssl::context::tls_client};
  // Declared before everything that holds sockets or timers, so that it is destroyed last.
  asio::io_context io_;
  asio::steady_timer backoff_timer_{io_};
  std::function<void()> abort_current_;  // Gateway thread only
  std::mt19937_64 rng_;                  // Gateway thread only
  std::string gateway_url_;              // set before the thread starts
  std::string resume_url_;               // Gateway thread only
  bool stopping_ = false;                // Gateway thread only
  int stop_code_ = kReconnectCloseCode;  // Gateway thread only
  int failures_ = 0;                     // Gateway thread only
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  OpenState open_state_ = OpenState::kPending;
  std::string open_error_;
  std::string last_error_;
  std::string session_id_;
  std::optional<std::int64_t> seq_;

 public:
  std::atomic<bool> live_{false};  // see Gateway::ready
};

Gateway::Gateway(GatewayOptions options, DispatchFn on_dispatch)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(on_dispatch))) {}

Gateway::~Gateway() = default;

common::Status Gateway::Open(std::string url, std::chrono::milliseconds timeout) {
  return impl_->Open(std::move(url), timeout);
}

void Gateway::Close(int code) { impl_->Stop(code); }

std::string Gateway::session_id() const { return impl_->session_id(); }
std::optional<std::int64_t> Gateway::seq() const { return impl_->seq(); }
bool Gateway::running() const { return impl_->running(); }
bool Gateway::ready() const { return impl_->live_.load(); }

}  // namespace discord
