// Error texts never carry the bot token or a request secret, whole or in part: error bodies that
// echo them (Discord's JSON, an edge's HTML, a proxy that cut the token itself), offline and
// through the emulator.

#include <gtest/gtest.h>

#include <future>

#include "discord/rest.hpp"
#include "discord/rest_options.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace discord {
namespace {

using fakediscord::Fault;
namespace ex = fakediscord::example;

// Shaped like a real bot token: 71 characters in three dot-separated parts.
const std::string kToken =
    "MTEwMDAwMDAwMDAwMDAwMDAwMQ.GhX9aB.q7Zk3Lm0Np2Rs4Tu6Vw8Xy1Za3Bc5De7Fg9Hk";
// The complete header value, with the token starting at offset 4. It must stay below `kToken`,
// because objects at namespace scope are initialised in the order in which the file defines them.
const std::string kAuth = "Bot " + kToken;
const std::string kInteractionToken =
    "aW50ZXJhY3Rpb246MTIzNDU2Nzg5MDEyMzQ1Njc4OTA6c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0";

// The secret must not show, nor any 20-character piece of it.
void ExpectClean(const std::string& text, const std::string& secret, const std::string& where) {
  // For the 71-character token this tries the starts 0 to 51. A secret shorter than 20 characters
  // gives no piece at all, so the check would pass without testing anything.
  for (std::size_t i = 0; i + 20 <= secret.size(); ++i) {
    ASSERT_EQ(text.find(secret.substr(i, 20)), std::string::npos)
        << where << ": a piece at " << i << " survived in: " << text;
  }
}

TEST(ErrorTextSecrets, NoPieceOfASecretSurvivesAnyBody) {
  // The bodies below cut the token at fixed places (25, 30, 35 and 60), which suit this length.
  ASSERT_EQ(kToken.size(), 71u);
  const std::vector<std::string> secrets = {kInteractionToken, kAuth, kToken};
  std::vector<std::pair<std::string, std::string>> bodies;
  // The header echoed at every offset, so that the excerpt's cut falls at every place in it.
  for (std::size_t pad = 0; pad <= 130; ++pad) {
    // The header is 75 characters long and starts at 39 plus the padding. With a cut at 120,
    // padding up to 6 keeps it whole, 7 to 80 cuts through it, and from 81 on it lies beyond the
    // cut.
    bodies.emplace_back("echo at " + std::to_string(pad),
                        "<html><body><p>" + std::string(pad, 'x') +
                            "</p><pre>Authorization: " + kAuth + "</pre></body></html>");
  }
  bodies.emplace_back("bare token in JSON",
                      R"({"message": "401: Unauthorized )" + kToken + R"(", "code": 0})");
  bodies.emplace_back("JSON message with the interaction token",
                      R"({"message": "Unknown webhook /)" + kInteractionToken + R"(", "code": 1})");
  // The break leaves pieces of 30 and 41 characters. Neither equals the secret, so a search for
  // the whole token would miss both, while `ExpectClean` would find either.
  bodies.emplace_back("token broken by a line break",
                      "<p>Bot " + kToken.substr(0, 30) + "\n" + kToken.substr(30) + "</p>");
  bodies.emplace_back("token cut short by the proxy", "bad header: Bot " + kToken.substr(0, 60));
  // The last 46 characters, without the start of the token that a search by prefix would need.
  bodies.emplace_back("token's tail only", "... " + kToken.substr(25) + " ...");
  bodies.emplace_back("token among non-ASCII bytes",
                      "\xc3\xa9" + kToken.substr(0, 35) + "\xc3\xa9" + kToken.substr(35));
  for (const auto& [name, body] : bodies) {
    // The status is part of the text that is built, so each body is tried with all four. Both
    // secrets are looked for each time, whichever one the body echoes.
    for (int status : {400, 401, 429, 502}) {
      const std::string text = HTTPErrorText(status, body, secrets);
      ExpectClean(text, kToken, name);
      ExpectClean(text, kInteractionToken, name);
    }
  }
}

TEST(ErrorTextSecrets, OrdinaryTextIsLeftAlone) {
  const std::vector<std::string> secrets = {kAuth, kToken};
  EXPECT_EQ(HTTPErrorText(403, R"({"message": "Missing Permissions", "code": 50013})", secrets),
            R"(HTTP 403 Forbidden, {"message": "Missing Permissions", "code": 50013})");
  // Each run of whitespace becomes a single space, here the newline with its indent and the
  // newline before the closing tag. The markup itself stays.
  EXPECT_EQ(HTTPErrorText(429, "<html>\n <body>error code: 1015</body>\n</html>", secrets),
            "HTTP 429 Too Many Requests, <html> <body>error code: 1015</body> </html>");
  // One mark replaces the whole header value, "Bot " included, because `kAuth` is among the
  // secrets as well as the bare token.
  EXPECT_EQ(HTTPErrorText(400, "<p>Authorization: " + kAuth + "</p>", secrets),
            "HTTP 400 Bad Request, <p>Authorization: <redacted></p>");
  // Eleven characters of a token are no longer recognisable as one, and are not touched.
  EXPECT_EQ(RedactPieces("id " + kToken.substr(30, 11) + " x", secrets),
            "id " + kToken.substr(30, 11) + " x");
  // Forty characters from the middle are replaced as one piece, although they include neither end
  // of the token.
  EXPECT_EQ(RedactPieces("id " + kToken.substr(5, 40) + " x", secrets), "id <redacted> x");
}

class RestSecrets : public ::testing::Test {
 protected:
  // Static because it runs in the constructor's initialiser list, before `server_` exists. Giving
  // the emulator `kToken` makes its `auth_header()` equal to `kAuth`, which the first test
  // confirms.
  static fakediscord::Options WithToken() {
    fakediscord::Options o;
    o.token = kToken;
    return o;
  }
  RestSecrets() : server_(WithToken()) {
    server_.SeedExample();
    server_.Start();
  }

  RestOptions Options() { return resttest::OptionsFor(server_); }

  // Starts from a plain status fault and replaces its content type and body, so that a test
  // decides exactly what the server echoes.
  static Fault Body(int status, std::string content_type, std::string body) {
    Fault f = Fault::Status(status, 0, "");
    f.content_type = std::move(content_type);
    f.body = std::move(body);
    return f;
  }

  fakediscord::Server server_;
};

TEST_F(RestSecrets, ErrorBodiesEchoingTheTokenAreRedactedInDoAndSubmit) {
  ASSERT_EQ(server_.auth_header(), kAuth);
  RestClient client(Options());
  // The token starts some 60 characters in: a cut at 120 would leave most of it.
  const std::string html = "<html><body><h1>400 Bad Request</h1><p>Authorization: " + kAuth +
                           "; User-Agent: DiscordBot</p></body></html>";
  const std::string json =
      R"({"message": "Invalid authorization header )" + kAuth + R"(", "code": 50014})";
  HttpRequest msg;
  msg.method = "POST";
  msg.path = std::string("/channels/") + ex::kGeneral + "/messages";
  msg.json = R"({"content":"x"})";
  for (const auto& [type, body] :
       {std::pair<std::string, std::string>{"text/html", html}, {"application/json", json}}) {
    server_.QueueFault("POST", "/api/v10/channels/*/messages", Body(400, type, body));
    auto r = client.Do(msg);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().message().rfind("HTTP 400 Bad Request, ", 0), 0u) << r.error().message();
    ExpectClean(r.error().message(), kToken, "Do, " + type);

    // Queued a second time because the call to `Do` has used up the first fault.
    server_.QueueFault("POST", "/api/v10/channels/*/messages", Body(400, type, body));
    std::promise<std::string> submitted;
    client.Submit(msg, [&submitted](common::Result<HttpResponse> res) {
      submitted.set_value(res.ok() ? "" : res.error().message());
    });
    // `get()` blocks until `done` has delivered the text. A success would arrive as an empty
    // string, which `ExpectClean` accepts, hence the check that it is not empty.
    const std::string text = submitted.get_future().get();
    EXPECT_FALSE(text.empty()) << type;
    ExpectClean(text, kToken, "Submit, " + type);
  }
}

TEST_F(RestSecrets, AnInteractionTokenEchoedByTheServerIsRedacted) {
  RestClient client(Options());
  fakediscord::InteractionSpec ping;
  ping.guild_id = ex::kGuild;
  ping.channel_id = ex::kGeneral;
  ping.user_id = ex::kAlice;
  ping.command_name = "ping";
  auto interaction = server_.InjectInteraction(ping);
  // `ExpectClean` looks at pieces of 20 characters, so a shorter token would pass unchecked. At 24
  // there are at least five pieces to look for.
  ASSERT_GE(interaction.token.size(), 24u);
  server_.QueueFault("POST", "/api/v10/interactions/**",
                     Body(502, "text/html",
                          "<html><body>upstream failed for /interactions/" + interaction.id + "/" +
                              interaction.token + "/callback</body></html>"));
  HttpRequest cb;
  cb.method = "POST";
  cb.path = "/interactions/" + interaction.id + "/" + interaction.token + "/callback";
  cb.json = R"({"type":4,"data":{"content":"pong"}})";
  // The token belongs to this one request, so the client can know it as a secret only from here.
  cb.secrets = {interaction.token};
  auto r = client.Do(cb);
  ASSERT_FALSE(r.ok());
  ExpectClean(r.error().message(), interaction.token, "callback");
  // The absence of the token alone would also fit an excerpt that stopped before reaching it. The
  // mark shows that it was there and was replaced.
  EXPECT_NE(r.error().message().find("<redacted>"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace discord
