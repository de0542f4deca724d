#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

// The prints running on the blocking pool, shared by every pass of the run loop: a print that
// outlived its pass must end before the next pass prints the same job, and the outcome it saved
// must then be reported by that next pass, since its own pass's transport has gone.
class InFlightPrints {
 public:
  void begin(const std::string& job_id);
  // `unreported`: the print's pass had ended when its result was saved, so no transport of that
  // pass delivers the report; the next pass that meets the job reports it.
  void end(const std::string& job_id, bool unreported);
  // True when the job's print from an earlier pass ended unreported, having waited for it to
  // end if it still runs (the mark is taken); false when there is none or `stop` was cancelled
  // first.
  boost::asio::awaitable<bool> wait_ended(std::string job_id, runtime::CancelToken stop);
  // True while the job's attempt runs (in this pass or an earlier one).
  bool running(std::string_view job_id);
  // True from begin until the attempt's history line is written (recorded), or the attempt
  // goes: the attempt then writes the line itself, however long its pass has been over.
  bool recording(std::string_view job_id);
  void recorded(const std::string& job_id);
  // Drops the mark of a job whose finished entry the replay reports itself; true when there
  // was one (that print's pass still writes the job's history line).
  bool forget(std::string_view job_id);

  // A job that printed while its queue entry still says pending (the save of its outcome failed,
  // or the printed record knows it): this process never prints it again. Kept for the life of
  // the process, as the printed record keeps its ids.
  void mark_printed(const std::string& job_id);
  bool printed(std::string_view job_id);

  // A delivered done report whose entry waits for the printed record's flush to go, however long
  // after its pass: a later pass's replay that meets the entry meanwhile does not report the job
  // again. Counted, as deliveries of one report may overlap.
  void removal_began(const std::string& job_id);
  void removal_ended(const std::string& job_id);
  std::set<std::string, std::less<>> removals();

  // An attempt's whole span, from before its print to its recorded and reported end: the process
  // waits for every one to leave before it ends, so a print that outlived the 10 s join of its
  // pass still saves its outcome instead of being printed again at the next start.
  void enter();
  void leave();
  bool busy();
  // Completes once no attempt is under way.
  boost::asio::awaitable<void> wait_idle();
  // As wait_idle, but gives up after `limit`; true when idle was reached.
  boost::asio::awaitable<bool> wait_idle_for(std::chrono::steady_clock::duration limit);

 private:
  bool take_unreported(std::string_view job_id);

  std::mutex mutex_;
  // Each token is cancelled when its print ends.
  std::map<std::string, runtime::CancelToken, std::less<>> running_;
  std::set<std::string, std::less<>> unreported_;
  std::multiset<std::string, std::less<>> recording_;
  std::set<std::string, std::less<>> printed_;
  std::multiset<std::string, std::less<>> removing_;
  std::size_t active_ = 0;
  // Cancelled when the last attempt leaves.
  runtime::CancelToken idle_;
};

}  // namespace ovra::application
