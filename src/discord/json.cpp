/*
 * Turns JSON text into the Discord model structs and builds request bodies from them. ParseJSON
 * yields a tree, mending lone surrogate escapes when a first parse fails; the object parsers then
 * read members through the field readers, which look them up with Find. Parsers call one another
 * along the nesting (message, member, user), and the two option parsers hand down a depth and a
 * shared too_deep flag. The entry points decide what that flag means: ParseInteractionCreate
 * refuses the event, the others keep what was read. Builders work in the other direction, and
 * nothing is kept between calls.
 */
#include "discord/json.hpp"

#include <cmath>
#include <limits>

#include "common/int64.hpp"
#include "common/utf8.hpp"

namespace discord {
namespace {

// The member of obj under key, or nullptr when obj is no object or lacks it.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // The pointer leads into obj itself, so it is good only while obj lives and is not changed.
  return &*it;
}

std::vector<std::string> StringArray(const Json& obj, std::string_view key) {
  const Json* a = Find(obj, key);
  return a == nullptr ? std::vector<std::string>() : StringValues(*a);
}

// Options nest one level per sub-command group and sub-command; `depth` counts the options arrays
// from the outermost one (1). Deeper levels than kMaxOptionDepth are not descended into, so no
// input, however deeply nested, can exhaust the stack; `too_deep` tells the caller that some were
// left out.
std::vector<ApplicationCommandOption> ParseCommandOptions(const Json& obj, int depth,
                                                          bool& too_deep) {
  std::vector<ApplicationCommandOption> out;
  const Json* a = Find(obj, "options");
  if (a == nullptr || !a->is_array() || a->empty()) return out;
  // Tested after the emptiness check, so an empty options array at depth 9 raises no flag; a
  // non-empty one does, and its owner is kept with no options.
  if (depth > kMaxOptionDepth) {
    too_deep = true;
    return out;
  }
  for (const Json& e : *a) {
    if (!e.is_object()) continue;
    ApplicationCommandOption o;
    o.type = static_cast<int>(IntField(e, "type").value_or(0));
    o.name = StringField(e, "name");
    o.description = StringField(e, "description");
    o.required = BoolField(e, "required");
    // The flag is shared by the whole walk and only ever raised. Unlike the interaction parser,
    // this loop goes on after it is set, so the siblings of a too deep option are still read.
    o.options = ParseCommandOptions(e, depth + 1, too_deep);
    out.push_back(std::move(o));
  }
  return out;
}

// Declared ahead because the two functions call each other: an options array parses its elements,
// and an element parses its own options array.
InteractionOption ParseInteractionOptionAt(const Json& j, int depth, bool& too_deep);

std::vector<InteractionOption> ParseInteractionOptions(const Json& obj, int depth, bool& too_deep) {
  std::vector<InteractionOption> out;
  const Json* a = Find(obj, "options");
  if (a == nullptr || !a->is_array() || a->empty()) return out;
  if (depth > kMaxOptionDepth) {
    too_deep = true;
    return out;
  }
  for (const Json& e : *a) {
    if (e.is_object()) out.push_back(ParseInteractionOptionAt(e, depth, too_deep));
    if (too_deep) break;  // the caller drops the whole event; no need to read on
  }
  return out;
}

// One option of the options array at `depth`; its own options are one level deeper.
InteractionOption ParseInteractionOptionAt(const Json& j, int depth, bool& too_deep) {
  InteractionOption o;
  o.name = StringField(j, "name");
  o.type = static_cast<int>(IntField(j, "type").value_or(0));
  if (const Json* v = Find(j, "value"); v != nullptr) {
    // A value of another kind (null, array, object) leaves o.value as default-constructed.
    // Integers and floats both become double, so 5 is held as 5.0.
    if (v->is_string()) {
      o.value = v->get<std::string>();
    } else if (v->is_boolean()) {
      o.value = v->get<bool>();
    } else if (v->is_number()) {
      o.value = v->get<double>();
    }
  }
  o.options = ParseInteractionOptions(j, depth + 1, too_deep);
  return o;
}

// Raises too_deep but never clears it, so the caller must start it at false. Once it is raised,
// i.data.options may be incomplete, because the option loops stop early.
Interaction ParseInteractionChecked(const Json& j, bool& too_deep) {
  Interaction i;
  i.id = StringField(j, "id");
  i.application_id = StringField(j, "application_id");
  i.type = static_cast<int>(IntField(j, "type").value_or(0));
  i.token = StringField(j, "token");
  i.guild_id = StringField(j, "guild_id");
  i.channel_id = StringField(j, "channel_id");
  if (const Json* m = Find(j, "member"); m != nullptr && m->is_object()) i.member = ParseMember(*m);
  if (const Json* u = Find(j, "user"); u != nullptr && u->is_object()) i.user = ParseUser(*u);
  if (const Json* d = Find(j, "data"); d != nullptr && d->is_object()) {
    i.data.id = StringField(*d, "id");
    i.data.name = StringField(*d, "name");
    i.data.type = static_cast<int>(IntField(*d, "type").value_or(0));
    // The array directly under data is level 1, so with a limit of 8 its options can have seven
    // further levels below them.
    i.data.options = ParseInteractionOptions(*d, 1, too_deep);
  }
  return i;
}

}  // namespace

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the `\uXXXX` escape at `at`, or -1 when there is none.
int EscapedUnit(std::string_view text, size_t at) {
  // The subtraction is unsigned, so `at` must not exceed text.size(). MendLoneSurrogates respects
  // this: it looks at i + 6 only after a full six-character escape was found at i.
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = HexDigit(text[i]);
    if (h < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: for d83d, v goes 13, 216, 3459, 55357,
    // which is 0xD83D.
    v = v * 16 + h;
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string MendLoneSurrogates(std::string_view text) {
  std::string out(text);
  // The search runs over text while the edits go to out. Indexes fit both because a replacement
  // has the same six characters in length. An i beyond the end is fine: find then returns npos.
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const int u = EscapedUnit(text, i);
    if (IsHigh(u) && IsLow(EscapedUnit(text, i + 6))) {
      // Both halves are skipped together; stopping after the first would make the second look like
      // a lone low surrogate.
      i += 12;  // a pair
    } else if (IsHigh(u) || IsLow(u)) {
      out.replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 2;  // any other escape, or a backslash that is no escape
    }
  }
  return out;
}

common::Result<Json> ParseJSON(std::string_view text) {
  try {
    // The text is tried as it stands first, so valid input is never copied or scanned for
    // surrogates.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The parser refuses lone surrogates; read them as the replacement character instead.
    std::string mended = MendLoneSurrogates(text);
    // With nothing to mend, a second parse would fail the same way, so the first error is
    // returned.
    if (mended == text) return common::Error(e.what());
    try {
      return Json::parse(mended);
    } catch (const std::exception& again) {
      // Some other error remains. Any position in its message also holds for the original text,
      // since mending keeps the length.
      return common::Error(again.what());
    }
  }
}

std::string StringField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v == nullptr ? std::string() : StringValue(*v);
}

std::string StringValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // dump() of an integer is its exact decimal text; floats are no snowflakes and are refused.
  if (v.is_number_integer()) return v.dump();
  return "";
}

std::vector<std::string> StringValues(const Json& a) {
  std::vector<std::string> out;
  if (!a.is_array()) return out;
  for (const Json& e : a) {
    // The kind is checked before converting, because StringValue gives "" for other kinds and
    // would leave blank entries. For example ["1", 2, null, 3.5] gives "1" and "2".
    if (e.is_string() || e.is_number_integer()) out.push_back(StringValue(e));
  }
  return out;
}

std::optional<std::uint64_t> PermissionsValue(const Json& p) {
  if (p.is_string()) return common::ParseUint64(p.get<std::string>());
  // The parser stores a non-negative integer literal as unsigned, so a negative number fails this
  // test and gives nullopt.
  if (p.is_number_unsigned()) return p.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> IntField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr) return std::nullopt;
  // Unsigned must be tested first, as is_number_integer is true for unsigned values too.
  // 9223372036854775808, one above the int64 maximum, gives nullopt here instead of wrapping to a
  // negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float counts only when it is whole: 3.0 reads as 3, while 3.5 gives nullopt. Infinity and
    // NaN are refused before the comparison.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    return common::TruncateToInt64(d);
  }
  return std::nullopt;
}

bool BoolField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string CutName(std::string name) {
  // The size is in bytes, and a name never has more characters than bytes, so a short one is
  // returned without a scan. The prefix is used only for its length, taken before resize changes
  // the string it was cut from.
  if (name.size() > kMaxNameChars) name.resize(common::Utf8Prefix(name, kMaxNameChars).size());
  return name;
}

void KeepDiscordLengths(User& user) {
  user.username = CutName(std::move(user.username));
  user.global_name = CutName(std::move(user.global_name));
  // The avatar is cleared rather than cut, since part of a hash would identify no image.
  if (user.avatar.size() > kMaxAvatarBytes) user.avatar.clear();
}

User ParseUser(const Json& j) {
  User u;
  u.id = StringField(j, "id");
  u.username = StringField(j, "username");
  u.discriminator = StringField(j, "discriminator");
  u.global_name = StringField(j, "global_name");
  u.avatar = StringField(j, "avatar");
  u.bot = BoolField(j, "bot");
  // Must follow the reads above, since it trims the fields in place.
  KeepDiscordLengths(u);
  return u;
}

Member ParseMember(const Json& j) {
  Member m;
  if (const Json* u = Find(j, "user"); u != nullptr && u->is_object()) m.user = ParseUser(*u);
  m.nick = CutName(StringField(j, "nick"));
  m.roles = StringArray(j, "roles");
  // An unreadable value stays nullopt here, which keeps "not known" apart from "no permissions";
  // ParseRole folds the two into 0.
  if (const Json* p = Find(j, "permissions"); p != nullptr) m.permissions = PermissionsValue(*p);
  return m;
}

Channel ParseChannel(const Json& j) {
  Channel c;
  c.id = StringField(j, "id");
  c.guild_id = StringField(j, "guild_id");
  c.name = StringField(j, "name");
  c.type = static_cast<int>(IntField(j, "type").value_or(0));
  return c;
}

Role ParseRole(const Json& j) {
  Role r;
  r.id = StringField(j, "id");
  r.name = StringField(j, "name");
  if (const Json* p = Find(j, "permissions"); p != nullptr) {
    r.permissions = PermissionsValue(*p).value_or(0);
  }
  r.position = static_cast<int>(IntField(j, "position").value_or(0));
  return r;
}

std::vector<Role> ParseRoles(const Json& j) {
  std::vector<Role> out;
  if (!j.is_array()) return out;
  for (const Json& e : j) {
    // Elements that are not objects are passed over, so the result can be shorter than the array;
    // the order is kept.
    if (e.is_object()) out.push_back(ParseRole(e));
  }
  return out;
}

ApplicationCommand ParseApplicationCommand(const Json& j) {
  ApplicationCommand c;
  c.id = StringField(j, "id");
  c.application_id = StringField(j, "application_id");
  c.guild_id = StringField(j, "guild_id");
  c.name = StringField(j, "name");
  c.description = StringField(j, "description");
  bool too_deep = false;  // what lies deeper is of no use to anyone and is left out
  c.options = ParseCommandOptions(j, 1, too_deep);
  return c;
}

InteractionOption ParseInteractionOption(const Json& j) {
  bool too_deep = false;
  // The given option is treated as standing in the outermost array, so its own options are read at
  // depth 2.
  return ParseInteractionOptionAt(j, 1, too_deep);
}

Interaction ParseInteraction(const Json& j) {
  // The flag is dropped here, so a caller cannot tell a shortened interaction from a whole one;
  // ParseInteractionCreate is the variant that refuses it.
  bool too_deep = false;
  return ParseInteractionChecked(j, too_deep);
}

Message ParseMessage(const Json& j) {
  Message m;
  m.id = StringField(j, "id");
  m.channel_id = StringField(j, "channel_id");
  m.guild_id = StringField(j, "guild_id");
  if (const Json* a = Find(j, "author"); a != nullptr && a->is_object()) m.author = ParseUser(*a);
  if (const Json* mem = Find(j, "member"); mem != nullptr && mem->is_object()) {
    m.member = ParseMember(*mem);
  }
  m.webhook_id = StringField(j, "webhook_id");
  m.content = StringField(j, "content");
  return m;
}

std::optional<MessageCreate> ParseMessageCreate(const Json& d) {
  // Being an object is the sole condition: {} still gives a MessageCreate, with its text fields
  // empty.
  if (!d.is_object()) return std::nullopt;
  return MessageCreate{ParseMessage(d)};
}

std::optional<InteractionCreate> ParseInteractionCreate(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  bool too_deep = false;
  Interaction i = ParseInteractionChecked(d, too_deep);
  // A command with part of its options missing could be taken for a different one, so the event is
  // refused as a whole.
  if (too_deep) return std::nullopt;
  return InteractionCreate{std::move(i)};
}

Json CommandOptionJSON(const ApplicationCommandOption& option) {
  Json o = Json::object();
  o["type"] = option.type;
  o["name"] = option.name;
  o["description"] = option.description;
  o["required"] = option.required;
  // The recursion ends at options with nothing nested, and those get no "options" member at all.
  if (!option.options.empty()) {
    Json nested = Json::array();
    for (const auto& n : option.options) nested.push_back(CommandOptionJSON(n));
    o["options"] = std::move(nested);
  }
  return o;
}

Json CommandJSON(const ApplicationCommand& command) {
  Json c = Json::object();
  c["name"] = command.name;
  c["description"] = command.description;
  if (!command.options.empty()) {
    Json options = Json::array();
    for (const auto& o : command.options) options.push_back(CommandOptionJSON(o));
    c["options"] = std::move(options);
  }
  if (!command.default_member_permissions.empty()) {
    c["default_member_permissions"] = command.default_member_permissions;
  }
  // Left out when empty, so the body says nothing about contexts rather than sending an empty
  // list.
  if (!command.contexts.empty()) c["contexts"] = command.contexts;
  return c;
}

Json EmbedJSON(const Embed& embed) {
  Json e = Json::object();
  if (!embed.title.empty()) e["title"] = embed.title;
  if (!embed.description.empty()) e["description"] = embed.description;
  if (!embed.url.empty()) e["url"] = embed.url;
  // Tests whether a colour is set, not its value, so a colour of 0 is still sent.
  if (embed.color) e["color"] = *embed.color;
  if (embed.author) {
    Json a = Json::object();
    // Once an author is present its name is written even when empty, while the two URLs appear
    // only when they have text.
    a["name"] = embed.author->name;
    if (!embed.author->url.empty()) a["url"] = embed.author->url;
    if (!embed.author->icon_url.empty()) a["icon_url"] = embed.author->icon_url;
    e["author"] = std::move(a);
  }
  if (!embed.fields.empty()) {
    Json fields = Json::array();
    for (const auto& f : embed.fields) {
      fields.push_back(Json{{"name", f.name}, {"value", f.value}, {"inline", f.inline_}});
    }
    e["fields"] = std::move(fields);
  }
  return e;
}

Json InteractionResponseJSON(const InteractionResponse& response) {
  // Starts as an object so that a response with nothing to say still carries "data": {} and not
  // null.
  Json data = Json::object();
  const InteractionResponseData& d = response.data;
  if (!d.content.empty()) data["content"] = d.content;
  if (d.flags) data["flags"] = *d.flags;
  if (!d.embeds.empty()) {
    Json embeds = Json::array();
    for (const auto& e : d.embeds) embeds.push_back(EmbedJSON(e));
    data["embeds"] = std::move(embeds);
  }
  if (!d.files.empty()) {
    Json attachments = Json::array();
    for (std::size_t n = 0; n < d.files.size(); ++n) {
      // The id is the file's index, so two files get 0 and 1. Reordering d.files between this call
      // and the writing of the multipart parts would pair names with the wrong contents.
      attachments.push_back(Json{{"id", n}, {"filename", d.files[n].name}});
    }
    data["attachments"] = std::move(attachments);
  }
  return Json{{"type", response.type}, {"data", std::move(data)}};
}

Json MessageContentJSON(std::string_view content) {
  // The inner braces are one key and value pair, which the library turns into an object, here
  // {"content": "..."}. Empty content is still written.
  return Json{{"content", std::string(content)}};
}

Json MessageEmbedJSON(const Embed& embed) {
  // Json::array is spelled out because a bare brace list may be read as an object or as the
  // element itself, and "embeds" has to be a list even for one embed.
  return Json{{"embeds", Json::array({EmbedJSON(embed)})}};
}

Json DMChannelJSON(std::string_view recipient_id) {
  return Json{{"recipient_id", std::string(recipient_id)}};
}

}  // namespace discord
