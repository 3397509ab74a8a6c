// REST over HTTPS trusts what OpenSSL's default paths trust (and so the Gateway): a CA named by
// SSL_CERT_FILE or SSL_CERT_DIR, and nothing of it without them. Verification stays on.

#include <gtest/gtest.h>

#include "discord/rest.hpp"
#include "support/http_fixture.hpp"
#include "support/trust_store.hpp"

namespace discord {
namespace {

class RestTrust : public ::testing::Test {
 protected:
  RestTrust() : server_(trust_.identity()) {
    server_.Route("/api/v10/users/1", testsupport::Answer(R"({"id":"1"})", "application/json"));
  }

  // A fresh client reads the variables as they are now.
  common::Result<HttpResponse> Get() {
    RestOptions o;
    o.api_base = server_.URL("/api/v10");
    o.authorization = "Bot test-token";
    o.user_agent = "DiscordBot (https://example.invalid, 1.0)";
    o.max_retries = 0;
    RestClient client(o);
    HttpRequest r;
    r.method = "GET";
    r.path = "/users/1";
    return client.Do(r);
  }

  testsupport::TrustStore trust_;
  testsupport::HttpFixture server_;
};

TEST_F(RestTrust, ACaInSslCertFileIsTrustedAndOnlyThen) {
  auto before = Get();
  ASSERT_FALSE(before.ok()) << "an unknown CA was trusted";
  EXPECT_NE(before.error().message().find("certificate"), std::string::npos)
      << before.error().message();
  trust_.TrustFile();
  auto with = Get();
  ASSERT_TRUE(with.ok()) << with.error().message();
  EXPECT_EQ(with->body, R"({"id":"1"})");
  // The shared connection cache must not hand the trusted connection to a client that would
  // not have trusted it.
  trust_.TrustNothing();
  EXPECT_FALSE(Get().ok());
}

TEST_F(RestTrust, ACaInSslCertDirIsTrusted) {
  trust_.TrustFolder();
  auto with = Get();
  ASSERT_TRUE(with.ok()) << with.error().message();
  EXPECT_EQ(with->status, 200);
}

}  // namespace
}  // namespace discord
