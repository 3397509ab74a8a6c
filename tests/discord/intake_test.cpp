/*
 * Holds the quick ways of reading a Gateway frame to the verdict and the values of ParseJSON, the
 * whole parse. A shared table of frames feeds two tests: one compares the results of PeekFrame,
 * ParseGatewayFrame and ReadGatewayFrame field by field, the other damages frames at random and
 * compares only whether they are accepted. Payloads of MESSAGE_CREATE are compared through
 * ParseMessageCreate, because the lean parse drops members and so cannot equal the whole payload.
 * Two more tests fix the text that is kept for lone surrogates and for overlong names. The last
 * one runs a live Gateway against the emulator, to show that dropping a payload loses neither the
 * event nor its sequence number.
 */
#include "discord/intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "discord/gateway.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/inbox.hpp"

namespace discord {
namespace {

using std::chrono::milliseconds;

// A message as Discord sends it, with the members the bot never reads around the ones it does.
std::string FullMessage(const std::string& content = "hello") {
  // The unread members are also decoys: the referenced message's content spells out a "t" of
  // READY, one mention has a real "t" key, and both hold ids of their own, so a scan that loses
  // track of depth or of strings picks up a wrong value. The content goes through dump(), which
  // adds the quotes and escapes, so callers pass plain text and not JSON.
  return R"({"type":0,"tts":false,"timestamp":"2024-01-01T00:00:00.000000+00:00",
    "referenced_message":{"id":"9","content":"quoted \"t\":\"READY\"","author":{"id":"8"}},
    "pinned":false,"nonce":"123","mentions":[{"id":"7","username":"x","t":"MESSAGE_CREATE"}],
    "mention_roles":[],"mention_everyone":false,
    "member":{"roles":["1","2"],"nick":"Nick","joined_at":"2020-01-01","flags":0,"deaf":false},
    "id":"1000","flags":0,"embeds":[{"title":"e","fields":[{"name":"a","value":"b"}]}],
    "edited_timestamp":null,"content":)" +
         Json(content).dump() + R"(,"components":[],"channel_id":"2000",
    "author":{"username":"ada","public_flags":0,"id":"3000","global_name":"Ada",
              "discriminator":"0","avatar":"abc","bot":false},
    "attachments":[],"guild_id":"4000","webhook_id":"5000"})";
}

// The table of frames: the peek and the lean parse must agree with the whole parse on every one.
std::vector<std::string> Frames() {
  // A payload of about 360 kB that the lean parse drops. Each of its 20000 elements holds an
  // escaped quote, so whatever skips it has to follow escapes and cannot just look for the next
  // quote.
  std::string huge = R"({"op":0,"s":77,"t":"PRESENCE_UPDATE","d":{"list":[)";
  for (int i = 0; i < 20000; ++i) huge += (i ? "," : "") + std::string(R"({"a":"\u00e9\"x"})");
  huge += "]}}";
  // The large counterpart that is kept: its 200000 characters sit in content, which the lean parse
  // must carry over whole.
  std::string huge_message =
      R"({"t":"MESSAGE_CREATE","op":0,"s":78,"d":)" + FullMessage(std::string(200000, 'z')) + "}";
  // The order matters: the random damage test takes the first 36 entries, which end with
  // SOMETHING_NEW, so the two huge frames have to stay behind that point. The final entry appends
  // its NUL as a character, since a NUL inside a literal would end the string there.
  return {
      // key orders
      R"({"op":0,"s":1,"t":"MESSAGE_CREATE","d":)" + FullMessage() + "}",
      R"({"d":)" + FullMessage() + R"(,"t":"MESSAGE_CREATE","s":2,"op":0})",
      R"({"t":"TYPING_START","d":{"user_id":"1"},"op":0,"s":3})",
      R"( {"s":4 , "op" : 0 ,"t":"MESSAGE_REACTION_ADD" ,"d":{ } } )",
      // a "t" and an "op" nested in d, and in strings, do not count
      R"({"op":0,"s":5,"t":"TYPING_START","d":{"t":"MESSAGE_CREATE","op":1,"s":99}})",
      R"({"op":0,"s":6,"t":"MESSAGE_UPDATE","d":{"content":"\"t\":\"MESSAGE_CREATE\""}})",
      // escapes in keys and values
      R"({"op":0,"s":7,"\u0074":"MESSAGE_\u0043REATE","d":)" + FullMessage("a\\\"b\\\\") + "}",
      R"({"op":0,"s":8,"t":"TYPING\u005fSTART","\u0064":{"x":"\ud83d\ude00"}})",
      R"({"op":0,"s":9,"t":"MESSAGE_CREATE","d":{"content":"tab\tnew\nline \u00e9 é 😀","id":"1"}})",
      // null, absent, or odd t and s
      R"({"op":0,"s":10,"t":null,"d":{"a":1}})",
      R"({"op":0,"s":11,"d":{"a":1}})",
      R"({"op":0,"t":"TYPING_START","d":{}})",
      R"({"op":0,"s":null,"t":"TYPING_START","d":{}})",
      R"({"op":0,"s":12.0,"t":"TYPING_START"})",
      R"({"op":0,"s":1.3e1,"t":"TYPING_START"})",
      R"({"op":0,"s":18446744073709551615,"t":"TYPING_START"})",
      R"({"op":0,"s":-5,"t":"TYPING_START"})",
      R"({"op":0,"s":"15","t":"TYPING_START"})",
      R"({"op":0,"s":16,"t":42})",
      R"({"op":0.0,"s":17,"t":"TYPING_START"})",
      R"({"op":"0","s":18,"t":"TYPING_START"})",
      // a repeated key: the last one counts
      R"({"op":0,"s":19,"t":"TYPING_START","t":"MESSAGE_CREATE","d":{"id":"1"},"d":{"id":"2"}})",
      R"({"op":0,"s":20,"t":"MESSAGE_CREATE","t":"TYPING_START","d":{"id":"1"}})",
      R"({"op":0,"s":21,"t":"MESSAGE_CREATE","d":{"id":"1","id":"2","author":{"id":"3"}}})",
      // author and member narrowed in turn: odd values, repeats, escapes, nested users
      R"({"op":0,"s":49,"t":"MESSAGE_CREATE","d":{"id":"1","author":{"id":"2","bot":true,)"
      R"("avatar":null,"username":"a"bé","id":"3","flags":{"x":[1]}},"member":{"user":)"
      R"({"id":"4","username":"u","bot":false},"permissions":"8","roles":[],"nick":null}}})",
      R"({"op":0,"s":50,"t":"MESSAGE_CREATE","d":{"id":"1","author":"x","member":[1]}})",
      R"({"op":0,"s":51,"t":"MESSAGE_CREATE","d":{"member":{"permissions":8,"roles":["1","2"],)"
      R"("user":null,"nick":"n","nick":"m"},"author":{"id":5,"bot":"yes"}}})",
      R"({"op":0,"s":52,"t":"MESSAGE_CREATE","d":{"id":5,"channel_id":-0,"guild_id":1.5,)"
      R"("webhook_id":18446744073709551615,"content":123456789012345678901234,"member":)"
      R"({"roles":["1",2,null,"\u0033",{"x":1},-4,2.5,[]],"permissions":-1,"nick":7},)"
      R"("author":{"id":"\u0031\u0032","username":true,"bot":true,"bot":false,"avatar":{}}}})",
      R"({"op":0,"s":53,"t":"MESSAGE_CREATE","d":{"member":{"permissions":"x8","roles":{}},)"
      R"("author":{"bot":true,"global_name":"G\u00e9"},"\u0063ontent":"c","content":"d"}})",
      R"({"op":0,"s":54,"t":"MESSAGE_CREATE","d":{"member":{"permissions":8.0}}})",
      R"({"op":0,"s":55,"t":"MESSAGE_CREATE","d":[{"id":"1"}]})",
      // events the bot reads whole, unknown events, other opcodes
      R"({"op":0,"s":22,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"ws://x"}})",
      R"({"op":0,"s":23,"t":"GUILD_CREATE","d":{"id":"1","channels":[{"id":"2"}],"roles":[]}})",
      R"({"op":0,"s":24,"t":"CHANNEL_UPDATE","d":{"id":"2","name":"n"}})",
      R"({"op":0,"s":25,"t":"INTERACTION_CREATE","d":{"id":"1","type":2,"data":{"name":"x"}}})",
      R"({"op":0,"s":26,"t":"SOMETHING_NEW","d":[1,2,{"x":null}]})",
      R"({"op":0,"s":27,"t":"MESSAGE_CREATE","d":null})",
      R"({"op":0,"s":28,"t":"MESSAGE_CREATE","d":"text"})",
      R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})",
      R"({"t":null,"s":null,"op":11,"d":null})",
      R"({"op":9,"d":true})",
      R"({"op":7})",
      "\xEF\xBB\xBF"
      R"({"op":0,"s":29,"t":"TYPING_START"})",
      huge,
      huge_message,
      // malformed frames, several of them faults only inside a skipped payload
      R"({"op":0,"s":30,"t":"TYPING_START","d":{"a":1,}})",
      // (lone surrogates are no fault: they read as U+FFFD)
      R"({"op":0,"s":31,"t":"TYPING_START","d":{"a":"\ud800"}})",
      R"({"op":0,"s":32,"t":"TYPING_START","d":{"a":"\udc00\ud800"}})",
      "{\"op\":0,\"s\":33,\"t\":\"TYPING_START\",\"d\":{\"a\":\"\xC0\xAF\"}}",
      "{\"op\":0,\"s\":34,\"t\":\"TYPING_START\",\"d\":{\"a\":\"\xED\xA0\x80\"}}",
      "{\"op\":0,\"s\":35,\"t\":\"TYPING_START\",\"d\":{\"a\":\"\xF4\x90\x80\x80\"}}",
      "{\"op\":0,\"s\":36,\"t\":\"TYPING_START\",\"d\":{\"a\":\"raw\x01\"}}",
      R"({"op":0,"s":37,"t":"TYPING_START","d":{"a":1e999}})",
      R"({"op":0,"s":38,"t":"TYPING_START","d":{"a":01}})",
      R"({"op":0,"s":39,"t":"TYPING_START","d":{"a":1.}})",
      R"({"op":0,"s":40,"t":"TYPING_START","d":{"a":-}})",
      R"({"op":0,"s":41,"t":"TYPING_START","d":{"a":tru}})",
      R"({"op":0,"s":42,"t":"TYPING_START","d":{"a":"\x"}})",
      R"({"op":0,"s":43,"t":"TYPING_START","d":{"a":[1,2}})",
      R"({"op":0,"s":44,"t":"TYPING_START","d":{}} x)",
      R"({"op":0,"s":45,"t":"TYPING_START","d":{}}})",
      R"({"op":0,"s":46,"t":"TYPING_START","d":{})",
      R"({"op":0,"s":47,"t":"MESSAGE_CREATE","d":{"content":"\u12"}})",
      "\xEF\xBB"
      R"({"op":0})",
      "",
      "   ",
      "[1,2]",
      "\"text\"",
      "42",
      "null",
      "{}",
      "{\"op\":0}",
      std::string(R"({"op":0,"s":48,"t":"TYPING_START","d":{"a":"nul)") + '\0' + "\"}}",
  };
}

// What the bot reads of a MESSAGE_CREATE, field by field.
void ExpectSameMessage(const std::optional<MessageCreate>& a, const std::optional<MessageCreate>& b,
                       const std::string& frame) {
  // A failed ASSERT leaves only this helper and the calling test goes on, so it protects the
  // dereferences below and nothing in the caller. The frame is cut to 200 bytes to keep a huge one
  // out of the log.
  ASSERT_EQ(a.has_value(), b.has_value()) << frame.substr(0, 200);
  // Both are empty here, as the check above has shown, and two absent messages count as equal.
  if (!a) return;
  const Message &x = a->message, &y = b->message;
  EXPECT_EQ(x.id, y.id);
  EXPECT_EQ(x.channel_id, y.channel_id);
  EXPECT_EQ(x.guild_id, y.guild_id);
  EXPECT_EQ(x.webhook_id, y.webhook_id);
  EXPECT_EQ(x.content, y.content);
  EXPECT_EQ(x.author.id, y.author.id);
  EXPECT_EQ(x.author.username, y.author.username);
  EXPECT_EQ(x.author.discriminator, y.author.discriminator);
  EXPECT_EQ(x.author.global_name, y.author.global_name);
  EXPECT_EQ(x.author.avatar, y.author.avatar);
  EXPECT_EQ(x.author.bot, y.author.bot);
  // Presence is compared before content, here and for the nested user, because the lines that
  // follow dereference both sides.
  ASSERT_EQ(x.member.has_value(), y.member.has_value());
  if (x.member) {
    EXPECT_EQ(x.member->nick, y.member->nick);
    EXPECT_EQ(x.member->roles, y.member->roles);
    EXPECT_EQ(x.member->permissions, y.member->permissions);
    ASSERT_EQ(x.member->user.has_value(), y.member->user.has_value());
    if (x.member->user) {
      EXPECT_EQ(x.member->user->id, y.member->user->id);
      EXPECT_EQ(x.member->user->username, y.member->user->username);
      EXPECT_EQ(x.member->user->bot, y.member->user->bot);
    }
  }
}

// Both payloads go through the same ParseMessageCreate, so a difference comes from what the lean
// parse kept and not from how the fields are read.
void ExpectSameMessage(const Json& lean, const Json& full, const std::string& frame) {
  ExpectSameMessage(ParseMessageCreate(lean), ParseMessageCreate(full), frame);
}

// Each frame is checked in three stages: the verdict and error text, then op, s and t, then the
// payload according to the event's type. The whole parse is the reference throughout, so the table
// needs no expected values, and a new frame can be added as bare text.
TEST(GatewayIntake, AgreesWithTheWholeParseOnEveryFrame) {
  for (const std::string& frame : Frames()) {
    SCOPED_TRACE(frame.substr(0, 160));
    const auto full = ParseJSON(frame);
    const auto lean = ParseGatewayFrame(frame);
    const auto read = ReadGatewayFrame(frame);
    EXPECT_EQ(IsValidJSON(frame), full.ok());
    // These two must stop the test on failure, because lean and read are dereferenced further down
    // on the strength of full being ok.
    ASSERT_EQ(lean.ok(), full.ok());
    ASSERT_EQ(read.ok(), full.ok());
    if (!full.ok()) {
      // A refused frame must also be refused in the same words, so an error does not show which
      // path read the frame.
      EXPECT_EQ(lean.error().message(), full.error().message());
      EXPECT_EQ(read.error().message(), full.error().message());
      EXPECT_FALSE(PeekFrame(frame));
      continue;
    }
    // Valid JSON need not be an object: for [1,2] or 42 the parses succeed while PeekFrame returns
    // nothing, and there are no fields left to compare.
    ASSERT_EQ(lean->is_object(), full->is_object());
    const auto peek = PeekFrame(frame);
    ASSERT_EQ(peek.has_value(), full->is_object());
    if (!full->is_object()) continue;
    // The comparison goes through the field helpers, so odd values such as "s":"15" or "t":42 need
    // only read the same from both sides. With a repeated key the last one has to win: the frame
    // with s 19 must give MESSAGE_CREATE, not TYPING_START.
    for (const Json* j : {&*lean, &peek->head}) {
      EXPECT_EQ(IntField(*j, "op"), IntField(*full, "op"));
      EXPECT_EQ(IntField(*j, "s"), IntField(*full, "s"));
      EXPECT_EQ(StringField(*j, "t"), StringField(*full, "t"));
    }
    // A d that is null still counts as present, as in the op 11 frame; only a missing key leaves
    // peek->d empty.
    EXPECT_EQ(peek->d.has_value(), full->contains("d"));
    if (peek->d) {
      // The peek hands d over as unparsed text, so it is parsed here before the comparison. For
      // the frame with two d members this must be the second, {"id":"2"}.
      EXPECT_EQ(ParseJSON(*peek->d).value(), full->at("d"));
    }

    const std::string type = StringField(*full, "t");
    const bool dispatch = IntField(*full, "op") == 0;
    // Only a MESSAGE_CREATE dispatch may be read straight into a message; for anything else
    // ReadGatewayFrame has to return just what the lean parse does.
    if (type != "MESSAGE_CREATE" || !dispatch) {
      EXPECT_FALSE(read->message);
      EXPECT_EQ(read->frame, *lean);
    }
    // These are the frames whose payload must survive complete: opcodes other than 0, and four
    // dispatch types. An event type missing from this list, even an unknown one like
    // SOMETHING_NEW, falls to the last branch and must lose its d, so this condition has to change
    // together with the set of events that are kept whole.
    if (!dispatch || type == "READY" || type == "GUILD_CREATE" || type == "CHANNEL_UPDATE" ||
        type == "INTERACTION_CREATE") {
      EXPECT_EQ(*lean, *full) << "read whole";
    } else if (type == "MESSAGE_CREATE") {
      ASSERT_EQ(lean->contains("d"), full->contains("d"));
      if (full->contains("d")) ExpectSameMessage(lean->at("d"), full->at("d"), frame);
      // Read straight into the message: the same message, and the frame keeps no payload; a d
      // that is no object stays in the frame, as the lean parse has it.
      const bool object_d = full->contains("d") && full->at("d").is_object();
      ASSERT_EQ(read->message.has_value(), object_d);
      if (object_d) {
        ExpectSameMessage(read->message, ParseMessageCreate(full->at("d")), frame);
        EXPECT_FALSE(read->frame.contains("d"));
        // The expected frame is the lean one without its payload, which shows that op, s and t
        // stay behind when the message is moved out.
        Json head = *lean;
        head.erase("d");
        EXPECT_EQ(read->frame, head);
      } else {
        EXPECT_EQ(read->frame, *lean);
      }
    } else {
      EXPECT_FALSE(lean->contains("d")) << "an event nobody reads keeps no payload";
    }
  }
}

TEST(GatewayIntake, AMessageKeepsOnlyWhatTheHandlerReads) {
  const std::string frame = R"({"op":0,"s":1,"t":"MESSAGE_CREATE","d":)" + FullMessage() + "}";
  const auto lean = ParseGatewayFrame(frame);
  ASSERT_TRUE(lean.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : lean->at("d").items()) keys.push_back(k);
  // Json walks an object's keys in sorted order, so the list is alphabetical although the frame
  // puts id before content. Being an exact list, it fails both when a needed member is lost and
  // when an unread one, such as mentions, is kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "channel_id", "content", "guild_id", "id",
                                            "member", "webhook_id"}));
  // What is left must still be enough to build the message, with the author's own id 3000 and not
  // the 8 of the referenced message's author.
  const Message m = ParseMessageCreate(lean->at("d"))->message;
  EXPECT_EQ(m.author.id, "3000");
  EXPECT_EQ(m.guild_id, "4000");
  EXPECT_EQ(m.content, "hello");
}

// A lone surrogate escape names no character: it reads as U+FFFD and the message is kept, on
// the lean path and the whole parse alike.
TEST(GatewayIntake, ALoneSurrogateInANameReadsAsTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string author;    // the author object's members after its id
    std::string username;  // as read
  };
  const std::vector<Case> cases = {
      {R"("username":"a\ud800b")", "a" + r + "b"},
      {R"("username":"\udc00")", r},
      {R"("username":"x\uDBFF")", "x" + r},
      {R"("username":"\udc00\ud800")", r + r},
      {R"("username":"\ud800\u0041")", r + "A"},
      {R"("username":"\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("username":"\\ud800")", "\\ud800"},  // an escaped backslash, no escape
      {R"("\udfff":1,"username":"k\ud83d")", "k" + r},
  };
  for (const Case& c : cases) {
    // The content has a lone surrogate of its own in each case, so the replacement is tested
    // outside the author object too.
    const std::string frame = R"({"op":0,"s":1,"t":"MESSAGE_CREATE","d":{"id":"10",)"
                              R"("content":"hi\ud800","author":{"id":"3",)" +
                              c.author + "}}}";
    SCOPED_TRACE(frame);
    const auto read = ReadGatewayFrame(frame);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->message);
    EXPECT_EQ(read->message->message.id, "10");
    EXPECT_EQ(read->message->message.author.username, c.username);
    EXPECT_EQ(read->message->message.content, "hi" + r);
    const auto lean = ParseGatewayFrame(frame);
    ASSERT_TRUE(lean.ok());
    const auto full = ParseJSON(frame);
    ASSERT_TRUE(full.ok());
    // The values above were checked against fixed text on the direct path; these two comparisons
    // tie the whole parse and the lean parse to the same result.
    ExpectSameMessage(read->message, ParseMessageCreate(full->at("d")), frame);
    ExpectSameMessage(lean->at("d"), full->at("d"), frame);
  }
}

// A peer's names are kept to Discord's lengths on the lean path and the whole parse alike, so
// that a long one cannot make an event, or anything kept of it, large.
TEST(GatewayIntake, NamesAreKeptToDiscordsLengths) {
  const std::string e = "\xC3\xA9";
  // This is 33 bytes, because the last character takes two. The limit counts characters: a cut
  // after 32 bytes would split it and leave broken UTF-8.
  const std::string cut = std::string(31, 'x') + e;  // 32 characters
  const std::string hash = "a_8342729096ea3675442027381ff50dfe";
  struct Case {
    std::string name;  // the value in the frame (as JSON text inside quotes)
    std::string want;  // what is kept of it
  };
  // The boundary is tried from both sides, 32 characters kept and 33 cut to 32. The last two cases
  // place the two-byte character exactly at position 32, once as raw bytes and once as an escape,
  // and both must be kept as the same 32 characters.
  const std::vector<Case> cases = {
      {"ada", "ada"},
      {std::string(32, 'n'), std::string(32, 'n')},
      {std::string(33, 'n'), std::string(32, 'n')},
      {std::string(31, 'x') + e + std::string(1 << 20, 'y'), cut},
      {std::string(31, 'x') + "\\u00e9" + std::string(1000, 'y'), cut},
  };
  for (const Case& c : cases) {
    // One name serves as username, global name and nick. When its text is longer than 32 bytes the
    // avatar is lengthened as well, by as many f's as the name has bytes: 33 n's turn the
    // 34-character hash into 67 characters.
    const std::string frame =
        R"({"op":0,"s":1,"t":"MESSAGE_CREATE","d":{"id":"10","author":{"id":"3","username":")" +
        c.name + R"(","global_name":")" + c.name + R"(","avatar":")" + hash +
        std::string(c.name.size() > 32 ? c.name.size() : 0, 'f') + R"("},"member":{"nick":")" +
        c.name + R"("}}})";
    SCOPED_TRACE(c.name.substr(0, 40));
    const auto read = ReadGatewayFrame(frame);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->message);
    const auto full = ParseJSON(frame);
    ASSERT_TRUE(full.ok());
    for (const Message& m : {read->message->message, ParseMessageCreate(full->at("d"))->message}) {
      EXPECT_EQ(m.author.username, c.want);
      EXPECT_EQ(m.author.global_name, c.want);
      ASSERT_TRUE(m.member);
      EXPECT_EQ(m.member->nick, c.want);
      // An overlong avatar is not shortened as the names are: it is dropped altogether and reads
      // as empty.
      EXPECT_EQ(m.author.avatar, c.name.size() > 32 ? "" : hash);
    }
  }
}

// Random damage to valid frames: the scanner must call valid exactly what the parser accepts.
TEST(GatewayIntake, ValidatesExactlyAsTheParserDoesUnderRandomDamage) {
  std::vector<std::string> seeds = Frames();
  // Without the min, resize would pad a shorter table with empty strings.
  seeds.resize(std::min<size_t>(seeds.size(), 36));  // the huge ones would only slow this down
  // These two seeds add what the table has little of: the legal spellings of numbers, the short
  // escapes, and characters outside ASCII both raw and as a surrogate pair in a key.
  seeds.push_back(R"({"a":[-0,0.5e-3,1E+2,123456789012345678901234567890,1e308,true,false,null]})");
  seeds.push_back(R"({"\u00e9\ud834\udd1e":"\/\b\f\n\r\t","k":["é😀ǅ","\u0000"]})");
  // Damage is drawn from bytes that mean something to a JSON scanner: punctuation, the letters of
  // numbers and literals, control characters, and bytes at the edges of the valid UTF-8 ranges.
  // The second part needs its explicit length of 16, because it begins with a NUL and would
  // otherwise be taken as empty.
  const std::string interesting = std::string("\"\\{}[],:0123456789-+.eEtrufalsn u/") +
                                  std::string(
                                      "\x00\x01\x1F\x7F\x80\xBF\xC0\xC2\xDF\xE0\xED\xEF"
                                      "\xF0\xF4\xF5\xFF",
                                      16);
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(20240611);
  int accepted = 0, refused = 0;
  for (int n = 0; n < 60000; ++n) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase or a cut can empty the text before the edits are used up; the check then ends the
    // loop, as the remainder by size() below would divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = interesting[rng() % interesting.size()];
      switch (rng() % 4) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<long>(at), c);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          // Cuts the frame off at this position; a position of 0 leaves the empty text, which is
          // compared like any other.
          text.resize(at);
          break;
      }
    }
    const bool parser = ParseJSON(text).ok();
    // Stops at the first disagreement and prints the damaged text, which can then be added to the
    // table as it is.
    ASSERT_EQ(IsValidJSON(text), parser) << text;
    const auto lean = ParseGatewayFrame(text);
    ASSERT_EQ(lean.ok(), parser) << text;
    (parser ? accepted : refused)++;
  }
  // Both verdicts must have been tried often for the comparison to mean anything.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(refused, 5000);
}

// Skipped dispatches still move the sequence number on: a resume after them names the last one.
TEST(GatewayIntake, ASkippedDispatchStillCountsForTheResume) {
  fakediscord::Options o;
  o.heartbeat_interval = milliseconds(400);
  o.identify_interval = milliseconds(0);
  fakediscord::Server server(o);
  server.SeedExample();
  server.Start();
  GatewayOptions g;
  g.token = server.auth_header();
  g.allow_plaintext = true;
  // Declared before the Gateway, and so destroyed after it, because the handler writes into it by
  // reference for as long as the Gateway lives.
  testsupport::Inbox<std::pair<std::string, Json>> seen;
  Gateway gw(g, [&](const std::string& type, const Json& d) { seen.Put({type, d}); });
  ASSERT_TRUE(gw.Open(server.gateway_url(), milliseconds(10000)).ok());
  server.Dispatch("TYPING_START", Json{{"user_id", "1"}, {"channel_id", "2"}});
  // Dispatch returns the sequence number it gave the event; that of the second one is what the
  // client must hold afterwards and name when it resumes.
  const int last = server.Dispatch("PRESENCE_UPDATE", Json{{"user", {{"id", "1"}}}});
  ASSERT_GT(last, 0);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [type, d] : seen.items()) out.push_back(type);
    return out;
  };
  // The session's own GUILD_CREATE may come before, after or between them.
  std::vector<std::string> got = names();
  // Looks again every 50 ms, up to 200 times, which is about 10 s. Waiting for the later of the
  // two events is enough, since the earlier one must have arrived by then.
  for (int i = 0; i < 200 && std::count(got.begin(), got.end(), "PRESENCE_UPDATE") == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    got = names();
  }
  const auto typing = std::find(got.begin(), got.end(), "TYPING_START");
  const auto presence = std::find(got.begin(), got.end(), "PRESENCE_UPDATE");
  ASSERT_NE(presence, got.end());
  // This also catches a missing TYPING_START: find then returns end(), which is not before
  // presence.
  EXPECT_LT(typing, presence);
  EXPECT_EQ(gw.seq(), last);

  server.SendReconnect();
  ASSERT_TRUE(server.WaitForResume(1, milliseconds(10000)));
  // Without this flag the loop would pass when no op 6 frame was recorded at all.
  bool resumed = false;
  for (const auto& f : server.ClientFrames()) {
    if (f.op != 6) continue;
    resumed = true;
    // A RESUME without a seq reads as -1, which cannot match, because last was shown to be above
    // 0.
    EXPECT_EQ(f.d.value("seq", -1), last);
  }
  EXPECT_TRUE(resumed);
  gw.Close(1000);
}

}  // namespace
}  // namespace discord
