#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace common {

/// Carrier of a deadline and cancellation for one operation. Copies share the cancellation flag.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// No deadline, never cancelled.
  static Context Background() { return Context(); }

  /// A context that expires after the given duration (or at the parent's deadline, if sooner).
  Context WithTimeout(Clock::duration d) const {
    Context c = *this;
    auto when = Clock::now() + d;
    if (!c.deadline_ || when < *c.deadline_) c.deadline_ = when;
    return c;
  }

  /// A context sharing nothing with this one but its deadline, which Cancel() can end early.
  Context WithCancel() const {
    Context c = *this;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  /// True once cancelled or past the deadline.
  bool Done() const {
    if (cancelled_ && cancelled_->load()) return true;
    return deadline_ && Clock::now() >= *deadline_;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace common
