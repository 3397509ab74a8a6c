#include "support/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_fixture: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

HttpResponse Answer(std::string body, std::string content_type) {
  HttpResponse r;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpResponse Answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpFixture::HttpFixture() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  if (::listen(listen_fd_, 64) != 0) Fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpFixture::~HttpFixture() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void HttpFixture::Route(const std::string& target, HttpResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[target] = std::move(response);
}

std::string HttpFixture::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<HttpRequestRecord> HttpFixture::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpFixture::Count(std::string_view target) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const auto& r) { return r.target == target; }));
}

void HttpFixture::WaitIdle(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (active_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HttpFixture::Pause(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
  return !stop_;
}

bool HttpFixture::SendAll(int fd, std::string_view data, size_t* sent) const {
  while (!data.empty()) {
    if (stop_) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (sent != nullptr) *sent += static_cast<size_t>(n);
  }
  return true;
}

void HttpFixture::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void HttpFixture::Serve(int fd) {
  std::string buffer;
  while (!stop_) {
    // Read one request head.
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (stop_ || buffer.size() > kMaxHead) return;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;  // the client closed the connection
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    HttpRequestRecord rec;
    bool close_after = false;
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    rec.method = request_line.substr(0, sp1);
    rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      const std::string lname = Lower(name);
      if (lname == "connection" && Lower(value) == "close") close_after = true;
      if (lname == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
      rec.headers.emplace_back(std::move(name), std::move(value));
    }
    // A request body, if any, is read and ignored.
    while (buffer.size() < content_length) {
      if (stop_) return;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    buffer.erase(0, content_length);

    HttpResponse resp;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(rec.target);
      if (it != routes_.end()) {
        resp = it->second;
      } else {
        resp.status = 404;
        resp.body = "no route";
      }
      index = requests_.size();
      requests_.push_back(rec);
      ++active_;
    }

    auto finish = [&](size_t sent, bool completed) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_[index].body_bytes_sent = sent;
      requests_[index].completed = completed;
      --active_;
    };

    if (!Pause(resp.head_delay)) return finish(0, false);
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : resp.headers) {
      if (Lower(name) == "content-length") has_length = true;
      out += name + ": " + value + "\r\n";
    }
    const bool no_body = rec.method == "HEAD" || resp.status == 204 || resp.status == 304;
    if (resp.close_delimited) close_after = true;
    if (!has_length && !no_body && !resp.close_delimited) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!SendAll(fd, out, nullptr)) return finish(0, false);

    size_t sent = 0;
    if (!no_body) {
      std::string_view body = resp.body;
      const size_t piece = resp.chunk_size == 0 ? body.size() : resp.chunk_size;
      while (!body.empty()) {
        if (resp.chunk_size != 0 && !Pause(resp.chunk_delay)) return finish(sent, false);
        const size_t n = std::min(piece, body.size());
        if (!SendAll(fd, body.substr(0, n), &sent)) return finish(sent, false);
        body.remove_prefix(n);
      }
    }
    finish(sent, true);
    if (close_after) return;
  }
}

}  // namespace testsupport
