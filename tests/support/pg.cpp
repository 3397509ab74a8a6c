#include "support/pg.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pqxx/pqxx>
#include <random>

namespace testsupport {
namespace {

// Defaults for the variables that locate the fixture's database and the bot binary, so that a
// test program run by hand from the build folder finds them too.
const bool kDefaultsSet = [] {
  ::setenv("KOVRA_PG_URL_FILE", KOVRA_BINARY_DIR "/pgtest/url", 0);
  ::setenv("KOVRA_BOT_BIN", KOVRA_BINARY_DIR "/kovra-bot", 0);
  return true;
}();

}  // namespace

std::string TestDatabaseURL() {
  if (const char* url = std::getenv("TEST_DATABASE_URL"); url != nullptr && *url != '\0') {
    return url;
  }
  const char* file = std::getenv("KOVRA_PG_URL_FILE");
  if (file != nullptr) {
    std::ifstream in(file);
    std::string url;
    if (in && std::getline(in, url) && !url.empty()) return url;
  }
  std::cerr << "no test database: set TEST_DATABASE_URL or run the tests through ctest, whose "
               "fixture starts one (KOVRA_PG_URL_FILE="
            << (file ? file : "unset") << ")\n";
  std::abort();
}

void ExecSQL(const std::string& sql) {
  try {
    pqxx::connection c(TestDatabaseURL());
    pqxx::nontransaction w(c);
    w.exec(sql);
  } catch (const std::exception& e) {
    std::cerr << "test SQL failed: " << e.what() << "\n";
    std::abort();
  }
}

long long UniqueGuildID() {
  // Distinct across the processes of one run (pid and time) and within one (counter).
  static std::atomic<long long> counter{0};
  static const long long base = [] {
    std::mt19937_64 gen(static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 16)));
    return static_cast<long long>(gen() % 1000000000ULL) * 1000000LL + 100000000000000000LL;
  }();
  return base + counter.fetch_add(1);
}

}  // namespace testsupport
