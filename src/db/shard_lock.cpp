#include "db/shard_lock.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/int64.hpp"
#include "db/conninfo.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAllShards = -1;  // the second key of the lock on every shard at once
// How often the connection is asked whether it still lives, and how long an answer may take.
constexpr auto kWatchInterval = std::chrono::seconds(1);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// The one-line text of the connection's last error.
std::string ErrorOf(PGconn* conn) {
  std::string e = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  std::replace(e.begin(), e.end(), '\n', ' ');
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e;
}

// Whether a lock that another session holds is taken on two int4 keys (`shared`: its shared
// form). nullopt when the statement failed.
std::optional<bool> TryLock(PGconn* conn, std::int32_t app, int shard, bool shared) {
  const std::string k1 = std::to_string(app), k2 = std::to_string(shard);
  const char* params[] = {k1.c_str(), k2.c_str()};
  const char* sql = shared ? "SELECT pg_try_advisory_lock_shared($1::int4, $2::int4)"
                           : "SELECT pg_try_advisory_lock($1::int4, $2::int4)";
  PGresult* r = PQexecParams(conn, sql, 2, nullptr, params, nullptr, nullptr, 0);
  std::optional<bool> got;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    got = std::string_view(PQgetvalue(r, 0, 0)) == "t";
  }
  PQclear(r);
  return got;
}

// The lowest shard whose lock another session of the application holds; nullopt when none is
// (only the lock on every shard, or nothing any more).
std::optional<int> HeldShard(PGconn* conn, std::int32_t app) {
  const std::string k1 = std::to_string(static_cast<std::uint32_t>(app));
  const char* params[] = {k1.c_str()};
  PGresult* r = PQexecParams(conn,
                             "SELECT min(objid::int8) FROM pg_locks WHERE locktype = 'advisory' "
                             "AND classid = $1::oid AND objsubid = 2 AND granted "
                             "AND pid <> pg_backend_pid() AND objid <> 4294967295",
                             1, nullptr, params, nullptr, nullptr, 0);
  std::optional<int> shard;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) {
    shard = static_cast<int>(common::ParseInt64(PQgetvalue(r, 0, 0)).value_or(0));
  }
  PQclear(r);
  return shard;
}

std::string TakenBy(int shard) {
  return fmt::format("shard {} is already run by another process on this database", shard);
}

}  // namespace

class ShardLock::Impl {
 public:
  Impl(std::string conninfo, std::vector<std::string> secrets, std::int32_t app,
       std::vector<int> shards, LostFn lost)
      : conninfo_(std::move(conninfo)),
        secrets_(std::move(secrets)),
        app_(app),
        shards_(std::move(shards)),
        lost_(std::move(lost)) {}

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (conn_ != nullptr) PQfinish(conn_);
  }

  common::Status Connect() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn_) == CONNECTION_OK) return common::Ok();
    return common::Error(internal::Redact(ErrorOf(conn_), secrets_));
  }

  // The first taking: every lock, or the error naming a shard held elsewhere.
  common::Status TakeAll() {
    const bool all = shards_.empty();
    // A process that runs every shard holds the lock on all of them; every other process holds
    // it shared, so that each excludes the other.
    auto whole = TryLock(conn_, app_, kAllShards, !all);
    if (!whole) return common::Error(internal::Redact(ErrorOf(conn_), secrets_));
    if (!*whole) {
      if (!all) return common::Error(TakenBy(shards_.front()) + " (one that runs every shard)");
      return common::Error(TakenBy(HeldShard(conn_, app_).value_or(0)));
    }
    for (int shard : shards_) {
      auto got = TryLock(conn_, app_, shard, false);
      if (!got) return common::Error(internal::Redact(ErrorOf(conn_), secrets_));
      if (!*got) return common::Error(TakenBy(shard));
    }
    return common::Ok();
  }

  void StartWatch() {
    watcher_ = std::thread([this] { Watch(); });
  }

  std::vector<int> shards() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shards_;
  }

 private:
  void Watch() {
    bool lost = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, kWatchInterval, [this] { return stop_; })) return;
      }
      if (!lost && Probe()) continue;
      // The locks went with the connection: take them again on a new one, or give up the
      // shards another process took meanwhile. Until the database answers, try each interval.
      lost = true;
      if (!Connect().ok()) continue;
      lost = !Retake();
    }
  }

  // Takes every lock again on a fresh connection; false when the connection failed on the way.
  bool Retake() {
    const bool all = shards_.empty();
    auto whole = TryLock(conn_, app_, kAllShards, !all);
    if (!whole) return false;
    std::vector<int> kept, gone;
    for (int shard : shards()) {
      auto got = *whole ? TryLock(conn_, app_, shard, false) : std::optional<bool>(false);
      if (!got) return false;
      (*got ? kept : gone).push_back(shard);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      shards_ = kept;
    }
    for (int shard : gone) lost_(shard);
    if (all && !*whole) {
      // Another process runs every shard now: this one runs none of them any more.
      lost_(kAllShards);
    }
    return true;
  }

  // Whether the connection still answers, within kProbeTimeout.
  bool Probe() {
    if (PQstatus(conn_) != CONNECTION_OK || PQsendQuery(conn_, "SELECT 1") == 0) return false;
    const auto deadline = Clock::now() + kProbeTimeout;
    while (true) {
      if (PQconsumeInput(conn_) == 0) return false;
      if (PQisBusy(conn_) == 0) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    }
    bool ok = true;
    while (PGresult* r = PQgetResult(conn_)) {
      ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    return ok && PQstatus(conn_) == CONNECTION_OK;
  }

  const std::string conninfo_;
  const std::vector<std::string> secrets_;
  const std::int32_t app_;
  PGconn* conn_ = nullptr;  // used by the creating thread until StartWatch, then by the watcher
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> shards_;  // guarded by mu_ once the watch runs
  LostFn lost_;
  std::thread watcher_;
};

common::Result<std::unique_ptr<ShardLock>> ShardLock::Take(const std::string& conninfo,
                                                           std::string_view app_id,
                                                           std::vector<int> shards, LostFn lost) {
  auto info = internal::ParseConnInfo(conninfo);
  if (!info.ok()) return info.error();
  auto impl = std::make_unique<Impl>(info->effective, info->secrets, AppKey(app_id),
                                     std::move(shards), std::move(lost));
  if (auto st = impl->Connect(); !st.ok()) return st.error();
  if (auto st = impl->TakeAll(); !st.ok()) return st.error();
  impl->StartWatch();
  return std::unique_ptr<ShardLock>(new ShardLock(std::move(impl)));
}

ShardLock::ShardLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShardLock::~ShardLock() = default;

std::vector<int> ShardLock::shards() const { return impl_->shards(); }

std::int32_t ShardLock::AppKey(std::string_view app_id) {
  // Not a snowflake (the configuration does not insist): any stable number will do.
  const std::uint64_t id =
      common::ParseUint64(app_id).value_or(std::hash<std::string_view>{}(app_id));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id ^ (id >> 32)));
}

}  // namespace db
