/*
 * Counts award, level-up, announcement and role-grant results into named counters. Each function's
 * static is built on its first call, which C++ makes thread-safe, so later calls go straight to
 * the increment.
 */
#include "events/telemetry.hpp"

#include <array>

#include "common/metrics.hpp"

namespace events::telemetry {
namespace {

namespace m = common::metrics;

// One counter per outcome, resolved once.
class ByOutcome {
 public:
  // With a null `skipped`, slot 2 holds a default-constructed Counter and no "skipped" label is
  // requested.
  ByOutcome(const char* name, const char* help, const char* ok, const char* failed,
            const char* skipped)
      : counters_{m::GetCounter(name, help, {{"outcome", ok}}),
                  m::GetCounter(name, help, {{"outcome", failed}}),
                  skipped == nullptr ? m::Counter()
                                     : m::GetCounter(name, help, {{"outcome", skipped}})} {}
  // The enum value is the index, so Outcome must keep the order of the initializers above: kFailed
  // is 1 and picks the `failed` counter.
  void Inc(Outcome o) const { counters_[static_cast<int>(o)].Inc(); }

 private:
  std::array<m::Counter, 3> counters_;
};

}  // namespace

void CountAward(Outcome outcome) {
  static const ByOutcome c("kovra_xp_awards_total", "XP awards tried for messages, by outcome",
                           "ok", "failed", nullptr);
  c.Inc(outcome);
}

void CountLevelUp() {
  static const m::Counter c = m::GetCounter("kovra_level_ups_total", "Level-ups reached");
  c.Inc();
}

void CountAnnouncement(Outcome outcome) {
  static const ByOutcome c("kovra_levelup_announcements_total",
                           "Level-up announcements, by outcome", "sent", "failed", "skipped");
  c.Inc(outcome);
}

void CountRoleGrant(Outcome outcome) {
  // kOk is labelled "granted" here.
  static const ByOutcome c("kovra_role_grants_total", "Reward role grants, by outcome", "granted",
                           "failed", nullptr);
  c.Inc(outcome);
}

}  // namespace events::telemetry
