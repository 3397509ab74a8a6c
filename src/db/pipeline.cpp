#include "db/pipeline.hpp"

#include <utility>

namespace db::internal {

bool Pipeline::Send(Pending& p, std::string_view sql, const ParamList& params, bool flush_prepare) {
  PGconn* c = pg_.get();
  // The parameters' texts as the client takes them, a null pointer for NULL; on the stack for
  // the statements we have (a handful of parameters each).
  constexpr std::size_t kInline = 16;
  const char* inline_values[kInline];
  std::vector<const char*> more;
  const char** values = inline_values;
  if (params.size() > kInline) {
    more.resize(params.size());
    values = more.data();
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i] ? params[i]->c_str() : nullptr;
  }

  if (inflight_.empty()) Waiting(Clock::now());
  inflight_.push_back(&p);
  p.stage = Stage::kQuery;
  p.behind_prepare = false;
  bool ok = true;
  auto it = prepared_.find(p.name);
  if (it == prepared_.end()) {
    it = prepared_.emplace(p.name, Prepared{std::string(p.name), false}).first;
    p.stage = Stage::kPrepare;
    ok = PQsendPrepare(c, it->second.name.c_str(), std::string(sql).c_str(), 0, nullptr) == 1 &&
         (!flush_prepare || PQsendFlushRequest(c) == 1);
  } else {
    p.behind_prepare = !it->second.ready;
  }
  return ok &&
         PQsendQueryPrepared(c, it->second.name.c_str(), static_cast<int>(params.size()), values,
                             nullptr, nullptr, 0) == 1 &&
         PQpipelineSync(c) == 1;
}

int Pipeline::Flush(std::vector<Pending*>& finished) {
  const int flushed = PQflush(pg_.get());
  if (flushed < 0) Lose(PQerrorMessage(pg_.get()), finished);
  return flushed;
}

bool Pipeline::Consume(std::vector<Pending*>& finished) {
  if (PQconsumeInput(pg_.get()) != 0) return true;
  TakeResults(finished);
  Lose(PQerrorMessage(pg_.get()), finished);
  return false;
}

void Pipeline::TakeResults(std::vector<Pending*>& finished) {
  PGconn* c = pg_.get();
  while (!inflight_.empty() && PQisBusy(c) == 0) {
    Pending& front = *inflight_.front();
    PGresultPtr r(PQgetResult(c));
    if (!r) {
      if (!EndCommand(front)) break;  // the sync has not arrived yet
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        EndStatement(front);
        inflight_.pop_front();
        finished.push_back(&front);
        if (inflight_.empty()) {
          Idle();
        } else {
          Waiting(Clock::now());
        }
        break;
      case PGRES_COMMAND_OK:
        break;
      case PGRES_TUPLES_OK:
        if (front.stage == Stage::kQuery && front.want_rows && !front.error) {
          front.rows = RowsOf(r.get());
        }
        break;
      case PGRES_PIPELINE_ABORTED:
        // Only a failed prepare before it in the same transaction skips a statement; that
        // failure is the statement's error.
        if (!front.error) front.error = "statement skipped after an earlier error";
        break;
      default:
        if (!front.error) {
          front.error = PQresultErrorMessage(r.get());
          const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
          front.sqlstate = state != nullptr ? state : "";
        }
        break;
    }
  }
  if (PQstatus(c) == CONNECTION_BAD) Lose(PQerrorMessage(c), finished);
}

// The end of one command's results: the prepare's, then the statement's. False at the sync's
// place, which a result, not an end, closes.
bool Pipeline::EndCommand(Pending& front) {
  if (front.stage == Stage::kPrepare) {
    front.stage = Stage::kQuery;
    EndPrepare(front);
    return true;
  }
  if (front.stage == Stage::kQuery) {
    front.stage = Stage::kSync;
    return true;
  }
  return false;
}

// The outcome of the prepare `p` sent: the statement is ready for everyone, or, when the
// prepare failed, not prepared after all, and the next use prepares it again.
void Pipeline::EndPrepare(const Pending& p) {
  auto it = prepared_.find(p.name);
  if (it == prepared_.end()) return;
  if (p.error) {
    prepared_.erase(it);
    prepare_failed_.insert(p.name);
  } else {
    it->second.ready = true;
    prepare_failed_.erase(p.name);
  }
}

void Pipeline::EndStatement(Pending& p) {
  if (!p.behind_prepare || !p.error || !prepare_failed_.contains(p.name)) return;
  // It met no prepared statement and did nothing; its owner sends it again.
  p.resend = true;
  p.error.reset();
  p.sqlstate.clear();
  p.rows.clear();
}

void Pipeline::Waiting(Clock::time_point since) {
  waiting_since_ = since;
  waiting_ticks_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
}

void Pipeline::Lose(std::string message, std::vector<Pending*>& finished) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (!lost_) {
    lost_ = true;
    lost_message_ = message.empty() ? "connection to the server was lost" : std::move(message);
  }
  for (Pending* p : inflight_) {
    p->lost = true;
    if (!p->error) p->error = lost_message_;
    finished.push_back(p);
  }
  inflight_.clear();
  Idle();
}

void Pipeline::Drain(std::vector<Pending*>& out) {
  for (Pending* p : inflight_) out.push_back(p);
  inflight_.clear();
  Idle();
}

}  // namespace db::internal
