// The sign-in throttle on a clock the test moves: when pauses start, how long they last,
// what a success and time forget, what stays apart, the bounded tables, and simulated hours
// of guessing against the limits a guesser must not pass.
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace meritbook::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr char kGuesser[] = "203.0.113.7";
constexpr char kOwner[] = "198.51.100.1";

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle::Clock Clock() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::steady_clock::duration d) { now_ += d; }

  // Fail begins and fails one attempt, which must be let through; it gives the pause started.
  static seconds Fail(LoginThrottle& t, std::string_view client, std::string_view login) {
    auto a = t.Begin(client, login);
    EXPECT_TRUE(a.has_value()) << client << " " << login << ": wait " << a.error().count();
    return a ? a->Failed() : seconds(-1);
  }
  // Wait is what Begin tells an attempt to wait, 0 s when it lets it through (unjudged).
  static seconds Wait(LoginThrottle& t, std::string_view client, std::string_view login) {
    auto a = t.Begin(client, login);
    return a ? seconds(0) : a.error();
  }

  // A steady clock's epoch is no special time: start well away from it.
  LoginThrottle::TimePoint now_ = LoginThrottle::TimePoint{} + 1000h;
};

TEST_F(LoginThrottleTest, PauseStartsAtTheThresholdAndDoublesUpToAQuarterHour) {
  LoginThrottle t(5, Clock());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(Fail(t, kGuesser, "admin"), 0s) << "failure " << i;
  const seconds want[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 900s, 900s, 900s};
  for (seconds pause : want) {
    ASSERT_EQ(Fail(t, kGuesser, "admin"), pause);
    EXPECT_EQ(Wait(t, kGuesser, "admin"), pause) << "at once";
    Advance(pause - 1ms);
    EXPECT_EQ(Wait(t, kGuesser, "admin"), 1s) << "a moment before its end: rounded up";
    Advance(1ms);
  }
}

TEST_F(LoginThrottleTest, WaitIsRoundedUpToWholeSeconds) {
  LoginThrottle t(1, Clock());
  EXPECT_EQ(Fail(t, kGuesser, "admin"), 2s);
  Advance(2s);
  EXPECT_EQ(Fail(t, kGuesser, "admin"), 4s);
  const struct {
    std::chrono::milliseconds after;
    seconds wait;
  } cases[] = {{0ms, 4s}, {1ms, 4s}, {1000ms, 3s}, {3001ms, 1s}, {3999ms, 1s}, {4000ms, 0s}};
  const LoginThrottle::TimePoint paused_at = now_;
  for (const auto& c : cases) {
    now_ = paused_at + c.after;
    EXPECT_EQ(Wait(t, kGuesser, "admin"), c.wait) << c.after.count() << " ms after";
  }
}

// Only the guessing pair is held up: the owner of the name from elsewhere, and the same
// address with another name, are judged at once.
TEST_F(LoginThrottleTest, APauseHoldsUpItsPairAlone) {
  LoginThrottle t(5, Clock());
  for (int i = 0; i < 5; ++i) Fail(t, kGuesser, "admin");
  EXPECT_EQ(Wait(t, kGuesser, "admin"), 2s);
  EXPECT_EQ(Wait(t, kOwner, "admin"), 0s);
  EXPECT_EQ(Wait(t, kGuesser, "student"), 0s);
  EXPECT_EQ(Wait(t, "", "admin"), 0s);
}

TEST_F(LoginThrottleTest, SuccessForgetsThePairButNotTheAddress) {
  LoginThrottle t(5, Clock());
  for (int i = 0; i < 4; ++i) Fail(t, kGuesser, "admin");
  for (int i = 0; i < 5; ++i) Fail(t, kGuesser, "name" + std::to_string(i));
  {
    auto a = t.Begin(kGuesser, "admin");
    ASSERT_TRUE(a.has_value());
    a->Succeeded();
  }
  // The pair starts over: its fifth failure from now on starts the pause.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fail(t, kGuesser, "admin"), 0s);
  EXPECT_EQ(Fail(t, kGuesser, "admin"), 2s);
  // The address keeps its 14 failures: its 50th comes 36 later.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(Fail(t, kGuesser, "other" + std::to_string(i)), 0s);
  EXPECT_EQ(Fail(t, kGuesser, "last"), 2s);
}

TEST_F(LoginThrottleTest, AnAddressPausesAtTenTimesTheCountOverAllNames) {
  LoginThrottle t(5, Clock());
  for (int i = 1; i < 50; ++i) {
    EXPECT_EQ(Fail(t, kGuesser, "name" + std::to_string(i % 13)), 0s) << "failure " << i;
  }
  EXPECT_EQ(Fail(t, kGuesser, "fresh"), 2s);
  EXPECT_EQ(Wait(t, kGuesser, "another"), 2s);
  EXPECT_EQ(Wait(t, kOwner, "fresh"), 0s);
  Advance(2s);
  EXPECT_EQ(Fail(t, kGuesser, "another"), 4s);
}

TEST_F(LoginThrottleTest, FailuresAreForgottenAfterAQuietSpellOrAnHourAfterAPause) {
  const struct {
    const char* label;
    int failures;           // at the start, all at once
    bool new_names;         // a name of its own for each failure (the address's count)
    seconds quiet;          // then this long without one
    seconds pause_of_next;  // the pause the next failure starts
  } cases[] = {
      {"pair below the threshold, just short of 15 min", 4, false, 899s, 2s},
      {"pair below the threshold, 15 min", 4, false, 900s, 0s},
      {"pair paused, an hour after the pause ends less a second", 5, false, 2s + 3599s, 4s},
      {"pair paused, an hour after the pause ends", 5, false, 2s + 3600s, 0s},
      {"address below the threshold, just short of an hour", 49, true, 3599s, 2s},
      {"address below the threshold, an hour", 49, true, 3600s, 0s},
      {"address paused, an hour after the pause ends less a second", 50, true, 2s + 3599s, 4s},
      {"address paused, an hour after the pause ends", 50, true, 2s + 3600s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginThrottle t(5, Clock());
    for (int i = 0; i <= c.failures; ++i) {
      const std::string name = c.new_names ? "name" + std::to_string(i) : "admin";
      if (i == c.failures) {
        Advance(c.quiet);
        EXPECT_EQ(Fail(t, kGuesser, name), c.pause_of_next);
      } else {
        Fail(t, kGuesser, name);
      }
    }
  }
}

// Beyond the threshold one attempt of a pair is judged at a time, so that parallel requests
// cannot all pass before the first failure counts; below it they run side by side.
TEST_F(LoginThrottleTest, ParallelAttemptsCannotOutrunTheCount) {
  LoginThrottle t(5, Clock(), LoginThrottle::kDefaultMaxEntries, 30s);
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 4; ++i) {
    auto a = t.Begin(kGuesser, "admin");
    ASSERT_TRUE(a.has_value()) << "attempt " << i + 1;
    running.push_back(std::move(*a));
  }
  // The fifth could start a pause: it waits for the four verdicts, and is the fifth failure.
  std::optional<seconds> fifth;
  std::thread waiting([&] {
    auto a = t.Begin(kGuesser, "admin");
    fifth = a ? a->Failed() : -a.error();
  });
  std::this_thread::sleep_for(50ms);  // time enough to slip past, were it not held
  for (auto& a : running) a.Failed();
  waiting.join();
  EXPECT_EQ(fifth, 2s);
}

TEST_F(LoginThrottleTest, AnAttemptWaitsForVerdictsOnlySoLong) {
  LoginThrottle t(5, Clock(), LoginThrottle::kDefaultMaxEntries, 20ms);
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 4; ++i) running.push_back(std::move(*t.Begin(kGuesser, "admin")));
  EXPECT_EQ(Wait(t, kGuesser, "admin"), 1s);
  // An attempt dropped unjudged (a request that broke off) counts for nothing.
  running.clear();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fail(t, kGuesser, "admin"), 0s);
  EXPECT_EQ(Fail(t, kGuesser, "admin"), 2s);
}

// Right passwords are never refused for arriving together.
TEST_F(LoginThrottleTest, SimultaneousSuccessesAllPass) {
  LoginThrottle t(5, Clock(), LoginThrottle::kDefaultMaxEntries, 30s);
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto a = t.Begin(kGuesser, "admin");
        if (!a) {
          ++refused;
          continue;
        }
        std::this_thread::sleep_for(1ms);  // the password being checked
        a->Succeeded();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(t.PairEntries(), 0u);
  EXPECT_EQ(t.AddressEntries(), 0u);
}

TEST_F(LoginThrottleTest, ZeroAttemptsTurnsItOff) {
  LoginThrottle t(0, Clock());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(Fail(t, kGuesser, "admin"), 0s);
  EXPECT_EQ(t.PairEntries(), 0u);
  EXPECT_EQ(t.AddressEntries(), 0u);
}

TEST_F(LoginThrottleTest, LoginNamesCountByTheirExactFirst64Bytes) {
  LoginThrottle t(5, Clock());
  const std::string head(LoginThrottle::kMaxLoginBytes, 'a');
  for (int i = 0; i < 5; ++i) Fail(t, kGuesser, head + std::to_string(i));
  EXPECT_EQ(t.PairEntries(), 1u);
  EXPECT_EQ(Wait(t, kGuesser, head + "anything"), 2s);
  EXPECT_EQ(Wait(t, kGuesser, std::string(LoginThrottle::kMaxLoginBytes, 'A')), 0s);
  EXPECT_EQ(Wait(t, kGuesser, head.substr(1)), 0s);
}

// A flood of names or addresses keeps each table at its cap, evicting the entries touched
// longest ago; forgotten entries go as soon as the table is next used.
TEST_F(LoginThrottleTest, TablesStayWithinTheirCap) {
  LoginThrottle t(5, Clock(), 100);
  for (int i = 0; i < 5; ++i) Fail(t, kGuesser, "admin");
  for (int i = 0; i < 1000; ++i) {
    Fail(t, "192.0.2." + std::to_string(i % 250) + "-" + std::to_string(i),
         "x" + std::to_string(i));
    ASSERT_LE(t.PairEntries(), 100u);
    ASSERT_LE(t.AddressEntries(), 100u);
  }
  EXPECT_EQ(Wait(t, kGuesser, "admin"), 0s) << "evicted";
  Advance(LoginThrottle::kAddressForgetAfter);
  EXPECT_EQ(Wait(t, kOwner, "admin"), 0s);
  EXPECT_EQ(t.PairEntries(), 0u);
  EXPECT_EQ(t.AddressEntries(), 0u);
}

// ---- Simulated hours ----

// Strategy: how a guesser from kGuesser goes about it. It tries as soon as it is let, a new
// name each time from `names` (cycling); after each `burst` tries let through it rests for
// `rest`, `rests` times (then no more; -1: ever), so as to have its failures forgotten.
struct Strategy {
  int names = 1;
  int burst = 0;  // 0: no rests
  seconds rest{0};
  int rests = -1;
};

// Guess runs a guesser for `span` of simulated time and gives the times of its tries.
std::vector<LoginThrottle::TimePoint> Guess(LoginThrottle::TimePoint& now, LoginThrottle& t,
                                            const Strategy& s, seconds span) {
  std::vector<LoginThrottle::TimePoint> tries;
  const LoginThrottle::TimePoint end = now + span;
  int in_burst = 0;
  int rests = 0;
  while (now < end) {
    auto a = t.Begin(kGuesser, "name" + std::to_string(tries.size() % s.names));
    if (!a) {
      now += a.error();
      continue;
    }
    a->Failed();
    tries.push_back(now);
    if (s.burst > 0 && ++in_burst == s.burst && (s.rests < 0 || rests < s.rests)) {
      in_burst = 0;
      ++rests;
      now += s.rest;
    }
  }
  return tries;
}

// MostInAnHour: the most tries within any hour [s, s + 1 h).
int MostInAnHour(const std::vector<LoginThrottle::TimePoint>& tries) {
  int most = 0;
  for (size_t i = 0, j = 0; i < tries.size(); ++i) {
    while (j < tries.size() && tries[j] < tries[i] + 1h) ++j;
    most = std::max(most, static_cast<int>(j - i));
  }
  return most;
}

int InHour(const std::vector<LoginThrottle::TimePoint>& tries, LoginThrottle::TimePoint start,
           int hour) {
  return static_cast<int>(std::count_if(tries.begin(), tries.end(), [&](auto at) {
    return at >= start + hour * 1h && at < start + (hour + 1) * 1h;
  }));
}

TEST_F(LoginThrottleTest, HoursOfGuessingAsFastAsAllowed) {
  const struct {
    const char* label;
    int names;
    int first_hour;  // tries
    int later_hours;
  } cases[] = {
      // The free ones at once, then after pauses of 2, 4, ..., 512 s (1022 s in all) and two
      // of 900 s; then one every 900 s.
      {"one address, one name", 1, 5 + 11, 4},
      {"one address, a new name each time", 1000000, 50 + 11, 4},
      {"one address, ten names in turn", 10, 50 + 11, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginThrottle t(5, Clock());
    const LoginThrottle::TimePoint start = now_;
    std::vector<LoginThrottle::TimePoint> tries = Guess(now_, t, {.names = c.names}, 6h);
    EXPECT_EQ(InHour(tries, start, 0), c.first_hour);
    for (int hour = 1; hour < 6; ++hour) EXPECT_EQ(InHour(tries, start, hour), c.later_hours);
  }
}

// Whatever a guesser does, bursts and rests of any length and a dash at the end included,
// one address guessing one name gets at most 20 tries an hour beyond the first five, and
// one address at most 100 wrong passwords an hour over all names.
TEST_F(LoginThrottleTest, NoWayOfGuessingPassesTheHourlyLimits) {
  const struct {
    const char* label;
    int names;
    int limit;  // tries in any hour
    int most;   // the most this throttle allows
  } cases[] = {
      // Four each quarter hour for three quarters, then 5 and 8 after pauses of 2..256 s.
      {"one address, one name", 1, 5 + 20, 3 * 4 + 5 + 8},
      // As fast as allowed; resting is worth nothing, with an hour to forget 49 failures.
      {"one address, all names", 1000000, 100, 50 + 11},
  };
  const int bursts[] = {1, 2, 3, 4, 5, 6, 8, 10, 20, 30, 40, 45, 48, 49, 50, 51, 55, 60};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int most = 0;
    for (int burst : bursts) {
      for (seconds rest = 0s; rest <= 2h; rest += 300s) {
        for (int rests : {0, 1, 2, 3, 4, -1}) {
          LoginThrottle t(5, Clock());
          const Strategy s{.names = c.names, .burst = burst, .rest = rest, .rests = rests};
          const int n = MostInAnHour(Guess(now_, t, s, 8h));
          ASSERT_LE(n, c.limit) << "bursts of " << burst << ", " << rests << " rests of "
                                << rest.count() << " s";
          most = std::max(most, n);
        }
      }
    }
    EXPECT_EQ(most, c.most);
  }
}

}  // namespace
}  // namespace meritbook::auth
