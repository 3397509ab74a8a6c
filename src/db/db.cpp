#include "db/db.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// The client's C objects, each freed by its own function.
struct ConnInfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
struct MemFree {
  void operator()(char* p) const { PQfreemem(p); }
};
struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ParsedConnInfo = std::unique_ptr<PQconninfoOption, ConnInfoFree>;
using PGconnPtr = std::unique_ptr<PGconn, ConnFinish>;
using PGresultPtr = std::unique_ptr<PGresult, ResultClear>;

ParsedConnInfo ParseConnInfo(const std::string& conninfo, std::string* error) {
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

// The text form of each parameter; nullopt is SQL NULL.
std::vector<std::optional<std::string>> ParamTexts(const std::vector<Value>& params) {
  std::vector<std::optional<std::string>> texts(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if (std::holds_alternative<std::int64_t>(v)) {
      texts[i] = std::to_string(std::get<std::int64_t>(v));
    } else if (std::holds_alternative<bool>(v)) {
      texts[i] = std::get<bool>(v) ? "true" : "false";
    } else if (std::holds_alternative<std::string>(v)) {
      texts[i] = std::get<std::string>(v);
    }
  }
  return texts;
}

// The rows of a result, as text.
std::vector<Row> RowsOf(const PGresult* r) {
  std::vector<Row> rows;
  const int n = PQntuples(r);
  const int columns = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::optional<std::string>> fields;
    fields.reserve(static_cast<std::size_t>(columns));
    for (int j = 0; j < columns; ++j) {
      if (PQgetisnull(r, i, j) != 0) {
        fields.emplace_back(std::nullopt);
      } else {
        fields.emplace_back(std::in_place, PQgetvalue(r, i, j),
                            static_cast<std::size_t>(PQgetlength(r, i, j)));
      }
    }
    rows.emplace_back(std::move(fields));
  }
  return rows;
}

// One statement in flight on a connection. It lives on the submitting thread's stack and is
// touched under its connection's lock only, except `signalling`, which counts the threads still
// about to wake it: its submitter must not end it before they have.
struct Request {
  enum class Stage { kPrepare, kQuery, kSync };
  Stage stage = Stage::kQuery;
  std::string_view name;
  bool want_rows = false;
  bool awaiting_prepare = false;  // queued behind another request's prepare of the statement
  bool done = false;
  bool lost = false;  // the connection was lost before the statement's outcome arrived
  std::optional<std::string> error;
  std::vector<Row> rows;
  std::condition_variable cv;
  std::atomic<int> signalling{0};
};

// What became of one statement on a connection.
struct Outcome {
  std::vector<Row> rows;
  std::optional<std::string> error;
  bool lost = false;      // the connection is gone (ErrorKind::kUnavailable)
  bool not_sent = false;  // it was gone before this statement was sent
};

// One server connection in pipeline mode and the statements already prepared on it. Several
// threads may have statements in flight on it at once: each sends its own, and whichever finds
// nobody reading the connection reads for all, handing every outcome to its thread, until its
// own statement is done; then the oldest statement still waiting takes over the reading.
class Conn {
 public:
  Conn(PGconnPtr pg, Clock::time_point created) : pg_(std::move(pg)), created_(created) {}

  Clock::time_point created() const { return created_; }
  // Statements of this connection's users between their start and their outcome: a hint for
  // placing the next one, read without the lock.
  std::size_t Busy() const { return busy_.load(std::memory_order_relaxed); }
  // Whether the connection is gone; once true it stays true.
  bool Lost() {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_;
  }

  // For an event loop that has the connection to itself (no Run meanwhile): the client handle,
  // and the statements prepared on it, shared with Run so that neither prepares one twice.
  PGconn* handle() { return pg_.get(); }
  // The name `name` runs under on this connection, and whether it still has to be prepared; if
  // so it counts as on its way from now on.
  const char* StartPrepare(std::string_view name, bool* prepare) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = prepared_.find(name);
    *prepare = it == prepared_.end();
    if (*prepare) it = prepared_.emplace(name, Prepared{std::string(name), false, {}}).first;
    return it->second.name.c_str();
  }
  // The outcome of a prepare StartPrepare let through: ready, or to be prepared again.
  void EndPrepare(std::string_view name, bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = prepared_.find(name);
    if (it == prepared_.end()) return;
    if (ok) {
      it->second.ready = true;
    } else {
      prepared_.erase(it);
    }
  }
  void MarkLost(std::string message) {
    std::vector<Request*> woken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      LoseLocked(std::move(message), woken);
    }
    Signal(woken);
  }

  // Sends one statement (preparing it first on this connection's first use of it) and waits for
  // its outcome. `values` are the parameters' texts, a null pointer for NULL.
  Outcome Run(const Statement& stmt, const std::vector<const char*>& values, bool want_rows) {
    busy_.fetch_add(1, std::memory_order_relaxed);
    Outcome out = RunCounted(stmt, values, want_rows);
    busy_.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

 private:
  Outcome RunCounted(const Statement& stmt, const std::vector<const char*>& values,
                     bool want_rows) {
    Request req;
    req.name = stmt.name;
    req.want_rows = want_rows;
    std::unique_lock<std::mutex> lock(mu_);
    PGconn* c = pg_.get();
    auto name = prepared_.find(stmt.name);
    // A statement whose prepare is still on its way waits for its outcome, so that a failed
    // prepare gives each of its users the server's own reason rather than a missing statement.
    while (!lost_ && name != prepared_.end() && !name->second.ready) {
      req.awaiting_prepare = true;
      name->second.waiting.push_back(&req);
      while (req.awaiting_prepare) req.cv.wait(lock);
      name = prepared_.find(stmt.name);
    }
    if (lost_) {
      lock.unlock();
      while (req.signalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
      Outcome out;
      out.error = lost_message_;
      out.lost = true;
      out.not_sent = true;
      return out;
    }
    bool sent = true;
    if (name == prepared_.end()) {
      name = prepared_.emplace(stmt.name, Prepared{std::string(stmt.name), false, {}}).first;
      // The flush request makes the server answer the prepare at once rather than at the sync,
      // so that other users of the statement need not wait for this first run of it.
      sent = PQsendPrepare(c, name->second.name.c_str(), std::string(stmt.sql).c_str(), 0,
                           nullptr) == 1 &&
             PQsendFlushRequest(c) == 1;
      req.stage = Request::Stage::kPrepare;
    }
    // A sync after every statement makes it a transaction of its own, and confines an error to
    // it: the server skips only up to the next sync after a failure.
    sent = sent &&
           PQsendQueryPrepared(c, name->second.name.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0) == 1 &&
           PQpipelineSync(c) == 1;
    if (!sent) {
      std::vector<Request*> woken;
      LoseLocked(PQerrorMessage(c), woken);
      Outcome out;
      out.error = lost_message_;
      out.lost = true;
      lock.unlock();
      Signal(woken);
      return out;
    }
    inflight_.push_back(&req);
    if (PQflush(c) < 0) {
      std::vector<Request*> woken;
      LoseLocked(PQerrorMessage(c), woken);
      lock.unlock();
      Signal(woken);
      lock.lock();
    }
    while (!req.done) {
      if (!reading_) {
        Read(lock, req);
      } else {
        req.cv.wait(lock);
      }
    }
    lock.unlock();
    // A thread that completed this request may still be about to notify it.
    while (req.signalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    Outcome out;
    out.rows = std::move(req.rows);
    out.error = std::move(req.error);
    out.lost = req.lost;
    return out;
  }

  // Reads outcomes for every thread until `mine` is done, then hands the reading to the oldest
  // request still in flight. Called and returns with the lock held; waits on the socket without
  // it, so that other threads can send meanwhile.
  void Read(std::unique_lock<std::mutex>& lock, Request& mine) {
    reading_ = true;
    PGconn* c = pg_.get();
    std::vector<Request*> woken;
    for (;;) {
      TakeResultsLocked(woken);
      if (mine.done) break;
      const int flushed = PQflush(c);  // 1: more to send once the socket takes it
      if (flushed < 0) {
        LoseLocked(PQerrorMessage(c), woken);
        break;
      }
      const int fd = PQsocket(c);
      if (fd < 0) {
        LoseLocked(PQerrorMessage(c), woken);
        break;
      }
      lock.unlock();
      Signal(woken);
      pollfd p{fd, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      // The timeout only bounds a wait that a missed wake-up could make endless.
      ::poll(&p, 1, 1000);
      lock.lock();
      if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 && PQconsumeInput(c) == 0) {
        // What arrived before the loss (the server's own reason, typically) is still read.
        TakeResultsLocked(woken);
        LoseLocked(PQerrorMessage(c), woken);
        break;
      }
    }
    reading_ = false;
    if (!inflight_.empty()) Wake(inflight_.front(), woken);
    lock.unlock();
    Signal(woken);
    lock.lock();
  }

  // Hands every outcome that has arrived in full to its request.
  void TakeResultsLocked(std::vector<Request*>& woken) {
    PGconn* c = pg_.get();
    while (!inflight_.empty() && PQisBusy(c) == 0) {
      Request* front = inflight_.front();
      PGresultPtr r(PQgetResult(c));
      if (!r) {
        // The end of one command's results: the prepare's, then the statement's.
        if (front->stage == Request::Stage::kPrepare) {
          front->stage = Request::Stage::kQuery;
          PreparedLocked(*front, woken);
        } else if (front->stage == Request::Stage::kQuery) {
          front->stage = Request::Stage::kSync;
        } else {
          break;  // the sync has not arrived yet
        }
        continue;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          front->done = true;
          inflight_.pop_front();
          Wake(front, woken);
          break;
        case PGRES_COMMAND_OK:
          break;
        case PGRES_TUPLES_OK:
          if (front->stage == Request::Stage::kQuery && front->want_rows && !front->error) {
            front->rows = RowsOf(r.get());
          }
          break;
        case PGRES_PIPELINE_ABORTED:
          // Only a failed prepare before it in the same transaction skips a statement; that
          // failure is the statement's error.
          if (!front->error) front->error = "statement skipped after an earlier error";
          break;
        default:
          if (!front->error) front->error = PQresultErrorMessage(r.get());
          break;
      }
    }
    if (PQstatus(c) == CONNECTION_BAD) LoseLocked(PQerrorMessage(c), woken);
  }

  // The outcome of the prepare `r` sent: the statement is ready for everyone, or, when the
  // prepare failed, not prepared after all, and the next use prepares it again.
  void PreparedLocked(const Request& r, std::vector<Request*>& woken) {
    auto it = prepared_.find(r.name);
    if (it == prepared_.end()) return;
    for (Request* w : it->second.waiting) {
      w->awaiting_prepare = false;
      Wake(w, woken);
    }
    it->second.waiting.clear();
    if (r.error) {
      prepared_.erase(it);
    } else {
      it->second.ready = true;
    }
  }

  // The connection is gone: every statement in flight on it fails, with its own error when the
  // server gave one, else with the client's.
  void LoseLocked(std::string message, std::vector<Request*>& woken) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (!lost_) {
      lost_ = true;
      lost_message_ = message.empty() ? "connection to the server was lost" : message;
    }
    for (Request* r : inflight_) {
      r->done = true;
      r->lost = true;
      if (!r->error) r->error = lost_message_;
      Wake(r, woken);
    }
    inflight_.clear();
    for (auto& [name, prepared] : prepared_) {
      for (Request* w : prepared.waiting) {
        w->awaiting_prepare = false;
        Wake(w, woken);
      }
      prepared.waiting.clear();
    }
  }

  // Marks a request to be notified once the lock is released.
  static void Wake(Request* r, std::vector<Request*>& woken) {
    r->signalling.fetch_add(1, std::memory_order_relaxed);
    woken.push_back(r);
  }

  // Notifies, without the lock, the requests marked by Wake.
  static void Signal(std::vector<Request*>& woken) {
    for (Request* r : woken) {
      r->cv.notify_one();
      r->signalling.fetch_sub(1, std::memory_order_release);
    }
    woken.clear();
  }

  PGconnPtr pg_;
  const Clock::time_point created_;
  std::mutex mu_;
  std::deque<Request*> inflight_;  // in the order sent, which is the order of their outcomes
  // A statement prepared (or being prepared) on this connection: its name as a C string, and the
  // requests waiting for the prepare's outcome.
  struct Prepared {
    std::string name;
    bool ready = false;
    std::vector<Request*> waiting;
  };
  // By name (pointing at static Statement text).
  std::unordered_map<std::string_view, Prepared> prepared_;
  bool reading_ = false;
  bool lost_ = false;
  std::string lost_message_;
  std::atomic<std::size_t> busy_{0};
};

bool Expired(const Conn& conn, Clock::duration lifetime, Clock::time_point now) {
  return lifetime > Clock::duration::zero() && now - conn.created() >= lifetime;
}

// A checkout waiting for a connection. A release gives it its connection directly, or, when a
// connection was discarded or the pool closed, wakes it to look again. Shared with the pool, so
// that the release can notify it after letting go of the pool's lock.
struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<Conn> conn;
  bool woken = false;
};

// A connection that lease scopes share, and how many scopes are on it.
struct Shared {
  std::unique_ptr<Conn> conn;
  std::size_t scopes = 0;
  bool retired = false;  // takes no further scope: lost, or past its lifetime
};

// The lease scope open on this thread, if any: the pool it is bound to (the first one used
// inside it, kept alive while the scope is on one of its connections) and that connection.
struct ScopeState {
  bool open = false;
  std::shared_ptr<Pool::Impl> pool;
  Shared* shared = nullptr;
};

thread_local ScopeState t_scope;

// The key of this thread's innermost SubmitAffinity, if any.
thread_local std::optional<std::uint64_t> t_affinity;

}  // namespace

class Pool::Impl {
 public:
  Impl(std::string conninfo, std::vector<std::string> secrets, PoolOptions options)
      : conninfo_(std::move(conninfo)), secrets_(std::move(secrets)), options_(options) {
    if (options_.max_open == 0) options_.max_open = 1;
    options_.max_shared = std::min(options_.max_shared, options_.max_open);
  }

  ~Impl();

  // A connection checked out for one statement; gives itself back (or discards itself when lost)
  // on destruction. It holds its pool, so it cannot outlive it.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_), broken_);
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }
    void MarkBroken() { broken_ = true; }

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  // Runs one statement and hands back its rows as text: on the thread's lease scope when one is
  // open for this pool, else on a connection checked out for this statement alone.
  Result<std::vector<Row>> Run(const std::shared_ptr<Impl>& self, const Context& ctx,
                               const Statement& stmt, const std::vector<Value>& params,
                               bool want_rows) {
    if (closed_flag_.load(std::memory_order_acquire)) return Error(kClosedError);

    // Text form of each parameter; a null pointer is SQL NULL.
    const std::vector<std::optional<std::string>> texts = ParamTexts(params);
    std::vector<const char*> ptrs(params.size(), nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i]) ptrs[i] = texts[i]->c_str();
    }

    ScopeState& scope = t_scope;
    if (scope.open && options_.max_shared > 0 && (!scope.pool || scope.pool.get() == this)) {
      if (!scope.pool) scope.pool = self;
      for (int attempt = 0;; ++attempt) {
        if (scope.shared == nullptr) {
          auto shared = Attach(ctx);
          if (!shared.ok()) return shared.error();
          scope.shared = shared.value();
        }
        Outcome out;
        {
          const telemetry::StatementTimer timer(stmt.name);
          out = scope.shared->conn->Run(stmt, ptrs, want_rows);
        }
        if (out.lost) {
          // Left at once: the scope's next statement, or a retry of the whole task, must not meet
          // the dead connection again.
          Detach(scope.shared, true);
          scope.shared = nullptr;
          // Lost before this statement was even sent: it goes to a fresh connection instead.
          if (out.not_sent && attempt == 0) continue;
        }
        return ToResult(std::move(out));
      }
    }

    auto lease = Acquire(self, ctx);
    if (!lease.ok()) return lease.error();
    Outcome out;
    {
      const telemetry::StatementTimer timer(stmt.name);
      out = lease.value()->Run(stmt, ptrs, want_rows);
    }
    if (out.lost) lease.value().MarkBroken();
    return ToResult(std::move(out));
  }

  class Loop;

  // Queues a statement on an event thread: the calling one when it is one of this pool's, else
  // the next in turn.
  void Submit(const std::shared_ptr<Impl>& self, const Statement& stmt, std::vector<Value> params,
              Completion done);

  // Gives a connection back: to the longest-waiting checkout if there is one, else to the idle
  // list while it has room; a lost, expired or surplus connection is closed.
  void Release(std::unique_ptr<Conn> conn, bool broken) {
    std::unique_lock<std::mutex> lock(mu_);
    ReleaseLocked(lock, std::move(conn), broken);
  }

  // The end of a scope's use of a shared connection. The last scope to leave it gives it back.
  void Detach(Shared* shared, bool lost) {
    std::unique_lock<std::mutex> lock(mu_);
    if (lost) shared->retired = true;
    --scopes_;
    if (--shared->scopes > 0) return;
    // While other scopes run, a connection without scopes stays in the shared set for the next
    // one: a flood keeps its connections through the gaps of its intake. Once no scope has run
    // for shared_linger, the set goes back to the pool, whose idle limit then applies; a flood
    // whose intake runs dry now and then would otherwise close and reopen all but the idle
    // limit's worth of its connections each time.
    if (!shared->retired && !closed_) {
      if (scopes_ > 0) return;
      if (options_.shared_linger > Clock::duration::zero()) {
        quiet_since_ = Clock::now();
        if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
        lock.unlock();
        reaper_cv_.notify_one();
        return;
      }
    }
    std::vector<std::unique_ptr<Conn>> back;
    for (auto it = shared_.begin(); it != shared_.end();) {
      if ((*it)->scopes == 0 && (it->get() == shared || scopes_ == 0 || (*it)->retired)) {
        back.push_back(std::move((*it)->conn));
        it = shared_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& conn : back) {
      if (!lock.owns_lock()) lock.lock();
      const bool lost_now = conn->Lost();
      ReleaseLocked(lock, std::move(conn), lost_now);
    }
  }

  // Gives the shared set back to the pool once no scope has run for shared_linger.
  void Reap() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_) {
      if (scopes_ > 0 || shared_.empty()) {
        reaper_cv_.wait(lock);
        continue;
      }
      const auto due = quiet_since_ + options_.shared_linger;
      if (Clock::now() < due) {
        reaper_cv_.wait_until(lock, due);
        continue;
      }
      std::vector<std::unique_ptr<Conn>> back;
      for (auto& s : shared_) back.push_back(std::move(s->conn));
      shared_.clear();
      for (auto& conn : back) {
        if (!lock.owns_lock()) lock.lock();
        const bool lost_now = conn->Lost();
        ReleaseLocked(lock, std::move(conn), lost_now);
      }
      if (!lock.owns_lock()) lock.lock();
    }
  }

  void Close() {
    std::deque<std::unique_ptr<Conn>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      closed_flag_.store(true, std::memory_order_release);
      open_ -= idle_.size();
      idle.swap(idle_);
      // Shared connections without a scope are as good as idle; the others are closed when
      // their last scope leaves.
      for (auto it = shared_.begin(); it != shared_.end();) {
        if ((*it)->scopes == 0) {
          idle.push_back(std::move((*it)->conn));
          --open_;
          --in_use_;
          it = shared_.erase(it);
        } else {
          ++it;
        }
      }
      waiters.swap(waiters_);
      for (auto& w : waiters) w->woken = true;
    }
    for (auto& w : waiters) w->cv.notify_one();
    shared_cv_.notify_all();
    reaper_cv_.notify_one();
    if (reaper_.joinable()) reaper_.join();
    StopLoops();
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
    s.handoffs = handoffs_;
    s.shared = shared_.size();
    s.submitted = submitted_.load(std::memory_order_relaxed);
    s.awake = awake_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  [[nodiscard]] Result<Lease> Acquire(const std::shared_ptr<Impl>& self, const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    auto conn = AcquireLocked(lock, ctx);
    if (!conn.ok()) return conn.error();
    return Lease(self, std::move(conn.value()));
  }

  // A shared connection for a scope: one that carries no scope, or one more while fewer than
  // max_shared are shared and each already carries a scope; once max_shared are, the one with
  // the fewest statements in flight (then the fewest scopes), so that a statement queues behind
  // another's only when every connection has one on its way. With durable commits a statement
  // behind another waits for that one's commit to reach the disk as well. Waits only when the
  // pool has no connection to spare at all.
  Result<Shared*> Attach(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return Error(kClosedError);
      const auto now = Clock::now();
      Shared* best = nullptr;
      std::size_t best_busy = 0;
      std::size_t live = 0;
      for (auto& s : shared_) {
        if (!s->retired && Expired(*s->conn, options_.max_lifetime, now)) s->retired = true;
        if (s->retired) continue;
        ++live;
        const std::size_t busy = s->conn->Busy();
        if (best == nullptr || busy < best_busy ||
            (busy == best_busy && s->scopes < best->scopes)) {
          best = s.get();
          best_busy = busy;
        }
      }
      const bool full = live + sharing_ >= options_.max_shared;
      if (best != nullptr && (best->scopes == 0 || full)) {
        ++best->scopes;
        ++scopes_;
        return best;
      }
      if (full) {
        // All of them are on their way: wait for the first to come up (or fail).
        if (!ctx.deadline()) {
          shared_cv_.wait(lock);
        } else if (shared_cv_.wait_until(lock, *ctx.deadline()) == std::cv_status::timeout &&
                   ctx.Done()) {
          return Error("context deadline exceeded");
        }
        continue;
      }
      ++sharing_;
      auto conn = AcquireLocked(lock, ctx);
      --sharing_;
      if (!conn.ok()) {
        shared_cv_.notify_all();  // one of those waiting may try in its place
        // Another scope's connection may have come up meanwhile.
        const bool any = std::any_of(shared_.begin(), shared_.end(),
                                     [](const std::unique_ptr<Shared>& s) { return !s->retired; });
        if (any && !closed_) continue;
        return conn.error();
      }
      auto s = std::make_unique<Shared>();
      s->conn = std::move(conn.value());
      s->scopes = 1;
      ++scopes_;
      shared_.push_back(std::move(s));
      Shared* mine = shared_.back().get();
      lock.unlock();
      shared_cv_.notify_all();
      return mine;
    }
  }

  // A connection from the idle list, a new one while below max_open, or the next one given
  // back. Called with the lock held; returns with it held, but lets it go meanwhile.
  [[nodiscard]] Result<std::unique_ptr<Conn>> AcquireLocked(std::unique_lock<std::mutex>& lock,
                                                            const Context& ctx) {
    bool counted_wait = false;
    for (;;) {
      if (closed_) return Error(kClosedError);
      const auto now = Clock::now();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(*conn, options_.max_lifetime, now)) {
          --open_;
          auto w = WakeFirstLocked();
          lock.unlock();
          if (w) w->cv.notify_one();
          conn.reset();  // closing talks to the server: not under the lock
          lock.lock();
          if (closed_) return Error(kClosedError);
          continue;
        }
        ++in_use_;
        return conn;
      }
      // A shared connection that no scope is on is as good as idle while it lingers.
      for (auto it = shared_.begin(); it != shared_.end(); ++it) {
        Shared& s = **it;
        if (s.scopes == 0 && !s.retired && !Expired(*s.conn, options_.max_lifetime, now)) {
          std::unique_ptr<Conn> conn = std::move(s.conn);
          shared_.erase(it);
          return conn;  // counted in use already
        }
      }
      if (open_ < options_.max_open) {
        ++open_;
        ++in_use_;
        ++opened_total_;
        lock.unlock();
        auto conn = Connect();
        lock.lock();
        if (!conn.ok()) {
          --open_;
          --in_use_;
          auto w = WakeFirstLocked();
          if (w) {
            lock.unlock();
            w->cv.notify_one();
            lock.lock();
          }
          return conn.error();
        }
        return std::move(conn.value());
      }
      if (!counted_wait) {
        counted_wait = true;
        ++waits_;
      }
      auto w = std::make_shared<Waiter>();
      waiters_.push_back(w);
      bool timed_out = false;
      while (!w->conn && !w->woken) {
        if (!ctx.deadline()) {
          w->cv.wait(lock);
        } else if (w->cv.wait_until(lock, *ctx.deadline()) == std::cv_status::timeout) {
          timed_out = !w->conn && !w->woken;
          break;
        }
      }
      if (timed_out) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
      if (w->conn) return std::move(w->conn);
      if (closed_) return Error(kClosedError);
      if (timed_out && ctx.Done()) return Error("context deadline exceeded");
      // Woken because a connection was discarded: there is room for a new one.
    }
  }

  void ReleaseLocked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Conn> conn, bool broken) {
    const bool good = !broken && !closed_ && !Expired(*conn, options_.max_lifetime, Clock::now());
    if (good && !waiters_.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters_.front());
      waiters_.pop_front();
      w->conn = std::move(conn);
      ++handoffs_;
      lock.unlock();
      w->cv.notify_one();  // still in use, by the waiter now
      return;
    }
    --in_use_;
    if (good && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(conn));
      return;
    }
    --open_;
    auto w = WakeFirstLocked();  // a slot below the limit is free
    lock.unlock();
    if (w) w->cv.notify_one();
    conn.reset();  // closing talks to the server: not under the lock
  }

  std::shared_ptr<Waiter> WakeFirstLocked() {
    if (waiters_.empty()) return nullptr;
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->woken = true;
    return w;
  }

  Result<std::unique_ptr<Conn>> Connect() {
    PGconnPtr pg(PQconnectdb(conninfo_.c_str()));
    if (!pg) return Fail("out of memory", common::ErrorKind::kOther);
    // Refused, timed out, or turned away by a server starting up or shutting down.
    if (PQstatus(pg.get()) != CONNECTION_OK) {
      return Fail(PQerrorMessage(pg.get()), common::ErrorKind::kUnavailable);
    }
    if (PQsetnonblocking(pg.get(), 1) != 0 || PQenterPipelineMode(pg.get()) != 1) {
      return Fail(PQerrorMessage(pg.get()), common::ErrorKind::kOther);
    }
    return std::make_unique<Conn>(std::move(pg), Clock::now());
  }

  Result<std::vector<Row>> ToResult(Outcome out) const {
    if (out.error) {
      return Fail(*out.error,
                  out.lost ? common::ErrorKind::kUnavailable : common::ErrorKind::kOther);
    }
    return std::move(out.rows);
  }

  // Every error text leaves the pool without the password of the connection string.
  Error Fail(std::string_view message, common::ErrorKind kind) const {
    return Error(Redact(std::string(message), secrets_), kind);
  }

  // Fails what the event threads still hold with kClosedError, and ends them.
  void StopLoops();

  const std::string conninfo_;
  const std::vector<std::string> secrets_;
  PoolOptions options_;

  std::mutex loops_mu_;                       // starting and stopping the event threads
  std::vector<std::unique_ptr<Loop>> loops_;  // started at the first Submit
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<bool> loops_started_{false};  // loops_ is filled and stays as it is
  std::atomic<std::size_t> submitted_{0};   // connections the event threads hold
  std::atomic<std::size_t> awake_{0};       // of those, connections with statements in flight

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
  std::vector<std::unique_ptr<Shared>> shared_;
  std::size_t scopes_ = 0;             // scopes on shared connections
  std::size_t sharing_ = 0;            // shared connections being opened or waited for
  std::condition_variable shared_cv_;  // a shared connection came up, or failed to
  std::size_t open_ = 0;
  std::size_t in_use_ = 0;
  std::uint64_t opened_total_ = 0;
  std::uint64_t waits_ = 0;
  std::uint64_t handoffs_ = 0;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, readable without the lock
  Clock::time_point quiet_since_;         // when the last scope ended
  std::condition_variable reaper_cv_;     // the last scope ended, or the pool closed
  std::thread reaper_;                    // started at the first time no scope runs
};

// ---------- The event threads of Submit ----------

namespace {

// One submitted statement, from Submit to its completion.
struct Job {
  Statement stmt;
  std::vector<std::optional<std::string>> params;  // text form; nullopt is NULL
  Completion done;
  Clock::time_point start;
  enum class Stage { kPrepare, kQuery, kSync } stage = Stage::kQuery;
  std::vector<Row> rows;
  std::optional<std::string> error;
  bool lost = false;            // its connection went before its outcome arrived
  bool behind_prepare = false;  // sent while its statement's prepare was still on its way
  bool writes = false;          // may wait for its commit to reach the disk
  Clock::time_point sent;
};

// Whether a statement may write: anything but a SELECT. With durable commits a write waits for
// the disk, and whatever the server has behind it on the same connection waits as long.
bool MayWrite(std::string_view sql) {
  const auto at = sql.find_first_not_of(" \t\r\n(");
  if (at == std::string_view::npos || sql.size() - at < 6) return true;
  static constexpr std::string_view kSelect = "select";
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(sql[at + i])) != kSelect[i]) return true;
  }
  return false;
}

// Statements a connection carries at once before the loop prefers another one.
constexpr std::size_t kPackDepth = 16;
// Statements over which the loop averages the server's time for reads and for writes. A short
// window followed the moment: in a flood of quick statements the writes' mean, taken over 16,
// swung between 10 us and 3 ms and often looked like a wait for the disk.
constexpr double kMeanWindow = 512;
// Reads and writes quicker than this (on average) are cheap for the server next to waking one
// of its processes; the loop then keeps to its awake limit (PoolOptions::awake_limit).
constexpr double kQuickSeconds = 0.001;
// Connections an event thread's connector opens at once.
constexpr std::size_t kParallelOpens = 8;

}  // namespace

// One event thread: its own connections, each in pipeline mode and used by this thread alone,
// and a connector thread that opens more of them from the pool without holding up the loop. A
// turn of the loop takes what was submitted, places every statement (see Place), sends each
// connection's share in one write where the socket allows it, waits for any answer, and runs
// the completions of every statement whose outcome arrived.
class Pool::Impl::Loop {
 public:
  Loop(Impl& pool, std::weak_ptr<Impl> self, std::size_t max_conns, std::size_t awake_limit)
      : pool_(pool),
        self_(std::move(self)),
        max_conns_(std::max<std::size_t>(1, max_conns)),
        awake_limit_(std::max<std::size_t>(1, awake_limit)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    // The loop keeps the pool's state while it runs: a completion may drop the last reference to
    // the pool, which then closes on this thread and ends here, once the loop has let go.
    thread_ = std::thread([this, keep = self_.lock()]() mutable {
      Run();
      keep.reset();
    });
    connector_ = std::thread([this] { Connect(); });
  }

  ~Loop() {
    Stop();
    // Ended on its own thread, as the last step of Run (see the constructor).
    if (thread_.joinable()) thread_.detach();
    ::close(wake_);
    ::close(epoll_);
  }

  const Impl* pool() const { return &pool_; }

  // Queues a job; fails it at once when the loop has stopped.
  void Push(std::unique_ptr<Job> job) {
    if (t_current == this) {
      local_.push_back(std::move(job));
      return;
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(job));
        wake = std::exchange(sleeping_, false);
      }
    }
    if (job) {
      Complete(*job, pool_.Fail(kClosedError, common::ErrorKind::kOther));
      return;
    }
    if (wake) Wake();
  }

  // Fails everything still queued or in flight with kClosedError and ends both threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    connector_cv_.notify_all();
    Wake();
    // Closed by one of its own completions: the loop ends once that completion returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (connector_.joinable()) connector_.join();
    std::vector<Pool::Impl::Lease> arrived;
    {
      std::lock_guard<std::mutex> lock(mu_);
      arrived.swap(arrived_);
    }
  }

  static thread_local Loop* t_current;

 private:
  struct Connection {
    explicit Connection(Lease l) : lease(std::move(l)) {}
    Lease lease;
    int fd = -1;
    std::deque<std::unique_ptr<Job>> inflight;  // in the order sent
    std::vector<std::unique_ptr<Job>> round;    // placed in this turn, not sent yet
    bool want_write = false;
    bool cork = true;  // TCP_CORK works on its socket (not on a Unix socket)
    bool retired = false;
    std::size_t writes = 0;       // statements in `inflight` and `round` that may write
    Clock::time_point last_done;  // when the last outcome arrived
    // Statements whose prepare was sent and not answered yet, and the server's reason for the
    // last failed prepare of each: a statement sent behind a prepare that failed gets that
    // reason instead of the server's word that no such prepared statement exists.
    std::unordered_set<std::string_view> preparing;
    std::unordered_map<std::string_view, std::string> prepare_failed;
  };

  // What the server took for a statement: from when it was sent, or from the outcome before it
  // on its connection when that came later. Writes count as waiting for the disk while they take
  // clearly longer than reads (durable commits); with asynchronous commits they take as long.
  void Observe(Connection& c, const Job& j, Clock::time_point now) {
    const double took = std::chrono::duration<double>(now - std::max(j.sent, c.last_done)).count();
    c.last_done = now;
    double& mean = j.writes ? write_seconds_ : read_seconds_;
    mean += (took - mean) / kMeanWindow;
    writes_wait_ = write_seconds_ > 2 * read_seconds_ + 0.0002;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  static void Complete(Job& job, Result<std::vector<Row>> outcome) {
    telemetry::ObserveStatement(job.stmt.name,
                                std::chrono::duration<double>(Clock::now() - job.start).count());
    Completion done = std::move(job.done);
    done(std::move(outcome));
  }

  void Finish(std::unique_ptr<Job> job) {
    if (job->error) {
      const auto kind = job->lost ? common::ErrorKind::kUnavailable : common::ErrorKind::kOther;
      Complete(*job, pool_.Fail(*job->error, kind));
    } else {
      Complete(*job, std::move(job->rows));
    }
  }

  void Run() {
    t_current = this;
    ::pthread_setname_np(::pthread_self(), "kovra-db");
    std::vector<epoll_event> events(64);
    for (;;) {
      std::optional<Error> connect_error;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        for (auto& j : queue_) local_.push_back(std::move(j));
        queue_.clear();
        for (auto& l : arrived_) Add(std::move(l));
        arrived_.clear();
        connect_error = std::exchange(connect_error_, std::nullopt);
      }
      if (connect_error && Live() == 0) {
        // Nothing to run them on: those waiting fail with the reason (the award retries them).
        auto waiting = std::move(backlog_);
        backlog_.clear();
        for (auto& j : waiting) Complete(*j, *connect_error);
      }
      Place();
      Grow();
      SendRound();
      Prune();
      ShowAwake();
      // Completions submitted more, or statements wait to be placed again after a failed send.
      if (!local_.empty() || std::exchange(unsent_, false)) continue;

      int timeout = -1;
      const bool any_idle = std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
        return c->inflight.empty() && c->round.empty();
      });
      if (any_idle && pool_.options_.submit_linger > Clock::duration::zero()) {
        const auto due = last_placed_ + pool_.options_.submit_linger;
        timeout = static_cast<int>(
            std::max<std::int64_t>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()) +
            1);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        if (!queue_.empty() || !arrived_.empty() || connect_error_) continue;
        sleeping_ = true;
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      {
        std::lock_guard<std::mutex> lock(mu_);
        sleeping_ = false;
      }
      std::vector<std::unique_ptr<Job>> finished;
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr) {
          std::uint64_t count;
          [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
          continue;
        }
        Service(*c, events[static_cast<std::size_t>(i)].events, finished);
      }
      for (auto& j : finished) Finish(std::move(j));
    }

    // Stopped: whatever is left fails, and the connections go back to the (closed) pool.
    std::vector<std::unique_ptr<Job>> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& j : queue_) left.push_back(std::move(j));
      queue_.clear();
    }
    for (auto& j : local_) left.push_back(std::move(j));
    local_.clear();
    for (auto& j : backlog_) left.push_back(std::move(j));
    backlog_.clear();
    for (auto& c : conns_) {
      for (auto& j : c->inflight) left.push_back(std::move(j));
      for (auto& j : c->round) left.push_back(std::move(j));
      c->lease.MarkBroken();
    }
    pool_.submitted_.fetch_sub(conns_.size(), std::memory_order_relaxed);
    conns_.clear();
    ShowAwake();
    t_current = nullptr;
    for (auto& j : left) Complete(*j, pool_.Fail(kClosedError, common::ErrorKind::kOther));
  }

  // Publishes how many of this loop's connections carry statements (PoolStats::awake).
  void ShowAwake() {
    const auto now = static_cast<std::size_t>(std::count_if(
        conns_.begin(), conns_.end(), [](const auto& c) { return !c->inflight.empty(); }));
    if (now == shown_awake_) return;
    if (now > shown_awake_) {
      pool_.awake_.fetch_add(now - shown_awake_, std::memory_order_relaxed);
    } else {
      pool_.awake_.fetch_sub(shown_awake_ - now, std::memory_order_relaxed);
    }
    shown_awake_ = now;
  }

  std::size_t Live() const {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->retired; }));
  }

  void Add(Lease lease) {
    auto c = std::make_unique<Connection>(std::move(lease));
    c->fd = PQsocket(c->lease->handle());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (c->fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      c->lease.MarkBroken();
      return;
    }
    conns_.push_back(std::move(c));
    pool_.submitted_.fetch_add(1, std::memory_order_relaxed);
    last_placed_ = Clock::now();
  }

  // Every job of this turn (those waiting for a connection first) joins a connection whose
  // server process is awake: one that has statements of this turn already, or else one with
  // statements in flight, as long as it carries fewer than kPackDepth and, while writes take
  // clearly longer than reads (see Observe), none that may write: a statement behind a durable
  // commit waits for the disk. Only then an idle connection, and when none is left the one with
  // the fewest statements. Sending to a sleeping server process costs a wake-up on both sides,
  // most of a statement's cost over loopback: spreading a moderate load thinly over every
  // connection made each statement pay one.
  void Place() {
    if (local_.empty() && backlog_.empty()) return;
    std::vector<std::unique_ptr<Job>> jobs = std::move(backlog_);
    backlog_.clear();
    for (auto& j : local_) jobs.push_back(std::move(j));
    local_.clear();
    const auto now = Clock::now();
    last_placed_ = now;
    for (auto& c : conns_) {
      if (!c->retired && Expired(*c->lease, pool_.options_.max_lifetime, now)) c->retired = true;
      // What waits on a retired connection goes to another one.
      if (c->retired) {
        for (auto& j : c->round) {
          if (j->writes) --c->writes;
          jobs.push_back(std::move(j));
        }
        c->round.clear();
      }
    }
    awake_ =
        static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
          return !c->retired && (!c->inflight.empty() || !c->round.empty());
        }));
    for (auto& j : jobs) {
      Connection* best = nullptr;
      int best_rank = 0;
      std::size_t best_load = 0;
      for (auto& c : conns_) {
        if (c->retired) continue;
        const std::size_t load = c->inflight.size() + c->round.size();
        const int rank = Rank(*c);
        if (best == nullptr || rank < best_rank || (rank == best_rank && load < best_load)) {
          best = c.get();
          best_rank = rank;
          best_load = load;
        }
      }
      if (best == nullptr) {
        backlog_.push_back(std::move(j));
        continue;
      }
      if (best->inflight.empty() && best->round.empty()) ++awake_;
      j->writes = MayWrite(j->stmt.sql);
      if (j->writes) ++best->writes;
      best->round.push_back(std::move(j));
    }
  }

  // 0: awake with this turn's statements, 1: awake with statements in flight, 2: idle, 3: full
  // (kPackDepth statements, or one that may write while writes wait for the disk), 4: idle
  // while the awake limit holds (see AtAwakeLimit).
  int Rank(const Connection& c) const {
    const std::size_t load = c.inflight.size() + c.round.size();
    if (load >= kPackDepth || (writes_wait_ && c.writes > 0)) return 3;
    if (!c.round.empty()) return 0;
    if (load > 0) return 1;
    return AtAwakeLimit() ? 4 : 2;
  }

  // Whether the loop keeps its statements on the connections already awake, queued deeper, rather
  // than wake another server process: once awake_limit_ are awake, while reads and writes are
  // quick and writes do not wait for the disk. Over loopback with asynchronous commits, a flood
  // spread over every connection kept all 64 server processes waking and sleeping; they spent as
  // long waiting for a CPU as running, on a machine a third idle, and each message cost the
  // server twice the CPU it cost on eight connections. Durable commits need the connections:
  // each carries one commit at a time, and commits that wait together share a flush. Slow
  // statements keep the server's processes busy anyway, and more of them at once get more done.
  bool AtAwakeLimit() const {
    return awake_ >= awake_limit_ && !writes_wait_ && read_seconds_ < kQuickSeconds &&
           write_seconds_ < kQuickSeconds;
  }

  // Once no connection is left idle, the server gets more connections to work on, up to the
  // loop's share: an idle one is used only when every awake one is full, so that a flood's set
  // is found during its first burst and a spare is there when the load grows.
  void Grow() {
    if (Live() >= max_conns_ || AtAwakeLimit()) return;
    bool want = !backlog_.empty();
    if (!want && !conns_.empty()) {
      want = std::all_of(conns_.begin(), conns_.end(), [&](const std::unique_ptr<Connection>& c) {
        return c->retired || Rank(*c) != 2;
      });
    }
    if (!want) return;
    bool ask = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Opened but not taken in yet counts as there: else a second ask would overshoot the share.
      const std::size_t have = Live() + arrived_.size();
      if (wanted_ == 0 && have < max_conns_) {
        // As many again as there are, so that a flood finds its set within a few rounds.
        wanted_ = std::clamp<std::size_t>(have, 1, max_conns_ - have);
        ask = true;
      }
    }
    if (ask) connector_cv_.notify_one();
  }

  // Sends each connection's share of this turn: corked, so that several statements leave in one
  // segment and wake the server once.
  void SendRound() {
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Connection& c = *conns_[i];
      if (c.round.empty() || c.retired) continue;
      PGconn* pg = c.lease->handle();
      const bool cork = c.cork && c.round.size() > 1;
      if (cork) SetCork(c, 1);
      std::vector<std::unique_ptr<Job>> round = std::move(c.round);
      c.round.clear();
      bool ok = true;
      for (auto& j : round) {
        if (!ok) {
          if (j->writes) --c.writes;
          backlog_.push_back(std::move(j));  // never sent: it goes to another connection
          unsent_ = true;
          continue;
        }
        ok = Send(c, *j);
        j->sent = Clock::now();
        c.inflight.push_back(std::move(j));
      }
      if (cork && ok) SetCork(c, 0);
      const int flushed = ok ? PQflush(pg) : -1;
      if (flushed < 0) {
        Lose(c, PQerrorMessage(pg));
        continue;
      }
      WantWrite(c, flushed == 1);
    }
  }

  void SetCork(Connection& c, int on) {
    if (::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) c.cork = false;
  }

  bool Send(Connection& c, Job& j) {
    PGconn* pg = c.lease->handle();
    std::vector<const char*> values(j.params.size(), nullptr);
    for (std::size_t i = 0; i < j.params.size(); ++i) {
      if (j.params[i]) values[i] = j.params[i]->c_str();
    }
    j.stage = Job::Stage::kQuery;
    bool ok = true;
    bool prepare = false;
    const char* name = c.lease->StartPrepare(j.stmt.name, &prepare);
    if (prepare) {
      j.stage = Job::Stage::kPrepare;
      c.preparing.insert(j.stmt.name);
      ok = PQsendPrepare(pg, name, std::string(j.stmt.sql).c_str(), 0, nullptr) == 1;
    } else {
      j.behind_prepare = c.preparing.contains(j.stmt.name);
    }
    // A sync after every statement makes it a transaction of its own.
    return ok &&
           PQsendQueryPrepared(pg, name, static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 0) == 1 &&
           PQpipelineSync(pg) == 1;
  }

  void WantWrite(Connection& c, bool on) {
    if (c.want_write == on) return;
    c.want_write = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Reads what arrived on a connection and hands over every outcome that is complete.
  void Service(Connection& c, std::uint32_t events, std::vector<std::unique_ptr<Job>>& finished) {
    PGconn* pg = c.lease->handle();
    if ((events & EPOLLOUT) != 0) {
      const int flushed = PQflush(pg);
      if (flushed < 0) return Lose(c, PQerrorMessage(pg), &finished);
      WantWrite(c, flushed == 1);
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
    if (PQconsumeInput(pg) == 0) {
      // What arrived before the loss (the server's own reason, typically) is still read.
      TakeResults(c, finished);
      return Lose(c, PQerrorMessage(pg), &finished);
    }
    TakeResults(c, finished);
    if (PQstatus(pg) == CONNECTION_BAD) Lose(c, PQerrorMessage(pg), &finished);
  }

  void TakeResults(Connection& c, std::vector<std::unique_ptr<Job>>& finished) {
    PGconn* pg = c.lease->handle();
    while (!c.inflight.empty() && PQisBusy(pg) == 0) {
      Job& front = *c.inflight.front();
      PGresultPtr r(PQgetResult(pg));
      if (!r) {
        // The end of one command's results: the prepare's, then the statement's.
        if (front.stage == Job::Stage::kPrepare) {
          front.stage = Job::Stage::kQuery;
          c.lease->EndPrepare(front.stmt.name, !front.error);
          c.preparing.erase(front.stmt.name);
          if (front.error) {
            c.prepare_failed[front.stmt.name] = *front.error;
          } else {
            c.prepare_failed.erase(front.stmt.name);
          }
        } else if (front.stage == Job::Stage::kQuery) {
          front.stage = Job::Stage::kSync;
        } else {
          break;  // the sync has not arrived yet
        }
        continue;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          if (front.behind_prepare && front.error) {
            auto failed = c.prepare_failed.find(front.stmt.name);
            if (failed != c.prepare_failed.end()) front.error = failed->second;
          }
          if (front.writes) --c.writes;
          Observe(c, front, Clock::now());
          finished.push_back(std::move(c.inflight.front()));
          c.inflight.pop_front();
          break;
        case PGRES_COMMAND_OK:
          break;
        case PGRES_TUPLES_OK:
          if (front.stage == Job::Stage::kQuery && !front.error) front.rows = RowsOf(r.get());
          break;
        case PGRES_PIPELINE_ABORTED:
          if (!front.error) front.error = "statement skipped after an earlier error";
          break;
        default:
          if (!front.error) front.error = PQresultErrorMessage(r.get());
          break;
      }
    }
  }

  // The connection is gone: its statements in flight fail as unavailable, and it goes back to
  // the pool to be closed. Runs their completions at once unless `finished` collects them.
  void Lose(Connection& c, std::string message,
            std::vector<std::unique_ptr<Job>>* finished = nullptr) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (message.empty()) message = "connection to the server was lost";
    std::vector<std::unique_ptr<Job>> failed;
    for (auto& j : c.inflight) {
      j->lost = true;
      if (!j->error) j->error = message;
      failed.push_back(std::move(j));
    }
    c.inflight.clear();
    for (auto& j : c.round) backlog_.push_back(std::move(j));
    c.round.clear();
    c.writes = 0;
    c.lease->MarkLost(message);
    c.lease.MarkBroken();
    c.retired = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    // The client may have closed the socket already, and its number may come back with the
    // next connection: nothing of this one may unregister it.
    c.fd = -1;
    if (finished != nullptr) {
      for (auto& j : failed) finished->push_back(std::move(j));
    } else {
      for (auto& j : failed) Finish(std::move(j));
    }
  }

  // Gives back the connections that are retired and idle, and all of them once none has had a
  // statement for the linger time.
  void Prune() {
    const auto linger = pool_.options_.submit_linger;
    const bool quiet = Clock::now() - last_placed_ >= linger;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Connection& c = **it;
      const bool idle = c.inflight.empty() && c.round.empty();
      if (idle && (c.retired || quiet)) {
        if (c.fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        it = conns_.erase(it);  // the lease goes back to the pool
        pool_.submitted_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }

  // Opens the connections the loop asks for, up to kParallelOpens at once: opening one takes
  // the server a few milliseconds, and a flood's set is wanted within its first burst.
  void Connect() {
    for (;;) {
      std::size_t n = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        connector_cv_.wait(lock, [&] { return stopping_ || wanted_ > 0; });
        if (stopping_) return;
        n = std::min(wanted_, kParallelOpens);
      }
      std::vector<std::optional<Result<Lease>>> got(n);
      if (auto self = self_.lock()) {
        auto open = [&](std::size_t i) {
          got[i].emplace(self->Acquire(self, Context::Background()));
        };
        std::vector<std::thread> helpers;
        for (std::size_t i = 1; i < n; ++i) {
          try {
            helpers.emplace_back(open, i);
          } catch (const std::system_error&) {
            open(i);  // no thread to be had: this one opens it itself
          }
        }
        open(0);
        for (auto& t : helpers) t.join();
      } else {
        for (auto& g : got) g.emplace(Error(kClosedError));
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& g : got) {
          if (g->ok()) {
            if (wanted_ > 0) --wanted_;
            arrived_.push_back(std::move(g->value()));
          } else {
            wanted_ = 0;  // asked for again by what still waits
            connect_error_ = g->error();
          }
        }
        wake = std::exchange(sleeping_, false);
      }
      if (wake) Wake();
    }
  }

  Impl& pool_;
  const std::weak_ptr<Impl> self_;
  const std::size_t max_conns_;
  const std::size_t awake_limit_;  // see AtAwakeLimit
  int epoll_ = -1;
  int wake_ = -1;

  // Shared with the submitters and the connector.
  std::mutex mu_;
  std::vector<std::unique_ptr<Job>> queue_;
  std::vector<Lease> arrived_;
  std::optional<Error> connect_error_;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::size_t wanted_ = 0;  // connections asked of the connector and not opened yet
  std::condition_variable connector_cv_;

  // The loop thread's own.
  std::vector<std::unique_ptr<Job>> local_;    // submitted on this thread, not placed yet
  std::vector<std::unique_ptr<Job>> backlog_;  // waiting for a connection
  bool unsent_ = false;                        // SendRound put statements back in the backlog
  std::vector<std::unique_ptr<Connection>> conns_;
  Clock::time_point last_placed_ = Clock::now();
  // Mean seconds the server took for a read and for a write (see Observe); until measured,
  // writes are taken to wait for the disk.
  double read_seconds_ = 0;
  double write_seconds_ = 0.001;
  bool writes_wait_ = true;
  std::size_t awake_ = 0;        // connections with statements in flight or placed, as of Place
  std::size_t shown_awake_ = 0;  // this loop's part of PoolStats::awake

  std::thread thread_;
  std::thread connector_;
};

thread_local Pool::Impl::Loop* Pool::Impl::Loop::t_current = nullptr;

Pool::Impl::~Impl() { Close(); }

void Pool::Impl::Submit(const std::shared_ptr<Impl>& self, const Statement& stmt,
                        std::vector<Value> params, Completion done) {
  if (closed_flag_.load(std::memory_order_acquire)) {
    done(Error(kClosedError));
    return;
  }
  auto job = std::make_unique<Job>();
  job->stmt = stmt;
  job->params = ParamTexts(params);
  job->done = std::move(done);
  job->start = Clock::now();
  Loop* loop = Loop::t_current;
  if ((loop == nullptr || loop->pool() != this) &&
      !loops_started_.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(loops_mu_);
    if (closed_flag_.load(std::memory_order_acquire)) {
      lock.unlock();
      Completion fail = std::move(job->done);
      fail(Error(kClosedError));
      return;
    }
    if (loops_.empty()) {
      // Every thread needs a connection of its own, and together they hold at most max_shared
      // (one at the least): no more threads than that, and the connections split between them.
      const std::size_t conns = std::max<std::size_t>(1, options_.max_shared);
      const std::size_t threads =
          std::clamp<std::size_t>(options_.event_threads, std::size_t{1}, conns);
      const std::size_t awake = options_.awake_limit == 0 ? conns : options_.awake_limit;
      for (std::size_t i = 0; i < threads; ++i) {
        const std::size_t share = conns / threads + (i < conns % threads ? 1 : 0);
        const std::size_t awake_share = awake / threads + (i < awake % threads ? 1 : 0);
        loops_.push_back(std::make_unique<Loop>(*this, self, share, awake_share));
      }
      loops_started_.store(true, std::memory_order_release);
    }
  }
  if (loop == nullptr || loop->pool() != this) {
    // Set once and never changed after loops_started_: read without the lock.
    const std::uint64_t pick =
        t_affinity ? *t_affinity : next_loop_.fetch_add(1, std::memory_order_relaxed);
    loop = loops_[static_cast<std::size_t>(pick % loops_.size())].get();
  }
  loop->Push(std::move(job));
}

void Pool::Impl::StopLoops() {
  // The loops themselves stay until the pool's state ends: a Submit that raced with the close
  // may still be handing a job to one, which then fails it.
  std::lock_guard<std::mutex> lock(loops_mu_);
  for (auto& l : loops_) l->Stop();
}

SubmitAffinity::SubmitAffinity(std::uint64_t key) : outer_(t_affinity) { t_affinity = key; }

SubmitAffinity::~SubmitAffinity() { t_affinity = outer_; }

LeaseScope::LeaseScope() : outermost_(!t_scope.open) { t_scope.open = true; }

LeaseScope::~LeaseScope() {
  if (!outermost_) return;
  ScopeState state = std::move(t_scope);
  t_scope = ScopeState{};
  if (state.shared != nullptr) state.pool->Detach(state.shared, false);
  // The pool may end here, after its connection went back to it.
  state.pool.reset();
}

Result<std::shared_ptr<Pool>> Pool::Create(std::string conninfo, PoolOptions options) {
  std::vector<std::string> secrets = ConnInfoSecrets(conninfo);
  // Check the connection string's syntax now, as the PostgreSQL client does, without connecting.
  std::string error;
  ParsedConnInfo parsed = ParseConnInfo(conninfo, &error);
  if (!parsed) return Error(Redact(std::move(error), secrets));
  std::string effective = WithDefaultTimeouts(conninfo, parsed.get());
  return std::shared_ptr<Pool>(
      new Pool(std::make_shared<Impl>(std::move(effective), std::move(secrets), options)));
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leases and scopes still out keep the state alive; the pool itself is closed now.
Pool::~Pool() { impl_->Close(); }

Status Pool::Ping(const Context& ctx) {
  static constexpr Statement kPing{"kovra_ping", "SELECT 1"};
  auto r = impl_->Run(impl_, ctx, kPing, {}, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

Result<std::optional<Row>> Pool::QueryRow(const Context& ctx, const Statement& stmt,
                                          std::vector<Value> params) {
  auto r = impl_->Run(impl_, ctx, stmt, params, true);
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(r->front()));
}

Result<std::vector<Row>> Pool::Query(const Context& ctx, const Statement& stmt,
                                     std::vector<Value> params) {
  return impl_->Run(impl_, ctx, stmt, params, true);
}

Status Pool::Exec(const Context& ctx, const Statement& stmt, std::vector<Value> params) {
  auto r = impl_->Run(impl_, ctx, stmt, params, false);
  if (!r.ok()) return r.error();
  return common::Ok();
}

void Pool::Close() { impl_->Close(); }

void Pool::Submit(const Statement& stmt, std::vector<Value> params, Completion done) {
  impl_->Submit(impl_, stmt, std::move(params), std::move(done));
}

void Pool::SubmitRow(const Statement& stmt, std::vector<Value> params,
                     std::function<void(Result<std::optional<Row>>)> done) {
  Submit(stmt, std::move(params), [done = std::move(done)](Result<std::vector<Row>> rows) {
    if (!rows.ok()) return done(rows.error());
    if (rows->empty()) return done(std::optional<Row>());
    done(std::optional<Row>(std::move(rows->front())));
  });
}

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
