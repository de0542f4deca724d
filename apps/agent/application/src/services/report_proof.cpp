/*
 * Tracks written reports until a pong proves them. Each write gets an increasing ping number, and
 * a pong carrying n proves every report up to n. A report unproven by its due time starts a grace
 * period, after which the link counts as lost. take_unproven hands back what is pending and resets
 * the tracker.
 */
#include "ovra/application/services/report_proof.hpp"

#include <charconv>
#include <utility>

namespace ovra::application {

ReportProof::ReportProof(Duration limit, Duration grace) : limit_(limit), grace_(grace) {}

std::uint64_t ReportProof::written(PendingReport report, TimePoint now) {
  // Ping numbers start at 1, and due is write time plus limit; e.g. limit 10 s written at t gives
  // due t+10.
  unproven_.push_back(Unproven{++last_ping_, std::move(report), now + limit_});
  return last_ping_;
}

std::vector<PendingReport> ReportProof::pong(std::string_view payload, TimePoint now) {
  std::vector<PendingReport> proven;
  std::uint64_t ping = 0;
  const char* end = payload.data() + payload.size();
  const auto [at, error] = std::from_chars(payload.data(), end, ping);
  // Only a payload that is wholly a decimal number counts; e.g. "12x" or an empty payload proves
  // nothing.
  if (error != std::errc() || at != end || payload.empty()) return proven;
  // Entries are in ping order; e.g. a pong of 3 with pending pings 2, 3 and 4 proves 2 and 3.
  while (!unproven_.empty() && unproven_.front().ping <= ping) {
    proven.push_back(std::move(unproven_.front().report));
    unproven_.pop_front();
  }
  settle(now);
  return proven;
}

bool ReportProof::lost(TimePoint now) {
  settle(now);
  if (unproven_.empty() || now < unproven_.front().due) return false;
  // The grace end is fixed at the first overdue check and kept until settle clears it.
  if (!grace_end_) grace_end_ = now + grace_;
  return now >= *grace_end_;
}

std::optional<ReportProof::TimePoint> ReportProof::next_check() const {
  if (unproven_.empty()) return std::nullopt;
  if (grace_end_) return grace_end_;
  return unproven_.front().due;
}

std::vector<PendingReport> ReportProof::take_unproven() {
  std::vector<PendingReport> out;
  for (Unproven& unproven : unproven_) out.push_back(std::move(unproven.report));
  unproven_.clear();
  grace_end_.reset();
  return out;
}

void ReportProof::settle(TimePoint now) {
  // Drops the grace period once nothing is pending or the oldest report is no longer overdue.
  if (unproven_.empty() || now < unproven_.front().due) grace_end_.reset();
}

}  // namespace ovra::application
