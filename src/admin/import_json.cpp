// JSON import files, read as a stream of events (nlohmann's SAX interface) so that memory stays
// bounded: each member's object is gathered alone, turned into a member and dropped.

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "admin/import_parse.hpp"
#include "admin/support.hpp"

namespace admin::importer {
namespace {

using json = nlohmann::json;

// One JSON value, classified so that a fault can say what is wrong with it. number is meaningful
// for kInt and kBool; text is filled for every kind because the messages quote it.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kNegative, kTooBig, kFloat, kString } kind = kNull;
  std::uint64_t number = 0;
  std::string text;  // a string's value, or a number as written
};

// What the records under a key are: members, rewards, the settings, or nothing that is read.
enum class Role { kNone, kMembers, kRewards, kSettings };

struct ListKind {
  Format format;
  Role role;
};

// What a key of the top object holds; this bot's own keys only in its own export.
ListKind KindOf(const std::string& key, bool own) {
  static const std::pair<const char*, ListKind> kKeys[] = {
      {"players", {Format::kPlayers, Role::kMembers}},
      {"role_rewards", {Format::kPlayers, Role::kRewards}},
      {"levels", {Format::kLevels, Role::kMembers}},
      {"roleRewards", {Format::kLevels, Role::kRewards}},
      {"members", {Format::kMembers, Role::kMembers}},
      {"users", {Format::kUsers, Role::kMembers}},
  };
  // In this bot's own export the keys of other formats mean nothing, so a "levels" key there is
  // ignored; in other files "rewards" and "settings" are ignored in the same way.
  if (own) {
    if (key == "member_levels") return {Format::kOwn, Role::kMembers};
    if (key == "rewards") return {Format::kOwn, Role::kRewards};
    if (key == "settings") return {Format::kOwn, Role::kSettings};
    return {Format::kOwn, Role::kNone};
  }
  for (const auto& [k, kind] : kKeys) {
    if (key == k) return kind;
  }
  return {Format::kAuto, Role::kNone};
}

// A bare number above 2^53 is refused even though it was parsed exactly: a writer that keeps
// numbers as doubles may already have rounded it, and the id would then belong to somebody else.
// Zero is not an id.
common::Result<std::int64_t> ReadID(const Scalar& s) {
  if (s.kind == Scalar::kString) {
    if (auto id = ParseSnowflake(s.text)) return *id;
  } else if (s.kind == Scalar::kInt && s.number > 0) {
    return static_cast<std::int64_t>(s.number);
  } else if (s.kind == Scalar::kTooBig) {
    return common::Error(s.text + " is above 2^53 and has lost digits (write ids as strings)");
  }
  return common::Error((s.kind == Scalar::kString ? "\"" + s.text + "\"" : s.text) +
                       " is not an id");
}

// Unlike ReadID this accepts 0. Counts may also be written as strings, so "12" and 12 are equal.
common::Result<std::int64_t> ReadCount(const Scalar& s) {
  switch (s.kind) {
    case Scalar::kInt:
      return static_cast<std::int64_t>(s.number);
    case Scalar::kString:
      if (auto n = ParseCount(s.text)) return *n;
      return common::Error("\"" + s.text + "\" is not a whole number");
    case Scalar::kNegative:
      return common::Error(s.text + " is negative");
    case Scalar::kTooBig:
      return common::Error(s.text + " is above 2^53 and has lost digits");
    default:
      return common::Error(s.text + " is not a whole number");
  }
}

}  // namespace

class JSONReader {
 public:
  // Keeps references to the Reader and the path, so both must outlive this object.
  JSONReader(Reader& r, int file, const std::string& path) : r_(r), file_(file), path_(path) {}

  // The parser calls these handlers in document order, and a false from one of them ends the
  // parse. That is how a stop requested by the Reader reaches it.
  bool null() { return Value({Scalar::kNull, 0, "null"}); }
  bool boolean(bool v) { return Value({Scalar::kBool, v ? 1u : 0u, v ? "true" : "false"}); }
  // The parser uses this one for negative numbers and number_unsigned for the rest.
  bool number_integer(std::int64_t v) {
    return Value({v < 0 ? Scalar::kNegative : Scalar::kInt, static_cast<std::uint64_t>(v),
                  std::to_string(v)});
  }
  bool number_unsigned(std::uint64_t v) {
    return Value({v > kMaxExactJSON ? Scalar::kTooBig : Scalar::kInt, v, std::to_string(v)});
  }
  bool number_float(double, const std::string& text) {
    // A number beyond 64 bits arrives here too; as written it has an exponent or a point only
    // when it is not whole.
    const bool whole = text.find_first_of(".eE-") == std::string::npos;
    // 18446744073709551616 is 2^64 and has no point or exponent, so it is reported as too big; 1.5
    // and 1e3 are floats.
    return Value({whole ? Scalar::kTooBig : Scalar::kFloat, 0, text});
  }
  bool string(std::string& v) { return Value({Scalar::kString, 0, std::move(v)}); }
  // JSON text has no binary values, but the SAX interface requires the handler.
  bool binary(json::binary_t&) { return Value({Scalar::kNull, 0, "binary"}); }
  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    // Only the first key of the top object can mark the file as this bot's export: Slot moves
    // index off -1 when the first value begins. The meaning of keys therefore cannot change
    // halfway through a file.
    if (frames_.size() == 1 && frames_[0].index == -1 && k == "kovra_bot_export") own_ = true;
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Cuts the library's leading "[json.exception...] " tag, leaving the description and position.
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    r_.Fault(fmt::format("{}: {}", path_, what));
    return false;
  }

  // Checks what the whole file held once it ended well.
  void Finish();

 private:
  // One open object or array. The stack of frames is the path to the value now being read.
  struct Frame {
    bool array = false;
    std::int64_t index = -1;  // the current element of an array; for objects, -1 until a key
    std::string key;
  };

  std::string PathOf(std::size_t from, std::size_t to) const;
  void Slot();
  bool Value(Scalar s);
  bool Open(bool array);
  bool Close();
  // Whether the value starting now is a record: a member, a reward or the settings.
  Role RecordAt(std::size_t depth) const;
  bool StartList(const ListKind& kind, const std::string& key);
  bool EndRecord();
  bool Member();
  bool RewardRecord();
  bool SettingsRecord();
  const Scalar* Field(std::string_view name) const;
  bool FieldFault(std::string_view name, const std::string& why);

  Reader& r_;
  int file_;
  const std::string& path_;
  std::vector<Frame> frames_;
  bool own_ = false;
  // Set once the top value proved to be an object or an array.
  bool top_ok_ = false;
  Format format_ = Format::kAuto;  // of the file's member list, once one began
  std::string list_;               // the key of that list
  // Set once a member list was accepted, even if it turns out to be empty.
  bool members_seen_ = false;
  // The record being gathered: its depth in frames_, role, place and scalar fields.
  std::size_t record_depth_ = 0;
  Role record_ = Role::kNone;
  std::string record_path_;
  std::string record_key_;
  std::int64_t record_index_ = 0;
  // Keys are paths relative to the record, such as "id" or "roles[0].id".
  std::vector<std::pair<std::string, Scalar>> fields_;
};

// Joins the frames from `from` up to but not including `to`: an object at the key players and an
// array at index 3 give ".players[3]".
std::string JSONReader::PathOf(std::size_t from, std::size_t to) const {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    const Frame& f = frames_[i];
    out += f.array ? fmt::format("[{}]", f.index) : "." + f.key;
  }
  return out;
}

// Must run once as each value begins, before any path is built or record looked for, so that the
// first array element is 0 and faults name the right one. In an object it only notes that a value
// has begun.
void JSONReader::Slot() {
  if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  if (!frames_.empty() && !frames_.back().array) frames_.back().index = 0;
}

// depth is the number of containers open around the value. A member of a top-level array and the
// settings object begin at depth 1; an entry of a named list, such as $.players[3], begins at
// depth 2.
Role JSONReader::RecordAt(std::size_t depth) const {
  if (depth == 1 && frames_[0].array) {  // a top-level array
    return format_ == Format::kXPArray ? Role::kMembers : Role::kNone;
  }
  if (depth == 1 && frames_[0].key == "settings" && own_) return Role::kSettings;
  if (depth != 2 || frames_[0].array) return Role::kNone;
  const ListKind kind = KindOf(frames_[0].key, own_);
  if (kind.role == Role::kSettings) return Role::kNone;
  if (kind.role == Role::kMembers) {
    // Both must match the accepted list, so entries of a list that was passed over or refused are
    // not taken for members.
    return kind.format == format_ && frames_[0].key == list_ ? Role::kMembers : Role::kNone;
  }
  const bool excluded = r_.forced != Format::kAuto && r_.forced != kind.format;
  return kind.role == Role::kRewards && !excluded ? Role::kRewards : Role::kNone;
}

// Accepts a member list, or passes over it when another format is forced; false ends the parse. If
// no list is accepted, Finish reports it.
bool JSONReader::StartList(const ListKind& kind, const std::string& key) {
  if (r_.forced != Format::kAuto && r_.forced != kind.format) return true;  // not read
  if (kind.role == Role::kRewards) return true;
  // One file may hold one member list, so "players" beside "users" is a fault. The first list
  // stays the accepted one.
  if (format_ != Format::kAuto && list_ != key) {
    return r_.Fault(fmt::format("{}: holds both ${} and ${}: one member list a file", path_,
                                list_.empty() ? "" : "." + list_, "." + key));
  }
  format_ = kind.format;
  list_ = key;
  // Recorded per file in the Reader, because this object is gone when later steps name a member's
  // place.
  r_.formats[static_cast<std::size_t>(file_)] = format_;
  r_.lists[static_cast<std::size_t>(file_)] = list_;
  members_seen_ = true;
  // Every member of such a list would fail for the same reason, so one fault is left and the file
  // is given up.
  if (r_.keep == Keep::kLevel && !HasLevels(format_)) {
    r_.Fault(fmt::format("{}: holds XP totals only ({} format, no levels): use --keep xp", path_,
                         FormatName(format_)));
    return false;
  }
  return true;
}

// Inside a record only the frame is pushed. Outside, the container may start a member list, a
// record, or neither.
bool JSONReader::Open(bool array) {
  Slot();
  const std::size_t depth = frames_.size();
  if (depth == 0) top_ok_ = true;
  if (record_ == Role::kNone) {
    if (depth == 0 && array && !StartList({Format::kXPArray, Role::kMembers}, "")) return false;
    if (depth == 1 && !frames_[0].array) {
      // StartList has to come before RecordAt, which compares with the format and list set there.
      const ListKind kind = KindOf(frames_[0].key, own_);
      if (kind.role == Role::kMembers && !StartList(kind, frames_[0].key)) return false;
    }
    const Role role = RecordAt(depth);
    if (role != Role::kNone && !array) {
      // From here to the matching Close, values are gathered instead of interpreted. record_depth_
      // is the stack's height before the push, so Close finds the end when it is reached again.
      record_ = role;
      record_depth_ = depth;
      record_path_ = "$" + PathOf(0, depth);
      // In the users format this key is the member's id.
      record_key_ = frames_.back().key;
      // An array gives the element's own index; records keyed by name get a running number.
      record_index_ = frames_.back().array ? frames_.back().index : record_index_ + 1;
      fields_.clear();
    } else if (role != Role::kNone) {
      if (!r_.Fault(fmt::format("{}: ${}: expected an object", path_, PathOf(0, depth)))) {
        return false;
      }
    }
  }
  // Pushed last, so that the depth and paths above describe where the container stands, not its
  // inside.
  frames_.push_back({array, -1, ""});
  return true;
}

bool JSONReader::Close() {
  frames_.pop_back();
  if (record_ != Role::kNone && frames_.size() == record_depth_) return EndRecord();
  return true;
}

// Inside a record a scalar is stored under its relative path. Elsewhere it matters only where a
// member or reward object should stand; a scalar in place of the settings is passed over.
bool JSONReader::Value(Scalar s) {
  Slot();
  const std::size_t depth = frames_.size();
  if (depth == 0) return r_.Fault(path_ + ": neither a JSON object nor an array"), false;
  if (record_ != Role::kNone) {
    // Scalars of the record near its top; deeper parts of a member do not matter.
    if (depth - record_depth_ <= 3 && fields_.size() < 256) {
      std::string rel = PathOf(record_depth_, depth);
      if (!rel.empty() && rel[0] == '.') rel.erase(0, 1);
      fields_.emplace_back(std::move(rel), std::move(s));
    }
    return true;
  }
  const Role role = RecordAt(depth);
  if (role == Role::kMembers || role == Role::kRewards) {
    return r_.Fault(fmt::format("{}: ${}: expected an object", path_, PathOf(0, depth + 0)));
  }
  return true;
}

// If a key occurs twice, the first value wins. The pointer holds only until fields_ changes.
const Scalar* JSONReader::Field(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool JSONReader::FieldFault(std::string_view name, const std::string& why) {
  return r_.Fault(fmt::format("{}: {}.{}: {}", path_, record_path_, name, why));
}

// Clearing record_ first lets the next sibling start a record of its own.
bool JSONReader::EndRecord() {
  const Role role = record_;
  record_ = Role::kNone;
  if (role == Role::kMembers) return Member();
  // This bot's own export brings its rewards without being asked; those of other formats need
  // --rewards.
  const bool wanted = r_.want_rewards || format_ == Format::kOwn || own_;
  if (role == Role::kRewards) return wanted ? RewardRecord() : true;
  return SettingsRecord();
}

bool JSONReader::Member() {
  // The names of the id and XP fields in each format. The users format has no id field, since the
  // id is the object's key.
  static const std::pair<Format, std::pair<const char*, const char*>> kFields[] = {
      {Format::kXPArray, {"id", "xp"}},    {Format::kPlayers, {"id", "xp"}},
      {Format::kLevels, {"userId", "xp"}}, {Format::kMembers, {"id", "exp"}},
      {Format::kUsers, {"", "xp"}},        {Format::kOwn, {"user_id", "xp"}},
  };
  std::string_view id_name, total_name;
  for (const auto& [f, names] : kFields) {
    if (f == format_) std::tie(id_name, total_name) = names;
  }
  common::Result<std::int64_t> user = common::Error("");
  if (format_ == Format::kUsers) {
    // The key is wrapped as a string Scalar so that it passes the same checks as an id field.
    user = ReadID({Scalar::kString, 0, record_key_});
    if (!user.ok())
      return r_.Fault(
          fmt::format("{}: {}: {}", path_, record_path_, "the key " + user.error().message()));
  } else if (const Scalar* s = Field(id_name); s != nullptr) {
    user = ReadID(*s);
    if (!user.ok()) return FieldFault(id_name, user.error().message());
  } else {
    return FieldFault(id_name, "missing");
  }
  const bool own = format_ == Format::kOwn;
  std::optional<std::int64_t> level, xp;
  // A missing field is not a fault here: the value stays unset and Convert decides whether it can
  // do without. False means that a fault was already recorded.
  const auto read = [&](std::string_view name, std::optional<std::int64_t>& out) {
    const Scalar* s = Field(name);
    if (s == nullptr) return true;
    auto n = ReadCount(*s);
    if (!n.ok()) return FieldFault(name, n.error().message()), false;
    out = *n;
    return true;
  };
  // Only what --keep selects is read, so an unreadable XP value does no harm when levels are kept.
  // This bot's own export needs both.
  if ((own || r_.keep == Keep::kLevel) && HasLevels(format_) && !read("level", level)) {
    return !r_.stopped;
  }
  if ((own || r_.keep == Keep::kXP) && !read(total_name, xp)) return !r_.stopped;
  auto m = Convert(format_, r_.keep, level, xp);
  if (!m.ok()) return r_.Fault(fmt::format("{}: {}: {}", path_, record_path_, m.error().message()));
  m->user = *user;
  m->item = record_index_;
  return r_.Emit(file_, *m);
}

bool JSONReader::RewardRecord() {
  // players: {role_id, rank}; levels: {level, roles: [{id}]}; this bot's: {level, role_id}.
  const Scalar* level = Field(Field("rank") != nullptr ? "rank" : "level");
  if (level == nullptr) return FieldFault("level", "missing");
  auto n = ReadCount(*level);
  if (!n.ok()) return FieldFault("level", n.error().message());
  std::vector<std::pair<std::string, const Scalar*>> roles;
  for (const auto& [k, v] : fields_) {
    // rfind with position 0 tests the prefix: "roles[0].id" is taken, "roles[0].name" is not.
    const bool listed = k.rfind("roles[", 0) == 0 && k.size() > 4 && k.ends_with("].id");
    if (k == "role_id" || listed) roles.emplace_back(k, &v);
  }
  // A reward that lists no role has nothing to set and is passed over.
  if (roles.empty()) return true;
  if (roles.size() > 1) {
    return r_.Fault(
        fmt::format("{}: {}: {} roles at level {}, and this bot rewards one role a "
                    "level: import without --rewards, or keep one",
                    path_, record_path_, roles.size(), *n));
  }
  Reward reward{*n, std::nullopt, fmt::format("{}: {}", path_, record_path_)};
  // This bot's export writes null for a reward row without a role, so null is accepted there and
  // stays unset; in other files ReadID reports it.
  if (roles[0].second->kind != Scalar::kNull || !own_) {
    auto role = ReadID(*roles[0].second);
    if (!role.ok()) return FieldFault(roles[0].first, role.error().message());
    reward.role = *role;
  }
  return r_.AddReward(std::move(reward));
}

// An absent field and a null one are alike: the setting stays unset.
bool JSONReader::SettingsRecord() {
  Settings s;
  if (const Scalar* v = Field("enabled"); v != nullptr && v->kind != Scalar::kNull) {
    if (v->kind != Scalar::kBool) return FieldFault("enabled", "is neither true, false nor null");
    s.enabled = v->number != 0;
  }
  if (const Scalar* v = Field("message"); v != nullptr && v->kind != Scalar::kNull) {
    if (v->kind != Scalar::kString) return FieldFault("message", "is not a text");
    s.message = v->text;
  }
  if (const Scalar* v = Field("levelup_channel_id"); v != nullptr && v->kind != Scalar::kNull) {
    auto id = ReadID(*v);
    if (!id.ok()) return FieldFault("levelup_channel_id", id.error().message());
    s.channel = *id;
  }
  // Several files may repeat the same settings, as exports of one guild do; only a difference is a
  // fault.
  if (r_.settings && (r_.settings->enabled != s.enabled || r_.settings->message != s.message ||
                      r_.settings->channel != s.channel)) {
    return r_.Fault(
        fmt::format("{}: {}: other settings than an earlier file's", path_, record_path_));
  }
  r_.settings = std::move(s);
  return true;
}

void JSONReader::Finish() {
  // A lone scalar at the top was already reported by Value.
  if (!top_ok_) return;
  // With a forced format the message names it, since lists of other formats may have been passed
  // over. This bot's own export may lack a member list.
  if (!members_seen_ && !own_) {
    r_.Fault(fmt::format(
        "{}: no member list{} (an array, or players, levels, members or users; see --help)", path_,
        r_.forced == Format::kAuto ? "" : fmt::format(" of the {} format", FormatName(r_.forced))));
  }
  if (own_) {
    r_.formats[static_cast<std::size_t>(file_)] = Format::kOwn;
    r_.lists[static_cast<std::size_t>(file_)] = "member_levels";
  }
}

void ReadJSON(Reader& r, int file, const std::string& path, std::FILE* in) {
  JSONReader reader(r, file, path);
  bool ok = false;
  try {
    // False means that a handler ended the parse, or that parse_error already recorded a syntax
    // fault; the checks in Finish would add nothing then.
    ok = json::sax_parse(in, &reader);
  } catch (const json::exception& e) {
    r.Fault(fmt::format("{}: {}", path, e.what()));
    return;
  }
  if (ok) reader.Finish();
}

}  // namespace admin::importer
