#pragma once

#include <string>

namespace testsupport {

/// The URL of the test database: TEST_DATABASE_URL, else the one the CTest fixture wrote
/// (KOVRA_PG_URL_FILE). Aborts the test program with a clear message when neither is there: a
/// database test never skips silently.
std::string TestDatabaseURL();

/// Runs one SQL text (several statements allowed) on the test database; aborts on error.
void ExecSQL(const std::string& sql);

/// A guild id no other test uses in this run (tests share one database).
long long UniqueGuildID();

}  // namespace testsupport
