#pragma once

// The proof that the service read a final report written on the socket: the pong to a ping sent
// after it (the peer reads frames in order). No io and no clock: the caller passes the times.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "ovra/domain/job.hpp"

namespace ovra::application {

// A report waiting to be sent. `cleanup`: whether its delivery lets the job's queue entry go (a
// cancellation from the service removed it already).
struct PendingReport {
  domain::JobReport report;
  bool cleanup = true;
};

class ReportProof {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A report is due for its pong `limit` after it was written; one still unproven `grace` after
  // the session found it due loses the session.
  ReportProof(Duration limit, Duration grace);

  // Records a report written at `now`: the payload of the ping that will prove it. Numbers go
  // on across sessions.
  std::uint64_t written(PendingReport report, TimePoint now);
  // A pong came at `now`: the reports it proves, oldest first. A payload that is not one of our
  // numbers (the stream's own keep-alive pongs) proves nothing.
  std::vector<PendingReport> pong(std::string_view payload, TimePoint now);
  // Whether a report stayed unproven too long: it fell due and the grace that began when the
  // session found it due (at or after its deadline) has run out. Reports not yet due hold
  // nothing up; one falling due during another's grace gets what is left of it.
  bool lost(TimePoint now);
  // When lost() may next change its answer; none while nothing waits for a pong.
  std::optional<TimePoint> next_check() const;

  bool empty() const { return unproven_.empty(); }
  // The reports still unproven, oldest first; the tracker is left empty.
  std::vector<PendingReport> take_unproven();

 private:
  struct Unproven {
    std::uint64_t ping;
    PendingReport report;
    TimePoint due;
  };
  // Ends the grace once no report is due at `now`.
  void settle(TimePoint now);

  Duration limit_;
  Duration grace_;
  std::deque<Unproven> unproven_;
  std::uint64_t last_ping_ = 0;
  std::optional<TimePoint> grace_end_;
};

}  // namespace ovra::application
