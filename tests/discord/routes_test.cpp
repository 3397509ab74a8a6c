// The session's REST requests as built, before anything is sent: method, path and body, the ids
// checked, an interaction token escaped in the path and kept among the secrets.

#include "discord/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace discord {
namespace {

// The builders return a finished request or an error without a client or server, so the routes can
// be checked as plain values.
TEST(Routes, EachRequestHasItsMethodPathAndBody) {
  ApplicationCommand cmd;
  cmd.name = "rank";
  cmd.description = "Shows a rank";
  struct Case {
    const char* name;
    common::Result<HttpRequest> req;
    const char* method;
    const char* path;
    // Tells only whether JSON is present. The role grant is a PUT without a body, so the method
    // alone does not decide it.
    bool has_body;
  } cases[] = {
      {"gateway", routes::GatewayBot(), "GET", "/gateway/bot", false},
      {"create command", routes::CreateGuildCommand("1", "2", cmd), "POST",
       "/applications/1/guilds/2/commands", true},
      {"delete command", routes::DeleteGuildCommand("1", "2", "3"), "DELETE",
       "/applications/1/guilds/2/commands/3", false},
      {"DM", routes::CreateDM("5"), "POST", "/users/@me/channels", true},
      {"message", routes::SendMessage("6", "GG"), "POST", "/channels/6/messages", true},
      {"embed", routes::SendEmbed("6", Embed{}), "POST", "/channels/6/messages", true},
      {"grant", routes::AddMemberRole("2", "5", "7"), "PUT", "/guilds/2/members/5/roles/7", false},
      {"user", routes::GetUser("5"), "GET", "/users/5", false},
      {"channel", routes::GetChannel("6"), "GET", "/channels/6", false},
      {"roles", routes::GetGuildRoles("2"), "GET", "/guilds/2/roles", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.req.ok()) << c.req.error().message();
    EXPECT_EQ(c.req->method, c.method);
    EXPECT_EQ(c.req->path, c.path);
    EXPECT_EQ(!c.req->json.empty(), c.has_body) << c.req->json;
  }
  EXPECT_EQ(routes::SendMessage("6", "GG")->json, R"({"content":"GG"})");
}

TEST(Routes, AMalformedIdIsRefusedBeforeAnythingIsSent) {
  // The bad ids are a path climb, an empty string, 21 digits where a 64-bit number needs at most
  // 20, a slash and a letter. They sit in different argument positions, so checking only the first
  // id would not pass.
  const common::Result<HttpRequest> refused[] = {
      routes::SendMessage("../1", "x"),
      routes::GetUser(""),
      routes::GetChannel("123456789012345678901"),
      routes::AddMemberRole("1", "2", "3/4"),
      routes::DeleteGuildCommand("1", "x", "3"),
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r.ok());
    // One fixed text covers all the refusals and does not repeat the offending id.
    EXPECT_EQ(r.error().message(), "invalid snowflake id: not a decimal number");
  }
}

TEST(Routes, AnInteractionTokenIsEscapedInThePathAndKeptSecret) {
  Interaction i;
  i.id = "11";
  i.application_id = "12";
  // Left as it is, the slash would add a path segment and the question mark would start a query.
  // Escaped, they become %2F and %3F.
  i.token = "a/b?c";
  auto answer = routes::InteractionCallback(i, InteractionResponse{});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->path, "/interactions/11/a%2Fb%3Fc/callback");
  // Both spellings are listed because the path holds the escaped one; hiding only the raw token
  // would miss it in a text that quotes the path.
  EXPECT_EQ(answer->secrets, (std::vector<std::string>{"a/b?c", "a%2Fb%3Fc"}));
  auto edit = routes::EditOriginalResponse(i, InteractionResponseData{});
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(edit->method, "PATCH");
  // Editing goes by the application id, 12, where the callback above used the interaction id, 11.
  EXPECT_EQ(edit->path, "/webhooks/12/a%2Fb%3Fc/messages/@original");
  // An empty token would leave an empty path segment, so the builder refuses it.
  i.token.clear();
  EXPECT_FALSE(routes::InteractionCallback(i, InteractionResponse{}).ok());
}

TEST(Routes, FilesMakeAMultipartBodyWithThePayloadFirst) {
  InteractionResponse r;
  r.type = 4;
  r.data.files.push_back(File{"card.png", "image/png", "PNG"});
  r.data.files.push_back(File{"raw.bin", "", "x"});
  Interaction i;
  i.id = "11";
  i.token = "t";
  auto req = routes::InteractionCallback(i, r);
  ASSERT_TRUE(req.ok());
  // The payload and two files make three parts, so a file's part index is one above its number:
  // files[0] is parts[1]. The untyped raw.bin at parts[2] gets the octet-stream default.
  ASSERT_EQ(req->parts.size(), 3u);
  EXPECT_EQ(req->parts[0].name, "payload_json");
  EXPECT_EQ(req->parts[1].name, "files[0]");
  EXPECT_EQ(req->parts[1].filename, "card.png");
  EXPECT_EQ(req->parts[2].content_type, "application/octet-stream");
}

}  // namespace
}  // namespace discord
