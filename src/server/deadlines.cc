#include "server/deadlines.h"

#include <algorithm>

namespace meritbook::server {

void Deadlines::Enter(Phase phase, Clock::duration limit, Clock::time_point now) {
  SwitchTo(phase, now);
  limit_ = limit;
  phase_due_ = limit.count() > 0 ? now + limit : Clock::time_point::max();
  Refresh();
}

void Deadlines::EnterKeepingLimit(Phase phase, Clock::time_point now) {
  SwitchTo(phase, now);
  Refresh();
}

void Deadlines::Progress(Clock::time_point now) {
  if (limit_.count() > 0) phase_due_ = now + limit_;
  Refresh();
}

void Deadlines::SwitchTo(Phase phase, Clock::time_point now) {
  if (Receiving(phase_)) receiving_ += now - receive_since_;
  if (Receiving(phase)) receive_since_ = now;
  phase_ = phase;
}

void Deadlines::Refresh() { due_ = std::min(phase_due_, RateDeadline()); }

void Deadlines::BeginRequest(size_t buffered) {
  received_ = buffered;
  receiving_ = {};
}

void Deadlines::Received(size_t n, Clock::time_point now) {
  received_ += n;
  // The header's own limit runs from its first byte; a body's restarts with each piece.
  if (phase_ == Phase::kBody) return Progress(now);
  Refresh();
}

// The time spent receiving may reach the grace period, or the time the bytes so far take at
// the minimum rate, whichever is longer.
Deadlines::Clock::time_point Deadlines::RateDeadline() const {
  if (rate_.min_receive_rate == 0 || !Receiving(phase_)) return Clock::time_point::max();
  // Capped so that the product stays far from overflow, and the time earned so that it
  // stays a time point in nanoseconds at the lowest rate: a century is never reached.
  constexpr uint64_t kCenturyMicros = uint64_t{100} * 365 * 24 * 3600 * 1'000'000;
  const uint64_t bytes = std::min<uint64_t>(received_, uint64_t{1} << 40);
  const auto earned = std::chrono::microseconds(
      static_cast<int64_t>(std::min(bytes * 1'000'000 / rate_.min_receive_rate, kCenturyMicros)));
  const Clock::duration allowed = std::max<Clock::duration>(rate_.grace, earned);
  return receive_since_ + (allowed - receiving_);
}

}  // namespace meritbook::server
