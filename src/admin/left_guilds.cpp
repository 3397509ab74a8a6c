/*
 * Reads the setting for forgetting guilds and carries it out with a thread of its own. Removed and
 * Present only submit a statement to the pool, and Loop calls Sweep to delete what is due. The two
 * sides meet in the leftguilds table, not in memory: mu_ guards just stop_, which Stop uses to end
 * the loop.
 */
#include "admin/left_guilds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/log.hpp"
#include "db/db.hpp"

namespace admin {
namespace {

// clang-format off
constexpr db::Statement kSchedule{"admin_left_guild_schedule", "INSERT INTO leftguilds (guild_id, left_at) VALUES ($1, now()) ON CONFLICT (guild_id) DO NOTHING RETURNING guild_id"};
// Returns a row only when a leaving time was stored, so Present logs nothing for a guild that had
// none.
constexpr db::Statement kKeep{"admin_left_guild_keep", "DELETE FROM leftguilds WHERE guild_id = $1 RETURNING guild_id"};
// One statement, so one transaction: the schedule and the rows go together.
constexpr db::Statement kForgetDue{"admin_left_guild_forget_due",
    "WITH due AS (DELETE FROM leftguilds WHERE left_at <= now() - $1::bigint * interval '1 second' RETURNING guild_id), "
    "a AS (DELETE FROM levels WHERE guild IN (SELECT guild_id FROM due)), "
    "b AS (DELETE FROM levelsettings WHERE guild_id IN (SELECT guild_id FROM due)), "
    "c AS (DELETE FROM levelup WHERE guild_id IN (SELECT guild_id FROM due)), "
    "d AS (DELETE FROM levelrewards WHERE guild_id IN (SELECT guild_id FROM due)) "
    "SELECT guild_id FROM due ORDER BY guild_id"};
// clang-format on

constexpr std::int64_t kMaxSeconds = std::int64_t{3650} * 86400;  // ten years

}  // namespace

common::Result<std::optional<std::chrono::seconds>> ForgetLeftGuildsAfter(
    const config::dotenv::Environment& env) {
  const std::string text = env.Get("FORGET_LEFT_GUILDS_AFTER").value_or("");
  if (text.empty()) return std::optional<std::chrono::seconds>();
  const auto bad = [&] {
    return common::Error(
        "FORGET_LEFT_GUILDS_AFTER must be a whole number and a unit (s, m, h or d) of at most ten "
        "years, such as 30d, not " +
        config::dotenv::Quote(text));
  };
  std::int64_t n = 0;
  // Points at the last character, the unit, so that only what precedes it is read as the number.
  // For "30d" that is "30"; for a bare "30" it is "3", and the "0" then fails as a unit.
  const char* end = text.data() + text.size() - 1;
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // The number must reach right up to the unit: "3.5h" stops at the point and is refused.
  if (ec != std::errc() || stop != end || n <= 0 || text.front() == '+') return bad();
  const std::int64_t unit = text.back() == 's'   ? 1
                            : text.back() == 'm' ? 60
                            : text.back() == 'h' ? 3600
                            : text.back() == 'd' ? 86400
                                                 : 0;
  // Dividing the limit instead of multiplying n keeps the product from overflowing: for days the
  // limit is 315360000 / 86400 = 3650, so 3651d is refused. The test for 0 comes first, as it
  // guards the division.
  if (unit == 0 || n > kMaxSeconds / unit) return bad();
  return std::optional<std::chrono::seconds>(std::chrono::seconds(n * unit));
}

LeftGuilds::LeftGuilds(std::shared_ptr<db::Pool> pool, std::chrono::seconds after,
                       std::string after_text)
    : pool_(std::move(pool)), after_(after), after_text_(std::move(after_text)) {}

// Destroying a std::thread that is still joinable ends the program, and Loop uses the members, so
// the thread is joined first.
LeftGuilds::~LeftGuilds() { Stop(); }

// To be called once: assigning to a running thread_ would end the program, and stop_ is not reset,
// so a loop started after Stop ends at once.
void LeftGuilds::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void LeftGuilds::Stop() {
  {
    // Set under the lock, so that the change cannot fall between Loop's check of stop_ and its
    // wait. The join comes after the lock is released, because Loop needs mu_ again after a sweep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LeftGuilds::Removed(std::int64_t guild) {
  // Captures copies and not this, since the callback may run after the object is gone.
  pool_->SubmitRow(kSchedule, {guild}, [guild, after = after_text_](auto row) {
    if (!row.ok()) {
      common::Logf("left guilds: cannot schedule the deletion of guild {}: {}", guild,
                   row.error().message());
    } else if (row->has_value()) {
      common::Logf(
          "left guilds: guild {} removed the bot; its rows will be deleted after {} unless it "
          "adds the bot back",
          guild, after);
    }
  });
}

void LeftGuilds::Present(std::int64_t guild) {
  pool_->SubmitRow(kKeep, {guild}, [guild](auto row) {
    if (!row.ok()) {
      common::Logf("left guilds: cannot cancel the deletion of guild {}: {}", guild,
                   row.error().message());
    } else if (row->has_value()) {
      common::Logf("left guilds: guild {} added the bot back; its rows are kept", guild);
    }
  });
}

// The parts of kForgetDue take their guilds from what due returns, as they would still see the
// leftguilds rows it deletes. Present deletes the same row, so only one of the two gets it: if
// Present is first, the guild is not due and keeps its rows.
common::Status LeftGuilds::Sweep() {
  // Bound by the pool's statement timeout like every statement of the bot: what does not finish
  // in time is rolled back whole and tried again at the next sweep.
  auto rows = pool_->Query(common::Context::Background(), kForgetDue,
                           {static_cast<std::int64_t>(after_.count())});
  if (!rows.ok()) return rows.error();
  for (const db::Row& row : *rows) {
    auto guild = row.Int64(0);
    // The rows are already deleted here; an id that cannot be read only loses its log line.
    if (guild.ok()) {
      common::Logf("left guilds: guild {} removed the bot more than {} ago; its rows are deleted",
                   *guild, after_text_);
    }
  }
  return {};
}

void LeftGuilds::Loop() {
  // Often enough that a deletion comes at most a minute late, and at most twice a setting's time.
  const auto period = std::clamp<std::chrono::seconds>(after_ / 2, std::chrono::seconds(1),
                                                       std::chrono::seconds(60));
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Released during the sweep, so that Stop can set stop_ without waiting for the lock; its join
    // still waits for the sweep to end.
    lock.unlock();
    if (auto st = Sweep(); !st.ok()) {
      common::Logf("left guilds: cannot delete the guilds that are due: {}", st.error().message());
    }
    lock.lock();
    // The predicate is checked before waiting, so a stop requested during the sweep ends the loop
    // without a further period.
    cv_.wait_for(lock, period, [this] { return stop_; });
  }
}

}  // namespace admin
