#include "discord/intake.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace discord {
namespace {

// Bytes that may stand in a string as they are, with no further look: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

// A validating scanner for JSON with the parser's own strictness: only the four whitespace
// bytes, one leading byte order mark allowed, strings of well-formed UTF-8 without raw control
// characters, escapes including surrogate pairs (a lone surrogate is taken: the parser reads it
// as U+FFFD), numbers of the
// strict grammar that do not overflow a double, no trailing data. Nesting is tracked on the
// heap, so no depth exhausts the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // The byte order mark the parser skips at the very start; a partial one is an error.
  bool SkipBom() {
    if (p_ == end_ || *p_ != 0xEF) return true;
    if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
    p_ += 3;
    return true;
  }

  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool AtEnd() const { return p_ == end_; }
  bool Peek(unsigned char c) const { return p_ != end_ && *p_ == c; }
  bool Take(unsigned char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  const char* pos() const { return reinterpret_cast<const char*>(p_); }

  // A string from its opening quote; `escaped` tells whether it held any escape.
  bool String(bool* escaped) {
    if (!Take('"')) return false;
    *escaped = false;
    for (;;) {
      // Plain bytes run until a quote, a backslash, a control character or a non-ASCII byte.
      while (p_ != end_ && kPlain[*p_]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        *escaped = true;
        if (!Escape()) return false;
      } else if (c >= 0x80) {
        if (!Utf8()) return false;
      } else {
        return false;  // a raw control character
      }
    }
  }

  // One value of any kind; on success the scanner stands right after it.
  bool Value() {
    std::vector<unsigned char> stack;  // '{' or '[' per open container
    for (;;) {
      // A value is due here.
      SkipWs();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          SkipWs();
          if (Take('}')) break;  // empty: a complete value
          stack.push_back('{');
          if (!Key()) return false;
          continue;
        case '[':
          ++p_;
          SkipWs();
          if (Take(']')) break;
          stack.push_back('[');
          continue;
        case '"': {
          bool escaped;
          if (!String(&escaped)) return false;
          break;
        }
        case 't':
          if (!Literal("true", 4)) return false;
          break;
        case 'f':
          if (!Literal("false", 5)) return false;
          break;
        case 'n':
          if (!Literal("null", 4)) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // A value is complete: close containers, or move on to the next element.
      for (;;) {
        if (stack.empty()) return true;
        SkipWs();
        if (p_ == end_) return false;
        const unsigned char top = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{' && !Key()) return false;
          break;
        }
        if (*p_ != (top == '{' ? '}' : ']')) return false;
        ++p_;
        stack.pop_back();
      }
    }
  }

  // A member's key and its colon, from before the key's quote.
  bool Key() {
    SkipWs();
    bool escaped;
    if (!String(&escaped)) return false;
    SkipWs();
    return Take(':');
  }

 private:
  static int Hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int CodeUnit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  bool Escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int u = CodeUnit();
        if (u < 0) return false;
        if (u < 0xD800 || u > 0xDBFF) return true;  // a low surrogate alone is taken too
        // A high surrogate takes the low one that follows; without one it stands alone, and
        // whatever follows is scanned on its own.
        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const unsigned char* at = p_;
          p_ += 2;
          const int low = CodeUnit();
          if (low < 0xDC00 || low > 0xDFFF) p_ = at;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates,
  // nothing above U+10FFFF).
  bool Utf8() {
    const unsigned char c = *p_;
    int n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= n) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= n; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += n + 1;
    return true;
  }

  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const unsigned char* start = p_;
    Take('-');
    if (p_ == end_) return false;
    size_t digits = 0;
    if (*p_ == '0') {
      ++p_;
      digits = 1;
    } else if (Digit(*p_)) {
      while (p_ != end_ && Digit(*p_)) ++p_, ++digits;
    } else {
      return false;
    }
    bool real = false;
    if (Take('.')) {
      real = true;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      real = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    // Integers that fit 64 bits stay integers; anything else is read as a double, and one that
    // overflows it is an error to the parser.
    if (!real && digits < 19) return true;
    const std::string token(reinterpret_cast<const char*>(start), p_ - start);
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// The value of JSON text that the scanner passed, lone surrogates read as U+FFFD as ParseJSON
// reads them.
Json ParseScanned(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return Json::parse(MendLoneSurrogates(text));
  }
}

// Calls on_member(key, value text) for every member of the object at the scanner, validating
// all of it; false when the text there is not a valid object. The key is given as written
// (without quotes) unless it holds escapes, in which case it is decoded first.
template <class F>
bool ScanObject(Scanner& s, F&& on_member) {
  s.SkipWs();
  if (!s.Take('{')) return false;
  s.SkipWs();
  if (s.Take('}')) return true;
  for (;;) {
    s.SkipWs();
    const char* key_start = s.pos();
    bool escaped = false;
    if (!s.String(&escaped)) return false;
    const char* key_end = s.pos();
    s.SkipWs();
    if (!s.Take(':')) return false;
    s.SkipWs();
    const char* value_start = s.pos();
    if (!s.Value()) return false;
    const std::string_view value(value_start, s.pos() - value_start);
    if (escaped) {
      // Scanned above, so the parser takes it.
      const std::string key =
          ParseScanned(std::string_view(key_start, key_end - key_start)).get<std::string>();
      on_member(std::string_view(key), value);
    } else {
      on_member(std::string_view(key_start + 1, key_end - key_start - 2), value);
    }
    s.SkipWs();
    if (s.Take('}')) return true;
    if (!s.Take(',')) return false;
  }
}

// What becomes of a dispatch's payload.
enum class Keep { kWhole, kMessage, kNothing };

Keep KeepOf(std::string_view type) {
  if (type == "MESSAGE_CREATE") return Keep::kMessage;
  // Read by the Gateway itself, by Session's handlers, and (every guild and channel event) by
  // State, which picks its own among them.
  if (type == "READY" || type == "RESUMED" || type == "INTERACTION_CREATE" ||
      type.substr(0, 6) == "GUILD_" || type.substr(0, 8) == "CHANNEL_") {
    return Keep::kWhole;
  }
  return Keep::kNothing;
}

// The members of a MESSAGE_CREATE payload that ParseMessage reads, and of its author and member
// objects that ParseUser and ParseMember read.
constexpr std::array<std::string_view, 7> kMessageKeys = {
    "id", "channel_id", "guild_id", "author", "member", "webhook_id", "content"};
constexpr std::array<std::string_view, 6> kUserKeys = {"id",          "username", "discriminator",
                                                       "global_name", "avatar",   "bot"};
constexpr std::array<std::string_view, 4> kMemberKeys = {"user", "nick", "roles", "permissions"};

// The value of JSON text that the scanner passed. The common cases are built directly, as the
// parser would build them (a non-negative integer is an unsigned number there); the rest goes
// through the parser.
Json ParseText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string_view::npos) {
    return Json(std::string(text.substr(1, text.size() - 2)));
  }
  if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == text.npos &&
      (text[0] != '0' || text.size() == 1)) {
    std::uint64_t v = 0;
    for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return Json(v);
  }
  if (text == "null") return Json(nullptr);
  if (text == "true") return Json(true);
  if (text == "false") return Json(false);
  if (text == "[]") return Json::array();
  return ParseScanned(text);
}

// The values, as text, of the members of the valid JSON object `text` named in `keys` (a
// repeated key: the last one counts).
template <std::size_t N>
std::array<std::optional<std::string_view>, N> MembersOf(
    std::string_view text, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<std::string_view>, N> found;
  Scanner s(text);
  ScanObject(s, [&](std::string_view key, std::string_view v) {
    for (size_t i = 0; i < N; ++i) {
      if (key == keys[i]) {
        found[i] = v;
        return;
      }
    }
  });
  return found;
}

// An object of valid JSON text with only the members named in `keys`, each value as `value`
// makes it of its key and text; anything but an object as ParseText makes it.
template <std::size_t N, class Value>
Json LeanObject(std::string_view text, const std::array<std::string_view, N>& keys, Value value) {
  if (text.front() != '{') return ParseText(text);
  const auto found = MembersOf(text, keys);
  Json out = Json::object();
  for (size_t i = 0; i < N; ++i) {
    if (found[i]) out[std::string(keys[i])] = value(keys[i], *found[i]);
  }
  return out;
}

Json LeanUser(std::string_view text) {
  return LeanObject(text, kUserKeys,
                    [](std::string_view, std::string_view v) { return ParseText(v); });
}

// d of a MESSAGE_CREATE with only what ParseMessage reads; the text is valid JSON (scanned
// before).
Json LeanMessage(std::string_view d) {
  return LeanObject(d, kMessageKeys, [](std::string_view key, std::string_view v) {
    if (key == "author") return LeanUser(v);
    if (key == "member") {
      return LeanObject(v, kMemberKeys, [](std::string_view k, std::string_view w) {
        return k == "user" ? LeanUser(w) : ParseText(w);
      });
    }
    return ParseText(v);
  });
}

bool IsObjectText(const std::optional<std::string_view>& v) { return v && v->front() == '{'; }

// A string as StringField reads one from a value's text: a string's own text, an integer's
// decimal digits, and nothing for anything else. A string without escapes is cut straight out.
std::string StringOf(const std::optional<std::string_view>& v) {
  if (!v) return {};
  const std::string_view text = *v;
  if (text.front() == '"' && text.find('\\') == std::string_view::npos) {
    return std::string(text.substr(1, text.size() - 2));
  }
  if (text.front() != '"' && text.front() != '-' && (text.front() < '0' || text.front() > '9')) {
    return {};  // an object, an array, true, false or null
  }
  return StringValue(ParseText(text));
}

User UserOf(std::string_view text) {
  const auto f = MembersOf(text, kUserKeys);
  User u;
  u.id = StringOf(f[0]);
  u.username = StringOf(f[1]);
  u.discriminator = StringOf(f[2]);
  u.global_name = StringOf(f[3]);
  u.avatar = StringOf(f[4]);
  u.bot = f[5] && *f[5] == "true";
  KeepDiscordLengths(u);
  return u;
}

Member MemberOf(std::string_view text) {
  const auto f = MembersOf(text, kMemberKeys);
  Member m;
  if (IsObjectText(f[0])) m.user = UserOf(*f[0]);
  m.nick = CutName(StringOf(f[1]));
  if (f[2] && f[2]->front() == '[') m.roles = StringValues(ParseText(*f[2]));
  if (f[3]) m.permissions = PermissionsValue(ParseText(*f[3]));
  return m;
}

// d of a MESSAGE_CREATE, an object of valid JSON text, as ParseMessage reads it.
Message MessageOf(std::string_view d) {
  const auto f = MembersOf(d, kMessageKeys);
  Message m;
  m.id = StringOf(f[0]);
  m.channel_id = StringOf(f[1]);
  m.guild_id = StringOf(f[2]);
  if (IsObjectText(f[3])) m.author = UserOf(*f[3]);
  if (IsObjectText(f[4])) m.member = MemberOf(*f[4]);
  m.webhook_id = StringOf(f[5]);
  m.content = StringOf(f[6]);
  return m;
}

}  // namespace

bool IsValidJSON(std::string_view text) {
  Scanner s(text);
  if (!s.SkipBom()) return false;
  if (!s.Value()) return false;
  s.SkipWs();
  return s.AtEnd();
}

std::optional<FrameEnvelope> PeekFrame(std::string_view text) {
  Scanner s(text);
  if (!s.SkipBom()) return std::nullopt;
  s.SkipWs();
  if (!s.Peek('{')) return std::nullopt;
  std::optional<std::string_view> op, seq, type, d;
  const bool ok = ScanObject(s, [&](std::string_view key, std::string_view value) {
    if (key == "op") {
      op = value;
    } else if (key == "s") {
      seq = value;
    } else if (key == "t") {
      type = value;
    } else if (key == "d") {
      d = value;
    }
  });
  if (!ok) return std::nullopt;
  s.SkipWs();
  if (!s.AtEnd()) return std::nullopt;
  FrameEnvelope env;
  env.head = Json::object();
  if (op) env.head["op"] = ParseText(*op);
  if (seq) env.head["s"] = ParseText(*seq);
  if (type) env.head["t"] = ParseText(*type);
  env.d = d;
  return env;
}

namespace {

// `message` set: a message whose d is an object goes there instead of into the frame.
common::Result<Json> ParseLean(std::string_view text, std::optional<MessageCreate>* message) {
  std::optional<FrameEnvelope> env = PeekFrame(text);
  // Anything unusual (malformed, no object) gets the parser's own verdict and message.
  if (!env) return ParseJSON(text);
  if (IntField(env->head, "op").value_or(-1) != 0) return ParseJSON(text);
  const Keep keep = KeepOf(StringField(env->head, "t"));
  if (keep == Keep::kWhole) return ParseJSON(text);
  Json frame = std::move(env->head);
  if (keep == Keep::kMessage && env->d) {
    if (message != nullptr && env->d->front() == '{') {
      *message = MessageCreate{MessageOf(*env->d)};
    } else {
      frame["d"] = LeanMessage(*env->d);
    }
  }
  return frame;
}

}  // namespace

common::Result<Json> ParseGatewayFrame(std::string_view text) {
  try {
    return ParseLean(text, nullptr);
  } catch (const std::exception&) {
    // Cannot happen for text the scanner passed; should it, the parser has the last word.
    return ParseJSON(text);
  }
}

common::Result<GatewayFrame> ReadGatewayFrame(std::string_view text) {
  GatewayFrame out;
  try {
    auto frame = ParseLean(text, &out.message);
    if (!frame.ok()) return frame.error();
    out.frame = std::move(frame).value();
    return out;
  } catch (const std::exception&) {
    // As in ParseGatewayFrame; the message is then read from the whole parse.
    auto whole = ParseJSON(text);
    if (!whole.ok()) return whole.error();
    out.message.reset();
    out.frame = std::move(whole).value();
    return out;
  }
}

}  // namespace discord
