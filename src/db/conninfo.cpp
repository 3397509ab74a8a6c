// Connection strings: the pool's default limits and the secrets kept out of error texts.

#include "db/conninfo.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/redact.hpp"
#include "db/libpq.hpp"

namespace db::internal {
namespace {

// Limits every connection gets unless the connection string (or the client's environment) sets
// its own. Both stay below the three seconds within which a command must be answered, so that a
// server that hangs yields the command's failure text instead of silence, and a worker waiting on
// it is released. libpq counts the connect timeout in whole seconds, 2 at the least.
constexpr const char* kDefaultConnectTimeout = "2";
constexpr const char* kDefaultStatementTimeout = "-c statement_timeout=2000";
// A connection whose server vanished while it sat idle (a host that went down, a dropped NAT
// entry) is found dead within about half a minute rather than at its next use.
constexpr const char* kDefaultKeepalives =
    "keepalives=1 keepalives_idle=15 keepalives_interval=5 keepalives_count=3";

constexpr const char* kRedacted = "<redacted>";

ParsedConnInfo Parse(const std::string& conninfo, std::string* error) {
  char* err = nullptr;
  ParsedConnInfo parsed(PQconninfoParse(conninfo.c_str(), &err));
  const std::unique_ptr<char, MemFree> err_owner(err);
  if (!parsed && error != nullptr) {
    *error = err != nullptr ? err : "invalid connection string";
    while (!error->empty() && error->back() == '\n') error->pop_back();
  }
  return parsed;
}

const char* ParsedValue(const PQconninfoOption* options, std::string_view keyword) {
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (keyword == o->keyword) return o->val;
  }
  return nullptr;
}

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

bool IsSetInEnvironment(const char* name) { return IsSet(std::getenv(name)); }

// A value in keyword/value form: quoted, with quotes and backslashes escaped.
void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

bool MentionsStatementTimeout(std::string_view options) {
  return options.find("statement_timeout") != std::string_view::npos ||
         options.find("statement-timeout") != std::string_view::npos;
}

// The options the server is started with: the string's own, which replace PGOPTIONS entirely,
// else the environment's.
std::string GivenOptions(const PQconninfoOption* parsed) {
  const char* given = ParsedValue(parsed, "options");
  if (IsSet(given)) return given;
  return IsSetInEnvironment("PGOPTIONS") ? std::getenv("PGOPTIONS") : "";
}

bool SetsKeepalives(const PQconninfoOption* parsed) {
  for (const char* keyword :
       {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"}) {
    if (IsSet(ParsedValue(parsed, keyword))) return true;
  }
  return false;
}

// The connection string the pool connects with: the user's, plus a connect timeout, a
// statement timeout and TCP keepalives where the user set none. A string that names a service
// leaves all of them to the service file, whose settings an added keyword would silently
// override. The result is in keyword/value form whatever the input's form was.
std::string WithDefaultTimeouts(const std::string& conninfo, const PQconninfoOption* parsed) {
  if (IsSet(ParsedValue(parsed, "service")) || IsSetInEnvironment("PGSERVICE")) return conninfo;

  const bool add_connect_timeout =
      !IsSet(ParsedValue(parsed, "connect_timeout")) && !IsSetInEnvironment("PGCONNECT_TIMEOUT");
  std::string options = GivenOptions(parsed);
  const bool add_statement_timeout = !MentionsStatementTimeout(options);
  const bool add_keepalives = !SetsKeepalives(parsed);
  if (!add_connect_timeout && !add_statement_timeout && !add_keepalives) return conninfo;

  std::string out;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    std::string_view keyword = o->keyword;
    if (o->val == nullptr || keyword == "options") continue;
    if (keyword == "connect_timeout" && add_connect_timeout) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(keyword).push_back('=');
    AppendQuoted(out, o->val);
  }
  if (add_connect_timeout) {
    if (!out.empty()) out.push_back(' ');
    out.append("connect_timeout=").append(kDefaultConnectTimeout);
  }
  if (add_keepalives) {
    if (!out.empty()) out.push_back(' ');
    out.append(kDefaultKeepalives);
  }
  if (add_statement_timeout) {
    if (!options.empty()) options.push_back(' ');
    options.append(kDefaultStatementTimeout);
  }
  if (!options.empty()) {
    if (!out.empty()) out.push_back(' ');
    out.append("options=");
    AppendQuoted(out, options);
  }
  return out;
}

// A time setting as the server reads it: a number, in milliseconds unless a unit follows.
std::optional<std::chrono::milliseconds> Milliseconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 0) return std::nullopt;
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1},        {"us", 0.001},  {"ms", 1},      {"s", 1000},
      {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return std::chrono::milliseconds(static_cast<std::int64_t>(value * scale));
  }
  return std::nullopt;
}

// The name the server shows for the bot's sessions (pg_stat_activity), so that the operator's
// sub-commands can tell a running bot is connected. As a fallback it yields to an
// application_name of the string (or PGAPPNAME) and to a service file's.
std::string WithFallbackApplicationName(std::string conninfo, const PQconninfoOption* parsed) {
  if (IsSet(ParsedValue(parsed, "fallback_application_name"))) return conninfo;
  const bool uri = conninfo.rfind("postgres://", 0) == 0 || conninfo.rfind("postgresql://", 0) == 0;
  if (uri) {
    conninfo += conninfo.find('?') == std::string::npos ? '?' : '&';
    return conninfo + "fallback_application_name=kovra-bot";
  }
  if (!conninfo.empty()) conninfo.push_back(' ');
  return conninfo + "fallback_application_name=kovra-bot";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsConnInfoKeyword(std::string_view word) {
  static const std::unordered_set<std::string> keywords = [] {
    std::unordered_set<std::string> names;
    ParsedConnInfo defaults(PQconndefaults());
    for (const PQconninfoOption* o = defaults.get(); o && o->keyword != nullptr; ++o) {
      names.insert(o->keyword);
    }
    return names;
  }();
  return keywords.contains(std::string(word));
}

// Adds a text to the secrets unless it is empty.
void AddSecret(std::vector<std::string>& secrets, std::string_view s) {
  if (!s.empty()) secrets.emplace_back(s);
}

// A URI's password: in its user part (user:password@host) and in a password= parameter, each
// as written and decoded.
void AddUriSecrets(std::string_view text, std::vector<std::string>& secrets) {
  const std::size_t start = text.find("://") + 3;
  const std::size_t query = text.find('?', start);
  const std::string_view authority = text.substr(start, query - start);
  // The last '@' ends the user part even where the password holds one.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      AddSecret(secrets, userinfo.substr(colon + 1));
      AddSecret(secrets, PercentDecoded(userinfo.substr(colon + 1)));
    }
  }
  if (query == std::string_view::npos) return;
  std::string_view params = text.substr(query + 1);
  for (std::size_t pos = 0; pos <= params.size();) {
    std::size_t amp = params.find('&', pos);
    if (amp == std::string_view::npos) amp = params.size();
    const std::string_view param = params.substr(pos, amp - pos);
    if (param.starts_with("password=")) {
      AddSecret(secrets, param.substr(9));
      AddSecret(secrets, PercentDecoded(param.substr(9)));
    }
    pos = amp + 1;
  }
}

// The words after an unquoted keyword/value password that ends at `end`, up to one that reads
// as "keyword=" or is a known keyword: a password with a blank that was not quoted makes libpq
// quote its second word as a keyword it does not know.
void AddFollowingWords(std::string_view text, std::size_t end, std::vector<std::string>& secrets) {
  for (std::size_t w = end;;) {
    while (w < text.size() && IsSpace(text[w])) ++w;
    std::size_t e = w;
    while (e < text.size() && !IsSpace(text[e]) && text[e] != '=') ++e;
    if (e == w) break;
    const std::string_view word = text.substr(w, e - w);
    std::size_t after = e;
    while (after < text.size() && IsSpace(text[after])) ++after;
    if ((after < text.size() && text[after] == '=') || IsConnInfoKeyword(word)) break;
    AddSecret(secrets, word);
    w = e;
  }
}

// Keyword/value: every "password = value", the value quoted or up to white space, and the
// words that may belong to it (AddFollowingWords).
void AddKeywordSecrets(std::string_view text, std::vector<std::string>& secrets) {
  for (std::size_t pos = text.find("password"); pos != std::string_view::npos;
       pos = text.find("password", pos + 1)) {
    if (pos > 0 && !IsSpace(text[pos - 1])) continue;
    std::size_t i = pos + 8;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '\'') {
      std::string value;
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      AddSecret(secrets, value);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    AddSecret(secrets, text.substr(i, end - i));
    AddFollowingWords(text, end, secrets);
  }
}

// The texts of a connection string that must never be shown: its password as written (and, in a
// URI, decoded), found without relying on the string being well formed, since the errors that
// quote the string are those about malformed ones.
std::vector<std::string> FindSecrets(const std::string& conninfo) {
  std::vector<std::string> secrets;
  if (ParsedConnInfo parsed = Parse(conninfo, nullptr)) {
    if (const char* pw = ParsedValue(parsed.get(), "password")) AddSecret(secrets, pw);
  }
  const std::string_view text = conninfo;
  if (text.starts_with("postgres://") || text.starts_with("postgresql://")) {
    AddUriSecrets(text, secrets);
  } else {
    AddKeywordSecrets(text, secrets);
  }
  return secrets;
}

// The secrets longest first, so that a secret holding a shorter one is replaced as a whole.
std::vector<std::string> ConnInfoSecrets(const std::string& conninfo) {
  std::vector<std::string> secrets = FindSecrets(conninfo);
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

}  // namespace

Result<ConnInfo> ParseConnInfo(const std::string& given) {
  ConnInfo info;
  info.secrets = ConnInfoSecrets(given);
  // The client knows nothing of the pool's settings and would refuse the string for them.
  auto rest = TakePoolSettings(given, &info.pool);
  if (!rest.ok()) return Error(Redact(rest.error().message(), info.secrets));
  const std::string& conninfo = rest.value();
  std::string error;
  ParsedConnInfo parsed = Parse(conninfo, &error);
  if (!parsed) return Error(Redact(std::move(error), info.secrets));
  info.effective =
      WithFallbackApplicationName(WithDefaultTimeouts(conninfo, parsed.get()), parsed.get());
  if (ParsedConnInfo used = Parse(info.effective, nullptr)) {
    info.statement_timeout = StatementTimeoutIn(GivenOptions(used.get()));
  }
  return info;
}

std::optional<std::chrono::milliseconds> StatementTimeoutIn(std::string_view options) {
  // The last setting wins, as on the server.
  std::size_t at = std::string_view::npos;
  std::size_t key_size = 0;
  for (std::string_view key : {"statement_timeout", "statement-timeout"}) {
    const std::size_t found = options.rfind(key);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
      at = found;
      key_size = key.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = options.substr(at + key_size);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  return Milliseconds(rest.substr(0, end));
}

std::optional<std::chrono::steady_clock::duration> SilenceDeadline(
    std::optional<std::chrono::milliseconds> statement_timeout) {
  if (!statement_timeout || statement_timeout->count() == 0) return std::nullopt;
  const std::chrono::milliseconds margin =
      std::max<std::chrono::milliseconds>(std::chrono::seconds(1), *statement_timeout / 2);
  return *statement_timeout + margin;
}

std::string Redact(std::string message, const std::vector<std::string>& secrets) {
  message = common::Redact(std::move(message), secrets);
  for (std::size_t pos = message.find("://"); pos != std::string::npos;
       pos = message.find("://", pos + 3)) {
    const std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < message.size() && !IsSpace(message[end]) && message[end] != '"' &&
           message[end] != '/' && message[end] != '?') {
      ++end;
    }
    const std::size_t at = message.rfind('@', end == start ? start : end - 1);
    if (at == std::string::npos || at < start) continue;
    const std::size_t colon = message.find(':', start);
    if (colon == std::string::npos || colon >= at) continue;
    if (message.compare(colon + 1, at - colon - 1, kRedacted) == 0) continue;
    message.replace(colon + 1, at - colon - 1, kRedacted);
  }
  for (std::size_t pos = message.find("password="); pos != std::string::npos;
       pos = message.find("password=", pos + 1)) {
    const std::size_t start = pos + 9;
    std::size_t end = start;
    while (end < message.size() && !IsSpace(message[end]) && message[end] != '&' &&
           message[end] != '"') {
      ++end;
    }
    if (end > start && message.compare(start, end - start, kRedacted) != 0) {
      message.replace(start, end - start, kRedacted);
    }
  }
  return message;
}

}  // namespace db::internal
