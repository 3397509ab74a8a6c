#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

/// What the fixture answers on one route.
struct HttpResponse {
  int status = 200;
  /// Sent as given after the status line. Content-Length is added from `body` unless present.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Pause before the status line.
  std::chrono::milliseconds head_delay{0};
  /// When non-zero the body goes out in pieces of this size, each after `chunk_delay`.
  size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  /// Send no Content-Length: the body ends when the server closes the connection.
  bool close_delimited = false;
};

/// A 200 answer with `body` and, unless empty, that Content-Type.
HttpResponse Answer(std::string body, std::string content_type = "");
/// An answer with `status` and `body`.
HttpResponse Answer(int status, std::string body);
/// A redirect (301, 302, 303, 307 or 308) to `location`.
HttpResponse Redirect(int status, std::string location);

/// A throwaway certificate authority and a server certificate it signed for 127.0.0.1 (and
/// localhost), made afresh with OpenSSL for a test, all in PEM.
struct TlsIdentity {
  std::string ca_pem;
  std::string ca_hash;  // the CA's subject hash as OpenSSL names it in a CA folder ("%08lx")
  std::string cert_pem;
  std::string key_pem;
};
TlsIdentity MakeTlsIdentity();

/// One request as the fixture saw it, and how far its answer got.
struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_bytes_sent = 0;  ///< bytes of the response body the client's socket accepted
  bool completed = false;      ///< the whole response was written
};

/// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests of HTTP clients.
/// Routes match the request target exactly (path and query); anything else gets 404.
/// Connections are kept alive; each runs on a thread of its own. The destructor stops the
/// server, interrupting delays, and joins every thread.
class HttpFixture {
 public:
  HttpFixture();
  /// The same server speaking HTTPS with the identity's certificate.
  explicit HttpFixture(const TlsIdentity& tls);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  void Route(const std::string& target, HttpResponse response);
  /// "http://127.0.0.1:<port>" (https:// with TLS) followed by `target`.
  std::string URL(std::string_view target) const;
  int port() const { return port_; }

  std::vector<HttpRequestRecord> Requests() const;
  /// The number of requests seen for `target`.
  size_t Count(std::string_view target) const;
  /// Waits (at most `limit`) until every answer begun has ended, completed or cut off.
  void WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Tls;
  class Stream;
  void Start();
  void AcceptLoop();
  void Serve(int fd);
  bool Pause(std::chrono::milliseconds d) const;  // false when stopping

  std::unique_ptr<Tls> tls_;  // null for plain HTTP

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace testsupport
