/*
 * Records durations into lock-free buckets and renders metric values as exposition text. Observing
 * touches one bucket and the sum; reading turns the separate buckets into running totals, which
 * the histogram renderer writes out line by line. The sample and histogram functions share one
 * line builder, which writes the series, a blank, the number and a line feed. Everything is
 * appended to the caller's string, so a family's opening lines must be appended before its
 * samples.
 */
#include "base/metrics.h"

#include <charconv>
#include <system_error>

namespace meritbook::base {

namespace {

// `quote` is true for label values, which stand between double quotes; help text does not, so a
// double quote passes through it unchanged.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void AppendSeries(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels) {
  out += name;
  // A series without labels is the bare name, with no empty braces.
  if (labels.size() == 0) return;
  out += '{';
  bool first = true;
  for (const MetricLabel& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  out += '}';
}

// to_chars ignores the locale, so the decimal point stays a point, and it gives a double the
// shortest digits that read back to the same value.
template <class T>
void AppendNumber(std::string& out, T value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return;  // 32 characters hold any of them
  out.append(buf, end);
}

template <class T>
void AppendLine(std::string& out, std::string_view name, std::initializer_list<MetricLabel> labels,
                T value) {
  AppendSeries(out, name, labels);
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

}  // namespace

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // A bound belongs to its own bucket: 5 ms lands in "0.005", 7 ms in "0.01" (index 2). Above 5 s
  // the loop ends at index 8, the "+Inf" bucket.
  size_t i = 0;
  while (i < kDurationBuckets.size() && ns > kDurationBuckets[i].ns) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

DurationHistogram::Reading DurationHistogram::Read() const {
  Reading r;
  uint64_t running = 0;
  // Buckets are stored apart and added up here, so counts of 2, 0, 3 read as 2, 2, 5. Summing one
  // pass of loads keeps the totals from decreasing along the array even while other threads
  // observe.
  for (size_t i = 0; i < kBuckets; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    r.cumulative[i] = running;
  }
  r.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return r;
}

Metrics& ProcessMetrics() {
  static Metrics metrics;
  return metrics;
}

void AppendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The overloads keep counters unsigned, gauges signed and sums floating; a plain int argument
// would be ambiguous between them.
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, uint64_t value) {
  AppendLine(out, name, labels, value);
}

void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, int64_t value) {
  AppendLine(out, name, labels, value);
}

void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<MetricLabel> labels, double value) {
  AppendLine(out, name, labels, value);
}

void AppendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const DurationHistogram& h) {
  // One reading serves all the lines, so "+Inf" and `_count` agree even when observations arrive
  // meanwhile.
  const DurationHistogram::Reading r = h.Read();
  AppendFamily(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    AppendLine(out, bucket, {{"le", kDurationBuckets[i].le}}, r.cumulative[i]);
  }
  AppendLine(out, bucket, {{"le", "+Inf"}}, r.count());
  AppendLine(out, std::string(name) + "_sum", {}, r.sum_seconds);
  AppendLine(out, std::string(name) + "_count", {}, r.count());
}

}  // namespace meritbook::base
