#pragma once

// What a command answered, collected from whichever thread answers it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "ovra/desktop/commands.hpp"
#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop::testing {

struct Answer {
  bool ok = false;
  Json value;
};

class Answers {
 public:
  Responder responder() {
    return Responder([this](bool ok, Json value) {
      std::lock_guard lock(mu_);
      answers_.push_back({ok, std::move(value)});
      cv_.notify_all();
    });
  }
  // The first answer; none when nothing came within the guard limit.
  std::optional<Answer> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return !answers_.empty(); })) {
      return std::nullopt;
    }
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

}  // namespace ovra::desktop::testing
