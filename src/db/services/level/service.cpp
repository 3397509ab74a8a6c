#include "db/services/level/service.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <utility>
#include <vector>

#include "common/int64.hpp"
#include "common/mix.hpp"
#include "db/db.hpp"

namespace services::level {
namespace {

// Up to this level every message earns. Above it a roll decides: one message in
// floor(level / kRollDivisor) earns, so earning slows down as the level grows.
constexpr std::int64_t kRollAboveLevel = 4;
constexpr std::int64_t kRollDivisor = 4;
// An earning message gains 1 to this many XP, uniformly.
constexpr std::int64_t kMaxXPPerMessage = 3;

// While this thread runs a hand-over of a stripe, the ones it makes meanwhile wait here for it to
// return instead of nesting: awards whose reads complete at once (a closed pool) would otherwise
// take a stack frame each, and a long queue of one stripe would overflow the stack.
// (A vector, which takes no memory until one is queued: a deque allocates as it is made, and
// most hand-overs queue nothing.)
thread_local std::vector<std::function<void()>>* t_handovers = nullptr;

void HandOver(std::function<void()> next) {
  if (t_handovers != nullptr) {
    t_handovers->push_back(std::move(next));
    return;
  }
  std::vector<std::function<void()>> later;
  struct Scope {
    explicit Scope(std::vector<std::function<void()>>* q) { t_handovers = q; }
    ~Scope() { t_handovers = nullptr; }
  } scope(&later);
  next();
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto then = std::move(later[i]);  // out first: running it may queue more and move the rest
    then();
  }
}

common::Error DeadlineExceeded() {
  return common::Error("context deadline exceeded", common::ErrorKind::kDeadlineExceeded);
}

}  // namespace

Service::Service(std::shared_ptr<levelrepo::Repo> levels,
                 std::shared_ptr<SettingsProvider> settings, Draw draw)
    : levels_(std::move(levels)), settings_(std::move(settings)), rand_(std::move(draw)) {}

std::int64_t Service::DrawLocked(std::int64_t n) {
  std::lock_guard<std::mutex> lock(rand_mu_);
  return rand_(n);
}

Service::Stripe& Service::MemberStripe(std::int64_t guildID, std::int64_t userID) {
  const std::uint64_t h =
      common::Mix64(static_cast<std::uint64_t>(guildID) ^
                    common::Mix64(static_cast<std::uint64_t>(userID) + 0x9e3779b97f4a7c15ULL));
  return stripes_[h % kMemberStripes];
}

void Service::Lock(Stripe& stripe, std::function<void(StripeHold)> then) {
  {
    std::lock_guard<std::mutex> lock(stripe.mu);
    if (stripe.held) {
      stripe.waiting.push_back(
          [&stripe, then = std::move(then)]() mutable { then(StripeHold(stripe)); });
      return;
    }
    stripe.held = true;
  }
  then(StripeHold(stripe));
}

void Service::Unlock(Stripe& stripe) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(stripe.mu);
    if (stripe.next == stripe.waiting.size()) {
      stripe.held = false;
      // Drained: its memory goes too, or every stripe a flood touched would keep some.
      std::vector<std::function<void()>>().swap(stripe.waiting);
      stripe.next = 0;
      return;
    }
    next = std::move(stripe.waiting[stripe.next++]);
    // A stripe that never drains would otherwise keep an entry for every award it ever queued.
    if (stripe.next >= 64 && stripe.next * 2 >= stripe.waiting.size()) {
      stripe.waiting.erase(stripe.waiting.begin(),
                           stripe.waiting.begin() + static_cast<std::ptrdiff_t>(stripe.next));
      stripe.next = 0;
    }
  }
  HandOver(std::move(next));  // the stripe stays held: it is the next one's now
}

void Service::StripeHold::Release() {
  if (stripe_ != nullptr) Unlock(*std::exchange(stripe_, nullptr));
}

Service::Done Service::Releasing(StripeHold hold, Done done) {
  // Shared, as the callbacks that carry it are copyable; the last copy to go lets go of it.
  auto held = std::make_shared<StripeHold>(std::move(hold));
  return [held = std::move(held), done = std::move(done)](common::Result<Result> r) {
    held->Release();  // before the caller hears: it may start the member's next award at once
    done(std::move(r));
  };
}

void Service::HandleMessageAsync(std::int64_t guildID, std::int64_t userID, Done done) {
  // Every award of one stripe starts on the same event thread of the pool: the one where the
  // stripe is handed from award to award.
  const db::SubmitAffinity affinity(
      static_cast<std::uint64_t>(&MemberStripe(guildID, userID) - stripes_.data()));
  settings_->IsLevelSystemEnabledAsync(
      guildID, [this, guildID, userID, done = std::move(done)](common::Result<bool> enabled) {
        if (!enabled.ok()) return done(enabled.error());
        if (!*enabled) return done(Result{});
        // From the member read to the member write this member's award owns the row, so
        // concurrent messages of the same member each see the previous one's outcome.
        Lock(MemberStripe(guildID, userID),
             [this, guildID, userID, done = std::move(done)](StripeHold hold) mutable {
               AwardLocked(guildID, userID, Releasing(std::move(hold), std::move(done)));
             });
      });
}

void Service::AwardLocked(std::int64_t guildID, std::int64_t userID, Done done) {
  levels_->GetLevelAsync(
      guildID, userID,
      [this, guildID, done = std::move(done)](common::Result<levelrepo::Level> stored) mutable {
        if (!stored.ok()) return done(stored.error());
        levelrepo::Level member = std::move(stored).value();
        const std::int64_t level = member.Level;

        // A negative level (set by an administrator) is treated like the lowest levels: no roll.
        if (level > kRollAboveLevel) {
          const std::int64_t n = level / kRollDivisor;
          if (DrawLocked(n) != 0) {
            Result nothing;
            nothing.UpdatedXP = member.XP;
            nothing.UpdatedLevel = level;
            return done(nothing);
          }
        }

        // Saturating: a row written outside the system may hold any XP or level, and the award
        // must not wrap it around to a negative number.
        member.XP = common::SaturatingAdd(member.XP, DrawLocked(kMaxXPPerMessage) + 1);

        Result r;
        r.UpdatedXP = member.XP;
        r.UpdatedLevel = level;
        if (member.XP < kXPPerLevel) return Store(member, r, std::move(done));

        member.Level = common::SaturatingAdd(level, 1);
        member.XP = 0;  // the points above the threshold are not carried over
        r.LeveledUp = true;
        r.NewLevel = member.Level;
        r.UpdatedXP = 0;
        r.UpdatedLevel = member.Level;
        settings_->GetRoleRewardForLevelAsync(
            guildID, member.Level,
            [this, guildID, member, r,
             done = std::move(done)](common::Result<std::optional<std::int64_t>> role) mutable {
              if (!role.ok()) return done(role.error());
              if (*role) r.RoleRewardID = **role;
              settings_->GetLevelupChannelIDAsync(
                  guildID, [this, member, r, done = std::move(done)](
                               common::Result<std::optional<std::int64_t>> channel) mutable {
                    if (!channel.ok()) return done(channel.error());
                    if (*channel) r.LevelupChannel = **channel;
                    Store(member, r, std::move(done));
                  });
            });
      });
}

void Service::Store(const levelrepo::Level& member, Result r, Done done) {
  levels_->UpsertLevelAsync(member,
                            [r = std::move(r), done = std::move(done)](Status written) mutable {
                              if (!written.ok()) return done(written.error());
                              done(std::move(r));
                            });
}

common::Result<Result> Service::HandleMessage(const Context& ctx, std::int64_t guildID,
                                              std::int64_t userID) {
  const auto& deadline = ctx.deadline();
  if (deadline && Context::Clock::now() >= *deadline) return DeadlineExceeded();
  // Shared with the completion, which may still be inside set_value when this thread returns,
  // or come after it when the deadline passed first.
  auto outcome = std::make_shared<std::promise<common::Result<Result>>>();
  auto result = outcome->get_future();
  HandleMessageAsync(guildID, userID,
                     [outcome](common::Result<Result> r) { outcome->set_value(std::move(r)); });
  if (deadline && result.wait_until(*deadline) == std::future_status::timeout) {
    return DeadlineExceeded();  // the award goes on and may still be stored
  }
  return result.get();
}

common::Result<levelrepo::Level> Service::GetLevel(const Context& ctx, std::int64_t guildID,
                                                   std::int64_t userID) {
  return levels_->GetLevel(ctx, guildID, userID);
}

Status Service::SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                         std::int64_t level) {
  // Under the member's award lock, so an award read before the set cannot write its stale level
  // over it afterwards.
  auto held = std::make_shared<std::promise<StripeHold>>();
  auto turn = held->get_future();
  Lock(MemberStripe(guildID, userID),
       [held](StripeHold hold) { held->set_value(std::move(hold)); });
  const StripeHold hold = turn.get();
  return levels_->SetLevel(ctx, guildID, userID, level);
}

common::Result<std::vector<levelrepo::Level>> Service::TopLevels(const Context& ctx,
                                                                 std::int64_t guildID,
                                                                 std::int64_t limit) {
  return levels_->TopLevels(ctx, guildID, limit);
}

std::shared_ptr<Service> New(std::shared_ptr<levelrepo::Repo> levels,
                             std::shared_ptr<SettingsProvider> settings) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // The service serialises every draw, so the engine needs no lock of its own; the service's
  // one Draw owns it.
  Draw draw = [engine = std::mt19937_64(seed)](std::int64_t n) mutable {
    std::uniform_int_distribution<std::int64_t> uniform(0, n - 1);
    return uniform(engine);
  };
  return NewWithDraw(std::move(levels), std::move(settings), std::move(draw));
}

std::shared_ptr<Service> NewWithDraw(std::shared_ptr<levelrepo::Repo> levels,
                                     std::shared_ptr<SettingsProvider> settings, Draw draw) {
  return std::make_shared<Service>(std::move(levels), std::move(settings), std::move(draw));
}

}  // namespace services::level
