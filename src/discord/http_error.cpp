/*
 * Turns an HTTP answer into an error or into rate-limit facts. HTTPError builds the text in steps:
 * status, reason phrase, then either the message and code of a JSON body or an excerpt of another
 * body, with redaction as the last step on both paths. The header reader is separate and lenient:
 * an absent header leaves its field alone, and a malformed number yields no value instead of
 * failing.
 */
#include "discord/http_error.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/int64.hpp"
#include "discord/json.hpp"

namespace discord {
namespace {

constexpr std::size_t kExcerpt = 120;

// An empty phrase for a status not listed makes HTTPError write the number alone.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::optional<double> ParseDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double d = std::stod(s, &used);
    // stod stops at the first character it can't use, so "1.5s" would pass as 1.5 without this
    // check; it throws on text with no number or one out of range.
    if (used != s.size()) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Discord's error codes are five or six digits; anything that does not fit is no code of theirs.
int CodeOf(std::optional<std::int64_t> code) {
  // Zero stands for no code. The range is checked before the cast: 50013 passes, 3000000000 gives
  // 0.
  if (!code || *code <= 0 || *code > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*code);
}

// The first kExcerpt printable ASCII characters of the body, each run of anything else (white
// space, control bytes, non-ASCII) one space, none at either end.
std::string Excerpt(std::string_view body) {
  std::string excerpt;
  bool space = false;
  for (char c : body) {
    if (excerpt.size() >= kExcerpt) break;
    // isspace is undefined for a negative char, and the 0x7f comparison needs the unsigned value
    // too.
    auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || u < 0x20 || u >= 0x7f) {
      // The space is only noted here and written before the next printable character, so a leading
      // or trailing run leaves nothing: " a \n b " becomes "a b".
      space = !excerpt.empty();
      continue;
    }
    if (space) excerpt += ' ';
    space = false;
    excerpt += c;
  }
  return excerpt;
}

}  // namespace

std::string HTTPErrorText(int status, std::string_view body,
                          const std::vector<std::string>& secrets) {
  return HTTPError(status, body, secrets).message();
}

common::Error HTTPError(int status, std::string_view body,
                        const std::vector<std::string>& secrets) {
  std::string text = fmt::format("HTTP {}", status);
  if (auto reason = ReasonPhrase(status); !reason.empty())
    fmt::format_to(std::back_inserter(text), " {}", reason);
  auto j = ParseJSON(body);
  // An object with neither key goes to the excerpt below, so its content still reaches the reader.
  if (j.ok() && j->is_object() && (j->contains("message") || j->contains("code"))) {
    const Json& o = *j;
    std::string message = StringField(o, "message");
    text += ", {\"message\": ";
    // Dumping the message again escapes quotes and line breaks, which keeps the text on one line;
    // the replace handler substitutes invalid UTF-8, where the default one would throw.
    text += Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::optional<std::int64_t> code = IntField(o, "code");
    if (code) fmt::format_to(std::back_inserter(text), ", \"code\": {}", *code);
    text += "}";
    return common::Error::Http(RedactPieces(std::move(text), secrets), status, CodeOf(code));
  }
  // Some other body (an edge proxy's HTML page): a short, one-line excerpt helps the reader.
  // Secrets go first: cut first, and the cut could leave most of a token behind.
  const std::string excerpt = Excerpt(Redact(std::string(body), secrets));
  if (!excerpt.empty()) text += ", " + excerpt;
  return common::Error::Http(RedactPieces(std::move(text), secrets), status);
}

RateLimitHeaders ParseRateLimitHeaders(const std::map<std::string, std::string>& h) {
  RateLimitHeaders r;
  // The pointer refers into the map and is null for an absent header, so each use below tests it
  // first.
  auto get = [&h](const char* name) -> const std::string* {
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
  };
  if (auto* v = get("x-ratelimit-bucket")) r.bucket = *v;
  if (auto* v = get("x-ratelimit-limit")) {
    // The upper bound keeps the value well inside int before the cast; a value that fails leaves
    // the field as it was.
    if (auto n = common::ParseInt64(*v); n && *n >= 0 && *n < 1000000)
      r.limit = static_cast<int>(*n);
  }
  if (auto* v = get("x-ratelimit-remaining")) {
    if (auto n = common::ParseInt64(*v); n && *n >= 0 && *n < 1000000) {
      r.remaining = static_cast<int>(*n);
    }
  }
  if (auto* v = get("x-ratelimit-reset-after")) r.reset_after = ParseDouble(*v);
  if (auto* v = get("retry-after")) r.retry_after = ParseDouble(*v);
  if (auto* v = get("x-ratelimit-scope")) r.scope = *v;
  if (auto* v = get("x-ratelimit-global")) r.global = *v == "true" || *v == "True";
  // Either header is enough to mark the limit as global.
  if (r.scope == "global") r.global = true;
  return r;
}

bool IsDiscordBody(std::string_view body) {
  auto j = ParseJSON(body);
  return j.ok() && j->is_object();
}

}  // namespace discord
