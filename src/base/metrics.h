// metrics.h: counters, gauges and duration histograms that any layer updates without a lock,
// the process-wide set of them that operators scrape, and their rendering in the Prometheus
// text exposition format (version 0.0.4).
//
//   base::Metrics& m = base::ProcessMetrics();
//   m.saves.Add();
//   m.save_seconds.Observe(std::chrono::steady_clock::now() - began);
//   ...
//   std::string page;
//   base::AppendFamily(page, "meritbook_saves_total", "counter", "Saves of the data file.");
//   base::AppendSample(page, "meritbook_saves_total", {}, m.saves.Value());
//   base::AppendHistogram(page, "meritbook_save_duration_seconds", "Time one save took.",
//                         m.save_seconds);
//
// Thread-safety: every instrument is updated and read from any thread at once. Updates are
// relaxed atomic additions, so a reading taken during updates may hold one observation's
// bucket without its share of the sum; counts never go backwards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace meritbook::base {

// Counter: a count that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Gauge: a value that goes up and down, or is set outright.
class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// DurationBucket: one upper bound of the duration histograms, in nanoseconds and as its
// exposition label (seconds).
struct DurationBucket {
  int64_t ns;
  std::string_view le;
};

// kDurationBuckets: from a cached reply (well under a millisecond) to a save of a large
// dataset on a slow disk (seconds). A last bucket, "+Inf", takes everything above.
inline constexpr std::array<DurationBucket, 8> kDurationBuckets = {{
    {1'000'000, "0.001"},
    {5'000'000, "0.005"},
    {10'000'000, "0.01"},
    {50'000'000, "0.05"},
    {100'000'000, "0.1"},
    {500'000'000, "0.5"},
    {1'000'000'000, "1"},
    {5'000'000'000, "5"},
}};

// DurationHistogram counts durations into kDurationBuckets and sums them.
class DurationHistogram {
 public:
  static constexpr size_t kBuckets = kDurationBuckets.size() + 1;  // the last is "+Inf"

  // Observe counts one duration: in the first bucket whose bound it does not exceed. A
  // negative duration counts as zero.
  void Observe(std::chrono::nanoseconds d);

  // Reading: cumulative counts per bucket (the last one, "+Inf", is the count of all) and
  // the sum in seconds.
  struct Reading {
    std::array<uint64_t, kBuckets> cumulative{};
    double sum_seconds = 0;
    uint64_t count() const { return cumulative.back(); }
  };
  Reading Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};  // each bucket on its own
  std::atomic<uint64_t> sum_ns_{0};
};

// StatusCounters counts events by HTTP status code. A code outside 100-999 counts as 999.
class StatusCounters {
 public:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 999;

  void Add(int status) { counts_[Index(status)].Add(); }
  // Value is the count of `status` (REQUIRES: kFirst <= status <= kLast).
  uint64_t Value(int status) const { return counts_[Index(status)].Value(); }

 private:
  static size_t Index(int status) {
    return static_cast<size_t>((status < kFirst || status > kLast ? kLast : status) - kFirst);
  }
  std::array<Counter, kLast - kFirst + 1> counts_;
};

// Metrics: what the process counts for its operators, each updated where it happens: the
// server counts connections and requests (only while metrics are on), the store its saves
// and the size of what it holds.
struct Metrics {
  // Requests are counted by route; the API numbers its routes (httpapi::RouteSlot) below
  // this bound.
  static constexpr size_t kRouteSlots = 32;

  std::array<StatusCounters, kRouteSlots> requests;
  DurationHistogram request_seconds;  // from a request's first byte to its reply's last
  Gauge open_connections;
  Counter saves;  // data file written, successfully
  Counter save_errors;
  DurationHistogram save_seconds;  // of successful saves
  Gauge dataset_users;
  Gauge dataset_documents;  // deleted ones included
  Gauge data_file_bytes;    // as last written or read
  // Changes committed to a database, those of them that first caught up with other
  // instances' commits, and the nanoseconds they spent in each step (CommitStep).
  Counter database_commits;
  Counter database_commits_behind;
  std::array<Counter, 5> database_commit_ns;  // by CommitStep
};

// CommitStep: the steps of a commit to a database, timed apart.
enum class CommitStep {
  kLock,     // waiting for the writers' turn, and reading what the database holds beyond
  kCatchUp,  // reading other instances' changes
  kBuild,    // making the change (again) on the dataset as it is in the writers' turn
  kWrite,    // making the change's statements
  kCommit,   // sending them with COMMIT, the database's sync included
};
inline constexpr size_t kCommitSteps = 5;
inline constexpr std::array<std::string_view, kCommitSteps> kCommitStepNames = {
    "lock", "catch_up", "build", "write", "commit"};

// ProcessMetrics is the one set of the process.
Metrics& ProcessMetrics();

// MetricLabel: one label of a sample, name="value".
struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

// AppendFamily appends the "# HELP" and "# TYPE" lines that open a metric family; `type` is
// "counter", "gauge" or "histogram". A backslash or line feed in `help` is escaped.
void AppendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);

// AppendSample appends one sample line, `name{labels} value`; label values are escaped (a
// backslash, a double quote, a line feed).
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, uint64_t value);
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, int64_t value);
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, double value);

// AppendHistogram appends a whole histogram family: its HELP and TYPE lines, one cumulative
// `_bucket` line per bound and "+Inf", then `_sum` and `_count`.
void AppendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const DurationHistogram& h);

}  // namespace meritbook::base
