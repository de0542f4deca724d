#pragma once

// The diagnosis of the station: one report of checks, never an error as a whole.

#include <boost/asio/awaitable.hpp>

#include "ovra/domain/release.hpp"

namespace ovra::application {

class DoctorPort {
 public:
  virtual ~DoctorPort() = default;
  // Every problem found is a check of the report.
  virtual boost::asio::awaitable<domain::DoctorReport> run() = 0;
};

inline boost::asio::awaitable<domain::DoctorReport> run_doctor(DoctorPort& doctor) {
  co_return co_await doctor.run();
}

}  // namespace ovra::application
