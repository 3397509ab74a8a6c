#pragma once

// The client library's C objects, each owned by a pointer that frees it with its own function,
// and the two conversions between our values and the client's text. For the driver's own files
// only: no other folder sees a libpq type.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace db::internal {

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

/// The text form of each parameter; nullopt is SQL NULL.
using ParamList = std::vector<std::optional<std::string>>;
ParamList ParamTexts(const std::vector<Value>& params);

/// The rows of a result, as text.
std::vector<Row> RowsOf(const PGresult* r);

}  // namespace db::internal
