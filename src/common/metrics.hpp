#pragma once

// Process metrics without a metrics library in sight: counters, gauges and histograms that any
// layer may update, exported in one registry that the HTTP listener serialises when it is
// scraped. A handle is resolved once (name, help and label values) and then costs one atomic
// update per use; a default-constructed handle, or one whose name was refused, does nothing.
// Every name carries the project prefix "kovra_"; counters end in "_total", durations are in
// seconds.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  Counter() = default;
  void Inc(double by = 1.0) const;
  /// The current value (0 for a handle that does nothing); for tests.
  double Value() const;

 private:
  friend class Registry;
  explicit Counter(void* impl) : impl_(impl) {}
  void* impl_ = nullptr;
};

class Gauge {
 public:
  Gauge() = default;
  void Set(double value) const;
  void Inc(double by = 1.0) const;
  void Dec(double by = 1.0) const;
  double Value() const;

 private:
  friend class Registry;
  explicit Gauge(void* impl) : impl_(impl) {}
  void* impl_ = nullptr;
};

class Histogram {
 public:
  Histogram() = default;
  void Observe(double value) const;

 private:
  friend class Registry;
  explicit Histogram(void* impl) : impl_(impl) {}
  void* impl_ = nullptr;
};

/// Upper bounds for latencies measured in seconds: 0.5 ms to 10 s.
const std::vector<double>& LatencyBuckets();

/// Accessors of the one process registry. Thread-safe; the same name and labels give the same
/// metric. A name used before with another kind, or an invalid name or label, gives a handle
/// that does nothing (and is logged once), never an exception.
class Registry {
 public:
  static Counter GetCounter(std::string_view name, std::string_view help, const Labels& labels);
  static Gauge GetGauge(std::string_view name, std::string_view help, const Labels& labels);
  static Histogram GetHistogram(std::string_view name, std::string_view help, const Labels& labels,
                                const std::vector<double>& buckets);

  /// Runs before every scrape (to read gauges such as pool sizes or queue depths on demand);
  /// returns an id for RemoveScrapeHook. Hooks must be quick and must not call back into
  /// AddScrapeHook or RemoveScrapeHook.
  static int AddScrapeHook(std::function<void()> hook);
  static void RemoveScrapeHook(int id);

  /// Runs the scrape hooks, then renders every metric in the Prometheus text format (0.0.4).
  static std::string Scrape();
};

inline Counter GetCounter(std::string_view name, std::string_view help, const Labels& labels = {}) {
  return Registry::GetCounter(name, help, labels);
}
inline Gauge GetGauge(std::string_view name, std::string_view help, const Labels& labels = {}) {
  return Registry::GetGauge(name, help, labels);
}
inline Histogram GetHistogram(std::string_view name, std::string_view help,
                              const Labels& labels = {},
                              const std::vector<double>& buckets = LatencyBuckets()) {
  return Registry::GetHistogram(name, help, labels, buckets);
}

/// Observes the seconds from its construction to its destruction (or to Stop) in a histogram.
class Timer {
 public:
  explicit Timer(Histogram h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void Stop() {
    if (done_) return;
    done_ = true;
    h_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  Histogram h_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

}  // namespace common::metrics
