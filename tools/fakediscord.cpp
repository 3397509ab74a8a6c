// fakediscord: the local Discord emulator as a program, for the offline demo and for trying the
// bot by hand. It listens on 127.0.0.1 only.
//
// Usage: fakediscord [--port N] [--token T] [--heartbeat-ms N] [--deadline-ms N]
//                    [--identify-interval-ms N] [--privileged-intents N]
//                    [--shards N] [--max-concurrency N] [--max-guilds-per-shard N]
//   --shards                the recommended shard count GET /gateway/bot answers (default 1)
//   --max-concurrency       identify buckets, shard_id % N, one IDENTIFY each per interval
//   --max-guilds-per-shard  more guilds than this on one shard closes its IDENTIFY with 4011
//
// On start it seeds a demo guild (see fakediscord::example: #general, #level-ups, a voice
// channel, a hidden and a read-only channel, roles Member/Veteran/Admin and users alice, bob,
// carol, dave) and prints, one per line:
//   api_base=http://127.0.0.1:PORT/api/v10      (DISCORD_API_URL for the bot)
//   cdn_base=http://127.0.0.1:PORT              (DISCORD_CDN_URL for the bot)
//   gateway_url=ws://127.0.0.1:PORT/gateway
//   control_url=http://127.0.0.1:PORT/_control
//   token=<random token>                        (DISCORD_TOKEN for the bot; random per run
//                                                unless --token is given)
//   ready
// then runs until SIGINT or SIGTERM.
//
// Control protocol: one command per line, either on standard input (each answer is printed as
// one line on standard output) or as the body of POST /_control (the answer is the response
// body). Users may be named by id or username, channels by id or name, or "dm" for the user's
// DM channel with the bot. Commands:
//   message <user> <channel|dm> <text...>          inject MESSAGE_CREATE -> {"message_id":...}
//   command <user> <channel|dm> <name> [options]   inject INTERACTION_CREATE for a slash
//                                                  command; options is Discord's JSON array,
//                                                  e.g. [{"name":"user","type":6,"value":"3..."}]
//                                                  -> {"interaction_id":...}
//   messages | replies | commands | grants | requests | warnings | state
//                                                  recorded data as one line of JSON
//   reconnect | invalid-session <true|false> | close <code> [reason] | drop | acks <on|off> |
//   heartbeat                                      gateway faults on the newest connection
//   shard <id> <reconnect | invalid-session <true|false> | close <code> [reason] | drop>
//                                                  the same on the newest connection of a shard
//   sessions                                       the live session of each shard, as JSON
//   shards <n> | concurrency <n> | remaining <n> | max-guilds <n>
//                                                  recommended shards, identify buckets,
//                                                  session starts left, the 4011 threshold
//   adduser <id> <username> [avatar-hash]          add a user (and member of the demo guild)
//   help
// Example: curl -s --data 'message alice general hello' http://127.0.0.1:PORT/_control

#include "support/fakediscord/fakediscord.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace {

std::string RandomToken() {
  std::random_device rd;
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 59; ++i) out.push_back(i == 24 || i == 31 ? '.' : kAlphabet[rd() % 62]);
  return out;
}

bool ParseInt(const char* s, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno || !end || *end || v < 0) return false;
  *out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fakediscord [--port N] [--token T] [--heartbeat-ms N] [--deadline-ms N] "
               "[--identify-interval-ms N] [--privileged-intents N] [--shards N] "
               "[--max-concurrency N] [--max-guilds-per-shard N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fakediscord::Options opt;
  opt.application_id = "1100000000000000001";  // the id the README gives for the by-hand run
  opt.token = "";
  opt.heartbeat_interval = std::chrono::milliseconds(41250);
  long long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--token") {
      opt.token = v;
      continue;
    }
    if (!ParseInt(v, &n)) return Usage();
    if (a == "--port" && n <= 65535) {
      port = n;
    } else if (a == "--heartbeat-ms" && n > 0) {
      opt.heartbeat_interval = std::chrono::milliseconds(n);
    } else if (a == "--deadline-ms") {
      opt.interaction_deadline = std::chrono::milliseconds(n);
    } else if (a == "--identify-interval-ms") {
      opt.identify_interval = std::chrono::milliseconds(n);
    } else if (a == "--privileged-intents") {
      opt.enabled_privileged_intents = static_cast<std::uint64_t>(n);
    } else if (a == "--shards" && n >= 1 && n <= 1 << 20) {
      opt.recommended_shards = static_cast<int>(n);
    } else if (a == "--max-concurrency" && n >= 1 && n <= 1 << 20) {
      opt.max_concurrency = static_cast<int>(n);
    } else if (a == "--max-guilds-per-shard" && n <= 1 << 30) {
      opt.max_guilds_per_shard = static_cast<int>(n);
    } else {
      return Usage();
    }
  }
  if (opt.token.empty()) opt.token = RandomToken();

  // The server's threads inherit this mask, so only the sigwait below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fakediscord::Server server(opt);
  server.SeedExample();
  int bound = server.Start(static_cast<int>(port));
  std::printf(
      "api_base=%s\ncdn_base=%s\ngateway_url=%s\ncontrol_url=http://127.0.0.1:%d/_control\n"
      "token=%s\nready\n",
      server.api_base().c_str(), server.cdn_base().c_str(), server.gateway_url().c_str(), bound,
      server.token().c_str());
  std::fflush(stdout);

  std::thread input([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::string out = server.Control(line);
      std::printf("%s\n", out.c_str());
      std::fflush(stdout);
    }
  });
  input.detach();  // standard input may stay open forever; the process ends on a signal

  int sig = 0;
  sigwait(&signals, &sig);
  std::fprintf(stderr, "fakediscord: signal %d, stopping\n", sig);
  server.Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
