// REST under /api/v10 and the CDN: routing, the front end's checks (411, auth, content types),
// rate-limit buckets and their headers, scripted faults, and the endpoints the bot uses with
// Discord's status codes and error bodies.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {

// HandleHttp turns each HTTP request into a RestRequest, picks the first scripted fault that fits,
// and sends the path to the control hook, HandleRest or HandleCdn, or answers 404. HandleRest
// looks the route up in kRoutes, then applies scripted answers, parameter checks, the bot token,
// rate limits and body syntax, in that order, before it calls the route's handler. Handlers read
// and change the emulated state while mu is held, and append to the logs of messages, replies,
// edits, grants and commands. Each request that gets an answer is also logged once, by whichever
// of HandleRest and HandleHttp finished it.
enum class RouteId {
  kGatewayBot,
  kCommands,
  kCommand,
  kGlobalCommands,
  kCallback,
  kChannelMessages,
  kChannel,
  kMemberRole,
  kGuildRoles,
  kUser,
  kDmChannels,
  kOriginalEdit,
};

// One row of the routing table. FindRoute compares tmpl segment by segment and method as a whole,
// and HandleRest calls handle through the member pointer. The major field is dereferenced without
// a null test, so a route that has none must use an empty string and not a null pointer.
struct Route {
  const char* method;
  const char* tmpl;
  RouteId id;
  const char* major;  // placeholder name of the major parameter, or ""
  Answer (Server::Impl::*handle)(RestCall&);
};

// Discord's routes that the emulator serves. A path matching a template with another method is a
// 405; a path matching none is Discord's 404.
const Route kRoutes[] = {
    {"GET", "/gateway/bot", RouteId::kGatewayBot, "", &Server::Impl::GetGatewayBot},
    {"GET", "/applications/{application_id}/guilds/{guild_id}/commands", RouteId::kCommands, "",
     &Server::Impl::ListCommands},
    {"POST", "/applications/{application_id}/guilds/{guild_id}/commands", RouteId::kCommands, "",
     &Server::Impl::UpsertCommand},
    {"GET", "/applications/{application_id}/guilds/{guild_id}/commands/{command_id}",
     RouteId::kCommand, "", &Server::Impl::GetCommand},
    {"DELETE", "/applications/{application_id}/guilds/{guild_id}/commands/{command_id}",
     RouteId::kCommand, "", &Server::Impl::DeleteCommand},
    {"GET", "/applications/{application_id}/commands", RouteId::kGlobalCommands, "",
     &Server::Impl::ListGlobalCommands},
    {"PUT", "/applications/{application_id}/commands", RouteId::kGlobalCommands, "",
     &Server::Impl::OverwriteGlobalCommands},
    {"POST", "/interactions/{interaction_id}/{interaction_token}/callback", RouteId::kCallback,
     "interaction_id", &Server::Impl::InteractionCallback},
    {"POST", "/channels/{channel_id}/messages", RouteId::kChannelMessages, "channel_id",
     &Server::Impl::CreateMessage},
    {"GET", "/channels/{channel_id}", RouteId::kChannel, "channel_id", &Server::Impl::GetChannel},
    {"PUT", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", RouteId::kMemberRole,
     "guild_id", &Server::Impl::AddMemberRole},
    {"DELETE", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", RouteId::kMemberRole,
     "guild_id", &Server::Impl::RemoveMemberRole},
    {"GET", "/guilds/{guild_id}/roles", RouteId::kGuildRoles, "guild_id",
     &Server::Impl::GetGuildRoles},
    {"GET", "/users/{user_id}", RouteId::kUser, "", &Server::Impl::GetUser},
    {"POST", "/users/@me/channels", RouteId::kDmChannels, "", &Server::Impl::CreateDm},
    {"PATCH", "/webhooks/{application_id}/{interaction_token}/messages/@original",
     RouteId::kOriginalEdit, "interaction_token", &Server::Impl::EditOriginal},
};

// Compares a template with a split path. A segment in braces takes any non-empty value and is
// stored under its name; other segments must be equal. For "/guilds/{guild_id}/roles" and the path
// /guilds/42/roles the result is guild_id = 42. The caller's map is written only on a full match,
// so a failed attempt leaves nothing behind in it.
bool MatchTemplate(const std::string& tmpl, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>* params) {
  std::vector<std::string> t = SplitPath(tmpl);
  if (t.size() != segs.size()) return false;
  std::map<std::string, std::string> p;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].size() > 2 && t[i].front() == '{') {
      if (segs[i].empty()) return false;
      // Cuts off both braces: "{guild_id}" has 10 characters, so substr(1, 8) gives "guild_id".
      p[t[i].substr(1, t[i].size() - 2)] = segs[i];
    } else if (t[i] != segs[i]) {
      return false;
    }
  }
  *params = std::move(p);
  return true;
}

Answer JsonAnswer(int status, const Json& j) {
  Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = j.dump();
  return a;
}

// Builds the error body that the handlers share: message, code, and an errors tree only when there
// is something in it. A null or empty tree is left out, so plain refusals such as 404 carry just
// the two fields.
Answer ErrorAnswer(int status, int code, const std::string& message, Json errors = nullptr) {
  Json j = {{"message", message}, {"code", code}};
  if (!errors.is_null() && !errors.empty()) j["errors"] = std::move(errors);
  return JsonAnswer(status, j);
}

// An answer with a status and nothing else, used for the 204 replies; no content type is set
// because there is no body.
Answer Empty(int status) {
  Answer a;
  a.status = status;
  return a;
}

// Adds {"_errors": [{code, message}]} at the given path of a Discord error tree.
void AddError(Json& errors, const std::vector<std::string>& path, const std::string& code,
              const std::string& message) {
  // Walks down from the root and creates each level on the way, since operator[] on a null JSON
  // value turns it into an object. Array positions are passed as strings, so the path options, 0,
  // name becomes nested objects with the key "0". Several errors at one path gather in the same
  // _errors list.
  Json* node = &errors;
  for (const auto& p : path) node = &(*node)[p];
  (*node)["_errors"].push_back({{"code", code}, {"message", message}});
}

// Wraps a finished error tree in the 400 form error. Validators that collect several problems use
// this overload; the one below is for a handler that stops at its first problem.
Answer FormError(Json errors) {
  return ErrorAnswer(400, 50035, "Invalid Form Body", std::move(errors));
}

// Form error with a single entry. An empty path puts the entry at the root of the tree, which is
// how a body that is wrong as a whole is reported.
Answer FormError(const std::vector<std::string>& path, const std::string& code,
                 const std::string& message) {
  Json errors = Json::object();
  AddError(errors, path, code, message);
  return FormError(errors);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. An e with an
// acute accent is the two bytes c3 a9 and counts as 1. The length limits in the validators are in
// these units, so using size() there would refuse texts in other scripts too early.
std::size_t CodePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// Three decimals, the millisecond precision of the rate-limit headers: 1.5 becomes "1.500".
std::string Fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Makes an opaque bucket name by hashing the key twice, the second time with a suffix, and
// printing both halves padded with zeros. The same key gives the same name for as long as the
// process runs, but std::hash promises nothing across runs, so a test must not hard-code a value.
std::string BucketHash(const std::string& key) {
  std::size_t h1 = std::hash<std::string>{}(key);
  std::size_t h2 = std::hash<std::string>{}(key + "#");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016zx%016zx", h1, h2);
  return buf;
}

// Wall-clock time, needed because X-RateLimit-Reset is an absolute point in time. The windows
// themselves are measured on Clock.
double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Command and option names: 1-32 characters, letters (any script), digits, '-', '_', '\'';
// lower case for chat-input commands.
bool ValidName(const std::string& name) {
  // The length is taken in characters while the loop below goes over bytes. A three-letter word
  // with two accented letters is 5 bytes long but counts as 3.
  std::size_t n = CodePoints(name);
  if (n < 1 || n > 32) return false;
  for (unsigned char c : name) {
    // Bytes of multi-byte characters are let through unchecked, so the lower-case rule is applied
    // to ASCII only: "Ping" fails on its P, while an accented capital passes.
    if (c >= 0x80) continue;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '\'')
      continue;
    return false;
  }
  return true;
}

// Declared ahead because it and CheckSubCommandOption call each other: a sub-command's own options
// are validated as a new list one level deeper.
void ValidateOptions(const Json& options, std::vector<std::string> path, int depth, Json& errors);

// The options of one list, checked one option at a time; what the checks learn about the list as
// a whole (names seen, whether an optional value came already, which kinds it mixes) is kept here.
struct OptionList {
  // Drives the nesting rule. A group at depth 0 holds sub-commands at depth 1, whose value options
  // are at depth 2; a sub-command at depth 2 or a group at depth 1 is refused.
  int depth = 0;  // 0 for the command's own options, 1 inside a sub-command or group, ...
  // A reference to the tree of the whole command, shared by the nested lists, so that errors found
  // at any depth end up in one answer.
  Json& errors;
  std::set<std::string> names;
  // Set by the first value option that is not required; from then on a required one in the same
  // list is an error. This works only because the options are visited in their order in the array.
  bool seen_optional = false;
  bool any_sub = false, any_value = false;
};

// One option of the list.
struct OptionCheck {
  const Json& o;
  std::vector<std::string> path;  // the option's place in the error tree
  // Type 0 makes both CheckSubCommandOption and CheckValueOption return at once, so an option with
  // a bad type is still checked for its name and description but not against rules that depend on
  // the type.
  int type = 0;                   // 0 until CheckOptionType found a valid one
  bool required = false;

  // Records an error for a field of this option, or for the option as a whole when field is null.
  // The path is copied first, so later checks start again from the option's own place.
  void Error(const char* field, const std::string& code, const std::string& message,
             OptionList& list) const {
    auto q = path;
    if (field) q.push_back(field);
    AddError(list.errors, q, code, message);
  }
};

// Has to run before the two checks that read c.type. A value outside 1 to 11, or one that is not
// an integer, leaves the type at 0.
void CheckOptionType(OptionCheck& c, OptionList& list) {
  const Json& o = c.o;
  if (!o.contains("type")) {
    c.Error("type", "BASE_TYPE_REQUIRED", "This field is required", list);
  } else if (!o["type"].is_number_integer() || o["type"].get<int>() < 1 ||
             o["type"].get<int>() > 11) {
    c.Error("type", "BASE_TYPE_CHOICES",
            "Value must be one of {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}.", list);
  } else {
    c.type = o["type"].get<int>();
  }
}

void CheckOptionName(OptionCheck& c, OptionList& list) {
  const Json& o = c.o;
  // A name that is not a string is treated as empty, which ValidName refuses, so it gets the
  // invalid-name error and not the required-field one.
  std::string name =
      o.contains("name") && o["name"].is_string() ? o["name"].get<std::string>() : "";
  if (!o.contains("name")) {
    c.Error("name", "BASE_TYPE_REQUIRED", "This field is required", list);
  } else if (!ValidName(name)) {
    // Names are put in the set only once they are valid. Two options that are both called "Bad
    // Name" are therefore reported as invalid twice and not as duplicates.
    c.Error("name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid", list);
  } else if (!list.names.insert(name).second) {
    c.Error("name", "APPLICATION_COMMAND_OPTIONS_NAME_ALREADY_EXISTS",
            "Option names must be unique", list);
  }
}

void CheckOptionDescription(OptionCheck& c, OptionList& list) {
  const Json& o = c.o;
  // As with the name, a description of the wrong type becomes an empty text and fails the length
  // check below.
  std::string desc = o.contains("description") && o["description"].is_string()
                         ? o["description"].get<std::string>()
                         : "";
  if (!o.contains("description")) {
    c.Error("description", "BASE_TYPE_REQUIRED", "This field is required", list);
  } else if (CodePoints(desc) < 1 || CodePoints(desc) > 100) {
    c.Error("description", "BASE_TYPE_BAD_LENGTH", "Must be between 1 and 100 in length.", list);
  }
}

// Sub-commands (1) and groups (2): never required, nested at most group > sub-command, and a
// group holds sub-commands only.
void CheckSubCommandOption(OptionCheck& c, OptionList& list) {
  // Value options and options without a valid type leave here before any_sub is touched, so a bad
  // type does not also set off the mixed-kinds error at the end of the list.
  if (c.type != 1 && c.type != 2) return;
  const Json& o = c.o;
  list.any_sub = true;
  if (c.required)
    c.Error("required", "APPLICATION_COMMAND_OPTIONS_REQUIRED_INVALID",
            "Sub-command and sub-command group options cannot be required", list);
  // The error is added but the walk goes on, so mistakes further down are reported in the same
  // answer. The null field puts the error on the option itself.
  if (list.depth >= 2 || (list.depth == 1 && c.type == 2))
    c.Error(nullptr, "APPLICATION_COMMAND_OPTIONS_TYPE_INVALID",
            "Sub-commands cannot be nested this deep", list);
  // A sub-command or group without options is accepted, as a command part that takes no arguments.
  if (!o.contains("options")) return;
  auto q = c.path;
  q.push_back("options");
  if (c.type == 2 && o["options"].is_array()) {
    for (std::size_t k = 0; k < o["options"].size(); ++k) {
      // Reported by the group for its children. A group inside a group gets a second error from
      // its own check at depth 1, since both rules are broken.
      if (o["options"][k].value("type", 0) != 1) {
        auto r = q;
        r.push_back(std::to_string(k));
        r.push_back("type");
        AddError(list.errors, r, "APPLICATION_COMMAND_OPTIONS_TYPE_INVALID",
                 "Sub-command groups may only contain sub-commands");
      }
    }
  }
  // The nested list starts with its own set of names and flags: "id" may appear in two different
  // sub-commands, but not twice in one.
  ValidateOptions(o["options"], q, list.depth + 1, list.errors);
}

// Value options (3-11): required ones first, at most 25 choices, no options of their own, and
// lengths within 0-6000.
void CheckValueOption(OptionCheck& c, OptionList& list) {
  // Leaves any_value alone for an option whose type was refused, so the check for mixed kinds
  // looks at valid types only.
  if (c.type == 0 || c.type == 1 || c.type == 2) return;
  const Json& o = c.o;
  list.any_value = true;
  // Tested before the flag is updated. With a optional and b required, in that order, a sets
  // seen_optional and b is refused; the other way round both pass.
  if (c.required && list.seen_optional)
    c.Error("required", "APPLICATION_COMMAND_OPTIONS_REQUIRED_INVALID",
            "Required options must be placed before non-required options", list);
  if (!c.required) list.seen_optional = true;
  if (o.contains("choices") && (!o["choices"].is_array() || o["choices"].size() > 25))
    c.Error("choices", "BASE_TYPE_MAX_LENGTH", "Must be 25 or fewer in length.", list);
  if (o.contains("options"))
    c.Error("options", "APPLICATION_COMMAND_OPTIONS_TYPE_INVALID",
            "Only sub-commands and groups may have options", list);
  // Both bounds are checked one by one against 0 to 6000; min_length is not compared with
  // max_length.
  for (const char* k : {"min_length", "max_length"}) {
    if (o.contains(k) &&
        (!o[k].is_number_integer() || o[k].get<long long>() < 0 || o[k].get<long long>() > 6000))
      c.Error(k, "NUMBER_TYPE_MAX", "int value should be less than or equal to 6000.", list);
  }
}

// The checks of one option, in the order Discord reports them.
constexpr void (*kOptionChecks[])(OptionCheck&, OptionList&) = {
    CheckOptionType,       CheckOptionName,  CheckOptionDescription,
    CheckSubCommandOption, CheckValueOption,
};

// Validates one list of options and adds what it finds to errors. The first two tests end the work
// for the list, so a list of 26 options gets one error on the list and none for its members.
void ValidateOptions(const Json& options, std::vector<std::string> path, int depth, Json& errors) {
  if (!options.is_array()) {
    AddError(errors, path, "BASE_TYPE_ARRAY", "Must be an array.");
    return;
  }
  if (options.size() > 25) {
    AddError(errors, path, "BASE_TYPE_MAX_LENGTH", "Must be 25 or fewer in length.");
    return;
  }
  // Fresh state for this list. Only the errors reference is shared with the lists above and below
  // it.
  OptionList list{depth, errors, {}, false, false, false};
  for (std::size_t i = 0; i < options.size(); ++i) {
    auto p = path;
    p.push_back(std::to_string(i));
    if (!options[i].is_object()) {
      AddError(errors, p, "MODEL_TYPE_CONVERT", "Only dictionaries may be used in a ModelType");
      // The position still counts: the next option keeps its own array index in the error path.
      continue;
    }
    const Json& o = options[i];
    OptionCheck check{o, std::move(p)};
    // A required field that is not a boolean counts as false and is not reported.
    check.required =
        o.contains("required") && o["required"].is_boolean() && o["required"].get<bool>();
    // Every check runs for each option, even after an earlier one has failed, so one answer can
    // name several faults of the same option.
    for (auto* run : kOptionChecks) run(check, list);
  }
  // Can only be decided after the loop, because the two kinds may come in any order; the error is
  // put on the list and not on one option.
  if (list.any_sub && list.any_value)
    AddError(errors, path, "APPLICATION_COMMAND_OPTIONS_TYPE_INVALID",
             "Sub-command and sub-command group option types are mutually exclusive to all other "
             "types");
}

// Checks one command body and returns the error tree, empty when the command is fine.
// UpsertCommand uses it for a single command, and OverwriteGlobalCommands for each entry of its
// list, where the tree is hung under the entry's index.
Json ValidateCommand(const Json& body) {
  Json errors = Json::object();
  // A body without a type is treated as type 1, the same default that UpsertCommand and
  // StoredGlobalCommand use when they store it.
  int type = 1;
  if (body.contains("type")) {
    if (!body["type"].is_number_integer() || body["type"].get<int>() < 1 ||
        body["type"].get<int>() > 4) {
      AddError(errors, {"type"}, "BASE_TYPE_CHOICES", "Value must be one of {1, 2, 3, 4}.");
      // Returns at once, because the rules for name, description and options below depend on a
      // valid type.
      return errors;
    }
    type = body["type"].get<int>();
  }
  if (!body.contains("name") || !body["name"].is_string()) {
    AddError(errors, {"name"}, "BASE_TYPE_REQUIRED", "This field is required");
  } else {
    std::string name = body["name"].get<std::string>();
    // Only type 1 has the restricted character set. For types 2 to 4 just the length counts, so a
    // name with capitals and spaces such as "Report User" passes.
    bool ok = type == 1 ? ValidName(name) : (CodePoints(name) >= 1 && CodePoints(name) <= 32);
    if (!ok)
      AddError(errors, {"name"}, "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid");
  }
  if (type == 1) {
    if (!body.contains("description") || !body["description"].is_string()) {
      AddError(errors, {"description"}, "BASE_TYPE_REQUIRED", "This field is required");
    } else {
      std::size_t n = CodePoints(body["description"].get<std::string>());
      if (n < 1 || n > 100)
        AddError(errors, {"description"}, "BASE_TYPE_BAD_LENGTH",
                 "Must be between 1 and 100 in length.");
    }
    // A null options field means no options. Options are looked at for type 1 only.
    if (body.contains("options") && !body["options"].is_null())
      ValidateOptions(body["options"], {"options"}, 0, errors);
  } else if (body.contains("description") && body["description"].is_string() &&
             !body["description"].get<std::string>().empty()) {
    AddError(errors, {"description"}, "APPLICATION_COMMAND_CONTEXT_MENU_DESCRIPTION",
             "Context menu commands cannot have description");
  }
  // Accepts null, or a string in the form IsSnowflake takes. A bare JSON number is refused, so
  // permission bits have to be sent as text.
  if (body.contains("default_member_permissions") &&
      !body["default_member_permissions"].is_null() &&
      !(body["default_member_permissions"].is_string() &&
        IsSnowflake(body["default_member_permissions"].get<std::string>()))) {
    AddError(errors, {"default_member_permissions"}, "NUMBER_TYPE_COERCE",
             "Value is not a valid permission set.");
  }
  return errors;
}

// Checks a message body (create message, or the data of an interaction reply) the way Discord
// does. `files` counts the uploaded files; returns an empty optional when fine.
std::optional<Answer> ValidateMessage(const Json& m, std::size_t files, bool reply) {
  // Returned at once with a path of its own, since none of the checks below could read fields from
  // a value that is not an object.
  if (!m.is_object())
    return FormError({"data"}, "MODEL_TYPE_CONVERT",
                     "Only dictionaries may be used in a ModelType");
  Json errors = Json::object();
  if (m.contains("content") && !m["content"].is_null()) {
    if (!m["content"].is_string())
      AddError(errors, {"content"}, "BASE_TYPE_STRING", "Must be a string.");
    else if (CodePoints(m["content"].get<std::string>()) > 2000)
      AddError(errors, {"content"}, "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length.");
  }
  // Characters of all embeds of the message together, added up by the text helper. Two embeds with
  // descriptions of 4096 and 2000 are each within their own limit, but their 6096 exceed the
  // shared 6000.
  std::size_t total = 0;
  if (m.contains("embeds") && !m["embeds"].is_null()) {
    if (!m["embeds"].is_array()) {
      AddError(errors, {"embeds"}, "BASE_TYPE_ARRAY", "Must be an array.");
    } else if (m["embeds"].size() > 10) {
      AddError(errors, {"embeds"}, "BASE_TYPE_MAX_LENGTH", "Must be 10 or fewer in length.");
    } else {
      for (std::size_t i = 0; i < m["embeds"].size(); ++i) {
        const Json& e = m["embeds"][i];
        std::string idx = std::to_string(i);
        if (!e.is_object()) {
          AddError(errors, {"embeds", idx}, "MODEL_TYPE_CONVERT",
                   "Only dictionaries may be used in a ModelType");
          continue;
        }
        // Checks one text of an embed: absent or null is fine, another type is an error, and the
        // length is added to total. It captures by reference, so errors and total are those of the
        // whole message.
        auto text = [&](const Json& obj, const char* key, std::size_t max,
                        std::vector<std::string> path) {
          if (!obj.contains(key) || obj[key].is_null()) return;
          if (!obj[key].is_string()) {
            AddError(errors, path, "BASE_TYPE_STRING", "Must be a string.");
            return;
          }
          std::size_t n = CodePoints(obj[key].get<std::string>());
          // Added before the limit test, so a text that is too long still counts towards the sum
          // and can produce both errors.
          total += n;
          if (n > max)
            AddError(errors, path, "BASE_TYPE_MAX_LENGTH",
                     "Must be " + std::to_string(max) + " or fewer in length.");
        };
        text(e, "title", 256, {"embeds", idx, "title"});
        text(e, "description", 4096, {"embeds", idx, "description"});
        if (e.contains("color") && !e["color"].is_null() &&
            (!e["color"].is_number_integer() || e["color"].get<long long>() < 0 ||
             e["color"].get<long long>() > 0xffffff))
          AddError(errors, {"embeds", idx, "color"}, "NUMBER_TYPE_MAX",
                   "int value should be less than or equal to 16777215.");
        // Footer and author are looked at only when they are objects; their texts count towards
        // the total like the others.
        if (e.contains("footer") && e["footer"].is_object())
          text(e["footer"], "text", 2048, {"embeds", idx, "footer", "text"});
        if (e.contains("author") && e["author"].is_object())
          text(e["author"], "name", 256, {"embeds", idx, "author", "name"});
        if (e.contains("fields") && e["fields"].is_array()) {
          if (e["fields"].size() > 25)
            AddError(errors, {"embeds", idx, "fields"}, "BASE_TYPE_MAX_LENGTH",
                     "Must be 25 or fewer in length.");
          // Runs over all fields, also when there are more than 25, so that the answer names the
          // faulty ones as well.
          for (std::size_t k = 0; k < e["fields"].size(); ++k) {
            const Json& f = e["fields"][k];
            std::string fk = std::to_string(k);
            for (const char* key : {"name", "value"}) {
              // The object test comes first because the following ones index into the field. An
              // empty string counts as not given, so a field needs both a name and a value with
              // some text.
              if (!f.is_object() || !f.contains(key) || !f[key].is_string() ||
                  f[key].get<std::string>().empty()) {
                AddError(errors, {"embeds", idx, "fields", fk, key}, "BASE_TYPE_REQUIRED",
                         "This field is required");
              }
            }
            // Lengths are measured separately from the presence test above; an empty name adds its
            // one error there and 0 to the total here.
            if (f.is_object()) {
              text(f, "name", 256, {"embeds", idx, "fields", fk, "name"});
              text(f, "value", 1024, {"embeds", idx, "fields", fk, "value"});
            }
          }
        }
      }
      if (total > 6000)
        AddError(errors, {"embeds"}, "MAX_EMBED_SIZE_EXCEEDED",
                 "Embed size exceeds maximum size of 6000");
    }
  }
  if (m.contains("flags") && !m["flags"].is_null()) {
    // Bits that may be set; the 64 is accepted for interaction replies only. A channel message
    // with flags 64 leaves 64 after masking with ~allowed and is refused, while the same value in
    // a reply leaves 0.
    std::uint64_t allowed = 4 | 4096 | 32768 | (reply ? 64 : 0);
    if (!m["flags"].is_number_unsigned() || (m["flags"].get<std::uint64_t>() & ~allowed))
      AddError(errors, {"flags"}, "MESSAGE_FLAGS_INVALID", "Invalid message flags");
  }
  // Form errors win over the test for an empty message below, so a message with an overlong
  // content is reported as such.
  if (!errors.empty()) return FormError(errors);
  bool has_content =
      m.contains("content") && m["content"].is_string() && !m["content"].get<std::string>().empty();
  bool has_embeds = m.contains("embeds") && m["embeds"].is_array() && !m["embeds"].empty();
  bool has_other =
      (m.contains("sticker_ids") && m["sticker_ids"].is_array() && !m["sticker_ids"].empty()) ||
      (m.contains("components") && m["components"].is_array() && !m["components"].empty()) ||
      (m.contains("poll") && m["poll"].is_object());
  // One uploaded file is enough: a message with empty content and a single file passes, and the
  // same message without the file is refused.
  if (!has_content && !has_embeds && !has_other && files == 0)
    return ErrorAnswer(400, 50006, "Cannot send an empty message");
  return std::nullopt;
}

// Accepts "file" and "file" followed by digits only, such as "file0" or "file12". The form
// "files[0]" fails on its s and is left to FileIndex.
bool IsLegacyFileName(const std::string& name) {
  if (name == "file") return true;
  if (name.rfind("file", 0) != 0 || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the digits between the brackets, or an empty string if the name has another form. For
// "files[12]", 9 characters long, substr(6, 2) gives "12"; "files[]" has just 7 characters and is
// refused. The index stays text, because callers compare it with attachment ids as text.
std::string FileIndex(const std::string& name) {
  if (name.rfind("files[", 0) == 0 && name.size() > 7 && name.back() == ']') {
    std::string n = name.substr(6, name.size() - 7);
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return n;
  }
  return "";
}

}  // namespace

namespace {

// The bucket a request counts against, as the answer's headers name it.
struct Bucket {
  // The size of the whole window, not what is left of it; the remaining count is passed to
  // AddBucketHeaders separately.
  int limit = 0;
  std::string hash;
};

// Adds the five headers of a bucket. The rounding up turns 0.2471 seconds into 0.248, and both
// Reset and Reset-After are built from that rounded figure, so they describe the same moment.
void AddBucketHeaders(Answer& a, const Bucket& b, int remaining, double reset_after) {
  // Up to the next millisecond: a figure rounded down would let a client that keeps it exactly
  // arrive a fraction of a millisecond before the window ends, which over loopback it can.
  reset_after = std::ceil(reset_after * 1000) / 1000;
  a.headers.emplace_back("X-RateLimit-Limit", std::to_string(b.limit));
  a.headers.emplace_back("X-RateLimit-Remaining", std::to_string(remaining));
  a.headers.emplace_back("X-RateLimit-Reset", Fixed3(EpochSeconds() + reset_after));
  a.headers.emplace_back("X-RateLimit-Reset-After", Fixed3(reset_after));
  a.headers.emplace_back("X-RateLimit-Bucket", b.hash);
}

// Builds a 429 for a spent bucket or for the global limit. The global one carries no bucket
// headers, since it says nothing about the route's bucket. Retry-After is in whole seconds and
// rounded up, so a wait of 0.25 gives 1, while the body keeps the milliseconds.
Answer RateLimited(const Bucket& b, double retry_after, bool global, const char* scope) {
  Answer a = JsonAnswer(429, {{"message", "You are being rate limited."},
                              {"retry_after", std::round(retry_after * 1000) / 1000},
                              {"global", global},
                              {"code", 0}});
  if (!global) AddBucketHeaders(a, b, 0, retry_after);
  if (global) a.headers.emplace_back("X-RateLimit-Global", "true");
  a.headers.emplace_back("X-RateLimit-Scope", scope);
  a.headers.emplace_back("Retry-After",
                         std::to_string(static_cast<long long>(std::ceil(retry_after))));
  return a;
}

// A scripted failure that answers for Discord; nullopt for the faults that only change how the
// answer is delivered (delays, drops).
std::optional<Answer> ScriptedAnswer(const Fault& fault, const Bucket& b) {
  switch (fault.kind) {
    case Fault::Kind::kStatus: {
      Answer a;
      // A scripted body is sent exactly as given, with its own content type; without one, the
      // fault's code and message go into the usual JSON error.
      if (!fault.body.empty()) {
        a.status = fault.status;
        a.content_type = fault.content_type;
        a.body = fault.body;
      } else {
        a = ErrorAnswer(fault.status, fault.code, fault.message);
      }
      // Scripted answers do not touch the real bucket, so these figures are made up: one request
      // used and one second to go. Answers from 500 upwards carry no bucket headers.
      if (fault.status < 500) AddBucketHeaders(a, b, b.limit - 1, 1.0);
      return a;
    }
    case Fault::Kind::kBucket429:
      return RateLimited(b, fault.retry_after, false, "user");
    case Fault::Kind::kShared429: {
      Answer a = RateLimited(b, fault.retry_after, false, "shared");
      // The request ran into a limit shared with others, so the bot's own bucket must still look
      // nearly full. RateLimited has written 0 there, and this replaces it. The shared scope also
      // keeps the answer out of the count of invalid requests in LogRequestLocked.
      for (auto& [k, v] : a.headers)
        if (k == "X-RateLimit-Remaining") v = std::to_string(b.limit - 1);
      return a;
    }
    case Fault::Kind::kGlobal429:
      return RateLimited(b, fault.retry_after, true, "global");
    case Fault::Kind::kCloudflare429: {
      Answer a;
      a.status = 429;
      a.content_type = "text/html; charset=UTF-8";
      a.body =
          "<!DOCTYPE html>\n<html><head><title>Access denied | discord.com used Cloudflare to "
          "restrict access</title></head><body><h1>Error 1015</h1><p>You are being rate "
          "limited.</p><p>error code: 1015</p></body></html>\n";
      // With a wait of 0 or less the header is left out, which lets a test see how a client copes
      // with a 429 that gives no time at all. The body is HTML and no bucket headers are added.
      if (fault.retry_after > 0) {
        a.headers.emplace_back(
            "Retry-After", std::to_string(static_cast<long long>(std::ceil(fault.retry_after))));
      }
      return a;
    }
    default:
      return std::nullopt;
  }
}

// The route of a method and a path under /api/v10; nullptr when none, with *path_known telling a
// known path with another method (405) from an unknown one (404).
const Route* FindRoute(const std::string& method, const std::string& api_path,
                       std::map<std::string, std::string>* params, bool* path_known) {
  std::vector<std::string> segs = SplitPath(api_path);
  *path_known = false;
  // Goes on after a match with the wrong method, because several rows share a template. For DELETE
  // on a command, the GET row matches the path first, and the DELETE row after it supplies the
  // handler.
  for (const auto& r : kRoutes) {
    std::map<std::string, std::string> p;
    if (!MatchTemplate(r.tmpl, segs, &p)) continue;
    *path_known = true;
    if (method == r.method) {
      *params = std::move(p);
      return &r;
    }
  }
  return nullptr;
}

// Path parameters are snowflakes, except the interaction token and the bot's own @me.
std::optional<Answer> ParamRefusal(const std::map<std::string, std::string>& params) {
  // The map is sorted by name, so with several bad parameters the one that comes first in the
  // alphabet is reported.
  for (const auto& [name, value] : params) {
    if (name == "interaction_token") continue;
    if (name == "user_id" && value == "@me") continue;
    if (!IsSnowflake(value))
      return FormError({name}, "NUMBER_TYPE_COERCE", "Value \"" + value + "\" is not snowflake.");
  }
  return std::nullopt;
}

// The body's syntax: JSON that parses, or, where the route takes uploads, multipart that does
// (with a payload_json that parses); any other content type is refused.
std::optional<Answer> BodyRefusal(RestRequest& rec, bool multipart_ok, bool is_multipart) {
  // No body is fine as far as syntax goes. Handlers that need one test rec.json themselves and
  // answer with a form error.
  if (rec.body.empty()) return std::nullopt;
  std::string ct = ToLower(rec.headers.count("content-type") ? rec.headers["content-type"] : "");
  if (ct.rfind("application/json", 0) == 0) {
    // HandleHttp has already parsed the body and left json unset when that failed, so an unset
    // value here means invalid JSON.
    if (!rec.json) return ErrorAnswer(400, 50109, "The request body contains invalid JSON.");
    return std::nullopt;
  }
  if (is_multipart && multipart_ok) {
    std::vector<MultipartPart> parts;
    std::string err;
    // HandleHttp parsed the same body without keeping the reason for a failure. It is parsed again
    // here to get the error text for the answer.
    if (!ParseMultipart(rec.headers["content-type"], rec.body, &parts, &err))
      return FormError({"_multipart"}, "MULTIPART_INVALID", err);
    bool has_payload = false;
    for (const auto& p : parts)
      if (p.name == "payload_json") has_payload = true;
    // A multipart body without payload_json is allowed, since it may consist of files only; one
    // that is there has to parse.
    if (has_payload && !rec.json)
      return ErrorAnswer(400, 50109, "The request body contains invalid JSON.");
    return std::nullopt;
  }
  return FormError(
      Json::object({{"_errors",
                     {{{"code", "CONTENT_TYPE_INVALID"},
                       {"message",
                        "Expected \"Content-Type\" header to be one of {'application/json', "
                        "'application/x-www-form-urlencoded', 'multipart/form-data'}."}}}}}));
}

// The 429 of a spent daily creation budget, whose retry_after runs until the oldest create of
// the day expires.
Answer CreatesSpent(Clock::time_point oldest, Clock::time_point now) {
  // A create made 23 hours ago gives a wait of 3600 seconds. The oldest entry decides, because its
  // expiry is what frees the first slot.
  double wait = std::chrono::duration<double>(oldest + std::chrono::hours(24) - now).count();
  Answer a = JsonAnswer(
      429, {{"message", "Max number of daily application command creates has been reached (200)"},
            {"retry_after", std::round(wait * 1000) / 1000},
            {"global", false},
            {"code", 30034}});
  a.headers.emplace_back("Retry-After", std::to_string(static_cast<long long>(std::ceil(wait))));
  // The scope keeps this 429 out of the invalid requests, as LogRequestLocked skips shared ones.
  a.headers.emplace_back("X-RateLimit-Scope", "shared");
  return a;
}

}  // namespace

// ---------- The routes ----------
//
// One handler per route of kRoutes. HandleRest calls it with mu held, after the checks that every
// route shares (path parameters, authorisation, rate limits, the body's syntax), and adds the
// bucket's headers to whatever it answers.

Answer Server::Impl::GetGatewayBot(RestCall& call) {
  return JsonAnswer(200, {{"url", GatewayUrl()},
                          {"shards", recommended_shards},
                          {"session_start_limit", SessionStartLimitJsonLocked(call.now)}});
}

// The checks every command route makes first: the application and the guild, where the app
// must be authorised to create commands.
std::optional<Answer> Server::Impl::CommandGuildRefusal(RestCall& call) {
  // An application id other than the configured one is answered before the guild is looked up, so
  // the caller learns nothing about whether the guild exists.
  if (call.params["application_id"] != opt.application_id)
    return ErrorAnswer(403, 50001, "Missing Access");
  GuildState* g = FindGuild(call.params["guild_id"]);
  if (!g) return ErrorAnswer(404, 10004, "Unknown Guild");
  if (!g->shape.commands_authorized) return ErrorAnswer(403, 50001, "Missing Access");
  return std::nullopt;
}

Answer Server::Impl::ListCommands(RestCall& call) {
  if (auto refused = CommandGuildRefusal(call)) return *refused;
  // Indexing creates an empty list for a guild that has no commands yet, which is answered as an
  // empty array.
  return JsonAnswer(200, Json(commands[call.params["guild_id"]]));
}

// Creates or overwrites one guild command; name and type together are its identity. Posting "ping"
// of type 1 twice answers 201 with a new id, then 200 with the same id and a new version. An
// overwrite replaces the whole command: fields absent from the new body get defaults and are not
// carried over from the old one.
Answer Server::Impl::UpsertCommand(RestCall& call) {
  if (auto refused = CommandGuildRefusal(call)) return *refused;
  std::string gid = call.params["guild_id"];
  auto& list = commands[gid];
  if (!call.rec.json || !call.rec.json->is_object())
    return FormError({"name"}, "BASE_TYPE_REQUIRED", "This field is required");
  const Json& body = *call.rec.json;
  Json errors = ValidateCommand(body);
  if (!errors.empty()) return FormError(errors);
  int type = body.value("type", 1);
  std::string name = body["name"].get<std::string>();
  // Both values matter, so a command of type 1 and one of type 2 may have the same name side by
  // side.
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) {
    return c.value("name", "") == name && c.value("type", 1) == type;
  });
  auto& creates = command_creates[gid];
  // Drops creates older than 24 hours from the front. Entries are appended in time order, so the
  // loop can stop at the first one that is young enough.
  while (!creates.empty() && call.now - creates.front() > std::chrono::hours(24))
    creates.erase(creates.begin());
  // Only a new command uses the budget; overwriting works even when it is spent. With 199 creates
  // in the log one more fits, with 200 the request is refused. DeleteCommand does not shorten the
  // log, so deleting gives no slot back.
  if (it == list.end() && creates.size() >= 200) return CreatesSpent(creates.front(), call.now);
  Json cmd = body;
  // Set after copying the body, so an id, application id, guild id or version sent by the client
  // is replaced.
  cmd["id"] = it == list.end() ? NextSnowflake() : (*it)["id"].get<std::string>();
  cmd["application_id"] = opt.application_id;
  cmd["guild_id"] = gid;
  cmd["version"] = NextSnowflake();
  cmd["type"] = type;
  if (!cmd.contains("description")) cmd["description"] = "";
  if (!cmd.contains("default_member_permissions")) cmd["default_member_permissions"] = nullptr;
  if (!cmd.contains("nsfw")) cmd["nsfw"] = false;
  if (!cmd.contains("name_localizations")) cmd["name_localizations"] = nullptr;
  if (!cmd.contains("description_localizations")) cmd["description_localizations"] = nullptr;
  if (it == list.end()) {
    creates.push_back(call.now);
    // Appending may move the list's storage and invalidate the iterator, so this branch does not
    // use it again and returns.
    list.push_back(cmd);
    command_log.push_back(
        CommandEvent{CommandChange::kCreated, gid, cmd["id"].get<std::string>(), name, cmd});
    return JsonAnswer(201, cmd);
  }
  *it = cmd;
  command_log.push_back(
      CommandEvent{CommandChange::kOverwritten, gid, cmd["id"].get<std::string>(), name, cmd});
  return JsonAnswer(200, cmd);
}

Answer Server::Impl::GetCommand(RestCall& call) {
  if (auto refused = CommandGuildRefusal(call)) return *refused;
  const auto& list = commands[call.params["guild_id"]];
  std::string cid = call.params["command_id"];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Json& c) { return c.value("id", "") == cid; });
  if (it == list.end()) return ErrorAnswer(404, 10063, "Unknown application command");
  return JsonAnswer(200, *it);
}

Answer Server::Impl::DeleteCommand(RestCall& call) {
  if (auto refused = CommandGuildRefusal(call)) return *refused;
  std::string gid = call.params["guild_id"];
  auto& list = commands[gid];
  std::string cid = call.params["command_id"];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Json& c) { return c.value("id", "") == cid; });
  if (it == list.end()) return ErrorAnswer(404, 10063, "Unknown application command");
  // Logged before the erase, because the event copies the name and the command from the element
  // that the iterator points to.
  command_log.push_back(
      CommandEvent{CommandChange::kDeleted, gid, cid, it->value("name", ""), *it});
  list.erase(it);
  return Empty(204);
}

namespace {

// contexts: null, or a list of 0 (guilds), 1 (the bot's DMs) and 2 (private channels).
void ValidateContexts(const Json& body, Json& errors) {
  if (!body.contains("contexts") || body["contexts"].is_null()) return;
  const Json& contexts = body["contexts"];
  if (!contexts.is_array()) {
    AddError(errors, {"contexts"}, "BASE_TYPE_ARRAY", "Must be an array.");
    return;
  }
  // Goes through the whole list, so each bad entry gets an error under its own index.
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const Json& c = contexts[i];
    if (!c.is_number_integer() || c.get<int>() < 0 || c.get<int>() > 2)
      AddError(errors, {"contexts", std::to_string(i)}, "BASE_TYPE_CHOICES",
               "Value must be one of {0, 1, 2}.");
  }
}

// A global command as Discord stores it, without its id and version.
Json StoredGlobalCommand(const Json& body, const std::string& application_id) {
  // Fills in the defaults so that a body can be compared field by field with a stored command.
  // Without them, a body that omits nsfw would differ from the stored one with nsfw false, and an
  // unchanged command would be given a new version.
  Json cmd = body;
  cmd["application_id"] = application_id;
  cmd["type"] = body.value("type", 1);
  const std::pair<const char*, Json> defaults[] = {
      {"description", ""},
      {"default_member_permissions", nullptr},
      {"nsfw", false},
      {"name_localizations", nullptr},
      {"description_localizations", nullptr},
      {"contexts", nullptr},
      {"integration_types", Json::array({0})},
  };
  for (const auto& [key, value] : defaults)
    if (!cmd.contains(key)) cmd[key] = value;
  return cmd;
}

}  // namespace

Answer Server::Impl::ListGlobalCommands(RestCall& call) {
  if (call.params["application_id"] != opt.application_id)
    return ErrorAnswer(403, 50001, "Missing Access");
  return JsonAnswer(200, Json(global_commands));
}

Answer Server::Impl::OverwriteGlobalCommands(RestCall& call) {
  if (call.params["application_id"] != opt.application_id)
    return ErrorAnswer(403, 50001, "Missing Access");
  // The body is the list itself, so errors about it as a whole have an empty path and end up at
  // the root of the tree.
  if (!call.rec.json || !call.rec.json->is_array())
    return FormError({}, "BASE_TYPE_ARRAY", "Must be an array.");
  const Json& list = *call.rec.json;
  if (list.size() > 100)
    return FormError({}, "BASE_TYPE_MAX_LENGTH", "Must be 100 or fewer in length.");
  Json errors = Json::object();
  // Type and name pairs that were seen in this list. They must be unique, because
  // ReplaceGlobalCommandsLocked matches new entries to stored ones by this pair, and two equal
  // entries would otherwise take over the same id.
  std::set<std::pair<int, std::string>> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string idx = std::to_string(i);
    if (!list[i].is_object()) {
      AddError(errors, {idx}, "MODEL_TYPE_CONVERT", "Only dictionaries may be used in a ModelType");
      continue;
    }
    Json e = ValidateCommand(list[i]);
    ValidateContexts(list[i], e);
    if (!e.empty()) {
      // The entry's own tree is hung under its index, so a bad name in the third command appears
      // at 2, name.
      errors[idx] = std::move(e);
    } else if (!names.emplace(list[i].value("type", 1), list[i]["name"].get<std::string>())
                    .second) {
      AddError(errors, {idx, "name"}, "APPLICATION_COMMANDS_DUPLICATE_NAME",
               "Application command names must be unique");
    }
  }
  // All or nothing: with one bad entry the stored list stays as it was.
  if (!errors.empty()) return FormError(errors);
  return ReplaceGlobalCommandsLocked(list, call.now);
}

// Makes list the complete set of global commands. Entries with a known name and type keep their
// id, unchanged ones also keep their version, new ones use the creation budget, and stored
// commands that are not in the list are deleted. The new list and its events are built on the side
// and put in place at the end. Expects entries that have passed ValidateCommand and mu to be held.
Answer Server::Impl::ReplaceGlobalCommandsLocked(const Json& list, Clock::time_point now) {
  auto find_old = [&](const Json& body) {
    return std::find_if(global_commands.begin(), global_commands.end(), [&](const Json& c) {
      return c.value("name", "") == body.value("name", "") &&
             c.value("type", 1) == body.value("type", 1);
    });
  };
  auto& creates = command_creates[""];
  while (!creates.empty() && now - creates.front() > std::chrono::hours(24))
    creates.erase(creates.begin());
  std::size_t fresh = 0;
  // New commands are counted before anything is changed, so a list that exceeds the budget is
  // refused whole. With 195 creates in the log, 5 new commands fit and 6 do not.
  for (const Json& body : list)
    if (find_old(body) == global_commands.end()) ++fresh;
  // A list without new commands passes even when the budget is spent. If the log is empty there is
  // no oldest create, and the wait is counted from now, a full day.
  if (fresh > 0 && creates.size() + fresh > 200)
    return CreatesSpent(creates.empty() ? now : creates.front(), now);
  std::vector<Json> next;
  std::vector<CommandEvent> events;
  for (const Json& body : list) {
    Json cmd = StoredGlobalCommand(body, opt.application_id);
    auto old = find_old(body);
    // Id and version are taken out of a copy, since the body to compare with has neither yet. For
    // a new command the value stays null, which cannot equal the object in cmd, so the branch that
    // dereferences old is entered only when there is an old command.
    Json unversioned = old == global_commands.end() ? Json() : *old;
    if (!unversioned.is_null()) {
      unversioned.erase("id");
      unversioned.erase("version");
    }
    if (unversioned == cmd) {
      next.push_back(*old);  // nothing changed: same id, same version
      continue;
    }
    const bool created = old == global_commands.end();
    cmd["id"] = created ? NextSnowflake() : (*old)["id"].get<std::string>();
    cmd["version"] = NextSnowflake();
    if (created) creates.push_back(now);
    events.push_back(CommandEvent{created ? CommandChange::kCreated : CommandChange::kOverwritten,
                                  "", cmd["id"].get<std::string>(), cmd["name"].get<std::string>(),
                                  cmd});
    next.push_back(std::move(cmd));
  }
  // Compares by id with the new list. Events therefore come in the order of the request, with the
  // deletions after them.
  for (const Json& c : global_commands) {
    const bool kept =
        std::any_of(next.begin(), next.end(), [&](const Json& n) { return n["id"] == c["id"]; });
    if (!kept)
      events.push_back(
          CommandEvent{CommandChange::kDeleted, "", c.value("id", ""), c.value("name", ""), c});
  }
  // Must stay after both loops: find_old returns iterators into global_commands, and the deletion
  // pass still reads the old commands.
  global_commands = std::move(next);
  for (auto& e : events) command_log.push_back(std::move(e));
  return JsonAnswer(200, Json(global_commands));
}

// Accepts the one initial reply to an interaction. The interaction is marked as replied only after
// all checks have passed, so a refused callback can be sent again until the deadline. The reply is
// recorded, and for type 4 without flag 64 a message is echoed as well.
Answer Server::Impl::InteractionCallback(RestCall& call) {
  auto it = interactions.find(call.params["interaction_id"]);
  // A wrong token gets the same answer as an unknown id, so it does not reveal that the
  // interaction exists.
  if (it == interactions.end() || it->second.token != call.params["interaction_token"])
    return ErrorAnswer(404, 10062, "Unknown interaction");
  InteractionState& st = it->second;
  // Tested before the deadline, so a second callback gets the 400 even when it also comes too
  // late.
  if (st.replied) return ErrorAnswer(400, 40060, "Interaction has already been acknowledged.");
  if (call.now - st.created > opt.interaction_deadline)
    return ErrorAnswer(404, 10062, "Unknown interaction");
  if (!call.rec.json || !call.rec.json->is_object())
    return FormError({"type"}, "BASE_TYPE_REQUIRED", "This field is required");
  const Json& body = *call.rec.json;
  if (!body.contains("type"))
    return FormError({"type"}, "BASE_TYPE_REQUIRED", "This field is required");
  if (!body["type"].is_number_integer())
    return FormError({"type"}, "NUMBER_TYPE_COERCE", "Value is not int.");
  int type = body["type"].get<int>();
  // Which reply types fit depends on the type of the interaction: 7 is accepted for interactions
  // of type 3 and 5, but for one of type 2, which takes the default, it is refused.
  std::set<int> allowed;
  switch (st.type) {
    case 1:
      allowed = {1};
      break;
    case 3:
      allowed = {4, 5, 6, 7, 9};
      break;
    case 4:
      allowed = {8};
      break;
    case 5:
      allowed = {4, 5, 6, 7};
      break;
    default:
      allowed = {4, 5, 9};
      break;
  }
  if (!allowed.count(type))
    return FormError({"type"}, "INTERACTION_RESPONSE_TYPE_INVALID",
                     "Interaction response type is invalid for this interaction");
  InteractionReply reply;
  reply.interaction_id = st.id;
  reply.type = type;
  reply.payload = body;
  // Stays null when the body has no data, which the is_object tests below rely on.
  reply.data = body.contains("data") ? body["data"] : Json();
  reply.multipart = call.is_multipart;
  // Indices of the files[n] parts. They find duplicate uploads and are what the attachment ids are
  // checked against.
  std::set<std::string> file_indices;
  for (const auto& p : call.rec.parts) {
    if (p.name == "payload_json") {
      if (ToLower(p.content_type).rfind("application/json", 0) != 0)
        WarnLocked("payload_json part with Content-Type \"" + p.content_type + "\"");
      continue;
    }
    std::string idx = FileIndex(p.name);
    // The older names are still taken, with a warning, but they carry no index in files[n] form,
    // so data.attachments cannot refer to them.
    bool legacy = idx.empty() && IsLegacyFileName(p.name);
    if (idx.empty() && !legacy) {
      WarnLocked("multipart part \"" + p.name + "\" ignored");
      // A part with an unknown name is dropped with a warning and does not count as a file, so it
      // cannot save an otherwise empty message.
      continue;
    }
    if (p.filename.empty())
      return FormError({p.name}, "BASE_TYPE_REQUIRED", "File part needs a filename");
    if (p.body.size() > opt.max_file_size)
      return ErrorAnswer(413, 40005, "Request entity too large");
    if (legacy) {
      reply.legacy_file_names = true;
      WarnLocked("legacy upload part name \"" + p.name + "\"");
    } else if (!file_indices.insert(idx).second) {
      return FormError({p.name}, "DUPLICATE_FILE_NAME", "Duplicate part name");
    }
    reply.files.push_back(ReplyFile{p.name, p.filename, p.content_type, p.body});
  }
  if (reply.data.is_object() && reply.data.contains("attachments")) {
    const Json& atts = reply.data["attachments"];
    if (!atts.is_array())
      return FormError({"data", "attachments"}, "BASE_TYPE_ARRAY", "Must be an array.");
    std::set<std::string> referenced;
    for (std::size_t i = 0; i < atts.size(); ++i) {
      const Json& at = atts[i];
      std::string id;
      // Ids may be numbers or strings and are brought to text: both 0 and "0" match the part
      // files[0]. Any other type leaves the id empty and is refused below.
      if (at.is_object() && at.contains("id")) {
        if (at["id"].is_number_unsigned())
          id = std::to_string(at["id"].get<std::uint64_t>());
        else if (at["id"].is_string())
          id = at["id"].get<std::string>();
      }
      if (id.empty() || !file_indices.count(id))
        return FormError({"data", "attachments", std::to_string(i), "id"}, "ATTACHMENT_NOT_FOUND",
                         "Attachment id does not match an uploaded files[n] part");
      referenced.insert(id);
    }
    // The opposite direction is only a warning: an attachment must have its file, but a file may
    // go without an attachment entry.
    for (const auto& idx : file_indices)
      if (!referenced.count(idx))
        WarnLocked("files[" + idx + "] is not referenced by data.attachments");
  }
  // Types 4 and 7 carry a message and are validated as one. For type 5 only the flags are looked
  // at, and the data of the other types is recorded unchecked.
  if (type == 4 || type == 7) {
    if (!reply.data.is_object())
      return FormError({"data"}, "BASE_TYPE_REQUIRED", "This field is required");
    if (auto bad = ValidateMessage(reply.data, reply.files.size(), true)) return *bad;
  } else if (type == 5 && reply.data.is_object() && reply.data.contains("flags")) {
    const Json& f = reply.data["flags"];
    if (!f.is_number_unsigned() || (f.get<std::uint64_t>() & ~std::uint64_t{64 | 4096}))
      return FormError({"data", "flags"}, "MESSAGE_FLAGS_INVALID", "Invalid message flags");
  }
  // From here on nothing is refused. EditOriginal needs this flag before it accepts an edit.
  st.replied = true;
  reply.latency = std::chrono::duration_cast<milliseconds>(call.now - st.created);
  // Only a type 4 reply without flag 64 is echoed as a bot message; it gets an id of its own.
  if (type == 4 && !(reply.data.value("flags", 0ull) & 64ull)) {
    Json m = {{"id", NextSnowflake()},
              {"type", 20},
              {"channel_id", st.channel_id},
              {"author", UserJson(opt.bot_user)},
              {"content", reply.data.value("content", "")},
              {"embeds", reply.data.value("embeds", Json::array())},
              {"attachments", Json::array()},
              {"mentions", Json::array()},
              {"mention_roles", Json::array()},
              {"timestamp", IsoTimestamp(std::chrono::system_clock::now())},
              {"edited_timestamp", nullptr},
              {"tts", false},
              {"pinned", false},
              {"flags", 0}};
    EchoBotMessageLocked(m);
  }
  replies.push_back(std::move(reply));
  // The body with the interaction and the resource is sent only on request; otherwise the answer
  // is an empty 204.
  if (call.rec.query.find("with_response=true") != std::string::npos) {
    return JsonAnswer(
        200, {{"interaction",
               {{"id", st.id}, {"type", st.type}, {"response_message_loading", type == 5}}},
              {"resource", {{"type", type}}}});
  }
  return Empty(204);
}

// Posts to a guild channel or to a DM. The channel is looked up first, then access and permission
// to send, then the channel's type and the body, so a message with several problems is refused for
// the first of these.
Answer Server::Impl::CreateMessage(RestCall& call) {
  std::string cid = call.params["channel_id"];
  std::string gid;
  ChannelShape* c = FindChannel(cid, &gid);
  auto dm = dm_user.find(cid);
  if (!c && dm == dm_user.end()) return ErrorAnswer(404, 10003, "Unknown Channel");
  // Permissions apply to guild channels only; for a DM this block is skipped and the recipient is
  // checked after the body.
  if (c) {
    std::uint64_t perms = BotPermissions(guilds.at(gid));
    // Not being able to see the channel is reported before not being able to send, with a
    // different code: 50001 here and 50013 below.
    if (c->bot_access == ChannelAccess::kNoAccess || !(perms & kPermViewChannel))
      return ErrorAnswer(403, 50001, "Missing Access");
    if (c->bot_access == ChannelAccess::kNoSend || !(perms & kPermSendMessages))
      return ErrorAnswer(403, 50013, "Missing Permissions");
    if (c->type != 0 && c->type != 5 && c->type != 2)
      return ErrorAnswer(400, 50008, "Cannot send messages in a non-text channel");
  }
  // Without a JSON object the message is treated as empty, which passes only if files were
  // uploaded.
  Json body = call.rec.json && call.rec.json->is_object() ? *call.rec.json : Json::object();
  std::vector<MultipartPart> files;
  for (const auto& p : call.rec.parts)
    if (p.name != "payload_json") files.push_back(p);
  if (auto bad = ValidateMessage(body, files.size(), false)) return *bad;
  if (dm != dm_user.end()) {
    const UserShape* u = FindUser(dm->second);
    // An unknown recipient is not refused. Closed DMs and bots are reported only after the body
    // was found valid.
    if (u && (u->dms_closed || u->bot))
      return ErrorAnswer(403, 50007, "Cannot send messages to this user");
  }
  SentMessage sm;
  sm.id = NextSnowflake();
  sm.channel_id = cid;
  sm.guild_id = gid;
  sm.content = body.value("content", "");
  sm.embeds = body.contains("embeds") && body["embeds"].is_array() ? body["embeds"] : Json::array();
  sm.body = body;
  sm.files = files;
  Json attachments = Json::array();
  for (const auto& f : files)
    attachments.push_back({{"id", NextSnowflake()},
                           {"filename", f.filename},
                           {"size", f.body.size()},
                           {"content_type", f.content_type}});
  Json embeds = Json::array();
  // Each embed is copied before the type is added, so the recorded message keeps the embeds as the
  // bot sent them and only the answer shows the added field.
  for (Json e : sm.embeds) {
    e["type"] = "rich";
    embeds.push_back(e);
  }
  Json m = {{"id", sm.id},
            {"type", 0},
            {"channel_id", cid},
            {"author", UserJson(opt.bot_user)},
            {"content", sm.content},
            {"embeds", embeds},
            {"attachments", attachments},
            {"mentions", Json::array()},
            {"mention_roles", Json::array()},
            {"mention_everyone", false},
            {"components", Json::array()},
            {"timestamp", IsoTimestamp(std::chrono::system_clock::now())},
            {"edited_timestamp", nullptr},
            {"tts", body.value("tts", false)},
            {"pinned", false},
            {"flags", 0}};
  // Sent back only if the bot gave one, so that it can match the answer and the echoed message to
  // its request.
  if (body.contains("nonce")) m["nonce"] = body["nonce"];
  // Has to follow the construction of m, which reads the id and content from sm.
  messages.push_back(std::move(sm));
  EchoBotMessageLocked(m);
  return JsonAnswer(200, m);
}

Answer Server::Impl::GetChannel(RestCall& call) {
  std::string cid = call.params["channel_id"];
  std::string gid;
  if (ChannelShape* c = FindChannel(cid, &gid)) {
    // Only a channel without any access is hidden; one where the bot may read but not send is
    // still returned.
    if (c->bot_access == ChannelAccess::kNoAccess) return ErrorAnswer(403, 50001, "Missing Access");
    return JsonAnswer(200, ChannelJson(*c, gid, true));
  }
  auto dm = dm_user.find(cid);
  if (dm != dm_user.end()) return JsonAnswer(200, DmChannelJson(cid, dm->second));
  return ErrorAnswer(404, 10003, "Unknown Channel");
}

// Grants (PUT) or removes (DELETE) a member's role; both answer GUILD_MEMBER_UPDATE.
Answer Server::Impl::ChangeMemberRole(RestCall& call, bool grant) {
  // The checks run in the order guild, member, role and then the bot's rights, so an unknown role
  // is a 404 even when the bot may not manage roles at all.
  GuildState* g = FindGuild(call.params["guild_id"]);
  if (!g) return ErrorAnswer(404, 10004, "Unknown Guild");
  auto m = g->members.find(call.params["user_id"]);
  if (m == g->members.end()) return ErrorAnswer(404, 10007, "Unknown Member");
  const RoleShape* role = nullptr;
  for (const auto& r : g->shape.roles)
    if (r.id == call.params["role_id"]) role = &r;
  if (!role) return ErrorAnswer(404, 10011, "Unknown Role");
  // The role must be strictly below the bot's highest one: with a highest position of 5, a role at
  // 4 can be given and one at 5 cannot. Managed roles and the role with the guild's own id are
  // refused at any position.
  if (!(BotPermissions(*g) & kPermManageRoles) ||
      role->position >= g->shape.bot_highest_role_position || role->managed ||
      role->id == g->shape.id)
    return ErrorAnswer(403, 50013, "Missing Permissions");
  auto& roles = m->second.roles;
  bool has = std::find(roles.begin(), roles.end(), role->id) != roles.end();
  if (grant) {
    // Granting a role twice adds it once, but each request is recorded in grants with its decoded
    // audit-log reason.
    if (!has) roles.push_back(role->id);
    std::string reason = call.rec.headers.count("x-audit-log-reason")
                             ? UrlDecode(call.rec.headers["x-audit-log-reason"])
                             : "";
    grants.push_back(RoleGrant{g->shape.id, m->first, role->id, reason});
  } else if (has) {
    roles.erase(std::find(roles.begin(), roles.end(), role->id));
  }
  // Sent even when nothing has changed, such as removing a role the member does not have, so a
  // test can count on one update for each accepted request.
  Json upd = MemberJson(g->shape.id, m->second, true);
  upd["guild_id"] = g->shape.id;
  DispatchLocked("GUILD_MEMBER_UPDATE", upd, kIntentGuildMembers, g->shape.id);
  return Empty(204);
}

Answer Server::Impl::AddMemberRole(RestCall& call) { return ChangeMemberRole(call, true); }

Answer Server::Impl::RemoveMemberRole(RestCall& call) { return ChangeMemberRole(call, false); }

Answer Server::Impl::GetGuildRoles(RestCall& call) {
  GuildState* g = FindGuild(call.params["guild_id"]);
  if (!g) return ErrorAnswer(404, 10004, "Unknown Guild");
  // Sorts a copy, so the order in which the guild was set up is kept; roles at the same position
  // stay in that order too.
  std::vector<RoleShape> roles = g->shape.roles;
  std::stable_sort(roles.begin(), roles.end(),
                   [](const RoleShape& a, const RoleShape& b) { return a.position < b.position; });
  Json out = Json::array();
  for (const auto& r : roles) out.push_back(RoleJson(r));
  return JsonAnswer(200, out);
}

Answer Server::Impl::GetUser(RestCall& call) {
  std::string uid = call.params["user_id"];
  // The one place where @me is turned into a user id; ParamRefusal lets it pass for this route.
  if (uid == "@me") uid = opt.bot_user.id;
  const UserShape* u = FindUser(uid);
  if (!u) return ErrorAnswer(404, 10013, "Unknown User");
  return JsonAnswer(200, UserJson(*u));
}

Answer Server::Impl::CreateDm(RestCall& call) {
  if (!call.rec.json || !call.rec.json->is_object() || !call.rec.json->contains("recipient_id"))
    return FormError({"recipient_id"}, "BASE_TYPE_REQUIRED", "This field is required");
  const Json& rid = (*call.rec.json)["recipient_id"];
  if (!rid.is_string() || !IsSnowflake(rid.get<std::string>()))
    return FormError({"recipient_id"}, "NUMBER_TYPE_COERCE",
                     "Value \"" + rid.dump() + "\" is not snowflake.");
  std::string uid = rid.get<std::string>();
  const UserShape* u = FindUser(uid);
  // The bot cannot open a DM with itself; that gets the same answer as an unknown user.
  if (!u || uid == opt.bot_user.id) return ErrorAnswer(400, 50033, "Invalid Recipient(s)");
  std::string cid = OpenDmLocked(uid);
  return JsonAnswer(200, DmChannelJson(cid, uid));
}

// Edits the first reply of an interaction through its webhook. The token in the path identifies
// the interaction, and the reply must have been accepted by InteractionCallback before. The edit
// is validated like a reply, with message fields at the top level of the payload and not under
// data, and recorded in edits.
Answer Server::Impl::EditOriginal(RestCall& call) {
  // The interaction's webhook: the application's id and the token from the event.
  InteractionState* st = nullptr;
  // The path holds no interaction id, so the token is searched for among all interactions.
  for (auto& [id, state] : interactions) {
    if (state.token == call.params["interaction_token"]) st = &state;
  }
  if (call.params["application_id"] != opt.application_id || !st)
    return ErrorAnswer(404, 10015, "Unknown Webhook");
  // The token works for 15 minutes from the creation of the interaction, not from the reply. An
  // expired one is a 401 even if there was no reply.
  if (call.now - st->created > std::chrono::minutes(15))
    return ErrorAnswer(401, 50027, "Invalid Webhook Token");
  if (!st->replied) return ErrorAnswer(404, 10008, "Unknown Message");
  OriginalEdit edit;
  edit.interaction_id = st->id;
  edit.payload = call.rec.json && call.rec.json->is_object() ? *call.rec.json : Json::object();
  edit.multipart = call.is_multipart;
  std::set<std::string> file_indices;
  for (const auto& p : call.rec.parts) {
    if (p.name == "payload_json") {
      if (ToLower(p.content_type).rfind("application/json", 0) != 0)
        WarnLocked("payload_json part with Content-Type \"" + p.content_type + "\"");
      continue;
    }
    // Only the files[n] form is taken here; a part named "file0", accepted with a warning in a
    // callback, is ignored in an edit.
    std::string idx = FileIndex(p.name);
    if (idx.empty()) {
      WarnLocked("multipart part \"" + p.name + "\" of an edit ignored");
      continue;
    }
    if (p.filename.empty())
      return FormError({p.name}, "BASE_TYPE_REQUIRED", "File part needs a filename");
    if (p.body.size() > opt.max_file_size)
      return ErrorAnswer(413, 40005, "Request entity too large");
    if (!file_indices.insert(idx).second)
      return FormError({p.name}, "DUPLICATE_FILE_NAME", "Duplicate part name");
    edit.files.push_back(ReplyFile{p.name, p.filename, p.content_type, p.body});
  }
  Json attachments = Json::array();
  if (edit.payload.contains("attachments")) {
    const Json& atts = edit.payload["attachments"];
    if (!atts.is_array()) return FormError({"attachments"}, "BASE_TYPE_ARRAY", "Must be an array.");
    for (std::size_t i = 0; i < atts.size(); ++i) {
      const Json& at = atts[i];
      std::string id;
      if (at.is_object() && at.contains("id")) {
        if (at["id"].is_number_unsigned())
          id = std::to_string(at["id"].get<std::uint64_t>());
        else if (at["id"].is_string())
          id = at["id"].get<std::string>();
      }
      // An entry has to refer to a file uploaded with this same request, so attachments cannot be
      // kept from an earlier reply by naming their old ids.
      if (id.empty() || !file_indices.count(id))
        return FormError({"attachments", std::to_string(i), "id"}, "ATTACHMENT_NOT_FOUND",
                         "Attachment id does not match an uploaded files[n] part");
      // The answer lists the attachments named in the payload and gives them new ids; uploads
      // without an entry do not appear in it.
      attachments.push_back({{"id", NextSnowflake()}, {"filename", at.value("filename", "")}});
    }
  } else if (!edit.files.empty()) {
    WarnLocked("files of an edit without data.attachments are not attached");
  }
  if (auto bad = ValidateMessage(edit.payload, edit.files.size(), true)) return *bad;
  edit.latency = std::chrono::duration_cast<milliseconds>(call.now - st->created);
  // Built before edit is moved into the log below, because the content and the embeds are read
  // from its payload.
  Json m = {{"id", NextSnowflake()},
            {"type", 20},
            {"channel_id", st->channel_id},
            {"author", UserJson(opt.bot_user)},
            {"content", edit.payload.value("content", "")},
            {"embeds", edit.payload.value("embeds", Json::array())},
            {"attachments", attachments},
            {"timestamp", IsoTimestamp(std::chrono::system_clock::now())},
            {"edited_timestamp", IsoTimestamp(std::chrono::system_clock::now())},
            {"flags", 0}};
  edits.push_back(std::move(edit));
  return JsonAnswer(200, m);
}

// ---------- The front door ----------

Answer Server::Impl::HandleHttp(const http::request<http::string_body>& req) {
  RestRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  std::size_t q = rec.target.find('?');
  // Without a question mark q is npos, and substr then takes the whole target.
  rec.path = rec.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
  for (const auto& f : req)
    rec.headers[ToLower(std::string(f.name_string()))] = std::string(f.value());
  rec.body = req.body();
  rec.time = Clock::now();
  std::string ct = rec.headers.count("content-type") ? rec.headers["content-type"] : "";
  std::string ct_lower = ToLower(ct);
  if (ct_lower.rfind("application/json", 0) == 0) {
    // Parses without exceptions. A failure leaves json unset and is not answered here; BodyRefusal
    // does that later, so scripted faults, the token check and rate limits come first.
    Json j = Json::parse(rec.body, nullptr, false);
    if (!j.is_discarded()) rec.json = j;
  } else if (ct_lower.rfind("multipart/form-data", 0) == 0) {
    std::string err;
    if (ParseMultipart(ct, rec.body, &rec.parts, &err)) {
      for (const auto& p : rec.parts) {
        if (p.name == "payload_json") {
          Json j = Json::parse(p.body, nullptr, false);
          if (!j.is_discarded()) rec.json = j;
        }
      }
    }
  }

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // The first fault in the list that fits is used, so an earlier pattern hides a later one. It
      // is copied before its count goes down: a fault with 3 remaining serves three requests and
      // is then removed. Matching uses up a turn whatever answer the request gets in the end.
      if ((it->method == "*" || it->method == rec.method) && MatchPattern(it->pattern, rec.path)) {
        fault = it->fault;
        if (--it->remaining <= 0) faults.erase(it);
        break;
      }
    }
  }

  Answer a;
  // A write without content has to say so with Content-Length: 0. Leaving out both that and
  // chunked encoding gives the 411 below, before the route or the token is looked at.
  bool bodyless_write = (rec.method == "PUT" || rec.method == "POST" || rec.method == "PATCH") &&
                        !req.has_content_length() && !req.chunked();
  if (fault && fault->kind == Fault::Kind::kDrop) {
    a.action = Answer::Action::kDrop;
  } else if (bodyless_write) {
    // The front end refuses a write without a length before Discord ever sees it.
    a.status = 411;
    a.content_type = "text/html";
    a.body =
        "<html>\r\n<head><title>411 Length Required</title></head>\r\n<body>\r\n<center><h1>411 "
        "Length "
        "Required</h1></center>\r\n<hr><center>cloudflare</center>\r\n</body>\r\n</html>\r\n";
  } else if (rec.path == "/_control") {
    if (rec.method != "POST") {
      a = ErrorAnswer(405, 0, "405: Method Not Allowed");
    } else {
      a.status = 200;
      a.content_type = "text/plain; charset=utf-8";
      // Runs without mu held, as the lock for the faults was released above.
      a.body = control_handler ? control_handler(rec.body) + "\n" : "no control\n";
    }
  } else if (rec.path == "/api/v10" || rec.path.rfind("/api/v10/", 0) == 0) {
    a = HandleRest(rec, fault ? &*fault : nullptr);
  } else if (rec.path.rfind("/avatars/", 0) == 0 || rec.path.rfind("/embed/avatars/", 0) == 0) {
    // The CDN handles only scripted statuses here, in plain text, because Discord's JSON errors
    // and bucket headers belong to the API. Delays are applied further down.
    if (fault && fault->kind == Fault::Kind::kStatus) {
      a.status = fault->status;
      a.content_type = fault->body.empty() ? "text/plain" : fault->content_type;
      a.body =
          fault->body.empty() ? std::to_string(fault->status) + ": " + fault->message : fault->body;
    } else {
      a = HandleCdn(rec);
    }
  } else {
    a = ErrorAnswer(404, 0, "404: Not Found");
  }
  if (fault && a.action == Answer::Action::kNormal) {
    // These two faults keep the real answer and change only how it is delivered, which is why
    // ScriptedAnswer returns nothing for them.
    if (fault->kind == Fault::Kind::kDelayHeaders) a.action = Answer::Action::kDelayHeaders;
    if (fault->kind == Fault::Kind::kSlowBody) a.action = Answer::Action::kSlowBody;
    a.delay = fault->delay;
  }

  // HandleRest logs a request itself once its handler has run, and by then rec has been moved
  // from. Its earlier refusals, CDN answers and drops are logged here.
  if (!a.logged) {
    std::lock_guard lock(mu);
    LogRequestLocked(std::move(rec), a);
  }
  Notify();
  return a;
}

// Appends the request with its final status, or 0 for a dropped connection, and keeps the list of
// invalid requests for the last 10 minutes. Answers with 401, 403 or 429 count as invalid, except
// those with a shared scope and those that were dropped. Needs mu to be held.
void Server::Impl::LogRequestLocked(RestRequest rec, const Answer& a) {
  rec.status = a.action == Answer::Action::kDrop ? 0 : a.status;
  bool shared = false;
  for (auto& [k, v] : a.headers)
    if (k == "X-RateLimit-Scope" && v == "shared") shared = true;
  if ((a.status == 401 || a.status == 403 || a.status == 429) && !shared &&
      a.action != Answer::Action::kDrop)
    invalid_requests.push_back(rec.time);
  // Trimmed on each logged request, valid or not, so the list shrinks with any traffic.
  while (!invalid_requests.empty() &&
         rec.time - invalid_requests.front() > std::chrono::minutes(10))
    invalid_requests.pop_front();
  requests.push_back(std::move(rec));
}

// ---------- REST ----------

Answer Server::Impl::HandleRest(RestRequest& rec, const Fault* fault) {
  std::map<std::string, std::string> params;
  bool path_known = false;
  // Cuts off "/api/v10", which is 8 characters long: /api/v10/gateway/bot becomes /gateway/bot.
  const Route* route = FindRoute(rec.method, rec.path.substr(8), &params, &path_known);
  if (!route) {
    return path_known ? ErrorAnswer(405, 0, "405: Method Not Allowed")
                      : ErrorAnswer(404, 0, "404: Not Found");
  }
  std::string tmpl = route->tmpl;
  rec.route_key = rec.method + " " + tmpl;
  if (*route->major) rec.major = params[route->major];
  // Authorised by the interaction token in the path, and outside the global limit.
  const bool by_token = route->id == RouteId::kCallback || route->id == RouteId::kOriginalEdit;

  std::string ua = rec.headers.count("user-agent") ? rec.headers["user-agent"] : "";
  {
    // Only warns, so a request with a bad User-Agent is still served. The lock is released again
    // at the end of this block, as the later steps take it for themselves.
    std::lock_guard lock(mu);
    if (ua.empty())
      WarnLocked(rec.method + " " + rec.path + " without a User-Agent");
    else if (ua.rfind("DiscordBot (", 0) != 0)
      WarnLocked("User-Agent \"" + ua + "\" does not follow DiscordBot (url, version)");
  }

  auto now = Clock::now();
  // Named after the method and the template, not the real path: GET and POST on the commands route
  // are two buckets, while two channels share a name and are told apart by the major parameter
  // further down.
  Bucket bucket{opt.bucket_limit, BucketHash(rec.method + " " + tmpl)};
  milliseconds bucket_window = opt.bucket_window;
  if (route->id == RouteId::kChannelMessages) {
    std::lock_guard lock(mu);
    // A test can give a single channel its own limit and window, which replace the general ones
    // for posting messages there.
    if (auto it = channel_limits.find(rec.major); it != channel_limits.end()) {
      std::tie(bucket.limit, bucket_window) = it->second;
    }
  }
  if (fault) {
    // Comes before the token check and the rate limits, so a scripted answer uses up neither the
    // bucket nor the global window.
    if (auto scripted = ScriptedAnswer(*fault, bucket)) return *scripted;
  }
  if (auto bad = ParamRefusal(params)) return *bad;

  if (!by_token) {
    auto it = rec.headers.find("authorization");
    // Compared as a whole, including the "Bot " prefix. A refused request does not count against
    // any rate limit, because this comes before them.
    if (it == rec.headers.end() || it->second != "Bot " + opt.token)
      return ErrorAnswer(401, 0, "401: Unauthorized");
  }

  // Rate limits: the global one (not for callbacks), then the route's bucket.
  int remaining;
  // Both values are set under the lock below and then used by finish, so the headers show the
  // state at the moment the request was counted, even if other requests arrive meanwhile.
  double reset_after;
  {
    std::lock_guard lock(mu);
    if (!by_token && opt.global_limit > 0) {
      // A sliding window of one second holding the times of recent requests; a global_limit of 0
      // turns the limit off. If the window is full and its oldest entry is 0.3 seconds old, the
      // wait is 0.7 seconds.
      while (!global_window.empty() && now - global_window.front() >= std::chrono::seconds(1))
        global_window.pop_front();
      if (static_cast<int>(global_window.size()) >= opt.global_limit) {
        double wait =
            std::chrono::duration<double>(global_window.front() + std::chrono::seconds(1) - now)
                .count();
        // The lower bound of a millisecond keeps the client from being told to wait for nothing.
        return RateLimited(bucket, std::max(wait, 0.001), true, "global");
      }
      // Entered before the bucket is checked, so a request that its bucket refuses still counts
      // towards the global limit. One refused by the global limit is not entered.
      global_window.push_back(now);
    }
    BucketState& b = buckets[bucket.hash + ":" + rec.major];
    // Unlike the global limit this is a fixed window, started by the first request after the last
    // one ran out. With a limit of 5 the answers report 4, 3, 2, 1 and 0 remaining, and the sixth
    // request gets a 429 with the rest of the window as its wait.
    if (now >= b.reset) {
      b.remaining = bucket.limit;
      b.reset = now + bucket_window;
    }
    reset_after = std::chrono::duration<double>(b.reset - now).count();
    if (b.remaining <= 0) return RateLimited(bucket, std::max(reset_after, 0.001), false, "user");
    remaining = --b.remaining;
  }
  auto finish = [&](Answer a) {
    AddBucketHeaders(a, bucket, remaining, reset_after);
    return a;
  };

  std::string ct = ToLower(rec.headers.count("content-type") ? rec.headers["content-type"] : "");
  bool is_multipart = ct.rfind("multipart/form-data", 0) == 0;
  // Only callbacks, edits of the original reply and channel messages take uploads; multipart on
  // another route is refused for its content type.
  bool multipart_ok = by_token || route->id == RouteId::kChannelMessages;
  // The request has been counted by now, so even a malformed body uses up a slot, and the refusal
  // carries the bucket's headers.
  if (auto bad = BodyRefusal(rec, multipart_ok, is_multipart)) return finish(*bad);

  // One lock covers the handler and the log entry, so another thread that holds mu cannot see the
  // effect of a request without its entry. The handlers depend on it and take no lock of their
  // own.
  std::lock_guard lock(mu);
  RestCall call{rec, params, now, is_multipart};
  Answer a = finish((this->*route->handle)(call));
  // After the handler, because moving rec away earlier would leave it without a request to read,
  // and after finish, because the headers decide whether the answer counts as invalid.
  LogRequestLocked(std::move(rec), a);
  a.logged = true;
  return a;
}

// ---------- CDN ----------

Answer Server::Impl::HandleCdn(const RestRequest& rec) {
  auto not_found = [] {
    Answer a;
    a.status = 404;
    a.content_type = "text/plain";
    a.body = "404: Not Found";
    return a;
  };
  if (rec.method != "GET" && rec.method != "HEAD") {
    Answer a;
    a.status = 405;
    a.content_type = "text/plain";
    a.body = "405: Method Not Allowed";
    return a;
  }
  int size = 128;
  {
    std::size_t p = rec.query.find("size=");
    if (p != std::string::npos) {
      // For "size=256&x=1" the ampersand is at 8, so the length is 8 - 0 - 5 = 3 and the value
      // "256". Without an ampersand the length is huge, and substr stops at the end of the query.
      std::string v = rec.query.substr(p + 5, rec.query.find('&', p) - p - 5);
      int n = std::atoi(v.c_str());
      // A power of two has a single bit set, so 256 & 255 is 0, while 300 & 299 is not. A value
      // that is not a number becomes 0 in atoi and fails the lower bound.
      bool pow2 = n >= 16 && n <= 4096 && (n & (n - 1)) == 0;
      if (!pow2) {
        Answer a;
        a.status = 400;
        a.content_type = "text/plain";
        a.body = "400: Bad Request (invalid size)";
        return a;
      }
      // Larger sizes are valid but drawn at 512 at most: size=1024 gets a picture of 512 by 512.
      size = std::min(n, 512);
    }
  }
  auto image = [](std::string bytes, const char* type) {
    Answer a;
    a.status = 200;
    a.content_type = type;
    a.body = std::move(bytes);
    a.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return a;
  };
  {
    std::lock_guard lock(mu);
    auto it = cdn_files.find(rec.path);
    if (it != cdn_files.end()) {
      // An entry with a location is a redirect and uses its own status; its bytes are not sent.
      if (!it->second.location.empty()) {
        Answer a;
        a.status = it->second.status;
        a.headers.emplace_back("Location", it->second.location);
        return a;
      }
      return image(it->second.bytes, it->second.content_type.c_str());
    }
  }
  std::vector<std::string> segs = SplitPath(rec.path);
  if (segs.size() == 3 && segs[0] == "embed" && segs[1] == "avatars") {
    static const std::uint32_t kColors[6] = {0x5865f2, 0x757e8a, 0x3ba55c,
                                             0xfaa61a, 0xed4245, 0xeb459f};
    std::string f = segs[2];
    // Takes exactly "0.png" to "5.png", which keeps the index within the six colours. These
    // pictures are 256 by 256 whatever size was asked for.
    if (f.size() == 5 && f[0] >= '0' && f[0] <= '5' && f.substr(1) == ".png")
      return image(Server::MakePNG(256, 256, kColors[f[0] - '0']), "image/png");
    return not_found();
  }
  if (segs.size() != 3 || segs[0] != "avatars") return not_found();
  std::string file = segs[2];
  // Split at the last dot, so only the final extension is cut off and compared without regard to
  // case.
  std::size_t dot = file.rfind('.');
  if (dot == std::string::npos) return not_found();
  std::string hash = file.substr(0, dot), ext = ToLower(file.substr(dot + 1));
  {
    std::lock_guard lock(mu);
    const UserShape* u = FindUser(segs[1]);
    // The hash must be the user's current avatar; the address of an avatar that has since been
    // replaced gives a 404.
    if (!u || u->avatar.empty() || u->avatar != hash) return not_found();
  }
  // The colour is the low 24 bits of the hash of the avatar's name. Within one run the same avatar
  // therefore looks the same in each size and format.
  std::uint32_t rgb = static_cast<std::uint32_t>(std::hash<std::string>{}(hash)) & 0xffffff;
  if (ext == "png") return image(Server::MakePNG(size, size, rgb), "image/png");
  if (ext == "jpg" || ext == "jpeg") return image(Server::MakeJPEG(size, size, rgb), "image/jpeg");
  if (ext == "gif") return image(Server::MakeGIF(size, size, rgb), "image/gif");
  // The avatar exists but is not offered in this format. An unknown avatar with the same extension
  // has already been answered with a 404 above.
  Answer a;
  a.status = 415;
  a.content_type = "text/plain";
  a.body = "415: Unsupported Media Type";
  return a;
}

}  // namespace fakediscord
