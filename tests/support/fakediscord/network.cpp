// The emulator's network side: the listener, HTTP connections (with the scripted slow and
// dropped answers) and gateway websocket connections. Protocol decisions live in rest.cpp and
// gateway.cpp; this file only moves bytes.

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {

// One accepted TCP connection, serving its requests one after another: DoRead, OnRead, one of the
// write paths, AfterWrite, then DoRead again. Pending handlers hold a shared pointer to the
// object, so it lives while some operation is outstanding and is destroyed, closing the socket,
// once a handler returns without starting another.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(std::shared_ptr<Server::Impl> impl, tcp::socket socket)
      : impl_(std::move(impl)), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

  // Enters DoRead through the stream's executor, the strand DoAccept made for this socket, so that
  // handlers of one connection do not overlap even with several io_context threads. It needs a
  // shared_ptr owner for shared_from_this and so cannot be called from the constructor.
  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    // A parser takes a single message, so a new one is built per request. buf_ is kept, because a
    // read may already have pulled in bytes of the next request.
    parser_.emplace();
    parser_->body_limit(64 * 1024 * 1024);
    // This also bounds an idle keep-alive connection: without a complete request in 60 seconds the
    // read fails and OnRead shuts the socket down.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    if (websocket::is_upgrade(req)) {
      // The time limit set by DoRead is for plain HTTP; it is lifted before the socket passes to a
      // WsConn, where silence is normal.
      stream_.expires_never();
      int index;
      {
        std::lock_guard lock(impl_->mu);
        // The index is the record's place in connections, so reading the size and pushing the
        // record happen under one lock; otherwise two simultaneous upgrades could get the same
        // index. WsConn::Pump uses it later to store the close code.
        index = static_cast<int>(impl_->connections.size());
        GatewayConnection rec;
        rec.index = index;
        rec.opened = Clock::now();
        std::string target(req.target());
        std::size_t q = target.find('?');
        // Without a '?' q is npos and substr(0, q) keeps the whole target. "/gateway?v=10" is
        // split into "/gateway" and "v=10".
        rec.path = target.substr(0, q);
        rec.query = q == std::string::npos ? "" : target.substr(q + 1);
        rec.host = std::string(req[http::field::host]);
        impl_->connections.push_back(rec);
      }
      // Moves the socket out of stream_. No handler of this HttpConn is pending afterwards, so the
      // object goes away when OnRead returns.
      auto ws = std::make_shared<WsConn>(impl_, stream_.release_socket(), index);
      {
        std::lock_guard lock(impl_->mu);
        // The entry does not keep the connection alive: Stop goes through lock() and expired() to
        // see which ones still exist. It is added before Start, so a connection still in its
        // handshake can be found too.
        impl_->conns.push_back(ws);
      }
      ws->Start(std::move(req));
      return;
    }
    keep_alive_ = req.keep_alive();
    Answer answer = impl_->HandleHttp(req);
    if (answer.action == Answer::Action::kDrop) {
      beast::error_code ignored;
      // Lingering for zero seconds makes close() send a reset instead of an orderly end, so the
      // client sees a broken connection and not an empty answer.
      stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
      stream_.socket().close(ignored);
      return;
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::server, "fakediscord");
    res.set(http::field::date, "Thu, 01 Jan 2026 00:00:00 GMT");
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    // set() replaces a field of the same name, so a header listed by the answer wins over the
    // server, date and content type set above.
    for (auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive_);
    // Works out Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    std::ostringstream os;
    // The whole answer is turned into one string first, which lets the slow delivery below cut it
    // at byte positions. out_ is a member because the asynchronous write reads from it after this
    // function has returned.
    os << res;
    out_ = os.str();
    if (answer.action == Answer::Action::kDelayHeaders) {
      timer_.expires_after(answer.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->WriteAll(); });
      return;
    }
    if (answer.action == Answer::Action::kSlowBody) {
      // The blank line ends the head; adding 4 keeps its "\r\n\r\n" with the head, so the first
      // piece is a complete header block.
      std::size_t head_end = out_.find("\r\n\r\n");
      head_end = head_end == std::string::npos ? out_.size() : head_end + 4;
      std::size_t body_size = out_.size() - head_end;
      constexpr int kPieces = 10;
      pieces_.clear();
      pieces_.push_back(out_.substr(0, head_end));
      // Division rounding up, so that the body makes at most ten pieces: 95 bytes give a step of
      // (95 + 9) / 10 = 10 and ten pieces, the last of 5 bytes. An empty body adds none, and only
      // the head is sent.
      std::size_t step = std::max<std::size_t>(1, (body_size + kPieces - 1) / kPieces);
      for (std::size_t i = head_end; i < out_.size(); i += step)
        pieces_.push_back(out_.substr(i, step));
      // WritePiece waits this long after a piece. With a delay of 1000 ms and a full ten body
      // pieces the pause is 100 ms, and as the head is a piece too, the last bytes leave about a
      // second after the head.
      piece_delay_ = answer.delay / kPieces;
      next_piece_ = 0;
      WritePiece();
      return;
    }
    WriteAll();
  }

  void WriteAll() {
    net::async_write(
        stream_, net::buffer(out_),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->AfterWrite(ec); });
  }

  // Sends pieces_[next_piece_], waits piece_delay_ and calls itself until the pieces run out, then
  // joins the common path in AfterWrite. pieces_ must not change meanwhile, as the write refers to
  // its strings; no new request is read until AfterWrite, so it does not.
  void WritePiece() {
    if (next_piece_ >= pieces_.size()) {
      AfterWrite({});
      return;
    }
    net::async_write(stream_, net::buffer(pieces_[next_piece_]),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       ++self->next_piece_;
                       self->timer_.expires_after(self->piece_delay_);
                       self->timer_.async_wait([self](beast::error_code) { self->WritePiece(); });
                     });
  }

  void AfterWrite(beast::error_code ec) {
    if (ec) return;
    // Closing only the sending side lets the client read the answer to its end. Nothing is started
    // after that, so the connection is released.
    if (!keep_alive_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    DoRead();
  }

  std::shared_ptr<Server::Impl> impl_;
  beast::tcp_stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  std::vector<std::string> pieces_;
  std::size_t next_piece_ = 0;
  milliseconds piece_delay_{0};
  bool keep_alive_ = true;
};

// Accepts one socket and then calls itself for the next. Each socket gets a strand of its own,
// which HttpConn and later WsConn run on. An accept error while running is skipped and accepting
// goes on; once Stop has cleared running, the chain ends.
void DoAccept(const std::shared_ptr<Server::Impl>& impl) {
  impl->acceptor->async_accept(net::make_strand(*impl->ioc),
                               [impl](beast::error_code ec, tcp::socket socket) {
                                 if (ec) {
                                   if (!impl->running) return;
                                 } else {
                                   // As a server does: each frame leaves when written, not
                                   // held back for the acknowledgement of the one before.
                                   beast::error_code ignored;
                                   socket.set_option(tcp::no_delay(true), ignored);
                                   std::make_shared<HttpConn>(impl, std::move(socket))->Start();
                                 }
                                 if (impl->running) DoAccept(impl);
                               });
}

}  // namespace

// ---------- WsConn ----------

WsConn::WsConn(std::shared_ptr<Server::Impl> impl, tcp::socket socket, int index)
    : impl_(std::move(impl)),
      ws_(std::move(socket)),
      strand_(ws_.get_executor()),
      hb_timer_(strand_),
      index_(index) {}

// Completes the handshake for a request HttpConn has already read. The request is shared between
// the handlers because its target is needed again after the accept, to hand path and query to the
// gateway.
void WsConn::Start(http::request<http::string_body> req) {
  auto self = shared_from_this();
  auto shared_req = std::make_shared<http::request<http::string_body>>(std::move(req));
  net::dispatch(strand_, [self, shared_req] {
    // Large frames are read whole and refused by the gateway with 4002, as Discord does.
    self->ws_.read_message_max(1024 * 1024);
    self->ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "fakediscord"); }));
    self->ws_.async_accept(*shared_req, [self, shared_req](beast::error_code ec) {
      net::dispatch(self->strand_, [self, shared_req, ec] {
        if (ec) {
          // open_ is still false here, so Finish closes the socket without telling the gateway
          // about a connection it has not been told was opened.
          self->Finish(std::nullopt, true);
          return;
        }
        self->open_ = true;
        std::string target(shared_req->target());
        std::size_t q = target.find('?');
        // The gateway learns of the connection before the first read starts, so OnGatewayText
        // cannot arrive ahead of OnGatewayOpen.
        self->impl_->OnGatewayOpen(self, target.substr(0, q),
                                   q == std::string::npos ? "" : target.substr(q + 1));
        self->DoRead();
      });
    });
  });
}

void WsConn::DoRead() {
  ws_.async_read(buf_, net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec,
                                                                               std::size_t n) {
                   self->OnRead(ec, n);
                 }));
}

void WsConn::OnRead(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec == websocket::error::closed) {
      // A close handshake carries the client's code. Any other read error means the connection
      // just ended, which counts as dropped unless this side had begun to close it.
      Finish(static_cast<int>(ws_.reason().code), false);
    } else {
      Finish(std::nullopt, !server_closed);
    }
    return;
  }
  // The text is copied out and the buffer emptied before the next read, because async_read appends
  // to what buf_ already holds.
  std::string text = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  if (!ws_.got_text()) {
    impl_->OnGatewayText(shared_from_this(), std::string("\x01binary", 7) + text);
  } else {
    impl_->OnGatewayText(shared_from_this(), text);
  }
  if (!finished_) DoRead();
}

// May be called from any thread. The work is posted, not run in place, so Pump, which can take mu,
// does not run inside a caller that holds mu. Posts from one thread keep their order, and text
// that comes after a queued close is discarded.
void WsConn::Send(std::string text) {
  net::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
    if (self->finished_ || self->close_queued_) return;
    self->out_.push_back(Out{false, 0, std::move(text)});
    self->Pump();
  });
}

void WsConn::Close(int code, std::string reason) {
  // Set at once and not on the strand, so a read that fails before the posted part runs is already
  // taken as the server's doing. The close then waits in out_ behind the texts sent earlier.
  server_closed = true;
  net::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    if (self->finished_ || self->close_queued_) return;
    self->close_queued_ = true;
    self->out_.push_back(Out{true, code, std::move(reason)});
    self->Pump();
  });
}

// Cuts the connection with a reset, without a close frame and without regard to queued or held
// output. The read that fails as a result calls Finish again, which has no effect the second time.
void WsConn::Drop() {
  server_closed = true;
  net::post(strand_, [self = shared_from_this()] {
    if (self->finished_) return;
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(self->ws_).socket();
    sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    self->Finish(std::nullopt, true);
  });
}

// While held, texts and close frames pile up in out_ in order; letting go pumps them out. Drop is
// not held back.
void WsConn::SetHold(bool held) {
  net::post(strand_, [self = shared_from_this(), held] {
    self->held_ = held;
    self->Pump();
  });
}

// Starts the write of the first queued item, if none is under way; writing_ keeps it to one at a
// time, as a websocket stream allows only one pending write. The completion handler calls it again
// until the queue is empty. Runs on the strand.
void WsConn::Pump() {
  if (writing_ || out_.empty() || finished_ || held_) return;
  writing_ = true;
  Out& front = out_.front();
  auto self = shared_from_this();
  if (front.close) {
    websocket::close_reason reason(static_cast<std::uint16_t>(front.code));
    reason.reason = front.text;
    {
      std::lock_guard lock(impl_->mu);
      if (index_ < static_cast<int>(impl_->connections.size()))
        impl_->connections[index_].server_close_code = front.code;
    }
    ws_.async_close(reason, net::bind_executor(strand_, [self](beast::error_code) {
                      self->writing_ = false;
                      // Nothing worth sending can be left: Send and Close refuse new items once
                      // close_queued_ is set, so the close was the last one.
                      self->out_.clear();
                      // The pending read completes once the client answers the close.
                      beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(2));
                    }));
    return;
  }
  ws_.text(true);
  // The buffer points into the queued string, so the item is taken off the queue only in the
  // completion handler. After a write error nothing more is pumped from here, and ending the
  // connection is left to the read side.
  ws_.async_write(net::buffer(front.text),
                  net::bind_executor(strand_, [self](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) return;
                    if (!self->out_.empty()) self->out_.pop_front();
                    self->Pump();
                  }));
}

// Starts the countdown anew each time it is called. expires_after cancels the wait in progress,
// whose handler then gets an error and returns, so just the latest deadline can close the
// connection.
void WsConn::ArmHeartbeatTimer() {
  auto self = shared_from_this();
  net::post(strand_, [self] {
    if (self->finished_) return;
    // The deadline is the interval times the factor: 1000 ms with a factor of 2 allows 2000 ms
    // between two calls.
    auto timeout = std::chrono::duration_cast<milliseconds>(
        self->impl_->opt.heartbeat_interval * self->impl_->opt.heartbeat_timeout_factor);
    self->hb_timer_.expires_after(timeout);
    self->hb_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_ || self->close_queued_) return;
      self->impl_->Warn("gateway connection " + std::to_string(self->index_) +
                        " stopped heartbeating; closed");
      self->Close(self->impl_->opt.heartbeat_timeout_close_code, "Heartbeat timed out");
    });
  });
}

// The single end of a connection, reached from a failed handshake, a failed read or Drop;
// finished_ makes the first of them count. Cancelling the timer also releases the reference its
// handler holds. client_code is empty when the client sent no close frame.
void WsConn::Finish(std::optional<int> client_code, bool dropped) {
  if (finished_) return;
  finished_ = true;
  hb_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (open_) impl_->OnGatewayClosed(shared_from_this(), client_code, dropped);
}

// ---------- Server lifetime ----------

Server::Server(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // The handler keeps a bare pointer to this Server. That holds because the destructor calls Stop,
  // which joins the threads that could run it.
  impl_->control_handler = [this](const std::string& line) { return Control(line); };
}

Server::~Server() { Stop(); }

// Returns the port in use. With port 0 the system picks a free one, which is read back from the
// socket after bind. When already running it returns the current port and ignores the argument;
// when the address cannot be bound it ends the process. After Stop it can be called again.
int Server::Start(int port) {
  if (impl_->running) return impl_->port;
  try {
    if (!impl_->ioc) impl_->ioc = std::make_unique<net::io_context>();
    impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->ioc);
    tcp::endpoint ep(net::ip::make_address(impl_->opt.ipv6 ? "::1" : "127.0.0.1"),
                     static_cast<unsigned short>(port));
    impl_->acceptor->open(ep.protocol());
    // Lets a port be bound again while connections of an earlier run are still in the system's
    // closing states.
    impl_->acceptor->set_option(net::socket_base::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen();
    impl_->port = impl_->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakediscord: cannot listen on %s:%d: %s\n",
                 impl_->opt.ipv6 ? "[::1]" : "127.0.0.1", port, e.what());
    std::abort();
  }
  // Must precede DoAccept, whose handler stops accepting when it finds running false.
  impl_->running = true;
  impl_->started = Clock::now();
  {
    std::lock_guard lock(impl_->mu);
    const Options& o = impl_->opt;
    // Turns the configured remaining starts into starts already used: a total of 1000 with 5
    // remaining gives 995. A negative remaining means none used, and one above the total is held
    // at 0.
    impl_->session_starts = o.session_start_remaining < 0
                                ? 0
                                : std::max(0, o.session_start_total - o.session_start_remaining);
    impl_->session_window_reset = impl_->started + o.session_start_reset_after;
  }
  // Queued before the threads start, because run() returns at once when the context has no work.
  DoAccept(impl_);
  int n = std::max(1, impl_->opt.threads);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { impl->ioc->run(); });
  return impl_->port;
}

// The exchange lets one caller through; a second call returns immediately. It joins the server's
// threads, so it must not be called on one of them, for instance from a handler.
void Server::Stop() {
  if (!impl_->running.exchange(false)) return;
  // Closing makes the pending accept complete with an error, and with running already false no new
  // one follows.
  net::post(*impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<WsConn>> open;
  {
    std::lock_guard lock(impl_->mu);
    // Strong pointers are collected under mu but used after it is released, so Drop and any last
    // release of a connection happen without the lock.
    for (auto& w : impl_->conns)
      if (auto c = w.lock()) open.push_back(c);
  }
  for (auto& c : open) c->Drop();
  // No connection may outlive the io_context that owns its socket's service.
  open.clear();
  // Give drops and closes a moment to run, then stop every remaining operation.
  auto deadline = Clock::now() + milliseconds(200);
  // Waits up to 200 ms, looking every 5 ms, for the gateway connections to go. Plain HTTP
  // connections are not in conns and are cut off by the stop below.
  while (Clock::now() < deadline) {
    bool any = false;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& w : impl_->conns)
        if (!w.expired()) any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // Handlers that never ran hold the connections (and through them this Impl): destroying the
  // context releases them, so nothing outlives the server.
  impl_->acceptor.reset();
  // The threads are joined and the acceptor is gone, so nothing uses the context any more. Leaving
  // the pointer null makes the next Start create a new one instead of running a stopped one.
  impl_->ioc.reset();
}

int Server::port() const { return impl_->port; }
std::string Server::api_base() const { return "http://" + impl_->HostPort() + "/api/v10"; }
std::string Server::cdn_base() const { return "http://" + impl_->HostPort(); }
std::string Server::gateway_url() const { return impl_->GatewayUrl(); }
std::string Server::resume_url() const { return impl_->ResumeUrl(); }
const Options& Server::options() const { return impl_->opt; }
std::string Server::token() const { return impl_->opt.token; }
std::string Server::auth_header() const { return "Bot " + impl_->opt.token; }

// The two paths differ so that a resuming connection can be told from a new one by
// GatewayConnection::path.
std::string Server::Impl::GatewayUrl() const { return "ws://" + HostPort() + "/gateway"; }
std::string Server::Impl::ResumeUrl() const { return "ws://" + HostPort() + "/gateway-resume"; }
// The port is known only after Start has bound the socket, so URLs built from this are of use only
// from then on. An IPv6 address needs the brackets to keep its colons apart from the port's.
std::string Server::Impl::HostPort() const {
  return (opt.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

}  // namespace fakediscord
