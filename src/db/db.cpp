#include "db/db.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <pqxx/pqxx>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/int64.hpp"
#include "config/config.hpp"
#include "db/telemetry.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClosedError = "sql: database is closed";

// Limits every connection gets unless the connection string (or the client's environment) sets
// its own. Both stay below the three seconds within which a command must be answered, so that a
// server that hangs yields the command's failure text instead of silence, and a worker waiting on
// it is released. libpq counts the connect timeout in whole seconds, 2 at the least.
constexpr const char* kDefaultConnectTimeout = "2";
constexpr const char* kDefaultStatementTimeout = "-c statement_timeout=2000";

constexpr const char* kRedacted = "<redacted>";

using ParsedConnInfo = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

ParsedConnInfo ParseConnInfo(const std::string& conninfo, std::string* error) {
  char* err = nullptr;
  ParsedConnInfo parsed(PQconninfoParse(conninfo.c_str(), &err), &PQconninfoFree);
  if (!parsed && error != nullptr) {
    *error = err != nullptr ? err : "invalid connection string";
    while (!error->empty() && error->back() == '\n') error->pop_back();
  }
  if (err != nullptr) PQfreemem(err);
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
    ParsedConnInfo defaults(PQconndefaults(), &PQconninfoFree);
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

  if (ParsedConnInfo parsed = ParseConnInfo(conninfo, nullptr)) {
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

// Replaces every occurrence of the given secrets, and any password a URI or a "password=" in the
// text itself carries, by a marker.
std::string Redact(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + std::string_view(kRedacted).size())) {
      message.replace(pos, secret.size(), kRedacted);
    }
  }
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

// One server connection and the statements already prepared on it.
struct Conn {
  std::unique_ptr<pqxx::connection> c;
  Clock::time_point created;
  std::unordered_set<std::string_view> prepared;  // names point at static Statement text
};

bool Expired(const Conn& conn, Clock::duration lifetime, Clock::time_point now) {
  return lifetime > Clock::duration::zero() && now - conn.created >= lifetime;
}

}  // namespace

class Pool::Impl {
 public:
  Impl(std::string conninfo, std::vector<std::string> secrets, PoolOptions options)
      : conninfo_(std::move(conninfo)), secrets_(std::move(secrets)), options_(options) {
    if (options_.max_open == 0) options_.max_open = 1;
  }

  ~Impl() { Close(); }

  // A checked-out connection; gives itself back (or discards itself when broken) on destruction.
  class Lease {
   public:
    Lease(Impl* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), broken_(o.broken_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_), broken_);
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }
    void MarkBroken() { broken_ = true; }

   private:
    Impl* pool_;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  [[nodiscard]] Result<Lease> Acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    bool waited = false;
    for (;;) {
      if (closed_) return Error(kClosedError);
      auto now = Clock::now();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(*conn, options_.max_lifetime, now)) {
          --open_;
          lock.unlock();
          conn.reset();  // closing talks to the server: not under the lock
          lock.lock();
          cv_.notify_one();
          if (closed_) return Error(kClosedError);
          continue;
        }
        ++in_use_;
        return Lease(this, std::move(conn));
      }
      if (open_ < options_.max_open) {
        ++open_;
        ++in_use_;
        ++opened_total_;
        lock.unlock();
        auto conn = Connect();
        if (!conn.ok()) {
          lock.lock();
          --open_;
          --in_use_;
          cv_.notify_one();
          return conn.error();
        }
        return Lease(this, std::move(conn.value()));
      }
      if (!waited) {
        waited = true;
        ++waits_;
      }
      if (ctx.deadline()) {
        if (cv_.wait_until(lock, *ctx.deadline()) == std::cv_status::timeout && ctx.Done()) {
          return Error("context deadline exceeded");
        }
      } else {
        cv_.wait(lock);
      }
    }
  }

  void Release(std::unique_ptr<Conn> conn, bool broken) {
    std::unique_lock<std::mutex> lock(mu_);
    --in_use_;
    bool keep = !broken && !closed_ && conn->c && conn->c->is_open() &&
                idle_.size() < options_.max_idle &&
                !Expired(*conn, options_.max_lifetime, Clock::now());
    if (keep) {
      idle_.push_back(std::move(conn));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    --open_;
    lock.unlock();
    cv_.notify_one();
    conn.reset();
  }

  void Close() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      open_ -= idle_.size();
      idle.swap(idle_);
    }
    cv_.notify_all();
    idle.clear();
  }

  PoolStats Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    PoolStats s;
    s.open = open_;
    s.idle = idle_.size();
    s.in_use = in_use_;
    s.opened_total = opened_total_;
    s.waits = waits_;
    return s;
  }

  // Runs one statement on a pooled connection and hands back its rows as text.
  Result<std::vector<Row>> Run(const Context& ctx, const Statement& stmt,
                               const std::vector<Value>& params, bool want_rows) {
    auto lease = Acquire(ctx);
    if (!lease.ok()) return lease.error();
    Lease& conn = lease.value();
    const telemetry::StatementTimer timer(stmt.name);

    // Text form of each parameter; a null pointer is SQL NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> ptrs(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (std::holds_alternative<std::int64_t>(v)) {
        texts[i] = std::to_string(std::get<std::int64_t>(v));
      } else if (std::holds_alternative<bool>(v)) {
        texts[i] = std::get<bool>(v) ? "true" : "false";
      } else if (std::holds_alternative<std::string>(v)) {
        texts[i] = std::get<std::string>(v);
      } else {
        continue;
      }
      ptrs[i] = texts[i].c_str();
    }

    try {
      if (!conn->prepared.contains(stmt.name)) {
        conn->c->prepare(std::string(stmt.name), std::string(stmt.sql));
        conn->prepared.insert(stmt.name);
      }
      pqxx::nontransaction tx(*conn->c);
      pqxx::result r =
          tx.exec_prepared(std::string(stmt.name), pqxx::prepare::make_dynamic_params(ptrs));
      std::vector<Row> rows;
      if (want_rows) {
        rows.reserve(r.size());
        const auto columns = static_cast<std::size_t>(r.columns());
        for (const auto& row : r) {
          std::vector<std::optional<std::string>> fields;
          fields.reserve(columns);
          for (const auto& f : row) {
            if (f.is_null()) {
              fields.emplace_back(std::nullopt);
            } else {
              fields.emplace_back(std::in_place, f.c_str(), f.size());
            }
          }
          rows.emplace_back(std::move(fields));
        }
      }
      return rows;
    } catch (const pqxx::broken_connection& e) {
      conn.MarkBroken();
      return Fail(e.what(), common::ErrorKind::kUnavailable);
    } catch (const pqxx::in_doubt_error& e) {
      conn.MarkBroken();
      return Fail(e.what(), common::ErrorKind::kUnavailable);
    } catch (const std::exception& e) {
      // Whatever the error was, a connection that did not survive it is a lost connection.
      if (!conn->c->is_open()) {
        conn.MarkBroken();
        return Fail(e.what(), common::ErrorKind::kUnavailable);
      }
      return Fail(e.what(), common::ErrorKind::kOther);
    }
  }

 private:
  Result<std::unique_ptr<Conn>> Connect() {
    try {
      auto conn = std::make_unique<Conn>();
      conn->c = std::make_unique<pqxx::connection>(conninfo_);
      conn->created = Clock::now();
      return conn;
    } catch (const pqxx::broken_connection& e) {
      // Refused, timed out, or turned away by a server starting up or shutting down.
      return Fail(e.what(), common::ErrorKind::kUnavailable);
    } catch (const std::exception& e) {
      return Fail(e.what(), common::ErrorKind::kOther);
    }
  }

  // Every error text leaves the pool without the password of the connection string.
  Error Fail(std::string_view message, common::ErrorKind kind) const {
    return Error(Redact(std::string(message), secrets_), kind);
  }

  const std::string conninfo_;
  const std::vector<std::string> secrets_;
  PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  std::size_t in_use_ = 0;
  std::uint64_t opened_total_ = 0;
  std::uint64_t waits_ = 0;
  bool closed_ = false;
};

Result<std::shared_ptr<Pool>> Pool::Create(std::string conninfo, PoolOptions options) {
  std::vector<std::string> secrets = ConnInfoSecrets(conninfo);
  // Check the connection string's syntax now, as the PostgreSQL client does, without connecting.
  std::string error;
  ParsedConnInfo parsed = ParseConnInfo(conninfo, &error);
  if (!parsed) return Error(Redact(std::move(error), secrets));
  std::string effective = WithDefaultTimeouts(conninfo, parsed.get());
  return std::shared_ptr<Pool>(
      new Pool(std::make_unique<Impl>(std::move(effective), std::move(secrets), options)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

Status Pool::Ping(const Context& ctx) {
  static constexpr Statement kPing{"kovra_ping", "SELECT 1"};
  auto r = impl_->Run(ctx, kPing, {}, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

Result<std::optional<Row>> Pool::QueryRow(const Context& ctx, const Statement& stmt,
                                          std::vector<Value> params) {
  auto r = impl_->Run(ctx, stmt, params, true);
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(r->front()));
}

Result<std::vector<Row>> Pool::Query(const Context& ctx, const Statement& stmt,
                                     std::vector<Value> params) {
  return impl_->Run(ctx, stmt, params, true);
}

Status Pool::Exec(const Context& ctx, const Statement& stmt, std::vector<Value> params) {
  auto r = impl_->Run(ctx, stmt, params, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

void Pool::Close() { impl_->Close(); }

PoolStats Pool::Stats() const { return impl_->Stats(); }

bool Row::IsNull(std::size_t column) const {
  return column >= fields_.size() || !fields_[column].has_value();
}

namespace {

Error ColumnError(std::size_t column, std::size_t size) {
  return Error("column index " + std::to_string(column) + " out of range (" + std::to_string(size) +
               " columns)");
}

}  // namespace

Result<std::int64_t> Row::Int64(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  if (!fields_[column]) return Error("converting NULL to int64 is unsupported");
  auto v = common::ParseInt64(*fields_[column]);
  if (!v) return Error("could not convert '" + *fields_[column] + "' to int64");
  return *v;
}

Result<bool> Row::Bool(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  if (!fields_[column]) return Error("converting NULL to bool is unsupported");
  const std::string& t = *fields_[column];
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Error("could not convert '" + t + "' to bool");
}

Result<std::string> Row::Text(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  if (!fields_[column]) return Error("converting NULL to string is unsupported");
  return *fields_[column];
}

Result<std::optional<std::int64_t>> Row::NullableInt64(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  if (!fields_[column]) return std::optional<std::int64_t>();
  auto v = Int64(column);
  if (!v.ok()) return v.error();
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<std::string>> Row::NullableText(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  return fields_[column];
}

Result<std::shared_ptr<Pool>> NewDB(const config::Config& cfg) {
  auto pool = Pool::Create(cfg.DBHost, PoolOptions{});
  if (!pool.ok()) return pool.error();
  auto ping = pool.value()->Ping(Context::Background());
  if (!ping.ok()) return ping.error();  // the pool is dropped; start-up ends right after
  return pool;
}

}  // namespace db
