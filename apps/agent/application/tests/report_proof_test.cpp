#include "ovra/application/services/report_proof.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ovra::application {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Reports are due 10 ms after they were written, with a grace of 4 ms.
constexpr auto kLimit = 10ms;
constexpr auto kGrace = 4ms;
const ReportProof::TimePoint kStart{std::chrono::hours(1)};

struct Step {
  enum Kind { Write, Pong, Lost } kind;
  int at_ms;
  std::string arg;         // Write: the job id; Pong: the payload
  Strings proven = {};     // Pong: the jobs proven
  bool lost = false;       // Lost: the answer
  int next_check_ms = -1;  // after the step; -1: none
};

struct ProofCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const ProofCase& c, std::ostream* out) { *out << c.name; }

class ReportProofSteps : public ::testing::TestWithParam<ProofCase> {};

TEST_P(ReportProofSteps, ProvesAndLoses) {
  ReportProof proof(kLimit, kGrace);
  std::uint64_t ping = 0;
  for (const Step& step : GetParam().steps) {
    const auto at = kStart + std::chrono::milliseconds(step.at_ms);
    SCOPED_TRACE(std::to_string(step.at_ms) + " ms, " + step.arg);
    switch (step.kind) {
      case Step::Write:
        EXPECT_EQ(proof.written(PendingReport{domain::report::Done{step.arg}}, at), ++ping);
        break;
      case Step::Pong: {
        Strings proven;
        for (const auto& report : proof.pong(step.arg, at)) {
          proven.push_back(domain::job_report_id(report.report));
        }
        EXPECT_EQ(proven, step.proven);
        break;
      }
      case Step::Lost:
        EXPECT_EQ(proof.lost(at), step.lost);
        break;
    }
    const auto next = proof.next_check();
    EXPECT_EQ(next ? (*next - kStart) / 1ms : -1, step.next_check_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportProofSteps,
    ::testing::Values(
        ProofCase{"ProvenInTime",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Pong, 5, "1", {"r1"}},
                   {Step::Lost, 100, "", {}, false}}},
        // A pong proves every report written before its ping; the stream's own keep-alive pongs
        // and an older number prove nothing.
        ProofCase{"APongProvesEverythingBeforeIt",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Write, 1, "r2", {}, false, 10},
                   {Step::Write, 2, "r3", {}, false, 10},
                   {Step::Pong, 3, "", {}, false, 10},
                   {Step::Pong, 3, "x2", {}, false, 10},
                   {Step::Pong, 3, "2", {"r1", "r2"}, false, 12},
                   {Step::Pong, 4, "1", {}, false, 12},
                   {Step::Pong, 5, "9", {"r3"}}}},
        ProofCase{"DueThenProvenWithinTheGrace",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Lost, 9, "", {}, false, 10},
                   {Step::Lost, 10, "", {}, false, 14},
                   {Step::Pong, 13, "1", {"r1"}},
                   {Step::Lost, 20, "", {}, false}}},
        ProofCase{"TheGraceRunsOut",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Lost, 10, "", {}, false, 14},
                   {Step::Lost, 13, "", {}, false, 14},
                   {Step::Lost, 14, "", {}, true, 14}}},
        // A session busy past the deadline reads on for the whole grace once it looks.
        ProofCase{"TheGraceBeginsWhenTheSessionLooks",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Lost, 30, "", {}, false, 34},
                   {Step::Lost, 33, "", {}, false, 34},
                   {Step::Lost, 34, "", {}, true, 34}}},
        // Once the overdue report is proven, a later one not yet due gets its own full time.
        ProofCase{"AReportNotYetDueHoldsNothingUp",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Write, 8, "r2", {}, false, 10},
                   {Step::Lost, 10, "", {}, false, 14},
                   {Step::Pong, 11, "1", {"r1"}, false, 18},
                   {Step::Lost, 14, "", {}, false, 18},
                   {Step::Lost, 18, "", {}, false, 22},
                   {Step::Lost, 21, "", {}, false, 22},
                   {Step::Lost, 22, "", {}, true, 22}}},
        // A report that fell due during another's grace does not start a grace of its own.
        ProofCase{"AReportDueDuringAGraceGetsWhatIsLeft",
                  {{Step::Write, 0, "r1", {}, false, 10},
                   {Step::Write, 2, "r2", {}, false, 10},
                   {Step::Lost, 10, "", {}, false, 14},
                   {Step::Pong, 13, "1", {"r1"}, false, 14},
                   {Step::Lost, 14, "", {}, true, 14}}}),
    [](const ::testing::TestParamInfo<ProofCase>& param) { return param.param.name; });

TEST(ReportProof, UnprovenReportsAreTakenOldestFirstAndNumbersGoOn) {
  ReportProof proof(kLimit, kGrace);
  proof.written(PendingReport{domain::report::Done{"r1"}}, kStart);
  proof.written(PendingReport{domain::report::Canceled{"c1"}, false}, kStart);
  EXPECT_FALSE(proof.lost(kStart + kLimit));  // the grace begins
  const auto unproven = proof.take_unproven();
  ASSERT_EQ(unproven.size(), 2u);
  EXPECT_EQ(domain::job_report_id(unproven[0].report), "r1");
  EXPECT_EQ(domain::job_report_id(unproven[1].report), "c1");
  EXPECT_FALSE(unproven[1].cleanup);
  EXPECT_TRUE(proof.empty());
  EXPECT_EQ(proof.next_check(), std::nullopt);
  // A pong from the old connection's numbers proves nothing of the new one.
  const auto later = kStart + 1h;
  EXPECT_EQ(proof.written(PendingReport{domain::report::Done{"r2"}}, later), 3u);
  EXPECT_TRUE(proof.pong("2", later).empty());
  EXPECT_EQ(proof.next_check(), later + kLimit);
}

}  // namespace
}  // namespace ovra::application
