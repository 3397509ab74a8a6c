// Import of a large guild: 1,000,000 members from CSV and from JSON (the players shape) through
// the real `kovra-bot import`, on a throwaway PostgreSQL cluster of this run's own. Each file is
// imported twice: into an empty guild, then again over the rows it wrote (every member a
// conflict, under the default --on-conflict max). Reports the wall time and the peak resident
// set of the import process (wait4's ru_maxrss).
//
//   import_bench [--members=1000000] [--bot=PATH]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/pg_cluster.hpp"
#include "support/process.hpp"

namespace {

struct Run {
  int status = -1;
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs the binary with DB_HOST and the arguments; its standard output goes to /dev/null.
Run Import(const std::string& bot, const std::string& db_host,
           const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bot};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string env_db = "DB_HOST=" + db_host;
  char* envp[] = {const_cast<char*>(env_db.c_str()), nullptr};
  std::fflush(stdout);  // or the child would write what is buffered a second time
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execve(bot.c_str(), cargv.data(), envp);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_rss_kib = usage.ru_maxrss;
  return r;
}

void WriteFiles(const std::string& dir, long members) {
  std::ofstream csv(dir + "/members.csv");
  std::ofstream json(dir + "/members.json");
  csv << "user_id,level,xp\n";
  json << "{\"players\": [\n";
  for (long i = 0; i < members; ++i) {
    const long long user = 400000000000000000LL + i;
    const long level = i % 200;
    const long xp = level * 150 + i % 97;
    csv << user << ',' << level << ',' << xp << '\n';
    json << (i ? ",\n" : "") << "{\"id\": \"" << user << "\", \"level\": " << level
         << ", \"xp\": " << xp << ", \"username\": \"member" << i << "\"}";
  }
  json << "\n]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  long members = 1000000;
  std::string bot = testsupport::BotBinary();
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--members=", 10) == 0) members = std::atol(argv[i] + 10);
    if (std::strncmp(argv[i], "--bot=", 6) == 0) bot = argv[i] + 6;
  }
  testsupport::PrivateCluster cluster;
  if (!cluster.ok()) return 1;
  testsupport::TempDir dir;
  WriteFiles(dir.path().string(), members);
  std::printf("%ld members; wall time and peak RSS of `kovra-bot import`\n", members);
  std::printf("%-6s %-10s %9s %12s\n", "file", "guild", "seconds", "peak RSS MiB");
  long guild = 900000000000000001;
  for (const char* file : {"members.csv", "members.json"}) {
    const std::string path = dir.path().string() + "/" + file;
    for (const char* phase : {"empty", "conflicts"}) {
      Run r = Import(bot, cluster.url(), {"import", "--guild", std::to_string(guild), path});
      if (r.status != 0) {
        std::fprintf(stderr, "import of %s failed with status %d\n", file, r.status);
        return 1;
      }
      std::printf("%-6s %-10s %9.2f %12.1f\n", std::strchr(file, '.') + 1, phase, r.seconds,
                  r.peak_rss_kib / 1024.0);
    }
    ++guild;
  }
  auto rows = testsupport::QuerySQL("SELECT count(*) FROM levels", cluster.url());
  std::printf("rows in levels: %s\n", rows.at(0).at(0).value_or("?").c_str());
  return 0;
}
