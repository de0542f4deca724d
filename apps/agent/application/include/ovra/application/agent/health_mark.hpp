#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ovra/application/ports/updater.hpp"

namespace ovra::application {

// The version's health mark, written at most once per agent (each pass builds a new one), after
// the first successful registration.
class HealthMark {
 public:
  explicit HealthMark(std::shared_ptr<Updater> updater);

  // Writes the mark on the blocking pool the first time; later calls do nothing.
  boost::asio::awaitable<void> mark_version_healthy();

 private:
  std::shared_ptr<Updater> updater_;
  std::atomic<bool> health_marked_{false};
};

}  // namespace ovra::application
