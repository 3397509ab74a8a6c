// The avatar fetch over HTTPS trusts a CA named by SSL_CERT_FILE or SSL_CERT_DIR, as the
// Gateway does, and nothing of it without them.

#include <gtest/gtest.h>

#include "rankcard/internal.hpp"
#include "support/http_fixture.hpp"
#include "support/picture.hpp"
#include "support/trust_store.hpp"

namespace rankcard {
namespace {

// The server presents the identity made by trust_ and serves one 2x2 PNG, so each Fetch succeeds
// or fails by the trust setting in force when it is called.
class FetchTrust : public ::testing::Test {
 protected:
  FetchTrust() : server_(trust_.identity()) {
    server_.Route("/a.png", testsupport::Answer(
                                testsupport::MakePng(2, 2,
                                                     [](int, int) {
                                                       return testsupport::Rgba{10, 20, 30, 255};
                                                     }),
                                "image/png"));
  }
  common::Result<Image> Fetch() {
    return fetchImage(common::Context::Background(), server_.URL("/a.png"), kFetchTimeout);
  }

  // Must stay declared before server_: members are built in declaration order, and the constructor
  // hands trust_.identity() to server_.
  testsupport::TrustStore trust_;
  testsupport::HttpFixture server_;
};

TEST_F(FetchTrust, ACaInSslCertFileOrDirIsTrustedAndOnlyThen) {
  auto before = Fetch();
  ASSERT_FALSE(before.ok()) << "an unknown CA was trusted";
  trust_.TrustFile();
  auto file = Fetch();
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->width, 2);
  // Trust is withdrawn and the refusal checked in between, so that the success after TrustFolder
  // cannot be left over from TrustFile.
  trust_.TrustNothing();
  EXPECT_FALSE(Fetch().ok());
  trust_.TrustFolder();
  auto dir = Fetch();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
}

}  // namespace
}  // namespace rankcard
