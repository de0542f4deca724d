#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

// The prints running on the blocking pool, shared by every pass of the run loop: a print that
// outlived its pass must end before the next pass prints the same job.
class InFlightPrints {
 public:
  void begin(const std::string& job_id);
  void end(const std::string& job_id);
  // True when the job was printing and its print has ended; false when it was not printing or
  // `stop` was cancelled first.
  boost::asio::awaitable<bool> wait_ended(std::string job_id, runtime::CancelToken stop);

 private:
  std::mutex mutex_;
  // Each token is cancelled when its print ends.
  std::map<std::string, runtime::CancelToken, std::less<>> running_;
};

}  // namespace ovra::application
