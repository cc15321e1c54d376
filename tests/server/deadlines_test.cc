// When a connection's step runs out of time: the phase's own limit against the receive rate.
#include "server/deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace meritbook::server {
namespace {

using Clock = Deadlines::Clock;
using Phase = Deadlines::Phase;
using std::chrono::seconds;

// A fixed instant passed in by hand, so no case reads the real clock or sleeps; it lies well past
// the epoch, so a default time_point cannot pass for it.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
constexpr Clock::time_point kNever = Clock::time_point::max();

TEST(Deadlines, PhaseLimitAgainstReceiveRate) {
  // 1,024 bytes a second after 10 s of grace, unless a case says otherwise.
  const Deadlines::Rate rate{.min_receive_rate = 1024, .grace = seconds(10)};
  struct Case {
    std::string name;
    Deadlines::Rate rate;
    // Runs on a fresh Deadlines; the due time is checked once, after the last step.
    std::function<void(Deadlines&)> steps;
    Clock::time_point due;
  };
  const Case cases[] = {
      {"a header with nothing yet is due at the grace period", rate,
       [](Deadlines& d) {
         d.BeginRequest(0);
         // With no bytes the rate allows only the grace, so t0 + 10 s comes before the phase's t0
         // + 30 s.
         d.Enter(Phase::kHeader, seconds(30), t0);
       },
       t0 + seconds(10)},
      {"bytes earn time at the rate", rate,
       [](Deadlines& d) {
         d.BeginRequest(0);
         d.Enter(Phase::kHeader, seconds(30), t0);
         // 20 * 1024 bytes at 1024 a second earn 20 s, counted from the header's start and not
         // added to the 10 s of grace.
         d.Received(20 * 1024, t0 + seconds(5));
       },
       t0 + seconds(20)},
      {"the header's own limit is not moved by its bytes", rate,
       [](Deadlines& d) {
         d.BeginRequest(0);
         d.Enter(Phase::kHeader, seconds(30), t0);
         // The bytes earn 100 s, but the earlier of the two limits wins, so the phase's 30 s
         // holds.
         d.Received(100 * 1024, t0 + seconds(5));
       },
       t0 + seconds(30)},
      {"a body's limit runs again from each piece",
       {.min_receive_rate = 0, .grace = {}},
       [](Deadlines& d) {
         d.Enter(Phase::kBody, seconds(5), t0);
         // The 5 s start over at t0 + 4 s, giving t0 + 9 s.
         d.Received(100, t0 + seconds(4));
       },
       t0 + seconds(9)},
      {"the server's own work has no limit", rate,
       [](Deadlines& d) {
         d.BeginRequest(0);
         d.Enter(Phase::kHeader, seconds(30), t0);
         // An empty limit here means none, not one that is due at once.
         d.Enter(Phase::kWork, {}, t0 + seconds(1));
       },
       kNever},
      {"no rate: the phase limit alone",
       {.min_receive_rate = 0, .grace = {}},
       [](Deadlines& d) { d.Enter(Phase::kHeader, seconds(30), t0); },
       t0 + seconds(30)},
      {"the rate does not apply to sending", rate,
       [](Deadlines& d) { d.Enter(Phase::kSend, seconds(60), t0); }, t0 + seconds(60)},
      {"time spent receiving the header counts against the body, the work between does not", rate,
       [](Deadlines& d) {
         d.BeginRequest(0);
         d.Enter(Phase::kHeader, seconds(30), t0);
         d.Received(1024, t0 + seconds(3));
         d.Enter(Phase::kWork, {}, t0 + seconds(3));
         // The header used 3 s of the 10 s allowance, as 1024 bytes earn just 1 s; the remaining 7
         // s run from t0 + 100 s.
         d.Enter(Phase::kBody, seconds(60), t0 + seconds(100));
       },
       t0 + seconds(107)},
      {"bytes already buffered count", rate,
       [](Deadlines& d) {
         d.BeginRequest(30 * 1024);
         d.Enter(Phase::kHeader, seconds(60), t0);
       },
       t0 + seconds(30)},
      {"the first header keeps the limit set when the connection began",
       {.min_receive_rate = 1024, .grace = seconds(5)},
       [](Deadlines& d) {
         d.Enter(Phase::kRequest, seconds(30), t0);
         d.BeginRequest(100);
         // The kept limit still ends at t0 + 30 s, while the rate's 5 s of grace start here, at t0
         // + 20 s, and end first.
         d.EnterKeepingLimit(Phase::kHeader, t0 + seconds(20));
       },
       t0 + seconds(25)},
      {"a progress gives the whole limit again",
       {.min_receive_rate = 0, .grace = {}},
       [](Deadlines& d) {
         d.Enter(Phase::kSend, seconds(60), t0);
         d.Progress(t0 + seconds(50));
       },
       t0 + seconds(110)},
      {"a byte count far past any real request stays bounded",
       {.min_receive_rate = 1},
       [](Deadlines& d) {
         // At 1 byte a second this earns 2^62 seconds, which would overflow a 64-bit count of
         // nanoseconds; the phase limit must still come out.
         d.BeginRequest(size_t{1} << 62);
         d.Enter(Phase::kHeader, seconds(30), t0);
       },
       t0 + seconds(30)},
      {"cleared: never", rate,
       [](Deadlines& d) {
         d.Enter(Phase::kSend, seconds(60), t0);
         d.Clear();
       },
       kNever},
  };
  for (const Case& c : cases) {
    Deadlines d(c.rate);
    c.steps(d);
    EXPECT_EQ(d.due(), c.due) << c.name;
  }
}

}  // namespace
}  // namespace meritbook::server
