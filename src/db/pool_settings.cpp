// The pool's own settings in a connection string (pool_max_conns=8 ...), taken out before the
// client parses the rest, which would refuse them.

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

#include "db/conninfo.hpp"

namespace db::internal {
namespace {

// Takes the pool's own settings out of a connection string and returns what is left for the
// client. TakePoolSettings picks a parser by the string's prefix; both parsers walk it pair by
// pair, pass pool settings to Apply and copy the other pairs into the returned string. Values
// collect in a local PoolSettings, which reaches the caller only once everything parsed and the
// two connection counts agree. Apply picks the field by position in this array: counts at 0 and 1,
// durations at 2 and 3, so the order must not change.
constexpr std::array<std::string_view, 4> kNames = {
    "pool_max_conns", "pool_min_conns", "pool_max_conn_lifetime", "pool_max_conn_idle_time"};

// The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte can be.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The whole text must be digits: "8x" stops short of the end, and "-1" or "+8" does not parse as
// an unsigned number. Zero passes here; Apply refuses it for the maximum.
std::optional<std::size_t> Count(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > 100000) {
    return std::nullopt;
  }
  return n;
}

// A duration as "1h", "30m", "45s", "500ms" or a sequence of them ("1h30m"); "0" is none.
std::optional<std::chrono::steady_clock::duration> Duration(std::string_view text) {
  if (text == "0") return std::chrono::steady_clock::duration::zero();
  std::chrono::milliseconds total{0};
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || n < 0 || n > 100000000) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    // "ms" must stand before "m": otherwise "500ms" would match as 500 minutes and leave an "s"
    // with no number, which fails.
    static constexpr std::pair<std::string_view, long long> kUnits[] = {
        {"ms", 1}, {"h", 3600000}, {"m", 60000}, {"s", 1000}};
    bool found = false;
    for (const auto& [unit, ms] : kUnits) {
      if (!text.starts_with(unit)) continue;
      // Parts add up: "1h30m" gives 3600000 + 1800000 = 5400000 ms.
      total += std::chrono::milliseconds(n * ms);
      text.remove_prefix(unit.size());
      found = true;
      break;
    }
    // A number needs its unit, so "30" is refused; only a lone "0" may go without.
    if (!found) return std::nullopt;
  }
  return total;
}

// Records one setting; the error names it and what it must be.
common::Status Apply(std::string_view name, std::string_view value, PoolSettings& out) {
  const auto bad = [&](std::string_view what) {
    return common::Error(
        fmt::format("DB_HOST {} must be {}, not \"{}\"", name, what, std::string(value)));
  };
  if (name == kNames[0] || name == kNames[1]) {
    auto n = Count(value);
    if (!n || (name == kNames[0] && *n == 0)) {
      return bad(name == kNames[0] ? "a whole number from 1 to 100000"
                                   : "a whole number from 0 to 100000");
    }
    (name == kNames[0] ? out.max_conns : out.min_conns) = *n;
    return common::Ok();
  }
  // Callers check IsPoolSetting first, so just the two duration names get here; any other name
  // would land in max_conn_idle_time.
  auto d = Duration(value);
  if (!d) return bad("a duration such as 1h, 30m, 45s or 500ms");
  (name == kNames[2] ? out.max_conn_lifetime : out.max_conn_idle_time) = *d;
  return common::Ok();
}

bool IsPoolSetting(std::string_view name) {
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// URI form: the query's pool_* parameters are taken out (their values need no decoding).
common::Result<std::string> FromURI(const std::string& uri, PoolSettings& out) {
  const std::size_t q = uri.find('?');
  if (q == std::string::npos) return uri;
  std::string kept = uri.substr(0, q);
  std::string_view query = std::string_view(uri).substr(q + 1);
  // The first kept parameter gets '?', later ones '&'. "?pool_max_conns=8&sslmode=require" becomes
  // "?sslmode=require", and a query of pool settings alone leaves no '?' behind.
  char sep = '?';
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    if (IsPoolSetting(name)) {
      // A name without '=' counts as an empty value, which Apply refuses.
      const std::string_view value = eq == std::string_view::npos ? "" : param.substr(eq + 1);
      if (auto st = Apply(name, value, out); !st.ok()) return st.error();
    } else {
      kept.push_back(sep);
      kept.append(param);
      sep = '&';
    }
    // The last parameter has no '&' after it, so amp + 1 would pass the end; the clamp empties the
    // query and ends the loop.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return kept;
}

// The end of a keyword/value value that starts at `at`: quoted ('...' with backslash escapes)
// or up to the next blank. npos for a quote never closed.
std::size_t ValueEnd(std::string_view text, std::size_t at, std::string* value) {
  if (at < text.size() && text[at] == '\'') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        // An escaped character is taken literally, so \' does not close the value.
        value->push_back(text[++i]);
      } else if (text[i] == '\'') {
        return i + 1;
      } else {
        value->push_back(text[i]);
      }
    }
    return std::string_view::npos;
  }
  std::size_t end = at;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  value->assign(text.substr(at, end - at));
  return end;
}

// Keyword/value form: every "pool_*=value" pair is taken out, the rest kept as written.
common::Result<std::string> FromKeywords(const std::string& conninfo, PoolSettings& out) {
  std::string kept;
  const std::string_view text = conninfo;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '=' && !IsBlank(text[pos])) ++pos;
    const std::string_view name = text.substr(start, pos - start);
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != '=') return conninfo;  // the client's error to give
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::string value;
    const std::size_t end = ValueEnd(text, pos, &value);
    // An unclosed quote also hands the string back whole, leaving the client to report it.
    if (end == std::string_view::npos) return conninfo;
    if (IsPoolSetting(name)) {
      if (auto st = Apply(name, value, out); !st.ok()) return st.error();
    } else {
      if (!kept.empty()) kept.push_back(' ');
      // Copies from the source text, not from `value`, which has lost its quotes and escapes:
      // user='a b' must keep them to stay one value.
      kept.append(text.substr(start, end - start));
    }
    pos = end;
  }
  return kept;
}

}  // namespace

common::Result<std::string> TakePoolSettings(const std::string& conninfo, PoolSettings* out) {
  PoolSettings settings;
  const bool uri = conninfo.rfind("postgres://", 0) == 0 || conninfo.rfind("postgresql://", 0) == 0;
  auto rest = uri ? FromURI(conninfo, settings) : FromKeywords(conninfo, settings);
  if (!rest.ok()) return rest.error();
  // Compared only when both are given, since either may come first in the string; equal counts
  // pass.
  if (settings.max_conns && settings.min_conns && *settings.min_conns > *settings.max_conns) {
    return common::Error(fmt::format("DB_HOST pool_min_conns ({}) is above pool_max_conns ({})",
                                     *settings.min_conns, *settings.max_conns));
  }
  *out = settings;
  return rest;
}

}  // namespace db::internal
