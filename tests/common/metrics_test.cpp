// The metrics facade: handles resolve to one series per name and labels, misuse gives a handle
// that does nothing instead of an exception, and a scrape runs the hooks first and renders the
// Prometheus text format.

#include "common/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace m = common::metrics;
using ::testing::HasSubstr;
using ::testing::Not;

// Both handles for the round kind feed one series, so 1 through a plus 2 through b reads 3 from a.
// The square series is scraped at 0 without ever being incremented: asking for the handle is
// enough to create it.
TEST(Metrics, SameNameAndLabelsAreOneSeriesAndShowInTheScrape) {
  auto a = m::GetCounter("kovra_test_widgets_total", "Widgets", {{"kind", "round"}});
  auto b = m::GetCounter("kovra_test_widgets_total", "Widgets", {{"kind", "round"}});
  auto other = m::GetCounter("kovra_test_widgets_total", "Widgets", {{"kind", "square"}});
  a.Inc();
  b.Inc(2);
  EXPECT_EQ(a.Value(), 3);
  EXPECT_EQ(other.Value(), 0);
  const std::string text = m::Registry::Scrape();
  EXPECT_THAT(text, HasSubstr("# TYPE kovra_test_widgets_total counter\n"));
  EXPECT_THAT(text, HasSubstr("kovra_test_widgets_total{kind=\"round\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("kovra_test_widgets_total{kind=\"square\"} 0\n"));
}

// Each thread counts through its own copy of the handle, and copies share the series: 8 threads
// times 10000 is 80000, and a lost update would make the sum smaller.
TEST(Metrics, CountsFromManyThreadsAddUp) {
  auto c = m::GetCounter("kovra_test_concurrent_total", "Concurrent increments");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 10000; ++i) c.Inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 80000);
}

TEST(Metrics, MisuseGivesAHandleThatDoesNothing) {
  // This name must become a counter first; that is what makes the gauge request below a clash.
  m::GetCounter("kovra_test_kind_clash", "A counter").Inc();
  auto clash = m::GetGauge("kovra_test_kind_clash", "Now a gauge");
  clash.Set(5);
  EXPECT_EQ(clash.Value(), 0);
  auto bad_name = m::GetCounter("kovra test bad-name", "Spaces are not allowed");
  bad_name.Inc();
  EXPECT_EQ(bad_name.Value(), 0);
  auto bad_label = m::GetCounter("kovra_test_bad_label_total", "", {{"bad-label", "x"}});
  bad_label.Inc();
  EXPECT_EQ(bad_label.Value(), 0);
  m::Counter unset;
  unset.Inc();
  m::Histogram().Observe(1);
  EXPECT_THAT(m::Registry::Scrape(), Not(HasSubstr("bad-name")));
}

TEST(Metrics, HooksRunBeforeEachScrapeUntilRemoved) {
  auto g = m::GetGauge("kovra_test_hooked", "Set by a hook");
  int runs = 0;
  // The hook captures g and runs by reference, so it must be removed before they go out of scope.
  // It writes 10, then 20, and the gauge keeps 20 once the hook is gone.
  const int id = m::Registry::AddScrapeHook([&] { g.Set(++runs * 10); });
  EXPECT_THAT(m::Registry::Scrape(), HasSubstr("kovra_test_hooked 10\n"));
  EXPECT_THAT(m::Registry::Scrape(), HasSubstr("kovra_test_hooked 20\n"));
  m::Registry::RemoveScrapeHook(id);
  EXPECT_THAT(m::Registry::Scrape(), HasSubstr("kovra_test_hooked 20\n"));
  EXPECT_EQ(runs, 2);
}

TEST(Metrics, HistogramsAndTimersFillTheirBuckets) {
  // Buckets are cumulative: 0.05 and the timer fall under 0.1, giving 2; 0.5 raises the next
  // bucket to 3; 5 is above both bounds and shows only in +Inf. The timer records when destroyed,
  // so its block closes before the scrape.
  auto h = m::GetHistogram("kovra_test_latency_seconds", "Latency", {}, {0.1, 1});
  h.Observe(0.05);
  h.Observe(0.5);
  h.Observe(5);
  { m::Timer t(h); }  // far below 0.1 s
  const std::string text = m::Registry::Scrape();
  EXPECT_THAT(text, HasSubstr("kovra_test_latency_seconds_bucket{le=\"0.1\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("kovra_test_latency_seconds_bucket{le=\"1\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("kovra_test_latency_seconds_bucket{le=\"+Inf\"} 4\n"));
  EXPECT_THAT(text, HasSubstr("kovra_test_latency_seconds_count 4\n"));
}

}  // namespace
