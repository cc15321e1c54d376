// deadlines.h: when one connection's current step runs out of time, as arithmetic on time
// points, apart from the timer and the socket that act on it (session.h).
//
//   server::Deadlines d({.min_receive_rate = 1024, .grace = std::chrono::seconds(10)});
//   d.Enter(Deadlines::Phase::kHeader, std::chrono::seconds(30), now);
//   d.Received(512, now);       // counts towards the receive rate
//   if (now >= d.due()) ...     // out of time
//
// Each phase has its own limit from when it was entered (none when zero); while the request
// itself is arriving (kHeader, kBody) its bytes must also keep up with `min_receive_rate` on
// average once `grace` of receiving them has passed, and the phase is due at the earlier of
// the two. A body's limit runs again from each piece; a header's from its first byte.
//
// Thread-safety: none; a Deadlines belongs to one connection, used on its strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace meritbook::server {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // Phase: what the connection waits for.
  enum class Phase {
    kRequest,  // the first byte of a request (idle_timeout; header_timeout for the first)
    kHeader,   // the rest of the request header (header_timeout)
    kWork,     // the server itself: planning the body, the handler (no limit)
    kBody,     // the next piece of the request body (body_timeout)
    kSend,     // the client taking the next piece of the reply (send_timeout)
    kLinger,   // the client's close after the last reply
  };

  // Rate: the least average rate a request must arrive at (bytes a second; 0: any), once
  // `grace` of receiving it has passed.
  struct Rate {
    uint64_t min_receive_rate = 0;
    Clock::duration grace{};
  };

  explicit Deadlines(Rate rate) : rate_(rate) {}

  // Receiving tells whether `phase` waits for the request's own bytes.
  static bool Receiving(Phase phase) { return phase == Phase::kHeader || phase == Phase::kBody; }

  // Enter begins `phase` at `now` with `limit` (zero: none).
  void Enter(Phase phase, Clock::duration limit, Clock::time_point now);
  // EnterKeepingLimit begins `phase` at `now` under the limit of the phase before: the
  // first request's header is due by the deadline set when the connection began.
  void EnterKeepingLimit(Phase phase, Clock::time_point now);
  // Progress gives the current phase its whole limit again from `now`.
  void Progress(Clock::time_point now);
  // BeginRequest starts counting a request's bytes, `buffered` of them already here, and the
  // time spent waiting for them.
  void BeginRequest(size_t buffered);
  // Received counts `n` more bytes of the request at `now`; a body's limit starts again.
  void Received(size_t n, Clock::time_point now);
  // Clear leaves the connection with no deadline (it is closing).
  void Clear() { due_ = Clock::time_point::max(); }

  Phase phase() const { return phase_; }
  Clock::duration limit() const { return limit_; }
  // due: when the current phase runs out of time; time_point::max() for never.
  Clock::time_point due() const { return due_; }

 private:
  // SwitchTo makes `phase` the current one at `now`, counting the time spent receiving.
  void SwitchTo(Phase phase, Clock::time_point now);
  // Refresh sets due_ from the phase's own deadline and the rate's.
  void Refresh();
  // RateDeadline is when, with no more bytes, the request falls below the rate.
  Clock::time_point RateDeadline() const;

  const Rate rate_;
  Phase phase_ = Phase::kRequest;
  Clock::duration limit_{};
  Clock::time_point phase_due_ = Clock::time_point::max();  // of the phase's own limit
  Clock::time_point due_ = Clock::time_point::max();        // the earlier of that and the rate's
  // The current request's bytes and the time spent waiting for them, before the wait now on.
  uint64_t received_ = 0;
  Clock::duration receiving_{};
  Clock::time_point receive_since_{};  // the start of the current wait for header or body
};

}  // namespace meritbook::server
