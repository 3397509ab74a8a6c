// The emulator's REST API and CDN, driven by a raw HTTP client: the front end's checks, the
// endpoints' status codes and error bodies, rate-limit headers, scripted faults, uploads, and the
// interaction reply deadline.

#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <thread>

#include "support/fakediscord/fakediscord.hpp"
#include "support_tests/raw_clients.hpp"

namespace {

using fakediscord::Fault;
using fakediscord::Json;
using rawclient::Http;
using rawclient::HttpRequest;
using rawclient::HttpResult;
using std::chrono::milliseconds;
namespace ex = fakediscord::example;

// Each test gets its own in-process emulator on a port of its own, filled with the example world.
// Requests go over real HTTP through Call() or a hand-built HttpRequest, and the tests then look
// into server_ to see what the emulator recorded. Some tests call Start() a second time for other
// options, which throws the first emulator and its state away.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Replaces the running emulator: the new one is built first, then the assignment destroys the
  // old one. Recorded messages, commands and counters are gone afterwards, so call it before
  // taking anything from server_.
  void Start(fakediscord::Options o) {
    server_ = std::make_unique<fakediscord::Server>(o);
    // Seeding comes before Start(), so even the first request finds the example guild, channels
    // and users.
    server_->SeedExample();
    // Read again on each start, since a new server need not listen on the port of the one before.
    port_ = server_->Start();
  }

  // Sends an authorized API request; `path` goes without the /api/v10 prefix. A null `body` means
  // no body and no Content-Type, while Json::object() and Json::array() are not null and are sent
  // as "{}" and "[]", which the tests for empty messages and empty command lists depend on.
  HttpResult Call(const std::string& method, const std::string& path, const Json& body = nullptr,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpRequest r;
    r.method = method;
    r.target = "/api/v10" + path;
    r.headers = {{"Authorization", server_->auth_header()},
                 {"User-Agent", "DiscordBot (https://example.invalid, 1.0)"}};
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    // Extra headers are appended, not merged, so naming Authorization or User-Agent here would
    // send that header twice instead of replacing it.
    for (auto& h : extra) r.headers.push_back(h);
    return Http(port_, r);
  }

  // The path of the example guild's own commands; the global ones live under the same application
  // without the guilds part.
  std::string CommandsPath() const {
    return "/applications/" + server_->options().application_id + "/guilds/" + ex::kGuild +
           "/commands";
  }

  std::unique_ptr<fakediscord::Server> server_;
  // Stays 0 until Start() has run.
  int port_ = 0;
};

// Checks the status and the JSON error body together. The ASSERT only leaves this helper, so the
// calling test goes on after a failure here.
void ExpectError(const HttpResult& r, int status, int code) {
  EXPECT_EQ(r.status, status) << r.body;
  Json j = r.json();
  ASSERT_TRUE(j.is_object()) << r.body;
  // `j` is a non-const copy, so a missing "code" reads as null and fails the comparison instead of
  // being undefined behaviour, as it would be on a const object.
  EXPECT_EQ(j["code"], code) << r.body;
  EXPECT_TRUE(j["message"].is_string());
}

// A bulk overwrite of the global commands keeps the id of a command kept by name and its
// version when nothing in it changed, deletes the ones left out, and refuses a bad list whole.
TEST_F(RestTest, GlobalCommandsOverwriteKeepsIdsOfKeptCommandsAndVersionsOfUnchangedOnes) {
  const std::string path = "/applications/" + server_->options().application_id + "/commands";
  // Builds commands that differ only in name and description, so a changed description is the one
  // reason for a new version.
  auto cmd = [](const char* name, const char* description) {
    return Json{{"name", name}, {"description", description}, {"contexts", {0}}};
  };
  HttpResult first = Call("PUT", path, Json::array({cmd("a", "one"), cmd("b", "two")}));
  ASSERT_EQ(first.status, 200) << first.body;
  const Json before = first.json();
  // Three fates in one request: "a" is sent unchanged, "b" goes from "two" to "2", and "c" is new.
  HttpResult second =
      Call("PUT", path, Json::array({cmd("a", "one"), cmd("b", "2"), cmd("c", "3")}));
  ASSERT_EQ(second.status, 200) << second.body;
  const Json after = second.json();
  ASSERT_EQ(after.size(), 3u);
  // The answer follows the order of the request, so index 0 is "a" in both lists.
  EXPECT_EQ(after[0], before[0]);  // unchanged: the same id and version
  EXPECT_EQ(after[1]["id"], before[1]["id"]);
  EXPECT_NE(after[1]["version"], before[1]["version"]);
  EXPECT_EQ(after[1]["description"], "2");
  // A global command belongs to no guild, so the field must be absent, not null.
  EXPECT_FALSE(after[2].contains("guild_id"));
  // Leaving "a" and "b" out deletes them, while "c" is sent exactly as stored and so must come
  // back with the same id and version.
  HttpResult third = Call("PUT", path, Json::array({cmd("c", "3")}));
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.json()[0], after[2]);
  std::vector<std::pair<fakediscord::CommandChange, std::string>> log;
  for (const auto& e : server_->CommandLog()) log.emplace_back(e.change, e.name);
  using C = fakediscord::CommandChange;
  // Commands sent unchanged leave no entry: "a" in the second request and "c" in the third are
  // missing here. Deletions are logged in the order the commands were created.
  const std::vector<std::pair<fakediscord::CommandChange, std::string>> want = {
      {C::kCreated, "a"}, {C::kCreated, "b"}, {C::kOverwritten, "b"},
      {C::kCreated, "c"}, {C::kDeleted, "a"}, {C::kDeleted, "b"}};
  EXPECT_EQ(log, want);

  // In turn: the same name twice, a context value outside the accepted ones, and an object where a
  // list is required.
  for (const Json& bad :
       {Json::array({cmd("c", "3"), cmd("c", "again")}),
        Json::array({Json{{"name", "d"}, {"description", "x"}, {"contexts", {7}}}}),
        Json::object()}) {
    ExpectError(Call("PUT", path, bad), 400, 50035);
  }
  // The store must still equal the answer to the last good request, which shows that nothing of a
  // refused list was applied, not even its valid first "c".
  EXPECT_EQ(server_->GlobalCommands(), third.json().get<std::vector<Json>>());
  // An empty array is a valid list and deletes everything, unlike the empty object refused above.
  Call("PUT", path, Json::array());
  EXPECT_TRUE(server_->GlobalCommands().empty());
}

TEST_F(RestTest, FrontEndRefusesMalformedRequestsLikeDiscord) {
  const std::string ua = "DiscordBot (https://example.invalid, 1.0)";
  const std::string auth = server_->auth_header();
  // One request and its expected answer. The requests are written out in full instead of going
  // through Call(), because Call() would add the very headers that several cases leave out.
  struct Case {
    const char* name;
    HttpRequest req;
    int status;
    std::string body;  // exact body, or empty to check only the status
  };
  const std::string role_path = std::string("/api/v10/guilds/") + ex::kGuild + "/members/" +
                                ex::kBob + "/roles/" + ex::kRoleMember;
  const std::string msg_path = std::string("/api/v10/channels/") + ex::kGeneral + "/messages";
  // Later lines pick cases 5, 6 and 7 by index, so add new cases at the end. The first case alone
  // names a User-Agent, and the others provoke the warning checked at the bottom.
  const std::vector<Case> cases = {
      {"no authorization",
       {"GET", "/api/v10/users/@me", "", {{"User-Agent", ua}}},
       401,
       R"({"code":0,"message":"401: Unauthorized"})"},
      {"bearer scheme",
       {"GET", "/api/v10/users/@me", "", {{"Authorization", "Bearer " + server_->token()}}},
       401,
       R"({"code":0,"message":"401: Unauthorized"})"},
      {"token without Bot prefix",
       {"GET", "/api/v10/users/@me", "", {{"Authorization", server_->token()}}},
       401,
       ""},
      {"unknown route",
       {"GET", "/api/v10/nothing/here", "", {{"Authorization", auth}}},
       404,
       R"({"code":0,"message":"404: Not Found"})"},
      {"wrong method",
       {"PATCH", msg_path, "{}", {{"Authorization", auth}, {"Content-Type", "application/json"}}},
       405,
       ""},
      {"body-less PUT without Content-Length",
       {"PUT", role_path, "", {{"Authorization", auth}}, false},
       411,
       ""},
      {"JSON body with a text content type",
       {"POST",
        msg_path,
        R"({"content":"x"})",
        {{"Authorization", auth}, {"Content-Type", "text/plain"}}},
       400,
       ""},
      {"invalid JSON",
       {"POST", msg_path, "{nope", {{"Authorization", auth}, {"Content-Type", "application/json"}}},
       400,
       ""},
      {"id that is not a snowflake",
       {"GET", "/api/v10/users/abc", "", {{"Authorization", auth}}},
       400,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResult r = Http(port_, tc.req);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.body.empty()) {
      // Compared as parsed JSON, so key order and spacing do not matter.
      EXPECT_EQ(r.json(), Json::parse(tc.body));
    }
  }
  // The table holds only the status for these two, so they are sent again for their codes: a wrong
  // content type is reported as an invalid form body (50035), broken JSON as 50109.
  ExpectError(Http(port_, cases[6].req), 400, 50035);
  ExpectError(Http(port_, cases[7].req), 400, 50109);
  // rfind with position 0 is a prefix test, so a charset after the type is allowed. The 411 comes
  // as an HTML page, which is why ExpectError() cannot be used on it.
  EXPECT_EQ(Http(port_, cases[5].req).header("content-type").rfind("text/html", 0), 0u);
  // The same PUT with Content-Length: 0 is fine.
  HttpRequest ok = cases[5].req;
  // The only difference from the refused request, so the 411 was about the missing header and not
  // about the route or the role.
  ok.content_length = true;
  EXPECT_EQ(Http(port_, ok).status, 204);
  // Missing User-Agent was noticed.
  bool warned = false;
  for (const auto& w : server_->Warnings())
    if (w.find("User-Agent") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  // The first three cases are the 401s. A lower bound leaves open how many of the other refusals
  // are counted too.
  EXPECT_GE(server_->InvalidRequestCount(), 3);
}

TEST_F(RestTest, SuccessfulAnswersCarryBucketHeadersAndExhaustedBucketsGet429) {
  fakediscord::Options o;
  o.bucket_limit = 2;
  // Long enough that the window cannot run out during the test, which would refill the bucket and
  // break the countdown from 1 to 0 to a 429.
  o.bucket_window = milliseconds(60000);
  Start(o);
  HttpResult a = Call("GET", std::string("/channels/") + ex::kGeneral);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("x-ratelimit-limit"), "2");
  // The request being answered is already counted: 2 allowed, 1 used, 1 left.
  EXPECT_EQ(a.header("x-ratelimit-remaining"), "1");
  EXPECT_FALSE(a.header("x-ratelimit-bucket").empty());
  // reset-after is a span in seconds, while reset is a point in time in Unix seconds. 1.7e9 lies
  // in November 2023, so a span sent by mistake in the second header would fail.
  EXPECT_GT(std::stod(a.header("x-ratelimit-reset-after")), 0.0);
  EXPECT_GT(std::stod(a.header("x-ratelimit-reset")), 1.7e9);
  // Another channel is another major parameter: its own counter, the same bucket hash.
  HttpResult other = Call("GET", std::string("/channels/") + ex::kAnnounce);
  // It would be "0" if both channels drew on one counter.
  EXPECT_EQ(other.header("x-ratelimit-remaining"), "1");
  EXPECT_EQ(other.header("x-ratelimit-bucket"), a.header("x-ratelimit-bucket"));
  EXPECT_EQ(Call("GET", std::string("/channels/") + ex::kGeneral).header("x-ratelimit-remaining"),
            "0");
  HttpResult limited = Call("GET", std::string("/channels/") + ex::kGeneral);
  ASSERT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("x-ratelimit-scope"), "user");
  // In seconds. The window of 60 s has only just begun, so nearly all of it is left.
  EXPECT_GT(limited.json()["retry_after"].get<double>(), 1.0);
  EXPECT_EQ(limited.json()["global"], false);
}

TEST_F(RestTest, ScriptedFailuresLookLikeDiscordsAndCloudflares) {
  const std::string path = std::string("/channels/") + ex::kGeneral + "/messages";
  const Json body = {{"content", "hi"}};
  // Patterns are matched against the whole path, so they carry the /api/v10 prefix that Call()
  // adds by itself. In this one, * stands for the channel id.
  server_->QueueFault("POST", "/api/v10/channels/*/messages", Fault::Bucket429(0.25));
  HttpResult r = Call("POST", path, body);
  ASSERT_EQ(r.status, 429);
  EXPECT_DOUBLE_EQ(r.json()["retry_after"].get<double>(), 0.25);
  EXPECT_EQ(r.json()["global"], false);
  // The header carries whole seconds, rounded up, while the body keeps the fraction: 0.25 becomes
  // "1" here and 1.5 becomes "2" below.
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_EQ(r.header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(r.header("x-ratelimit-scope"), "user");
  EXPECT_FALSE(r.has("x-ratelimit-global"));
  // A faulted request must not take effect, so no message was stored.
  EXPECT_TRUE(server_->Messages().empty());
  // Only the next matching request was affected.
  EXPECT_EQ(Call("POST", path, body).status, 200);

  // Any method, and ** reaches over several path segments, here "users" and the id.
  server_->QueueFault("*", "/api/v10/**", Fault::Global429(1.5));
  r = Call("GET", std::string("/users/") + ex::kBob);
  ASSERT_EQ(r.status, 429);
  EXPECT_EQ(r.header("x-ratelimit-global"), "true");
  EXPECT_EQ(r.header("x-ratelimit-scope"), "global");
  EXPECT_EQ(r.header("retry-after"), "2");
  EXPECT_EQ(r.json()["global"], true);

  server_->QueueFault("POST", "/api/v10/channels/*/messages", Fault::Cloudflare429());
  r = Call("POST", path, body);
  ASSERT_EQ(r.status, 429);
  // A block by Cloudflare happens in front of the API, so a client gets neither a JSON body nor
  // rate-limit headers and has to cope with the bare status.
  EXPECT_TRUE(r.json().is_discarded());  // not JSON
  EXPECT_NE(r.body.find("1015"), std::string::npos);
  // The prefix test is case-sensitive and so relies on header names being held in lower case.
  for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("x-ratelimit", 0), 0u) << k;

  // The last argument is how many requests the fault hits: two answers of 502, then the third
  // request goes through.
  server_->QueueFault("POST", "/api/v10/channels/*/messages", Fault::ServerError(502), 2);
  EXPECT_EQ(Call("POST", path, body).status, 502);
  EXPECT_EQ(Call("POST", path, body).status, 502);
  EXPECT_EQ(Call("POST", path, body).status, 200);

  server_->QueueFault("GET", "/api/v10/users/*", Fault::Status(403, 50001, "Missing Access"));
  ExpectError(Call("GET", std::string("/users/") + ex::kBob), 403, 50001);

  server_->QueueFault("POST", "/api/v10/channels/*/messages", Fault::Drop());
  // Status 0 is how the raw client reports a connection that closed without an answer.
  EXPECT_EQ(Call("POST", path, body).status, 0);

  server_->QueueFault("GET", "/api/v10/users/*", Fault::SlowBody(milliseconds(200)));
  // Slow faults change only the timing; the status and the body must still arrive whole.
  r = Call("GET", std::string("/users/") + ex::kBob);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["username"], "bob");
  server_->QueueFault("GET", "/api/v10/users/*", Fault::DelayHeaders(milliseconds(100)));
  EXPECT_EQ(Call("GET", std::string("/users/") + ex::kBob).status, 200);

  // Every request was logged with what was answered.
  auto reqs = server_->Requests();
  // Requests answered by a fault are logged as well. Entry 0 is the first POST with its 429 and
  // its parsed body, though no message came of it.
  ASSERT_GE(reqs.size(), 10u);
  EXPECT_EQ(reqs[0].status, 429);
  EXPECT_EQ(reqs[0].json, body);
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "DiscordBot (https://example.invalid, 1.0)");
}

TEST_F(RestTest, GuildCommandsAreCreatedOverwrittenDeletedAndValidated) {
  // Sub-command with two required options, so that the comparison of the options below also covers
  // nested ones.
  Json cmd = Json::parse(R"({"name":"settings","description":"Change settings","options":[
      {"type":1,"name":"set","description":"Set a value","options":[
        {"type":6,"name":"user","description":"Target","required":true},
        {"type":4,"name":"level","description":"Value","required":true}]}]})");
  HttpResult created = Call("POST", CommandsPath(), cmd);
  // 201 is for a new command; posting the same name again overwrites it and answers 200.
  ASSERT_EQ(created.status, 201) << created.body;
  Json c = created.json();
  EXPECT_TRUE(c["id"].is_string());
  EXPECT_EQ(c["application_id"], server_->options().application_id);
  EXPECT_EQ(c["guild_id"], ex::kGuild);
  EXPECT_EQ(c["type"], 1);
  EXPECT_TRUE(c["version"].is_string());
  EXPECT_EQ(c["options"], cmd["options"]);

  // The name stays the same, and the name is what identifies the command: the id is kept and the
  // guild still has one command.
  cmd["description"] = "Changed";
  HttpResult again = Call("POST", CommandsPath(), cmd);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["id"], c["id"]);
  ASSERT_EQ(server_->Commands(ex::kGuild).size(), 1u);
  EXPECT_EQ(server_->Commands(ex::kGuild)[0]["description"], "Changed");

  const std::string id = c["id"];
  HttpResult del = Call("DELETE", CommandsPath() + "/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // Deleting it a second time finds nothing and leaves no log entry, hence the three entries
  // below.
  ExpectError(Call("DELETE", CommandsPath() + "/" + id), 404, 10063);
  auto log = server_->CommandLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].change, fakediscord::CommandChange::kCreated);
  EXPECT_EQ(log[1].change, fakediscord::CommandChange::kOverwritten);
  EXPECT_EQ(log[2].change, fakediscord::CommandChange::kDeleted);

  struct Bad {
    const char* name;
    const char* body;
    // The keys to follow inside "errors" down to the offending field. List positions are strings
    // there, so the second option is "1".
    std::vector<std::string> error_path;
  };
  // Each body breaks one rule, and the path shows which part gets the blame. The long name has 33
  // characters, one over the limit. For a required option after an optional one it is the second
  // option's "required"; for sub-commands mixed with values it is the whole "options" list, since
  // neither entry is wrong by itself.
  const std::vector<Bad> bad = {
      {"upper-case name", R"({"name":"Rank","description":"d"})", {"name"}},
      {"name with a space", R"({"name":"my rank","description":"d"})", {"name"}},
      {"name over 32",
       R"({"name":"abcdefghijabcdefghijabcdefghijabc","description":"d"})",
       {"name"}},
      {"missing description", R"({"name":"rank"})", {"description"}},
      {"required after optional",
       R"({"name":"rank","description":"d","options":[
          {"type":3,"name":"a","description":"a"},
          {"type":3,"name":"b","description":"b","required":true}]})",
       {"options", "1", "required"}},
      {"option without description",
       R"({"name":"rank","description":"d","options":[
          {"type":3,"name":"a"}]})",
       {"options", "0", "description"}},
      {"bad option type",
       R"({"name":"rank","description":"d","options":[
          {"type":12,"name":"a","description":"a"}]})",
       {"options", "0", "type"}},
      {"duplicate option names",
       R"({"name":"rank","description":"d","options":[
          {"type":3,"name":"a","description":"a"},{"type":4,"name":"a","description":"b"}]})",
       {"options", "1", "name"}},
      {"required sub-command",
       R"({"name":"rank","description":"d","options":[
          {"type":1,"name":"a","description":"a","required":true}]})",
       {"options", "0", "required"}},
      {"group holding a value option",
       R"({"name":"rank","description":"d","options":[{"type":2,"name":"g","description":"g",
          "options":[{"type":3,"name":"v","description":"v"}]}]})",
       {"options", "0", "options", "0", "type"}},
      {"group inside a sub-command",
       R"({"name":"rank","description":"d","options":[{"type":1,"name":"s","description":"s",
          "options":[{"type":2,"name":"g","description":"g"}]}]})",
       {"options", "0", "options", "0"}},
      {"sub-commands mixed with values",
       R"({"name":"rank","description":"d","options":[
          {"type":1,"name":"s","description":"s"},{"type":3,"name":"v","description":"v"}]})",
       {"options"}},
      {"value option with options",
       R"({"name":"rank","description":"d","options":[{"type":3,"name":"v","description":"v",
          "options":[]}]})",
       {"options", "0", "options"}},
      {"max_length beyond 6000",
       R"({"name":"rank","description":"d","options":[{"type":3,"name":"v","description":"v",
          "max_length":6001}]})",
       {"options", "0", "max_length"}},
      {"option not an object",
       R"({"name":"rank","description":"d","options":[7]})",
       {"options", "0"}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    HttpResult r = Call("POST", CommandsPath(), Json::parse(b.body));
    ExpectError(r, 400, 50035);
    const Json* node = &r.json()["errors"];
    Json errors = r.json()["errors"];
    node = &errors;
    // Walks down one key at a time: {"options", "1", "required"} ends at
    // errors.options["1"].required, and the node reached there must hold the "_errors" list.
    for (const auto& p : b.error_path) {
      // Needed before the lookup below, because operator[] on a const object is undefined for a
      // missing key. A failure here ends the whole test, including the remaining cases.
      ASSERT_TRUE(node->contains(p)) << r.body;
      node = &(*node)[p];
    }
    EXPECT_TRUE(node->contains("_errors")) << r.body;
  }
  // The one valid command was deleted above, so anything found here would come from a refused
  // body.
  EXPECT_TRUE(server_->Commands(ex::kGuild).empty());
}

TEST_F(RestTest, MessagesDmsRolesAndUsersAnswerWithDiscordsCodes) {
  // An embed alone is enough for a message. The innermost braces make the embed object and the
  // pair around them the list that holds it.
  HttpResult sent = Call("POST", std::string("/channels/") + ex::kGeneral + "/messages",
                         {{"embeds", {{{"title", "Level up"}, {"color", 16753920}}}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["channel_id"], ex::kGeneral);
  EXPECT_EQ(sent.json()["author"]["bot"], true);
  // Not sent above: the server fills it in.
  EXPECT_EQ(sent.json()["embeds"][0]["type"], "rich");
  auto msgs = server_->MessagesIn(ex::kGeneral);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].embeds[0]["title"], "Level up");
  EXPECT_EQ(msgs[0].id, sent.json()["id"]);

  const std::string m = "/messages";
  // No content and empty content count as the same thing, an empty message. Content of 2001
  // characters is one over the limit and is an invalid form body instead.
  ExpectError(Call("POST", std::string("/channels/") + ex::kGeneral + m, Json::object()), 400,
              50006);
  ExpectError(Call("POST", std::string("/channels/") + ex::kGeneral + m, {{"content", ""}}), 400,
              50006);
  ExpectError(Call("POST", std::string("/channels/") + ex::kGeneral + m,
                   {{"content", std::string(2001, 'x')}}),
              400, 50035);
  // Three different refusals: the channel does not exist, the bot cannot see it, or the bot sees
  // it but may not write there.
  ExpectError(Call("POST", "/channels/12345/messages", {{"content", "x"}}), 404, 10003);
  ExpectError(Call("POST", std::string("/channels/") + ex::kHidden + m, {{"content", "x"}}), 403,
              50001);
  ExpectError(Call("POST", std::string("/channels/") + ex::kReadOnly + m, {{"content", "x"}}), 403,
              50013);
  ExpectError(Call("GET", std::string("/channels/") + ex::kHidden), 403, 50001);
  HttpResult ch = Call("GET", std::string("/channels/") + ex::kGeneral);
  EXPECT_EQ(ch.json()["guild_id"], ex::kGuild);

  // DMs: the channel opens (the same one each time); a closed DM refuses the message.
  HttpResult dm1 = Call("POST", "/users/@me/channels", {{"recipient_id", ex::kCarol}});
  HttpResult dm2 = Call("POST", "/users/@me/channels", {{"recipient_id", ex::kCarol}});
  ASSERT_EQ(dm1.status, 200);
  EXPECT_EQ(dm1.json()["type"], 1);
  EXPECT_EQ(dm1.json()["recipients"][0]["id"], ex::kCarol);
  EXPECT_EQ(dm1.json()["id"], dm2.json()["id"]);
  const std::string dm_channel = dm1.json()["id"];
  // Opening the channel succeeded even though Carol takes no messages, so a client learns of a
  // closed DM only when it sends.
  ExpectError(Call("POST", "/channels/" + dm_channel + m, {{"content", "hi"}}), 403, 50007);
  HttpResult bob_dm = Call("POST", "/users/@me/channels", {{"recipient_id", ex::kBob}});
  EXPECT_EQ(
      Call("POST", "/channels/" + bob_dm.json()["id"].get<std::string>() + m, {{"content", "hi"}})
          .status,
      200);

  // Roles.
  const std::string members = std::string("/guilds/") + ex::kGuild + "/members/";
  // The reason travels percent-encoded, as header values cannot carry arbitrary text, and is
  // recorded decoded: "Reached%20level%205" becomes "Reached level 5".
  HttpResult grant = Call("PUT", members + ex::kBob + "/roles/" + ex::kRoleVeteran, nullptr,
                          {{"X-Audit-Log-Reason", "Reached%20level%205"}});
  EXPECT_EQ(grant.status, 204);
  EXPECT_TRUE(grant.body.empty());
  ASSERT_EQ(server_->RoleGrants().size(), 1u);
  EXPECT_EQ(server_->RoleGrants()[0].audit_log_reason, "Reached level 5");
  // An exact comparison, so it also relies on Bob having no roles in the seeded world.
  EXPECT_EQ(server_->MemberRoles(ex::kGuild, ex::kBob), std::vector<std::string>{ex::kRoleVeteran});
  ExpectError(Call("PUT", members + ex::kBob + "/roles/900000000000000999"), 404, 10011);
  ExpectError(Call("PUT", members + ex::kDave + "/roles/" + ex::kRoleVeteran), 404, 10007);
  // The bot can still grant roles at this point, as the grant above shows, so it is this
  // particular role that is refused.
  ExpectError(Call("PUT", members + ex::kBob + "/roles/" + ex::kRoleAdmin), 403, 50013);
  // Replaces the bot's permissions with sending messages only, so a role that could otherwise be
  // granted is now refused. Keep it after the other grants, which need the wider permissions.
  server_->SetBotPermissions(ex::kGuild, fakediscord::kPermSendMessages);
  ExpectError(Call("PUT", members + ex::kBob + "/roles/" + ex::kRoleMember), 403, 50013);
  HttpResult roles = Call("GET", std::string("/guilds/") + ex::kGuild + "/roles");
  ASSERT_EQ(roles.status, 200);
  EXPECT_TRUE(roles.json()[0]["permissions"].is_string());

  // Users: humans have no bot key; unknown users are 10013.
  HttpResult alice = Call("GET", std::string("/users/") + ex::kAlice);
  ASSERT_EQ(alice.status, 200);
  EXPECT_EQ(alice.json()["username"], "alice");
  EXPECT_FALSE(alice.json().contains("bot"));
  EXPECT_TRUE(Call("GET", std::string("/users/") + ex::kBob).json()["avatar"].is_null());
  ExpectError(Call("GET", "/users/123456789"), 404, 10013);
  EXPECT_EQ(Call("GET", "/users/@me").json()["bot"], true);
}

// A multipart body as Discord documents it, with names and types chosen by the caller.
std::string Multipart(const std::string& boundary,
                      const std::vector<std::array<std::string, 4>>& parts) {
  // Each part is {name, filename, type, body}. An empty filename or type leaves that item out
  // altogether, which is how a test builds a file part without a filename. `boundary` must not
  // occur in a body, as nothing here checks for it.
  std::string out;
  for (const auto& [name, filename, type, body] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"";
    out += "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    // The empty line ends the part's headers. The line break after the body belongs to the next
    // delimiter and not to the content, so a parser must strip exactly that one for files to stay
    // identical.
    out += "\r\n" + body + "\r\n";
  }
  // The two dashes after the boundary mark the end; without them the body would count as cut off.
  return out + "--" + boundary + "--\r\n";
}

TEST_F(RestTest, InteractionCallbacksParseUploadsAndCheckTheirReferences) {
  // Real PNG bytes make a good upload here, because the PNG signature itself contains CR LF and
  // would be damaged by a parser that works line by line.
  const std::string png = fakediscord::Server::MakePNG(32, 16, 0x336699);
  // The header names the boundary b0undary, so bodies must be built with the same word.
  auto post = [&](const fakediscord::InjectedInteraction& ii, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/api/v10/interactions/" + ii.id + "/" + ii.token + "/callback";
    r.body = body;
    // No Authorization: the token in the path is the credential.
    r.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"},
                 {"User-Agent", "DiscordBot (x, 1)"}};
    return Http(port_, r);
  };
  // A fresh interaction for each attempt, since one that has its first reply refuses another.
  auto inject = [&] {
    return server_->InjectInteraction(
        {ex::kGuild, ex::kGeneral, ex::kAlice, "rank", Json::array(), std::nullopt, "", 2});
  };

  auto ii = inject();
  // The attachment with id 0 refers to the part named files[0]; the number in the brackets is what
  // links them.
  HttpResult r = post(
      ii, Multipart("b0undary",
                    {{{"payload_json", "", "application/json",
                       R"({"type":4,"data":{"attachments":[{"id":0,"filename":"card.png"}]}})"}},
                     {{"files[0]", "card.png", "image/png", png}}}));
  ASSERT_EQ(r.status, 204) << r.body;
  auto reply = server_->WaitForReply(ii.id, milliseconds(1000));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->multipart);
  // The flag tells the documented files[n] names from the older bare "file" part used below.
  EXPECT_FALSE(reply->legacy_file_names);
  EXPECT_EQ(reply->type, 4);
  ASSERT_EQ(reply->files.size(), 1u);
  EXPECT_EQ(reply->files[0].part_name, "files[0]");
  EXPECT_EQ(reply->files[0].filename, "card.png");
  EXPECT_EQ(reply->files[0].content_type, "image/png");
  EXPECT_EQ(reply->files[0].bytes, png);  // binary-exact, CR/LF bytes included

  // The legacy part name still works but is flagged.
  ii = inject();
  r = post(ii, Multipart("b0undary",
                         {{{"payload_json", "", "application/json", R"({"type":4,"data":{}})"}},
                          {{"file", "card.png", "application/octet-stream", png}}}));
  ASSERT_EQ(r.status, 204) << r.body;
  // Read without waiting: the 204 has already arrived, so the reply is on record.
  EXPECT_TRUE(server_->ReplyTo(ii.id)->legacy_file_names);

  struct Bad {
    const char* name;
    std::string body;
    int code;
  };
  // In turn: id 1 is described but only files[0] is sent; the JSON lacks the outer type and data;
  // the file part has no filename; and the body never contains the announced boundary.
  const std::vector<Bad> bad = {
      {"attachment id without a files[n] part",
       Multipart("b0undary",
                 {{{"payload_json", "", "application/json",
                    R"({"type":4,"data":{"attachments":[{"id":1,"filename":"card.png"}]}})"}},
                  {{"files[0]", "card.png", "image/png", png}}}),
       50035},
      {"payload_json holding only data",
       Multipart("b0undary",
                 {{{"payload_json", "", "application/json", R"({"attachments":[{"id":0}]})"}},
                  {{"files[0]", "card.png", "image/png", png}}}),
       50035},
      {"file part without a filename",
       Multipart("b0undary", {{{"payload_json", "", "application/json",
                                R"({"type":4,"data":{"attachments":[{"id":0}]}})"}},
                              {{"files[0]", "", "image/png", png}}}),
       50035},
      {"no boundary in the body", "garbage", 50035},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto i = inject();
    ExpectError(post(i, b.body), 400, b.code);
    // A refused callback must leave the interaction unanswered.
    EXPECT_FALSE(server_->ReplyTo(i.id));
  }
}

TEST_F(RestTest, InteractionRepliesHaveADeadlineAndOnlyOneFirstReply) {
  fakediscord::Options o;
  // Shorter than the sleep of 300 ms below, yet long enough for the quick requests before it. If
  // those took over 200 ms, the expected 400s would turn into 404s.
  o.interaction_deadline = milliseconds(200);
  Start(o);
  // Answers an interaction with its own token unless another is given; an empty string means its
  // own.
  auto reply = [&](const fakediscord::InjectedInteraction& ii, const Json& body,
                   const std::string& token = "") {
    HttpRequest r;
    r.method = "POST";
    r.target =
        "/api/v10/interactions/" + ii.id + "/" + (token.empty() ? ii.token : token) + "/callback";
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
    return Http(port_, r);
  };
  fakediscord::InteractionShape shape{ex::kGuild,    ex::kGeneral, ex::kBob, "ping",
                                      Json::array(), std::nullopt, "",       2};
  // Flag 64 marks a reply that only the invoking user sees.
  const Json ephemeral = {{"type", 4}, {"data", {{"content", "Pong"}, {"flags", 64}}}};

  auto a = server_->InjectInteraction(shape);
  HttpResult first = reply(a, ephemeral);
  EXPECT_EQ(first.status, 204);
  EXPECT_TRUE(first.body.empty());
  // The same valid body again, so only the earlier reply can be the reason for the refusal.
  ExpectError(reply(a, ephemeral), 400, 40060);
  EXPECT_EQ(server_->ReplyTo(a.id)->data["flags"], 64);

  auto b = server_->InjectInteraction(shape);
  // A wrong token looks just like an unknown interaction. The attempts that follow use the right
  // token and fail on the body: nothing to show, a flag not allowed here, and autocomplete choices
  // for a command. None of them uses up the one first reply.
  ExpectError(reply(b, ephemeral, "wrong-token"), 404, 10062);
  ExpectError(reply(b, {{"type", 4}, {"data", {{"flags", 64}}}}), 400, 50006);
  ExpectError(reply(b, {{"type", 4}, {"data", {{"content", "x"}, {"flags", 2}}}}), 400, 50035);
  ExpectError(reply(b, {{"type", 8}, {"data", {{"choices", Json::array()}}}}), 400, 50035);
  // The deadline runs from the event, whatever failed before it.
  std::this_thread::sleep_for(milliseconds(300));
  // This body was accepted for the first interaction, so the refusal comes from the time that has
  // passed.
  ExpectError(reply(b, ephemeral), 404, 10062);
  EXPECT_FALSE(server_->ReplyTo(b.id));

  // An id that was never injected gets the same answer as one that has expired.
  fakediscord::InjectedInteraction unknown{"1300000000000000099", "t", nullptr};
  ExpectError(reply(unknown, ephemeral), 404, 10062);
}

TEST_F(RestTest, CdnServesRealImagesAndScriptedAnswers) {
  // CDN paths have no /api/v10 prefix and need no credentials, so no headers are sent.
  auto get = [&](const std::string& path) { return Http(port_, {"GET", path, "", {}}); };
  // Must equal the avatar hash that the seeded world gives Alice; another hash is answered with
  // 404, as checked below.
  const std::string alice_hash = "8342729096ea3675442027381ff50dfe";
  HttpResult png = get(std::string("/avatars/") + ex::kAlice + "/" + alice_hash + ".png?size=64");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  // Decodes as a 64x64 PNG.
  struct Reader {
    const std::string* s;
    std::size_t pos = 0;
  } reader{&png.body};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // A request beyond the end means the image is cut short; the error then shows up in the
        // surface's status.
        if (r->pos + length > r->s->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->s->data() + r->pos, length);
        r->pos += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // cairo returns a surface object even when decoding fails, so the status is what tells, not a
  // null pointer.
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(surface), 64);
  cairo_surface_destroy(surface);

  // Without a size parameter the image is 128 pixels wide, where ?size=64 gave 64.
  HttpResult jpg = get(std::string("/avatars/") + ex::kAlice + "/" + alice_hash + ".jpg");
  ASSERT_EQ(jpg.status, 200);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Reads only the JPEG header, enough for the dimensions, and returns 0 on success.
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.body.data()),
                                jpg.body.size(), &w, &h, &sub, &cs),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 128);

  EXPECT_EQ(
      get(std::string("/avatars/") + ex::kAlice + "/" + alice_hash + ".gif").body.substr(0, 6),
      "GIF89a");
  EXPECT_EQ(get(std::string("/avatars/") + ex::kAlice + "/deadbeef.png").status, 404);
  // 100 is not a power of two, so the size is refused even though the avatar exists.
  EXPECT_EQ(get(std::string("/avatars/") + ex::kAlice + "/" + alice_hash + ".png?size=100").status,
            400);
  // There are six default avatars, 0 to 5. Byte 0 of a PNG is not text, so the letters are
  // compared from byte 1.
  for (int i = 0; i <= 5; ++i)
    EXPECT_EQ(get("/embed/avatars/" + std::to_string(i) + ".png").body.substr(1, 3), "PNG");
  EXPECT_EQ(get("/embed/avatars/6.png").status, 404);

  server_->SetCdnRedirect("/avatars/1/x.png", "/embed/avatars/0.png", 302);
  // The raw client does not follow redirects, so the 302 and its Location can be seen here.
  HttpResult redirect = get("/avatars/1/x.png");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "/embed/avatars/0.png");
  // The bytes are served as given under the stated type, without being checked, so a client can be
  // handed an image that does not decode.
  server_->SetCdnFile("/avatars/1/y.png", "not a png", "image/png");
  EXPECT_EQ(get("/avatars/1/y.png").body, "not a png");
  // Scripted faults work on CDN paths too, and this one is used up by the next request.
  server_->QueueFault("GET", "/embed/avatars/*", Fault::Status(404, 0, "Not Found"));
  EXPECT_EQ(get("/embed/avatars/1.png").status, 404);
  server_->QueueFault("GET", "/embed/avatars/*", Fault::SlowBody(milliseconds(100)));
  HttpResult slow = get("/embed/avatars/1.png");
  EXPECT_EQ(slow.status, 200);
  // The second fetch has no fault and serves as the reference: the slow answer must hold the same
  // bytes.
  EXPECT_EQ(slow.body, get("/embed/avatars/1.png").body);
}

TEST_F(RestTest, ControlLanguageDrivesTheWorld) {
  // Commands are lines of text that name users and channels by name instead of id. Apart from the
  // help text, the answers used here are JSON, and failures carry an "error" key.
  EXPECT_NE(server_->Control("help").find("message"), std::string::npos);
  Json r = Json::parse(server_->Control("command alice general rank"));
  ASSERT_TRUE(r.contains("interaction_id")) << r.dump();
  Json m = Json::parse(server_->Control("message bob level-ups hello world"));
  // The channel name "level-ups" must resolve to the announcement channel's id.
  EXPECT_EQ(m["channel_id"], ex::kAnnounce);
  EXPECT_TRUE(Json::parse(server_->Control("message nobody general x")).contains("error"));
  Call("POST", std::string("/channels/") + ex::kGeneral + "/messages", {{"content", "Hi!"}});
  // Over HTTP too.
  HttpResult h = Http(port_, {"POST", "/_control", "messages", {}});
  ASSERT_EQ(h.status, 200);
  Json msgs = Json::parse(h.body);
  // Only what the bot posted is listed: Bob's message from above is not among them.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["content"], "Hi!");
}

TEST_F(RestTest, AChannelOfItsOwnLimitAnnouncesItAndRefusesTheMessageBeyondIt) {
  // One message per 2 s in this channel alone, on top of the default limits that apply elsewhere.
  server_->SetChannelRateLimit(ex::kGeneral, 1, milliseconds(2000));
  const Json msg = {{"content", "hi"}};
  HttpResult first = Call("POST", std::string("/channels/") + ex::kGeneral + "/messages", msg);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-ratelimit-limit"), "1");
  // The single slot is used by the message being answered, so a client can know it must wait
  // before it ever sees a 429.
  EXPECT_EQ(first.header("x-ratelimit-remaining"), "0");
  // The window has just begun, so nearly 2 s must be left; 1.5 leaves room for a slow machine.
  EXPECT_GT(std::stod(first.header("x-ratelimit-reset-after")), 1.5);
  HttpResult second = Call("POST", std::string("/channels/") + ex::kGeneral + "/messages", msg);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.header("x-ratelimit-scope"), "user");
  EXPECT_EQ(second.header("retry-after"), "2");
  // The default of 0.0 makes a missing field fail the check instead of throwing.
  EXPECT_GT(second.json().value("retry_after", 0.0), 1.5);
  // Other channels keep the default bucket.
  HttpResult other = Call("POST", std::string("/channels/") + ex::kAnnounce + "/messages", msg);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("x-ratelimit-limit"), std::to_string(server_->options().bucket_limit));
  // The first message and the one in the other channel; the refused one was not stored.
  EXPECT_EQ(server_->Messages().size(), 2u);
}

TEST_F(RestTest, TheOriginalResponseIsEditedThroughTheInteractionsToken) {
  auto ii = server_->InjectInteraction(
      {ex::kGuild, ex::kGeneral, ex::kBob, "rank", Json::array(), std::nullopt, "", 2});
  // No Authorization is sent: the application id and the token in the path are the credential, and
  // both have to match.
  auto edit = [&](const std::string& app, const std::string& token, const Json& body) {
    HttpRequest r;
    r.method = "PATCH";
    r.target = "/api/v10/webhooks/" + app + "/" + token + "/messages/@original";
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "DiscordBot (https://example.invalid, 1.0)"}};
    return Http(port_, r);
  };
  const std::string app = server_->options().application_id;
  const Json text = {{"content", "done"}};
  ExpectError(edit(app, ii.token, text), 404, 10008);  // nothing answered yet
  // A reply of type 5 only promises an answer, yet it counts as the first reply and so creates the
  // original message that can then be edited.
  HttpRequest deferral;
  deferral.method = "POST";
  deferral.target = "/api/v10/interactions/" + ii.id + "/" + ii.token + "/callback";
  deferral.body = R"({"type":5})";
  deferral.headers = {{"Content-Type", "application/json"}};
  ASSERT_EQ(Http(port_, deferral).status, 204);
  // A wrong token and a wrong application give the same answer, an unknown webhook, as opposed to
  // the unknown message seen before the deferral.
  ExpectError(edit(app, "wrong-token", text), 404, 10015);
  ExpectError(edit("1100000000000000999", ii.token, text), 404, 10015);
  // Attachment 0 is described but no file comes with it, and the original message has none to
  // keep.
  ExpectError(edit(app, ii.token, {{"attachments", {{{"id", 0}}}}}), 400, 50035);
  HttpResult ok = edit(app, ii.token, text);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().value("content", ""), "done");
  auto edits = server_->Edits();
  // Only the edit that succeeded is recorded; the four refused before it leave no trace.
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].interaction_id, ii.id);
  EXPECT_EQ(edits[0].payload, text);
  EXPECT_FALSE(edits[0].multipart);
}

}  // namespace
