// fetchImage against a local HTTP server, and decodeImage on its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rankcard/internal.hpp"
#include "support/http_fixture.hpp"
#include "support/picture.hpp"

namespace rankcard {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testsupport::Answer;
using testsupport::HttpResponse;
using testsupport::Redirect;
using testsupport::Rgba;

// A 4 by 3 picture whose pixels follow from their position: (2, 1) is (120, 80, 200) and opaque,
// while column 3 has alpha 128 to exercise premultiplication.
std::string SmallPng() {
  return testsupport::MakePng(4, 3, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(60 * x), static_cast<uint8_t>(80 * y), 200,
                static_cast<uint8_t>(x == 3 ? 128 : 255)};
  });
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own local server, so request counts and recorded requests start from nothing.
class FetchImage : public ::testing::Test {
 protected:
  common::Result<Image> Fetch(const std::string& path, milliseconds limit = kFetchTimeout) {
    return fetchImage(common::Context::Background(), server_.URL(path), limit);
  }

  testsupport::HttpFixture server_;
};

TEST_F(FetchImage, DecodesAPngWithItsAlphaPremultiplied) {
  server_.Route("/a.png", Answer(SmallPng(), "image/png"));
  auto img = Fetch("/a.png");
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, 4);
  EXPECT_EQ(img->height, 3);
  EXPECT_EQ(img->min_x, 0);
  EXPECT_EQ(img->min_y, 0);
  const uint8_t* p = img->At(2, 1);
  EXPECT_EQ(p[0], 120);
  EXPECT_EQ(p[1], 80);
  EXPECT_EQ(p[2], 200);
  EXPECT_EQ(p[3], 255);
  const uint8_t* half = img->At(3, 2);  // (180, 160, 200) at alpha 128
  // Premultiplied, 180 * 128 / 255 is about 90.4, 160 gives 80.3 and 200 gives 100.4; the
  // tolerance of 1 allows either way of rounding.
  EXPECT_NEAR(half[0], 90, 1);
  EXPECT_NEAR(half[1], 80, 1);
  EXPECT_NEAR(half[2], 100, 1);
  EXPECT_EQ(half[3], 128);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "GET");
}

TEST_F(FetchImage, RefusesWithoutSendingAnything) {
  // An empty second string means that the wording is left open; the error must still have some
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty avatar url"},
      {"http://[::1", ""},           // does not parse
      {"no scheme at all", ""},      // does not parse
      {"file:///etc/hostname", ""},  // only web schemes are fetched
  };
  for (const auto& [url, message] : cases) {
    auto img = fetchImage(common::Context::Background(), url);
    ASSERT_FALSE(img.ok()) << url;
    if (!message.empty()) {
      EXPECT_EQ(img.error().message(), message);
    }
    EXPECT_FALSE(img.error().message().empty()) << url;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FetchImage, NonSuccessStatusIsAnErrorAfterTheBodyIsDrained) {
  // The body is also above the 8388608 bytes allowed for a picture, yet the error expected below
  // is the status: the size limit does not apply to a body that is merely drained.
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  server_.Route("/gone", Answer(404, big));
  server_.Route("/png-but-500", Answer(500, SmallPng()));
  server_.Route("/not-modified", Answer(304, ""));

  auto img = Fetch("/gone");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "avatar fetch status 404");
  // The fetch can return before the server has finished its own bookkeeping, so the record is read
  // only after the server is idle.
  server_.WaitIdle();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].completed);
  EXPECT_EQ(reqs[0].body_bytes_sent, big.size());

  // The body here is a sound picture, so this shows that the status is judged before anything is
  // decoded. The 304 below is likewise a plain refusal and not a redirect to follow.
  img = Fetch("/png-but-500");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "avatar fetch status 500");
  img = Fetch("/not-modified");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "avatar fetch status 304");
}

TEST_F(FetchImage, NoContentIsADecodeError) {
  // 204 counts as success, so the empty body goes on to the decoder, which finds no signature in
  // it.
  server_.Route("/empty", Answer(204, ""));
  auto img = Fetch("/empty");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "image: unknown format");
}

TEST_F(FetchImage, FollowsRedirectsUpToTenRequests) {
  server_.Route("/moved", Redirect(302, "/a.png"));
  server_.Route("/a.png", Answer(SmallPng()));
  auto img = Fetch("/moved");
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, 4);

  // /hop/N redirects to /hop/N+1; the picture sits at the end of the chain.
  auto chain = [&](int redirects) {
    const std::string base = "/chain" + std::to_string(redirects) + "/";
    for (int i = 0; i < redirects; ++i) {
      server_.Route(base + std::to_string(i),
                    Redirect(i % 2 ? 301 : 307, base + std::to_string(i + 1)));
    }
    server_.Route(base + std::to_string(redirects), Answer(SmallPng()));
    return base;
  };
  const std::string nine = chain(9);  // ten requests in all: allowed
  img = Fetch(nine + "0");
  ASSERT_TRUE(img.ok()) << img.error().message();
  // The picture sits at step 9, and its request is the tenth.
  EXPECT_EQ(server_.Count(nine + "9"), 1u);

  const std::string ten = chain(10);  // a tenth redirect: refused
  img = Fetch(ten + "0");
  ASSERT_FALSE(img.ok());
  EXPECT_TRUE(Contains(img.error().message(), "redirect")) << img.error().message();
  // Step 9 is the tenth request and was sent; its redirect would have needed an eleventh, so step
  // 10 is never asked for.
  EXPECT_EQ(server_.Count(ten + "9"), 1u);
  EXPECT_EQ(server_.Count(ten + "10"), 0u);
}

TEST_F(FetchImage, FormatComesFromTheSignatureOnly) {
  const std::string jpeg = testsupport::MakeJpeg(16, 8, [](int, int) {
    return Rgba{10, 200, 30, 255};
  });
  server_.Route("/really-a-jpeg.png", Answer(jpeg, "image/png"));
  auto img = Fetch("/really-a-jpeg.png");
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 8);
  // JPEG is lossy, so the green value is compared with a tolerance; alpha is exactly 255 because
  // the format carries none.
  EXPECT_NEAR(img->At(5, 5)[1], 200, 4);
  EXPECT_EQ(img->At(5, 5)[3], 255);

  // An animated avatar comes as GIF: not a format the card can show, whatever the headers say.
  server_.Route("/anim.png",
                Answer(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), "image/png"));
  img = Fetch("/anim.png");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "image: unknown format");
}

TEST_F(FetchImage, TheTimeLimitCoversTheWholeBody) {
  HttpResponse slow = Answer(SmallPng());
  slow.chunk_size = 8;  // the head at once, then the body a few bytes every 40 ms
  slow.chunk_delay = milliseconds(40);
  server_.Route("/slow.png", slow);
  // Rounds up, so that a last chunk of fewer than 8 bytes is counted too.
  const size_t chunks = (slow.body.size() + 7) / 8;
  // Makes sure the test means something: the body must take well over the 150 ms limit. Eight
  // chunks, for example, give 320 ms.
  ASSERT_GT(chunks * 40, 300u);

  const auto start = std::chrono::steady_clock::now();
  // The chunks arrive 40 ms apart, so a limit on the wait for each read would never fire; only one
  // that covers the whole transfer ends this fetch.
  auto img = Fetch("/slow.png", milliseconds(150));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(img.ok());
  EXPECT_TRUE(Contains(img.error().message(), "timed out")) << img.error().message();
  EXPECT_LT(took, milliseconds(2000));

  img = Fetch("/slow.png", milliseconds(20000));  // the same body within the limit
  ASSERT_TRUE(img.ok()) << img.error().message();
}

TEST_F(FetchImage, TheContextBoundsTheFetchToo) {
  HttpResponse stalled = Answer(SmallPng());
  // The head comes after 3 s and the fetch must be back within 2 s, so it cannot have waited for
  // the answer.
  stalled.head_delay = milliseconds(3000);
  server_.Route("/stalled", stalled);
  const auto start = std::chrono::steady_clock::now();
  auto img = fetchImage(common::Context::Background().WithTimeout(milliseconds(150)),
                        server_.URL("/stalled"));
  ASSERT_FALSE(img.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));

  const common::Context cancelled = common::Context::Background().WithCancel();
  // Cancelled before the call, so the fetch must give up without sending a request; the count at
  // the end checks this.
  cancelled.Cancel();
  img = fetchImage(cancelled, server_.URL("/stalled"));
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "context canceled");
  EXPECT_EQ(server_.Count("/stalled"), 1u);  // only the first call asked
}

// What a caller decides on is a field: a time limit or a context's deadline is its own kind, a
// refusal keeps its status, a cancellation is neither.
TEST_F(FetchImage, ADeadlineIsItsOwnKindAndARefusalKeepsItsStatus) {
  HttpResponse slow = Answer(SmallPng());
  slow.chunk_size = 8;
  slow.chunk_delay = milliseconds(40);
  server_.Route("/slow.png", slow);
  HttpResponse stalled = Answer(SmallPng());
  stalled.head_delay = milliseconds(3000);
  server_.Route("/stalled", stalled);
  server_.Route("/gone", Answer(404, ""));
  const common::Context cancelled = common::Context::Background().WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    common::Result<Image> got;
    common::ErrorKind kind;
    int status;
  };
  // The fetches run here, in order, while the table is being built; the loop below only inspects
  // their results. A status of 0 stands for an error that came without an HTTP refusal.
  const Case cases[] = {
      {"the time limit", Fetch("/slow.png", milliseconds(150)),
       common::ErrorKind::kDeadlineExceeded, 0},
      {"the context's deadline",
       fetchImage(common::Context::Background().WithTimeout(milliseconds(150)),
                  server_.URL("/stalled")),
       common::ErrorKind::kDeadlineExceeded, 0},
      {"a cancelled context", fetchImage(cancelled, server_.URL("/stalled")),
       common::ErrorKind::kOther, 0},
      {"a refusal", Fetch("/gone"), common::ErrorKind::kOther, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().kind(), c.kind) << c.got.error().message();
    EXPECT_EQ(c.got.error().http_status(), c.status) << c.got.error().message();
  }
}

TEST_F(FetchImage, OversizedBodyIsRefusedWhileItArrives) {
  std::string huge = SmallPng();
  huge.resize(32 << 20, '\0');  // a PNG signature and header, then 32 MiB
  server_.Route("/huge.png", Answer(huge));
  HttpResponse unannounced = Answer(huge);
  // The body ends when the connection closes and no length is given beforehand, so the limit has
  // to be enforced by counting bytes as they arrive.
  unannounced.close_delimited = true;
  server_.Route("/huge-unannounced.png", unannounced);
  for (const char* path : {"/huge.png", "/huge-unannounced.png"}) {
    auto img = Fetch(path);
    ASSERT_FALSE(img.ok()) << path;
    // The limit is 8 MiB, a quarter of what the server tries to send.
    EXPECT_EQ(img.error().message(), "image: larger than 8388608 bytes");
  }
  // The server may still be writing when the fetch returns, so its records are final only once it
  // is idle.
  server_.WaitIdle();
  for (const auto& r : server_.Requests()) {
    EXPECT_FALSE(r.completed) << r.target << ": the transfer should have been cut off";
    EXPECT_LT(r.body_bytes_sent, huge.size()) << r.target;
  }
}

TEST_F(FetchImage, OversizedPictureIsRefused) {
  auto pixel = [](int, int) { return Rgba{1, 2, 3, 255}; };
  // One pixel past the limit in width here and in height for the JPEG below, so both dimensions
  // and both decoders are covered; 4096 itself is still accepted.
  server_.Route("/wide.png", Answer(testsupport::MakePng(4097, 1, pixel)));
  server_.Route("/tall.jpg", Answer(testsupport::MakeJpeg(8, 4097, pixel)));
  server_.Route("/limit.png", Answer(testsupport::MakePng(4096, 2, pixel)));
  for (const char* path : {"/wide.png", "/tall.jpg"}) {
    auto img = Fetch(path);
    ASSERT_FALSE(img.ok()) << path;
    EXPECT_TRUE(Contains(img.error().message(), "exceeds 4096x4096")) << img.error().message();
  }
  auto img = Fetch("/limit.png");
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, 4096);
}

// decodeImage on its own: every kind of data that is not a sound PNG or JPEG is an error.
TEST(DecodeImage, RefusesWhatIsNotASoundPngOrJpeg) {
  const std::string png = SmallPng();
  const std::string jpeg = testsupport::MakeJpeg(32, 32, [](int x, int y) {
    // Stays within a byte: the largest value is 31 * 8 = 248.
    return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8), 0, 255};
  });
  // The first 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type,
  // 13 of data and 4 of checksum.
  std::string big_header = png.substr(0, 33);
  // The width is the big-endian number in bytes 16 to 19, so 00 00 00 04 becomes 00 01 00 04,
  // which is 65540. The checksum is left stale and no pixel data follows, yet the size is what
  // must be reported.
  big_header[16] = 0x00, big_header[17] = 0x01;  // width 65536 + ..., height unchanged
  // The second string need only occur in the message, so the decoder's own wording after "png: "
  // or "jpeg: " is left open.
  const std::pair<std::string, std::string> cases[] = {
      {"", "image: unknown format"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image: unknown format"},
      {"\x89PNG", "image: unknown format"},  // a signature cut short
      {png.substr(0, 8) + "garbage that is no chunk at all", "png: "},
      {png.substr(0, png.size() / 2), "png: "},
      {big_header, "exceeds 4096x4096"},
      {jpeg.substr(0, 2) + "not a jpeg", "jpeg: "},
      {jpeg.substr(0, jpeg.size() / 2), "jpeg: "},
  };
  for (const auto& [data, message] : cases) {
    auto img = decodeImage(data);
    ASSERT_FALSE(img.ok()) << "case of " << data.size() << " bytes decoded";
    EXPECT_TRUE(Contains(img.error().message(), message))
        << "got \"" << img.error().message() << "\", wanted \"" << message << "\"";
  }
  // The same two pictures undamaged must decode, which ties the refusals above to the damage and
  // not to the samples.
  EXPECT_TRUE(decodeImage(png).ok());
  EXPECT_TRUE(decodeImage(jpeg).ok());
}

TEST(DecodeImage, CmykJpegBecomesRgb) {
  // Stored CMYK JPEG channels are inverted (255 means no ink): (255, 0, 0, 255) is pure red.
  const std::string jpeg = testsupport::MakeCmykJpeg(16, 16, [](int, int) {
    // The four values stand for the stored C, M, Y and K channels here: no cyan, full magenta,
    // full yellow and no black.
    return Rgba{255, 0, 0, 255};
  });
  auto img = decodeImage(jpeg);
  ASSERT_TRUE(img.ok()) << img.error().message();
  const uint8_t* p = img->At(8, 8);
  // The bounds leave room for JPEG loss, yet would catch channels read without the inversion.
  EXPECT_GT(p[0], 245);
  EXPECT_LT(p[1], 10);
  EXPECT_LT(p[2], 10);
  EXPECT_EQ(p[3], 255);
}

}  // namespace
}  // namespace rankcard
