/*
 * Runs SQL and COPY transfers over a single libpq connection and turns the outcomes into Status
 * and Result values. Opening checks the string, connects and sets up the session; after that,
 * plain statements, queries and both COPY directions all pass through one shared runner. Copying
 * in takes three steps in order: begin, any number of data chunks, then the end, which is where
 * the server's verdict is read. Copying out does it all in one call. Error texts built from
 * libpq's messages go through one function that blanks out the connection string's password and
 * flattens them to one line.
 */
#include "db/admin_conn.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace db {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The password a connection string carries, decoded, or "" when it has none.
std::string PasswordOf(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  // A string that does not parse yields no option list, so it counts as having no password.
  if (options == nullptr) return "";
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);
  return password;
}

// The client's message on one line (libpq ends its texts with a line feed and may put a hint on
// a second line), with the password replaced.
std::string OneLine(std::string message, const std::string& password) {
  // An empty password would match at every position, so the loop must not run for it.
  if (!password.empty()) {
    // The search resumes behind the inserted marker. Starting over would never end for a password
    // such as "red", which the marker itself contains.
    for (std::size_t pos = message.find(password); pos != std::string::npos;
         pos = message.find(password, pos + kRedacted.size())) {
      message.replace(pos, password.size(), kRedacted);
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // This comes after the replacement: a password holding a tab would no longer match once its tab
  // had become a space.
  for (char& c : message) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return message;
}

// Gives a parameter in PostgreSQL's text form: 42 becomes "42", true becomes "t". nullopt stands
// for SQL NULL, which stays distinct from an empty string.
std::optional<std::string> ParamText(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "t" : "f");
  return std::get<std::string>(v);
}

}  // namespace

// Owns the connection and closes it on destruction, together with the password that error texts
// must not show.
class AdminConn::Impl {
 public:
  Impl(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {}
  ~Impl() { PQfinish(conn_); }

  // An empty `what` falls back to the connection's own last message, so a result without an error
  // text still gets one.
  Error Fail(std::string_view what = "") const {
    std::string message(what.empty() ? PQerrorMessage(conn_) : what);
    return Error(OneLine(std::move(message), password_));
  }

  // Runs the text (PQexec without parameters, so that it may hold several statements); an error
  // result is the server's message.
  Result<PGresultPtr> Run(std::string_view sql, const std::vector<Value>& params) {
    const std::string text(sql);
    PGresultPtr r;
    if (params.empty()) {
      r.reset(PQexec(conn_, text.c_str()));
    } else {
      std::vector<std::optional<std::string>> texts;
      std::vector<const char*> values;
      for (const Value& v : params) texts.push_back(ParamText(v));
      // The pointers are taken only once `texts` is complete, since a reallocation while it grows
      // could move the strings they point into.
      for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
      r.reset(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0));
    }
    if (r == nullptr) return Fail();
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      // The COPY states count as success here; callers that need one check for it themselves.
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
        return r;
      default:
        return Fail(PQresultErrorMessage(r.get()));
    }
  }

  // The COPY's final result, read after its data ended.
  Status Finish() {
    Status st;
    // libpq accepts no new command until PQgetResult has returned null, so the loop drains every
    // result and keeps only the first error.
    while (PGresultPtr r{PQgetResult(conn_)}) {
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && st.ok()) {
        st = Fail(PQresultErrorMessage(r.get()));
      }
    }
    return st;
  }

  PGconn* conn_;
  std::string password_;
};

Result<std::unique_ptr<AdminConn>> AdminConn::Open(const std::string& conninfo,
                                                   const std::string& application_name) {
  // The pool parses the string as the bot does and words a malformed one without its secrets.
  if (auto parsed = Pool::Create(conninfo); !parsed.ok()) return parsed.error();
  // Later entries win over earlier ones, and the connection string is expanded at "dbname". So its
  // own connect_timeout replaces the 10 seconds, while a non-empty application_name argument
  // replaces the one it holds.
  const char* keywords[] = {"connect_timeout", "dbname", "application_name", nullptr};
  const char* values[] = {"10", conninfo.c_str(), application_name.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return Error("out of memory");
  // Built before the status check, because a failed connection must be closed with PQfinish too
  // and its message needs the password removed.
  auto impl = std::make_unique<Impl>(conn, PasswordOf(conninfo));
  if (PQstatus(conn) != CONNECTION_OK) return impl->Fail();
  std::unique_ptr<AdminConn> out(new AdminConn(std::move(impl)));
  // Two statements in one text work because no parameters are passed, which selects PQexec. A
  // timeout of 0 lifts the limit for long-running statements.
  if (auto st = out->Exec("SET statement_timeout = 0; SET client_min_messages = warning");
      !st.ok()) {
    return st.error();
  }
  return out;
}

AdminConn::AdminConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminConn::~AdminConn() = default;

Status AdminConn::Exec(std::string_view sql, const std::vector<Value>& params) {
  // A SELECT run for its effect (a lock, say) gives rows; that is success too.
  auto r = impl_->Run(sql, params);
  if (!r.ok()) return r.error();
  return {};
}

Result<std::vector<Row>> AdminConn::Query(std::string_view sql, const std::vector<Value>& params) {
  auto r = impl_->Run(sql, params);
  if (!r.ok()) return r.error();
  PGresult* res = r->get();
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(res)));
  for (int i = 0; i < PQntuples(res); ++i) {
    std::vector<std::optional<std::string>> fields;
    for (int j = 0; j < PQnfields(res); ++j) {
      if (PQgetisnull(res, i, j)) {
        fields.emplace_back();
      } else {
        // The explicit length is used rather than a terminator; a NULL field was already told
        // apart from an empty one above.
        fields.emplace_back(std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j)));
      }
    }
    rows.emplace_back(std::move(fields));
  }
  return rows;
}

Status AdminConn::BeginCopyIn(std::string_view sql) {
  auto r = impl_->Run(sql, {});
  if (!r.ok()) return r.error();
  if (PQresultStatus(r->get()) != PGRES_COPY_IN) return impl_->Fail("not a COPY FROM STDIN");
  return {};
}

Status AdminConn::PutCopyData(std::string_view data) {
  // Chunks need not end at row boundaries, as the server sees one continuous stream.
  if (PQputCopyData(impl_->conn_, data.data(), static_cast<int>(data.size())) != 1) {
    return impl_->Fail();
  }
  return {};
}

Status AdminConn::EndCopyIn() {
  // The null argument ends the data normally instead of aborting the COPY. Rows the server rejects
  // show up only in the results Finish reads.
  if (PQputCopyEnd(impl_->conn_, nullptr) != 1) return impl_->Fail();
  return impl_->Finish();
}

Status AdminConn::CopyOut(std::string_view sql, const CopyLineSink& sink) {
  auto r = impl_->Run(sql, {});
  if (!r.ok()) return r.error();
  if (PQresultStatus(r->get()) != PGRES_COPY_OUT) return impl_->Fail("not a COPY TO STDOUT");
  Status st;
  for (;;) {
    char* buf = nullptr;
    const int n = PQgetCopyData(impl_->conn_, &buf, 0);
    if (n < 0) break;  // -1: done; -2: an error, which the final result carries
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // After the sink fails, the remaining lines are still read but no longer handed over, so the
    // COPY runs to its end. The view points into libpq's buffer and is valid only during the call.
    if (st.ok()) st = sink(line);
    PQfreemem(buf);
  }
  Status finished = impl_->Finish();
  // The sink's error takes precedence over the server's.
  return st.ok() ? finished : st;
}

// Picks the first non-empty name from the connection string, then PGAPPNAME, then the fallback. A
// string that does not parse simply moves on to the next source.
std::string ApplicationNameOf(const std::string& conninfo, const std::string& fallback) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  std::optional<std::string> name;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "application_name" && o->val != nullptr && *o->val) {
      name = o->val;
    }
  }
  if (options != nullptr) PQconninfoFree(options);
  // As the client library does: the environment's name when the string gives none.
  if (const char* env = std::getenv("PGAPPNAME"); !name && env != nullptr && *env != '\0') {
    name = env;
  }
  return name.value_or(fallback);
}

}  // namespace db
