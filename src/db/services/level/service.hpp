#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/services/level/settings_provider.hpp"

namespace services::level {

using common::Context;
using common::Status;

/// XP needed for the next level, at every level; reaching it starts the next level at 0 XP.
inline constexpr std::int64_t kXPPerLevel = 100;

/// The outcome of one message.
struct Result {
  bool LeveledUp = false;
  std::int64_t NewLevel = 0;
  std::int64_t RoleRewardID = 0;
  std::string LevelupMessage;  // always empty: the message handler reads the template itself
  std::int64_t LevelupChannel = 0;
  std::int64_t UpdatedXP = 0;
  std::int64_t UpdatedLevel = 0;
};

/// A uniform draw from [0, n), n >= 1.
using Draw = std::function<std::int64_t(std::int64_t n)>;

/// The XP engine.
class Service {
 public:
  using Done = std::function<void(common::Result<Result>)>;

  /// The award of one message, without waiting: `done` runs once with the outcome, on whichever
  /// thread completed the last read or write (the pool's event threads in production), and must
  /// not block. Thread-safe. The awards and level sets of one member are serialised inside the
  /// process, in the order they reach the member. The service must outlive the awards it runs.
  void HandleMessageAsync(std::int64_t guildID, std::int64_t userID, Done done);
  /// The same, waiting for the outcome. Never to be called on a thread that completes the
  /// repositories' reads (a pool's event thread).
  common::Result<Result> HandleMessage(const Context& ctx, std::int64_t guildID,
                                       std::int64_t userID);
  common::Result<levelrepo::Level> GetLevel(const Context& ctx, std::int64_t guildID,
                                            std::int64_t userID);
  Status SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                  std::int64_t level);
  common::Result<std::vector<levelrepo::Level>> TopLevels(const Context& ctx, std::int64_t guildID,
                                                          std::int64_t limit);

  // Construction: see New and NewWithDraw.
  Service(std::shared_ptr<levelrepo::Repo> levels, std::shared_ptr<SettingsProvider> settings,
          Draw draw);

 private:
  // Awards of different members may run at once; awards of one member may not, or two messages
  // would both read the same row and one gain (or a repeated level-up) would follow. A fixed set
  // of stripes keeps memory bounded however many members are seen.
  static constexpr std::size_t kMemberStripes = 1024;

  // One stripe of the member lock. Its holder runs an award (or a level set) of a member that
  // maps to it; those that come meanwhile wait in order and are handed the stripe in turn, on
  // the thread of the one before them, so that waiting for it never blocks a thread. A stripe
  // nobody waits for holds no memory of its own (a deque would allocate as it is made).
  struct Stripe {
    std::mutex mu;  // held for the hand-over alone
    bool held = false;
    std::vector<std::function<void()>> waiting;  // in order; those before `next` have had it
    std::size_t next = 0;
  };

  // A stripe held: handed to the next waiter (or freed) when the hold is released or destroyed,
  // so that no path of an award can keep it by forgetting to let go.
  class StripeHold {
   public:
    StripeHold() = default;
    explicit StripeHold(Stripe& stripe) : stripe_(&stripe) {}
    StripeHold(StripeHold&& o) noexcept : stripe_(std::exchange(o.stripe_, nullptr)) {}
    StripeHold& operator=(StripeHold&&) = delete;
    StripeHold(const StripeHold&) = delete;
    ~StripeHold() { Release(); }
    void Release();

   private:
    Stripe* stripe_ = nullptr;
  };

  std::int64_t DrawLocked(std::int64_t n);
  Stripe& MemberStripe(std::int64_t guildID, std::int64_t userID);
  // Runs `then` with the stripe once it is the caller's: at once when it is free.
  static void Lock(Stripe& stripe, std::function<void(StripeHold)> then);
  // Hands the stripe to the next waiter (running it here), or frees it.
  static void Unlock(Stripe& stripe);
  // `done` that lets go of the stripe before it reports, and when it is dropped unreported.
  static Done Releasing(StripeHold hold, Done done);
  // The award once the member's stripe is held; `done` lets go of it.
  void AwardLocked(std::int64_t guildID, std::int64_t userID, Done done);
  // The write of an award.
  void Store(const levelrepo::Level& member, Result r, Done done);

  std::shared_ptr<levelrepo::Repo> levels_;
  std::shared_ptr<SettingsProvider> settings_;
  Draw rand_;
  std::mutex rand_mu_;  // held for one draw alone
  std::array<Stripe, kMemberStripes> stripes_;
};

/// A service whose generator is seeded from the wall clock in nanoseconds.
std::shared_ptr<Service> New(std::shared_ptr<levelrepo::Repo> levels,
                             std::shared_ptr<SettingsProvider> settings);
/// A service drawing from the given function (tests).
std::shared_ptr<Service> NewWithDraw(std::shared_ptr<levelrepo::Repo> levels,
                                     std::shared_ptr<SettingsProvider> settings, Draw draw);

}  // namespace services::level
