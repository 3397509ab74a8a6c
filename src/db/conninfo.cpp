// Connection strings: the pool's default limits and the secrets kept out of error texts.

#include "db/conninfo.hpp"

#include <algorithm>
#include <cctype>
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

// The connection string the pool connects with: the user's, plus a connect timeout and a
// statement timeout where the user set none. A string that names a service leaves both to the
// service file, whose settings an added keyword would silently override. The result is in
// keyword/value form whatever the input's form was.
std::string WithDefaultTimeouts(const std::string& conninfo, const PQconninfoOption* parsed) {
  if (IsSet(ParsedValue(parsed, "service")) || IsSetInEnvironment("PGSERVICE")) return conninfo;

  const bool add_connect_timeout =
      !IsSet(ParsedValue(parsed, "connect_timeout")) && !IsSetInEnvironment("PGCONNECT_TIMEOUT");
  // Options given in the string replace PGOPTIONS entirely, so the environment's are carried over
  // when the string has none.
  const char* given_options = ParsedValue(parsed, "options");
  std::string options = IsSet(given_options)              ? given_options
                        : IsSetInEnvironment("PGOPTIONS") ? std::getenv("PGOPTIONS")
                                                          : "";
  const bool add_statement_timeout = !MentionsStatementTimeout(options);
  if (!add_connect_timeout && !add_statement_timeout) return conninfo;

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

// The texts of a connection string that must never be shown: its password as written (and, in a
// URI, decoded), found without relying on the string being well formed, since the errors that
// quote the string are those about malformed ones.
std::vector<std::string> FindSecrets(const std::string& conninfo) {
  std::vector<std::string> secrets;
  auto add = [&secrets](std::string_view s) {
    if (!s.empty()) secrets.emplace_back(s);
  };
  std::string_view text = conninfo;

  if (ParsedConnInfo parsed = Parse(conninfo, nullptr)) {
    if (const char* pw = ParsedValue(parsed.get(), "password")) add(pw);
  }

  const bool uri = text.starts_with("postgres://") || text.starts_with("postgresql://");
  if (uri) {
    const std::size_t start = text.find("://") + 3;
    const std::size_t query = text.find('?', start);
    const std::string_view authority = text.substr(start, query - start);
    // user:password@host; the last '@' ends the user part even where the password holds one.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        add(userinfo.substr(colon + 1));
        add(PercentDecoded(userinfo.substr(colon + 1)));
      }
    }
    if (query != std::string_view::npos) {
      std::string_view params = text.substr(query + 1);
      for (std::size_t pos = 0; pos <= params.size();) {
        std::size_t amp = params.find('&', pos);
        if (amp == std::string_view::npos) amp = params.size();
        const std::string_view param = params.substr(pos, amp - pos);
        if (param.starts_with("password=")) {
          add(param.substr(9));
          add(PercentDecoded(param.substr(9)));
        }
        pos = amp + 1;
      }
    }
    return secrets;
  }

  // Keyword/value: every "password = value", the value quoted or up to white space. Words after
  // an unquoted value up to the next keyword are taken as part of it: a password with a blank
  // that was not quoted makes libpq quote its second word as a keyword it does not know.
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
      add(value);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    add(text.substr(i, end - i));
    // The words that follow, up to one that reads as "keyword=" or is a known keyword.
    for (std::size_t w = end;;) {
      while (w < text.size() && IsSpace(text[w])) ++w;
      std::size_t e = w;
      while (e < text.size() && !IsSpace(text[e]) && text[e] != '=') ++e;
      if (e == w) break;
      const std::string_view word = text.substr(w, e - w);
      std::size_t after = e;
      while (after < text.size() && IsSpace(text[after])) ++after;
      if ((after < text.size() && text[after] == '=') || IsConnInfoKeyword(word)) break;
      add(word);
      w = e;
    }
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

Result<ConnInfo> ParseConnInfo(const std::string& conninfo) {
  ConnInfo info;
  info.secrets = ConnInfoSecrets(conninfo);
  std::string error;
  ParsedConnInfo parsed = Parse(conninfo, &error);
  if (!parsed) return Error(Redact(std::move(error), info.secrets));
  info.effective = WithDefaultTimeouts(conninfo, parsed.get());
  return info;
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
