#pragma once

// Minimal hand-written HTTP and WebSocket clients for testing the emulator at the byte level,
// independent of the bot's own Discord layer. Every wait is bounded.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// After the standard headers: Boost.Asio uses std::exchange without including <utility>.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace rawclient {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using std::chrono::milliseconds;

struct HttpResult {
  int status = 0;                              // 0: no answer (connection dropped or timed out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) > 0; }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool content_length = true;  // false: send no Content-Length at all
};

/// One request on a fresh connection, answered within `timeout`.
inline HttpResult Http(int port, const HttpRequest& r, milliseconds timeout = milliseconds(5000)) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  HttpResult out;
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : r.headers) req.set(k, v);
  req.body() = r.body;
  if (r.content_length) req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bool done = false;
  stream.expires_after(timeout);
  stream.async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
          if (ec) return;
          http::async_read(stream, buf, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            done = true;
          });
        });
      });
  ioc.run();
  if (!done) return out;
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

/// A websocket client on its own io thread: frames are queued as they arrive.
class WsClient {
 public:
  WsClient(int port, const std::string& target) : ws_(ioc_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::error_code ec;
    ws_.next_layer().connect(ep, ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
      closed_ = true;
      return;
    }
    connected_ = true;
    ws_.read_message_max(64 * 1024 * 1024);
    DoRead();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsClient() {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    });
    if (thread_.joinable()) {
      // The read loop ends on the closed socket; stop() guards against anything pending.
      ioc_.stop();
      thread_.join();
    }
  }

  bool connected() const { return connected_; }

  void Send(std::string text) {
    net::post(ioc_, [this, text = std::move(text)]() mutable {
      out_.push_back({false, 0, std::move(text)});
      Pump();
    });
  }
  void Send(const Json& j) { Send(j.dump()); }
  void Send(const char* text) { Send(std::string(text)); }

  void Close(int code) {
    net::post(ioc_, [this, code] {
      out_.push_back({true, code, ""});
      Pump();
    });
  }

  /// Closes the TCP connection without a close frame.
  void Drop() {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    });
  }

  /// The next frame, parsed; nullopt on timeout or when the connection ended.
  std::optional<Json> Next(milliseconds timeout = milliseconds(3000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return Json::parse(f, nullptr, false);
  }

  /// Skips frames until one with this op (and event name, for op 0) arrives.
  std::optional<Json> NextOp(int op, const std::string& t = "",
                             milliseconds timeout = milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = Next(left);
      if (!f) return std::nullopt;
      if (f->value("op", -1) == op && (t.empty() || f->value("t", "") == t)) return f;
    }
    return std::nullopt;
  }

  /// Waits for the connection to end. Returns the server's close code, or -1 for a connection
  /// that ended without a close frame; nullopt if it is still open after the timeout.
  std::optional<int> WaitClosed(milliseconds timeout = milliseconds(3000)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return std::nullopt;
    return close_code_;
  }

 private:
  struct Out {
    bool close;
    int code;
    std::string text;
  };

  void DoRead() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        close_code_ = ec == websocket::error::closed ? static_cast<int>(ws_.reason().code) : -1;
        cv_.notify_all();
        return;
      }
      frames_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      DoRead();
    });
  }

  void Pump() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    if (out_.front().close) {
      ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(out_.front().code)),
                      [this](beast::error_code) {
                        writing_ = false;
                        out_.clear();
                      });
      return;
    }
    ws_.async_write(net::buffer(out_.front().text), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) return;
      out_.pop_front();
      Pump();
    });
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::thread thread_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool connected_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace rawclient
