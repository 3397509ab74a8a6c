/*
 * Hands out metric handles backed by one process-wide prometheus registry. A lookup finds or
 * registers the family for a name, adds the child for the labels, and wraps the raw pointer in a
 * handle; a failure in either step is logged and gives a null handle, whose updates do nothing.
 * The family map and the scrape hooks have separate mutexes, so a hook may look up metrics while a
 * scrape holds the hook lock. A scrape runs the hooks first and serialises afterwards, so the
 * output includes what they set.
 */
#include "common/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "common/log.hpp"

namespace common::metrics {
namespace {

enum class Kind { kCounter, kGauge, kHistogram };

struct FamilyEntry {
  Kind kind;
  void* family;  // prometheus::Family<T>* of the kind
};

struct State {
  prometheus::Registry registry;
  std::mutex mu;  // guards families (the registry locks itself)
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, FamilyEntry, std::less<>> families;
  std::mutex hooks_mu;  // guards hooks and serialises scrapes
  std::map<int, std::function<void()>> hooks;
  int next_hook = 1;
};

// Never destroyed: a handle may be used by a thread that outlives main's return.
State& TheState() {
  static State* state = new State();
  return *state;
}

// Sorting into a map makes label order irrelevant: the same pairs in another order name the same
// metric. If a label name is listed twice, the first value stays.
std::map<std::string, std::string> ToMap(const Labels& labels) {
  return std::map<std::string, std::string>(labels.begin(), labels.end());
}

// Finds or registers the family called name; nullptr when the name belongs to another kind or
// registration throws. The lock spans lookup and registration, so two threads asking for a new
// name at once cannot both register it. The help text of the first call stays.
template <class T, class Builder>
prometheus::Family<T>* FamilyOf(Kind kind, std::string_view name, std::string_view help,
                                Builder build) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.families.find(name);
  if (it != st.families.end()) {
    if (it->second.kind != kind) {
      common::Logf("metrics: {} is already registered as another kind", name);
      return nullptr;
    }
    return static_cast<prometheus::Family<T>*>(it->second.family);
  }
  try {
    auto& family = build().Name(std::string(name)).Help(std::string(help)).Register(st.registry);
    st.families.emplace(std::string(name), FamilyEntry{kind, &family});
    return &family;
  } catch (const std::exception& e) {
    common::Logf("metrics: cannot register {}: {}", name, e.what());
    return nullptr;
  }
}

// Add returns the existing metric when the labels are already present, so buckets given in a later
// histogram call for them have no effect.
template <class T, class... Args>
T* ChildOf(prometheus::Family<T>* family, std::string_view name, const Labels& labels,
           Args&&... args) {
  if (family == nullptr) return nullptr;
  try {
    return &family->Add(ToMap(labels), std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    common::Logf("metrics: cannot add labels to {}: {}", name, e.what());
    return nullptr;
  }
}

}  // namespace

void Counter::Inc(double by) const {
  if (impl_ != nullptr) static_cast<prometheus::Counter*>(impl_)->Increment(by);
}
double Counter::Value() const {
  return impl_ == nullptr ? 0 : static_cast<prometheus::Counter*>(impl_)->Value();
}

void Gauge::Set(double value) const {
  if (impl_ != nullptr) static_cast<prometheus::Gauge*>(impl_)->Set(value);
}
void Gauge::Inc(double by) const {
  if (impl_ != nullptr) static_cast<prometheus::Gauge*>(impl_)->Increment(by);
}
void Gauge::Dec(double by) const {
  if (impl_ != nullptr) static_cast<prometheus::Gauge*>(impl_)->Decrement(by);
}
double Gauge::Value() const {
  return impl_ == nullptr ? 0 : static_cast<prometheus::Gauge*>(impl_)->Value();
}

void Histogram::Observe(double value) const {
  if (impl_ != nullptr) static_cast<prometheus::Histogram*>(impl_)->Observe(value);
}

const std::vector<double>& LatencyBuckets() {
  // A value is counted under the first bound not below it: 0.003 goes under 0.005, and 12 only
  // under the implicit +Inf bucket.
  static const std::vector<double> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

Counter Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  auto* family = FamilyOf<prometheus::Counter>(Kind::kCounter, name, help,
                                               [] { return prometheus::BuildCounter(); });
  return Counter(ChildOf(family, name, labels));
}

Gauge Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  auto* family = FamilyOf<prometheus::Gauge>(Kind::kGauge, name, help,
                                             [] { return prometheus::BuildGauge(); });
  return Gauge(ChildOf(family, name, labels));
}

Histogram Registry::GetHistogram(std::string_view name, std::string_view help, const Labels& labels,
                                 const std::vector<double>& buckets) {
  auto* family = FamilyOf<prometheus::Histogram>(Kind::kHistogram, name, help,
                                                 [] { return prometheus::BuildHistogram(); });
  return Histogram(ChildOf(family, name, labels, prometheus::Histogram::BucketBoundaries(buckets)));
}

int Registry::AddScrapeHook(std::function<void()> hook) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.hooks_mu);
  // Ids are not reused, so a stale id cannot remove a later hook. The map is ordered by id, so
  // hooks run in the order they were added.
  const int id = st.next_hook++;
  st.hooks.emplace(id, std::move(hook));
  return id;
}

// Waits for a scrape in progress, which holds hooks_mu throughout; once this returns, the hook is
// not running and will not run again. An unknown id is ignored.
void Registry::RemoveScrapeHook(int id) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.hooks_mu);
  st.hooks.erase(id);
}

std::string Registry::Scrape() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.hooks_mu);
  for (auto& [id, hook] : st.hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      common::Logf("metrics: a scrape hook failed: {}", e.what());
    }
  }
  return prometheus::TextSerializer().Serialize(st.registry.Collect());
}

}  // namespace common::metrics
