#pragma once

// In-memory stand-ins for the two repositories, with failure injection per operation, for every
// unit test above the repositories (services, the message flow, the command handlers). They keep
// the repositories' contracts (absent rows read as level 0 / switched off / default template) so
// that a test can check what was written, and what was not, on every path. Thread-safe; a test
// reads the public state only while nothing else runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"

namespace fakes {

using common::Context;
using common::Error;
using common::Result;
using common::Status;

class LevelRepo : public levelrepo::Repo {
 public:
  LevelRepo() : levelrepo::Repo(nullptr) {}

  // Failure injection; a set text makes that operation fail with it.
  std::optional<std::string> fail_get, fail_upsert, fail_set, fail_top;
  /// Runs at the start of every operation, outside the fake's lock, with the operation's name
  /// ("GetLevel", "UpsertLevel", "SetLevel", "TopLevels"): a test may block in it to hold a
  /// caller at that point.
  std::function<void(std::string_view op)> on_call;

  Result<levelrepo::Level> GetLevel(const Context&, std::int64_t g, std::int64_t u) override {
    if (on_call) on_call("GetLevel");
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_get) return Error(*fail_get);
    auto it = rows_.find({g, u});
    if (it == rows_.end()) return levelrepo::Level{g, u, 0, 0};
    return it->second;
  }
  Status UpsertLevel(const Context&, const levelrepo::Level& l) override {
    if (on_call) on_call("UpsertLevel");
    std::lock_guard<std::mutex> lock(mu_);
    ++upserts_;
    if (fail_upsert) return Error(*fail_upsert);
    rows_[{l.GuildID, l.UserID}] = l;
    return common::Ok();
  }
  Status SetLevel(const Context&, std::int64_t g, std::int64_t u, std::int64_t level) override {
    if (on_call) on_call("SetLevel");
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_set) return Error(*fail_set);
    rows_[{g, u}] = levelrepo::Level{g, u, level, 0};
    return common::Ok();
  }
  Result<std::vector<levelrepo::Level>> TopLevels(const Context&, std::int64_t g,
                                                  std::int64_t limit) override {
    if (on_call) on_call("TopLevels");
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_top) return Error(*fail_top);
    std::vector<levelrepo::Level> out;
    for (const auto& [key, l] : rows_) {
      if (key.first == g) out.push_back(l);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.Level != b.Level) return a.Level > b.Level;
      if (a.XP != b.XP) return a.XP > b.XP;
      return a.UserID < b.UserID;
    });
    if (static_cast<std::int64_t>(out.size()) > limit) out.resize(limit);
    return out;
  }

  void Put(levelrepo::Level l) {
    std::lock_guard<std::mutex> lock(mu_);
    rows_[{l.GuildID, l.UserID}] = l;
  }
  std::optional<levelrepo::Level> Row(std::int64_t g, std::int64_t u) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rows_.find({g, u});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t RowCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_.size();
  }
  int upserts() {
    std::lock_guard<std::mutex> lock(mu_);
    return upserts_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::int64_t, std::int64_t>, levelrepo::Level> rows_;
  int upserts_ = 0;
};

class SettingsRepo : public settingsrepo::Repo {
 public:
  SettingsRepo() : settingsrepo::Repo(nullptr) {}

  // Failure injection; a set text makes that operation fail with it.
  std::optional<std::string> fail_switch_read, fail_switch_write, fail_role, fail_channel,
      fail_message, fail_set_channel, fail_set_role, fail_set_message, fail_list_rewards;

  // Stored state, as the tables would hold it.
  std::map<std::int64_t, bool> enabled;                        // a guild here has a settings row
  std::map<std::int64_t, std::optional<std::string>> message;  // a row's template, NULL as nullopt
  std::map<std::int64_t, std::int64_t> channel;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> role;
  int switch_reads = 0;
  int switch_writes = 0;
  std::vector<std::int64_t> role_lookups;  // the levels asked for

  Result<bool> IsLevelSystemEnabled(const Context&, std::int64_t g) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++switch_reads;
    if (fail_switch_read) return Error(*fail_switch_read);
    auto it = enabled.find(g);
    return it != enabled.end() && it->second;
  }
  Status SetLevelSystemEnabled(const Context&, std::int64_t g, bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++switch_writes;
    if (fail_switch_write) return Error(*fail_switch_write);
    enabled[g] = on;
    message.try_emplace(g, std::nullopt);
    return common::Ok();
  }
  Result<std::optional<std::int64_t>> GetLevelupChannelID(const Context&, std::int64_t g) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_channel) return Error(*fail_channel);
    auto it = channel.find(g);
    if (it == channel.end()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(it->second);
  }
  Status SetLevelUpChannel(const Context&, std::int64_t g, std::int64_t c) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_set_channel) return Error(*fail_set_channel);
    channel[g] = c;
    return common::Ok();
  }
  Result<std::optional<std::int64_t>> GetRoleRewardForLevel(const Context&, std::int64_t g,
                                                            std::int64_t level) override {
    std::lock_guard<std::mutex> lock(mu_);
    role_lookups.push_back(level);
    if (fail_role) return Error(*fail_role);
    auto it = role.find({g, level});
    if (it == role.end()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(it->second);
  }
  Status SetRoleRewardForLevel(const Context&, std::int64_t g, std::int64_t level,
                               std::int64_t r) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_set_role) return Error(*fail_set_role);
    role[{g, level}] = r;
    return common::Ok();
  }
  Result<std::vector<settingsrepo::LevelReward>> ListRoleRewards(const Context&, std::int64_t g,
                                                                 std::int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_list_rewards) return Error(*fail_list_rewards);
    std::vector<settingsrepo::LevelReward> out;
    for (const auto& [key, r] : role) {
      if (key.first == g && static_cast<std::int64_t>(out.size()) < limit) {
        out.push_back({g, key.second, r});
      }
    }
    return out;
  }
  Result<std::string> GetLevelUpMessage(const Context&, std::int64_t g) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_message) return Error(*fail_message);
    auto it = message.find(g);
    if (it == message.end() || !it->second)
      return std::string(settingsrepo::kDefaultLevelUpMessage);
    return *it->second;
  }
  Status SetLevelUpMessage(const Context&, std::int64_t g, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_set_message) return Error(*fail_set_message);
    // An UPDATE: it changes the template of a guild that has a settings row, and nothing else.
    if (enabled.count(g) || message.count(g)) message[g] = text;
    return common::Ok();
  }

 private:
  std::mutex mu_;
};

}  // namespace fakes
