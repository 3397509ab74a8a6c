/*
 * Serves canned HTTP/1.1 answers on loopback, plain or over TLS, and records the requests it
 * parses. The constructor opens the socket and starts an acceptor thread, which gives each
 * connection a worker running Serve. Serve reads a request, looks its target up in the routes,
 * appends a record and writes the answer through Stream, which hides whether TLS is in use. One
 * mutex guards routes, records and workers, while the atomics stop_ and active_ are polled without
 * it. Poll waits and delays are kept short so that a set stop_ is noticed soon.
 */
#include "support/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

// Checked only while a head is still incomplete; past it the connection is dropped without an
// answer.
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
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

// A status not listed still gets a valid status line: 308 goes out as "HTTP/1.1 308 Status".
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

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_fixture: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The detail comes from the calling thread's OpenSSL error queue, which printing also empties.
[[noreturn]] void FailTls(const char* what) {
  std::fprintf(stderr, "http_fixture: %s: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) FailTls("EVP_EC_gen");
  return key;
}

// `value` is in OpenSSL's extension syntax. The context names issuer and subject because "hash" is
// worked out from the subject's key and "keyid" is taken from the issuer's certificate.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) FailTls("X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (as `issuer`, or itself when null).
CertPtr NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                bool ca) {
  CertPtr cert(X509_new());
  if (!cert) FailTls("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // The key has to be set before the extensions, since the subject key identifier is a hash of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself; its subject is already
  // filled in above, so the issuer name copied next is complete.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" extension is copied from this identifier, so the CA must
    // carry it.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) FailTls("X509_sign");
  return cert;
}

std::string Pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) FailTls("PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied into the string before `bio`
  // is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    FailTls("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TlsIdentity MakeTlsIdentity() {
  // The CA key lives only in this function: it signs both certificates and is not part of the
  // returned identity.
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), "kovra test CA", nullptr, ca_key.get(), 1, true);
  KeyPtr key = NewKey();
  // Serial 2, as the CA itself has 1: serials must differ under one issuer.
  CertPtr cert = NewCert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TlsIdentity id;
  id.ca_pem = Pem(ca.get());
  char hash[16];
  // Eight hex digits padded with zeros, so a hash of 0x1a2b becomes "00001a2b"; with the
  // terminator that fits the buffer.
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca.get()));
  id.ca_hash = hash;
  id.cert_pem = Pem(cert.get());
  id.key_pem = Pem(key.get());
  return id;
}

// Owns the server's SSL_CTX, shared by all connections. The workers use it until they end, and the
// fixture's destructor joins them before tls_ is destroyed.
struct HttpFixture::Tls {
  explicit Tls(const TlsIdentity& id) : ctx(SSL_CTX_new(TLS_server_method())) {
    if (ctx == nullptr) FailTls("SSL_CTX_new");
    BioPtr cert_bio(BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size())));
    CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // The context takes its own references to certificate and key, so the local owners may release
    // theirs on return.
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      FailTls("loading the server certificate");
    }
  }
  ~Tls() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

// One connection's bytes, in the clear or through TLS. The socket is blocking with short send
// and receive time limits, so a silent peer cannot hold a TLS read or write for long.
class HttpFixture::Stream {
 public:
  // Takes ownership of `ssl` (null for plain HTTP) but not of `fd`, which the worker closes after
  // Serve has returned.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) {
      // Sends the TLS close notice, which needs the descriptor still open.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Bytes read (> 0), 0 when the peer closed or failed, -1 when nothing came within `wait_ms`.
  ssize_t Read(char* buf, size_t n, int wait_ms) {
    // Bytes OpenSSL has already decrypted do not show up in poll, so waiting on the socket while
    // some are pending could stall although data is at hand.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno != EINTR) return 0;
      // A timeout and an interrupted poll both give -1, which lets the caller check stop_ and try
      // again.
      if (r <= 0) return -1;
    }
    if (ssl_ == nullptr) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      return got < 0 ? 0 : got;
    }
    // SSL_read takes an int length, hence the cap.
    const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (got > 0) return got;
    // SSL_ERROR_WANT_READ means no full record arrived before the receive limit; the connection is
    // still good, so it counts as "nothing yet".
    return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ ? -1 : 0;
  }

  // Writes all of `data`, or returns false on an error or when `stop` is set. `sent` may be null;
  // otherwise it grows after each partial write, so it is right even when the call fails midway.
  bool Write(std::string_view data, size_t* sent, const std::atomic<bool>& stop) {
    while (!data.empty()) {
      if (stop) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      size_t n = 0;
      if (ssl_ == nullptr) {
        // The socket is blocking, so without MSG_DONTWAIT a large send to a slow reader would sit
        // in the kernel and miss `stop`. This way it takes what fits and the loop polls again.
        const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          return false;
        }
        n = static_cast<size_t>(w);
      } else {
        const int w =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 14)));
        if (w <= 0) return false;
        n = static_cast<size_t>(w);
      }
      data.remove_prefix(n);
      if (sent != nullptr) *sent += n;
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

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

// The body stays empty, so Serve adds "Content-Length: 0" and a keep-alive client knows the answer
// is over.
HttpResponse Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpFixture::HttpFixture() { Start(); }

// tls_ is set before Start runs, because the worker threads decide by it whether to speak TLS.
HttpFixture::HttpFixture(const TlsIdentity& tls) : tls_(std::make_unique<Tls>(tls)) { Start(); }

void HttpFixture::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  if (::listen(listen_fd_, 64) != 0) Fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is known.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpFixture::~HttpFixture() {
  stop_ = true;
  // The acceptor goes first: once it has ended, no new worker can be added to the list taken
  // below.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The workers are joined without holding mu_, since each may still need it to finish its
    // record; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

// Replaces an earlier answer for the same target. Serve works on its own copy, so an answer
// already under way keeps the old one.
void HttpFixture::Route(const std::string& target, HttpResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[target] = std::move(response);
}

std::string HttpFixture::URL(std::string_view target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(target);
}

// Returns a copy, so the caller can read it while workers go on adding records.
std::vector<HttpRequestRecord> HttpFixture::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Compares the whole target: a request for "/a?x=1" does not count for "/a".
size_t HttpFixture::Count(std::string_view target) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const auto& r) { return r.target == target; }));
}

// Polls the count of open answers and returns without a sign when `limit` runs out. A request not
// yet fully read is not counted, so it is not waited for.
void HttpFixture::WaitIdle(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (active_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sleeps in slices of at most 10 ms, so 25 ms becomes roughly 10, 10 and 5, with stop_ checked
// before each. A zero delay only reports stop_.
bool HttpFixture::Pause(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
  return !stop_;
}

void HttpFixture::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for this loop to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The head and the body go out in separate writes: without this, Nagle holds the body's last
    // segment until a keep-alive client's delayed acknowledgement, 40 ms later.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void HttpFixture::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    // OpenSSL writes with write(2): a client gone away must cost this thread an EPIPE, not the
    // test process a SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this worker thread alone; the rest of the process keeps its own handling
    // of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl = SSL_new(tls_->ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
  }
  // Built before the handshake so that a failed one still frees `ssl`.
  Stream stream(fd, ssl);
  // A client that refuses the certificate ends here.
  if (ssl != nullptr && SSL_accept(ssl) != 1) return;
  // Holds bytes received but not yet used. It outlives one request, so the start of a next request
  // that arrived early is kept.
  std::string buffer;
  while (!stop_) {
    // Read one request head.
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (stop_ || buffer.size() > kMaxHead) return;
      char chunk[4096];
      const ssize_t n = stream.Read(chunk, sizeof chunk, 50);
      if (n < 0) continue;
      if (n == 0) return;  // the client closed the connection
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    HttpRequestRecord rec;
    bool close_after = false;
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a". Without two spaces the connection is dropped unrecorded.
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    rec.method = request_line.substr(0, sp1);
    rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // `head` lacks its closing blank line, so the last header has no "\r\n" after it; the search
    // then gives npos, and the loop ends once that line is handled.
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
      const ssize_t n = stream.Read(chunk, sizeof chunk, 50);
      if (n < 0) continue;
      if (n == 0) return;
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
      // Kept as an index, not a pointer: other workers append to requests_ and may move its
      // storage, but records are never removed.
      index = requests_.size();
      requests_.push_back(rec);
      ++active_;
    }

    // Must run exactly once on every way out after ++active_, or WaitIdle would wait its full
    // limit. The record is filled in before the count drops, so a caller that saw zero reads final
    // values.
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
      // A Content-Length given by the route wins over the computed one, so a test can announce a
      // length that differs from the body.
      if (Lower(name) == "content-length") has_length = true;
      out += name + ": " + value + "\r\n";
    }
    // These answers end with their head, so a body would be taken for the start of the next
    // answer.
    const bool no_body = rec.method == "HEAD" || resp.status == 204 || resp.status == 304;
    // With no length sent, closing the connection is the only mark of the body's end.
    if (resp.close_delimited) close_after = true;
    if (!has_length && !no_body && !resp.close_delimited) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!stream.Write(out, nullptr, stop_)) return finish(0, false);

    size_t sent = 0;
    if (!no_body) {
      std::string_view body = resp.body;
      // With chunk_size 4 a body of 10 bytes goes out as 4, 4 and 2, with a pause before each, the
      // first included. Zero means one piece and no pause.
      const size_t piece = resp.chunk_size == 0 ? body.size() : resp.chunk_size;
      while (!body.empty()) {
        if (resp.chunk_size != 0 && !Pause(resp.chunk_delay)) return finish(sent, false);
        const size_t n = std::min(piece, body.size());
        if (!stream.Write(body.substr(0, n), &sent, stop_)) return finish(sent, false);
        body.remove_prefix(n);
      }
    }
    finish(sent, true);
    if (close_after) return;
  }
}

}  // namespace testsupport
