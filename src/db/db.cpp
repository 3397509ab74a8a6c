#include "db/db.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <libpq-fe.h>

#include <pqxx/pqxx>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/int64.hpp"
#include "config/config.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClosedError = "sql: database is closed";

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
  Impl(std::string conninfo, PoolOptions options)
      : conninfo_(std::move(conninfo)), options_(options) {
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
      return Error(e.what());
    } catch (const pqxx::in_doubt_error& e) {
      conn.MarkBroken();
      return Error(e.what());
    } catch (const std::exception& e) {
      if (!conn->c->is_open()) conn.MarkBroken();
      return Error(e.what());
    }
  }

 private:
  Result<std::unique_ptr<Conn>> Connect() {
    try {
      auto conn = std::make_unique<Conn>();
      conn->c = std::make_unique<pqxx::connection>(conninfo_);
      conn->created = Clock::now();
      return conn;
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  const std::string conninfo_;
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
  // Check the connection string's syntax now, as the PostgreSQL client does, without connecting.
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err != nullptr ? err : "invalid connection string";
    if (err != nullptr) PQfreemem(err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Error(message);
  }
  PQconninfoFree(parsed);
  return std::shared_ptr<Pool>(
      new Pool(std::make_unique<Impl>(std::move(conninfo), options)));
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
  return Error("column index " + std::to_string(column) + " out of range (" +
               std::to_string(size) + " columns)");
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
