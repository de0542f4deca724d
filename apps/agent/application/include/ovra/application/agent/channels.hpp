#pragma once

#include "ovra/domain/job.hpp"
#include "ovra/runtime/channel.hpp"

namespace ovra::domain {
struct Release;
}  // namespace ovra::domain

namespace ovra::application {

inline constexpr std::size_t kReportChannelCapacity = 256;
inline constexpr std::size_t kUpdateChannelCapacity = 4;

// Jobs to the worker (unbounded), reports to the transport, releases to the updater.
using JobSender = runtime::Sender<domain::Job>;
using JobReceiver = runtime::Receiver<domain::Job>;
using ReportSender = runtime::Sender<domain::JobReport>;
using ReportReceiver = runtime::Receiver<domain::JobReport>;
using UpdateSender = runtime::Sender<domain::Release>;
using UpdateReceiver = runtime::Receiver<domain::Release>;

}  // namespace ovra::application
