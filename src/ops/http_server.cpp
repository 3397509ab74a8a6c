#include "ops/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"

namespace ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

common::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return common::Error("\"" + std::string(text) + "\" is not an address to listen on (" +
                         std::string(why) + "; e.g. 127.0.0.1:9464 or [::1]:9464)");
  };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("no port");
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address needs brackets");
    port = text.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  boost::system::error_code addr_ec;
  const auto addr = asio::ip::make_address(std::string(host), addr_ec);
  if (addr_ec) return bad("the host must be an IP address");
  // Brackets belong to IPv6 alone.
  if (text.front() == '[' && !addr.is_v6()) return bad("only an IPv6 address goes in brackets");
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

class HttpServer::Impl {
 public:
  Impl(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)), options_(options), acceptor_(io_) {}

  common::Status Listen(const ListenAddress& address) {
    try {
      const tcp::endpoint ep(asio::ip::make_address(address.host), address.port);
      acceptor_.open(ep.protocol());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      if (ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
      acceptor_.bind(ep);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
      return common::Error(e.code().message());
    }
    return common::Ok();
  }

  void Run() {
    Accept();
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        common::Logf("http: listener stopped: {}", e.what());
      }
    });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->open = false;
    }
    // Connections end with the io_context: the handlers that own them are destroyed with it.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return open_.load(); }

 private:
  class Connection;

  void Accept();
  // Starts a connection, or closes it at once when no room can be made.
  void Admit(tcp::socket socket);
  // Closes the oldest waiting connection that may give way to a newcomer: over the global cap
  // an idle one, over `client`'s cap that client's oldest idle one, or else its oldest one still
  // sending a request. False when there is none.
  bool MakeRoom(const std::string* client);

  HttpHandler handler_;
  HttpServerOptions options_;
  // Before io_: connections destroyed with the io_context still count themselves out. Only
  // open_ is read off the io thread.
  std::atomic<std::size_t> open_{0};
  std::map<std::string, std::size_t> per_client_;
  std::list<Connection*> waiting_;  // waiting for (the rest of) a request, longest first
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_{io_};
  // Answers may come from other threads: they reach the io_context only while the gate is
  // open, and Stop closes it before the io_context stops.
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Connections whose answer a deferred handler owes, by ticket; touched on the io thread only.
  // After io_ and the acceptor: they are closed before the io_context goes.
  std::map<std::uint64_t, std::shared_ptr<Connection>> parked_;
  std::uint64_t next_ticket_ = 0;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
  static constexpr std::chrono::seconds kLinger{1};
  static constexpr std::size_t kFirstRead = 4096;

 public:
  Connection(Impl* server, tcp::socket socket, std::string client)
      : server_(server), stream_(std::move(socket)), client_(std::move(client)) {
    ++server_->open_;
    ++server_->per_client_[client_];
  }
  ~Connection() { Release(); }

  void Start() { Read(true); }

  const std::string& client() const { return client_; }
  // A kept-alive connection that has not begun its next request.
  bool idle() const { return listed_ && idle_; }
  // Gives the connection's place to a newcomer.
  void Evict() { Close(); }

 private:
  // Waits for the next request: a new connection for its first within the read timeout; a
  // kept-alive one for a first byte of it within the idle timeout, then for the rest.
  void Read(bool fresh) {
    stream_.expires_after(server_->options_.read_timeout);
    if (fresh || buffer_.size() > 0) return ReadRequest();
    List(true);
    stream_.expires_after(server_->options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->stream_.expires_after(self->server_->options_.read_timeout);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    List(false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options_.max_header_bytes));
    parser_->body_limit(0);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // Enters the waiting list (keeping the place it has there), as idle or not.
  void List(bool idle) {
    idle_ = idle;
    if (listed_) return;
    place_ = server_->waiting_.insert(server_->waiting_.end(), this);
    listed_ = true;
  }

  void Unlist() {
    if (!listed_) return;
    server_->waiting_.erase(place_);
    listed_ = false;
  }

  // Counts the connection out, once: it holds no place any more.
  void Release() {
    if (released_) return;
    released_ = true;
    Unlist();
    --server_->open_;
    const auto it = server_->per_client_.find(client_);
    if (it != server_->per_client_.end() && --it->second == 0) server_->per_client_.erase(it);
  }

  void OnRead(beast::error_code ec) {
    Unlist();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec == http::error::header_limit) return Fail(431, "request header too large\n");
    if (ec == http::error::body_limit) return Fail(413, "a request carries no body here\n");
    if (ec) return Fail(400, "bad request\n");

    const auto& req = parser_->get();
    // A body whose length only the closing of the connection would tell: its end cannot be
    // found, so neither can the next request.
    if (req.count(http::field::transfer_encoding) != 0 && !req.chunked()) {
      return Fail(400, "bad request\n");
    }
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      return Write(MakeReply(405, "text/plain; charset=utf-8", "only GET and HEAD\n", false,
                             req.version(), req.keep_alive()),
                   true);
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view query;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
      query = target.substr(mark + 1);
      target = target.substr(0, mark);
    }
    if (server_->options_.deferred && Defer(target, query)) return;
    HttpReply reply;
    try {
      reply = server_->handler_(target);
    } catch (const std::exception& e) {
      reply = HttpReply{500, "text/plain; charset=utf-8", "internal error\n"};
    }
    Answer(std::move(reply));
  }

  // The answer to the request the parser holds (which stays put until it is written).
  void Answer(HttpReply reply) {
    const auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    auto res = MakeReply(reply.status, reply.content_type, std::move(reply.body), head,
                         req.version(), req.keep_alive(), reply.headers);
    Write(std::move(res), !req.keep_alive());
  }

  // Offers the request to the deferred handler; true when it took it. The connection waits,
  // parked with the server, until the answer is posted back to the io thread.
  bool Defer(std::string_view path, std::string_view query) {
    Impl* server = server_;
    const std::uint64_t ticket = ++server->next_ticket_;
    server->parked_.emplace(ticket, shared_from_this());
    HttpRespond respond = [server, gate = server->gate_, ticket](HttpReply reply) {
      std::lock_guard<std::mutex> lock(gate->mu);
      if (!gate->open) return;
      asio::post(server->io_, [server, ticket, reply = std::move(reply)]() mutable {
        auto it = server->parked_.find(ticket);
        if (it == server->parked_.end()) return;  // answered already
        auto conn = std::move(it->second);
        server->parked_.erase(it);
        conn->Answer(std::move(reply));
      });
    };
    bool taken = false;
    try {
      taken = server->options_.deferred(HttpRequestView{path, query, client_}, respond);
    } catch (const std::exception&) {
      server->parked_.erase(ticket);
      Answer(HttpReply{500, "text/plain; charset=utf-8", "internal error\n"});
      return true;
    }
    if (!taken) server->parked_.erase(ticket);
    return taken;
  }

  static http::response<http::string_body> MakeReply(
      int status, const std::string& type, std::string body, bool head, unsigned version,
      bool keep_alive, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, type);
    for (const auto& [name, value] : headers) res.set(name, value);
    if (status == 405) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    // HEAD: the headers of the GET answer, Content-Length included, and no body.
    if (head) res.body().clear();
    return res;
  }

  // An answer to a request that could not be read whole: the connection ends after it.
  void Fail(int status, std::string body) {
    Write(MakeReply(status, "text/plain; charset=utf-8", std::move(body), false, 11, false), true);
  }

  void Write(http::response<http::string_body> res, bool close) {
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    // The serializer must not recompute Content-Length from an emptied HEAD body.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*owned);
    stream_.expires_after(server_->options_.write_timeout);
    http::async_write(
        stream_, *sr,
        [self = shared_from_this(), owned, sr, close](beast::error_code ec, std::size_t) {
          if (ec) return self->Close();
          if (close) return self->Linger();
          self->Read(false);
        });
  }

  // Ends a connection whose request may not have been read whole: closing a socket with unread
  // bytes resets it, and the client could lose the answer it was just sent. So stop sending,
  // read and drop what still comes for a moment, then close.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLinger);
    Discard();
  }

  void Discard() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Discard();
                            });
  }

  void Close() {
    Release();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Impl* server_;  // outlives every connection: they die with its io_context
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> scratch_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const std::string client_;                // the peer's address; empty when it could not be read
  std::list<Connection*>::iterator place_;  // in waiting_, while listed_
  bool listed_ = false;
  bool idle_ = false;
  bool released_ = false;
};

void HttpServer::Impl::Accept() {
  acceptor_.async_accept(io_, [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: accepting again at once would only spin.
      accept_retry_.expires_after(std::chrono::milliseconds(100));
      accept_retry_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void HttpServer::Impl::Admit(tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  std::string client = ec ? std::string() : peer.address().to_string();
  const auto held = per_client_.find(client);
  const bool client_room = held == per_client_.end() ||
                           held->second < options_.max_connections_per_client || MakeRoom(&client);
  if (!client_room || (open_.load() >= options_.max_connections && !MakeRoom(nullptr))) {
    // No room: closed at once, without reading a byte of the request.
    socket.close(ec);
    return;
  }
  std::make_shared<Connection>(this, std::move(socket), std::move(client))->Start();
}

bool HttpServer::Impl::MakeRoom(const std::string* client) {
  Connection* pick = nullptr;
  for (Connection* c : waiting_) {
    if (client != nullptr && c->client() != *client) continue;
    if (c->idle()) {
      pick = c;
      break;
    }
    if (client != nullptr && pick == nullptr) pick = c;
  }
  if (pick == nullptr) return false;
  pick->Evict();
  return true;
}

common::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenAddress& address,
                                                              HttpHandler handler,
                                                              HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  if (auto st = impl->Listen(address); !st.ok()) return st.error();
  impl->Run();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_) impl_->Stop();
}

std::uint16_t HttpServer::port() const { return impl_->port(); }
std::size_t HttpServer::connections() const { return impl_->connections(); }

}  // namespace ops
