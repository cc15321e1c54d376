// The instruments behind the metrics page and their text form.
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace meritbook::base {
namespace {

using std::chrono::nanoseconds;

TEST(DurationHistogramTest, CountsEachDurationInTheFirstBucketThatHoldsIt) {
  // Buckets: 1 ms, 5 ms, 10 ms, 50 ms, 100 ms, 500 ms, 1 s, 5 s, +Inf (non-cumulative index).
  const struct {
    const char* label;
    nanoseconds d;
    // Index of the first bucket whose upper bound is not below the duration. Bounds are inclusive:
    // 1,000,000 ns stays in bucket 0 and one nanosecond more moves to bucket 1.
    size_t bucket;
  } kCases[] = {
      {"zero", nanoseconds(0), 0},
      {"negative counts as zero", nanoseconds(-5), 0},
      {"exactly on a bound", nanoseconds(1'000'000), 0},
      {"just past a bound", nanoseconds(1'000'001), 1},
      {"in the middle", nanoseconds(70'000'000), 4},
      {"the last bound", nanoseconds(5'000'000'000), 7},
      {"past every bound", nanoseconds(5'000'000'001), 8},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.label);
    // A fresh histogram for each row, so the reading holds that row's single duration and the
    // expected counts can only be 0 or 1.
    DurationHistogram h;
    h.Observe(tc.d);
    const DurationHistogram::Reading r = h.Read();
    for (size_t i = 0; i < DurationHistogram::kBuckets; ++i) {
      // The reading is cumulative, so a duration counts in its own bucket and in every later one:
      // 70 ms gives 0 for buckets 0 to 3 and 1 for buckets 4 to 8.
      EXPECT_EQ(r.cumulative[i], i >= tc.bucket ? 1u : 0u) << "bucket " << i;
    }
    EXPECT_EQ(r.count(), 1u);
  }
}

TEST(MetricsTextTest, HistogramIsCumulativeWithSumAndCount) {
  DurationHistogram h;
  h.Observe(nanoseconds(500'000));        // 0.5 ms
  h.Observe(nanoseconds(3'000'000));      // 3 ms
  h.Observe(nanoseconds(3'000'000));      // 3 ms
  // Beyond the last bound of 5 s, so it shows only in +Inf, which rises from 3 to 4 and equals the
  // count. The sum is in seconds: 0.0005 + 0.003 + 0.003 + 7 = 7.0065.
  h.Observe(nanoseconds(7'000'000'000));  // 7 s
  std::string out;
  AppendHistogram(out, "x_seconds", "Time taken.", h);
  EXPECT_EQ(out,
            "# HELP x_seconds Time taken.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.001\"} 1\n"
            "x_seconds_bucket{le=\"0.005\"} 3\n"
            "x_seconds_bucket{le=\"0.01\"} 3\n"
            "x_seconds_bucket{le=\"0.05\"} 3\n"
            "x_seconds_bucket{le=\"0.1\"} 3\n"
            "x_seconds_bucket{le=\"0.5\"} 3\n"
            "x_seconds_bucket{le=\"1\"} 3\n"
            "x_seconds_bucket{le=\"5\"} 3\n"
            "x_seconds_bucket{le=\"+Inf\"} 4\n"
            "x_seconds_sum 7.0065\n"
            "x_seconds_count 4\n");
}

// Backslash and line feed are escaped in both places, but a double quote only in label values,
// where it would end the value; help text keeps it as it is.
TEST(MetricsTextTest, LabelValuesAndHelpAreEscaped) {
  std::string out;
  AppendFamily(out, "n_total", "counter", "a \\ b\nc \"q\"");
  AppendSample(out, "n_total", {{"route", "/a\"b\\c\nd"}, {"status", "200"}}, uint64_t{7});
  // With no labels the braces are left out too, and a signed value keeps its minus sign.
  AppendSample(out, "g", {}, int64_t{-3});
  EXPECT_EQ(out,
            "# HELP n_total a \\\\ b\\nc \"q\"\n"
            "# TYPE n_total counter\n"
            "n_total{route=\"/a\\\"b\\\\c\\nd\",status=\"200\"} 7\n"
            "g -3\n");
}

TEST(StatusCountersTest, CodesOutsideTheRangeCountAs999) {
  StatusCounters c;
  c.Add(200);
  c.Add(200);
  c.Add(42);
  c.Add(1000);
  EXPECT_EQ(c.Value(200), 2u);
  EXPECT_EQ(c.Value(999), 2u);
  // 42 must not be moved up to the nearest code: it and 1000 both land on 999, which is why that
  // one reads 2.
  EXPECT_EQ(c.Value(100), 0u);
}

}  // namespace
}  // namespace meritbook::base
