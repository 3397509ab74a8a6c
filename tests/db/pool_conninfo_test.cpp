// The pool without a database server: what it makes of connection strings, how it reports a
// server it cannot reach, and that no error text it gives shows the password.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "db/db.hpp"
#include "support/process.hpp"

namespace {

using common::Context;
using common::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the TCP handshake,
// and the client then waits for a server greeting that never comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PoolConnInfo, MalformedStringsNeverShowThePassword) {
  struct Case {
    const char* conninfo;
    std::vector<const char*> secret_parts;  // none of these may appear
    const char* kept;                       // the client's wording that must survive
  } cases[] = {
      // A blank in an unquoted password: libpq quotes the second word as a keyword.
      {"host=127.0.0.1 password=Hunter2 S3cretPart dbname=x",
       {"Hunter2", "S3cretPart"},
       "missing \"=\" after"},
      {"host=h password = Hunter2 S3cretPart port=5",
       {"Hunter2", "S3cretPart"},
       "in connection info string"},
      // Errors that quote the whole URI, or the component being decoded.
      {"postgres://bob:Hunter2S3cret@[::1/kovra", {"Hunter2S3cret"}, "IPv6 host address"},
      {"postgresql://bob:Hunter2%zzS3cret@127.0.0.1/kovra",
       {"Hunter2", "S3cret"},
       "invalid percent-encoded token"},
      {"postgres://bob:Hunter2S3cret@127.0.0.1/kovra?password=%zzHunter",
       {"zzHunter"},
       "invalid percent-encoded token"},
      // Nothing of the password in the client's text: the text is kept whole.
      {"password=Hunter2S3cret bogus=1", {"Hunter2S3cret"}, "invalid connection option \"bogus\""},
      {"host=x password='Hunter2S3cret", {"Hunter2S3cret"}, "unterminated quoted string"},
  };
  for (const Case& c : cases) {
    auto pool = db::Pool::Create(c.conninfo);
    ASSERT_FALSE(pool.ok()) << c.conninfo;
    const std::string& message = pool.error().message();
    EXPECT_THAT(message, HasSubstr(c.kept)) << c.conninfo;
    for (const char* part : c.secret_parts) {
      EXPECT_THAT(message, Not(HasSubstr(part))) << c.conninfo;
    }
  }
}

TEST(PoolConnInfo, AKeywordTypedAfterThePasswordIsStillNamed) {
  // The word after the password is a keyword the user forgot to give a value: libpq's text is
  // about it, and hiding it would hide the mistake.
  auto pool = db::Pool::Create("host=127.0.0.1 password=Hunter2S3cret port");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "missing \"=\" after \"port\" in connection info string");
}

TEST(PoolConnInfo, RefusedConnectionIsUnavailableAndClosedPoolIsNot) {
  const std::string port = std::to_string(testsupport::UnusedLocalPort());
  for (const std::string& conninfo :
       {"host=127.0.0.1 port=" + port + " dbname=x user=x password=Hunter2S3cret",
        "postgres://x:Hunter2S3cret@127.0.0.1:" + port + "/x"}) {
    auto pool = db::Pool::Create(conninfo);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    auto ping = pool.value()->Ping(Context::Background());
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().kind(), ErrorKind::kUnavailable) << ping.error().message();
    EXPECT_THAT(ping.error().message(), HasSubstr(port));
    EXPECT_THAT(ping.error().message(), Not(HasSubstr("Hunter2S3cret")));

    // Shutting down is not an outage: nobody should wait for a closed pool to come back.
    pool.value()->Close();
    auto closed = pool.value()->Ping(Context::Background());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "sql: database is closed");
    EXPECT_EQ(closed.error().kind(), ErrorKind::kOther);
  }
}

TEST(PoolConnInfo, AServerThatNeverAnswersTimesOutTheConnect) {
  SilentServer silent;
  const std::string port = std::to_string(silent.port());
  for (const std::string& conninfo : {"host=127.0.0.1 port=" + port + " dbname=x user=x",
                                      "postgres://x@127.0.0.1:" + port + "/x"}) {
    auto pool = db::Pool::Create(conninfo);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    // On a thread of its own, so that a connect without a timeout fails this test instead of
    // hanging it.
    auto result = std::make_shared<std::promise<common::Status>>();
    auto done = result->get_future();
    std::thread([p = pool.value(), result] {
      result->set_value(p->Ping(Context::Background()));
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the connect never gave up: " << conninfo;
    common::Status ping = done.get();
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().kind(), ErrorKind::kUnavailable);
    EXPECT_THAT(ping.error().message(), HasSubstr("timeout")) << ping.error().message();
  }
}

}  // namespace
