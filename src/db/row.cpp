// Rows as the pool hands them out, and the text forms values travel in.

#include <string>
#include <utility>

#include "common/int64.hpp"
#include "db/db.hpp"
#include "db/libpq.hpp"

namespace db {

namespace internal {

// Turns statement parameters into text on the way out and copies a libpq result into rows on the
// way back. Parameter i stays at index i, which is the position that $1, $2 and so on refer to.
// RowsOf keeps every cell as text, with SQL NULL as an empty optional, and the Row accessors
// convert a cell only when asked. They return bad indexes and unparsable text as errors, so
// repositories can pass these straight up.
ParamList ParamTexts(const std::vector<Value>& params) {
  ParamList texts(params.size());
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

std::vector<Row> RowsOf(const PGresult* r) {
  std::vector<Row> rows;
  const int n = PQntuples(r);
  const int columns = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::optional<std::string>> fields;
    fields.reserve(static_cast<std::size_t>(columns));
    for (int j = 0; j < columns; ++j) {
      // PQgetvalue gives an empty string for NULL too, so without this test NULL and '' would look
      // the same.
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

}  // namespace internal

// A column past the end counts as NULL here: with two columns, IsNull(2) is true while Int64(2) is
// an error.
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
  // Must come first, as operator[] does not check the index.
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
  // PostgreSQL prints a boolean as t or f, but a boolean cast to text as true or false.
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
  // NULL is a valid outcome here and must be caught before Int64, which reports it as an error.
  if (!fields_[column]) return std::optional<std::int64_t>();
  auto v = Int64(column);
  if (!v.ok()) return v.error();
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<std::string>> Row::NullableText(std::size_t column) const {
  if (column >= fields_.size()) return ColumnError(column, fields_.size());
  return fields_[column];
}

}  // namespace db
