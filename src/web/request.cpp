#include "web/request.hpp"

#include "common/int64.hpp"

namespace web {
namespace {

constexpr std::string_view kPagePrefix = "/leaderboard/";
constexpr std::string_view kJSONPrefix = "/api/leaderboard/";
// The longest cursor the board writes is about 90 characters; anything far longer is not one.
constexpr std::size_t kMaxValueLength = 128;

ParsedRequest Refuse(int status, std::string message) {
  ParsedRequest p;
  p.status = status;
  p.message = std::move(message);
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt for a broken escape. '+' stays itself: no form ever posts here.
std::optional<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more characters: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // has size 3 and becomes "A".
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A guild id as Discord writes it: 1 to 19 digits, no leading zero, positive and in range.
std::optional<std::int64_t> GuildID(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.front() == '0') return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return common::ParseInt64(s);
}

// One decoded query parameter into `request`; the refusal when the pages take no such
// parameter, or not twice, or not with that value.
std::optional<ParsedRequest> ApplyParameter(std::string_view name, std::string value,
                                            BoardRequest& request, bool& seen_limit) {
  if (name == "after" || name == "before") {
    auto& slot = name == "after" ? request.after : request.before;
    if (slot) return Refuse(400, "repeated parameter: " + std::string(name));
    if (value.empty()) return Refuse(400, "empty cursor");
    slot = std::move(value);
  } else if (name == "limit") {
    if (seen_limit) return Refuse(400, "repeated parameter: limit");
    seen_limit = true;
    const auto digits = std::string_view(value);
    bool ok = !digits.empty() && digits.size() <= 3 && digits.front() != '0';
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    const auto n = ok ? common::ParseInt64(digits) : std::nullopt;
    if (!n || *n < 1 || *n > kMaxLimit) return Refuse(400, "limit must be 1 to 100");
    request.limit = *n;
    request.limit_given = true;
  } else {
    return Refuse(400, "unknown parameter");
  }
  return std::nullopt;
}

// The query's name=value pairs, split at '&' and decoded, into `request`; the refusal of the
// first one that is malformed or not accepted.
std::optional<ParsedRequest> ParseQuery(std::string_view query, BoardRequest& request) {
  bool seen_limit = false;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    if (amp != std::string_view::npos && pos == query.size()) {
      return Refuse(400, "malformed query");  // a trailing '&'
    }
    const auto eq = pair.find('=');
    if (pair.empty() || eq == std::string_view::npos) return Refuse(400, "malformed query");
    const std::string_view name = pair.substr(0, eq);
    const std::string_view raw = pair.substr(eq + 1);
    if (raw.size() > kMaxValueLength) return Refuse(400, "query value too long");
    auto value = Decode(raw);
    if (!value) return Refuse(400, "malformed query");
    if (auto refused = ApplyParameter(name, std::move(*value), request, seen_limit)) {
      return refused;
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedRequest ParseRequest(std::string_view path, std::string_view query) {
  ParsedRequest p;
  if (path == "/leaderboard.css") {
    if (!query.empty()) return Refuse(400, "the style sheet takes no query");
    p.request.resource = Resource::kStyle;
    return p;
  }
  std::string_view rest;
  if (path.substr(0, kPagePrefix.size()) == kPagePrefix) {
    p.request.resource = Resource::kPage;
    rest = path.substr(kPagePrefix.size());
  } else if (path.substr(0, kJSONPrefix.size()) == kJSONPrefix) {
    p.request.resource = Resource::kJSON;
    rest = path.substr(kJSONPrefix.size());
  } else if (path == "/leaderboard" || path == "/api/leaderboard") {
    return Refuse(404, "not found");
  } else {
    p.status = -1;
    return p;
  }
  if (rest.find('/') != std::string_view::npos) return Refuse(404, "not found");
  const auto guild = GuildID(rest);
  if (!guild) return Refuse(400, "malformed guild id");
  p.request.guild_id = *guild;

  if (auto refused = ParseQuery(query, p.request)) return std::move(*refused);
  if (p.request.after && p.request.before)
    return Refuse(400, "after and before exclude each other");
  return p;
}

}  // namespace web
