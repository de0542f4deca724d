#pragma once

// An agent on fakes, run on a private io_context in the test thread, with a stand-in transport
// that collects the reports. Tests drive it from a coroutine and wait only for events, reports
// and tokens, and move the agent's manual clock with pass_time(); the run limit only turns a
// hang into a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_api_client.hpp"
#include "fake_clock.hpp"
#include "fake_history_store.hpp"
#include "fake_pause_store.hpp"
#include "fake_printing.hpp"
#include "fake_queue_store.hpp"
#include "fake_updater.hpp"
#include "ovra/application/agent/agent.hpp"
#include "ovra/application/control/events.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/task.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"

namespace ovra::application::testing {

namespace asio = boost::asio;
namespace report = domain::report;
using domain::ErrorCode;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

inline domain::Job make_job(std::string id, std::string printer = "zebra",
                            domain::JobFormat format = domain::JobFormat::Zpl) {
  domain::Job job;
  job.id = std::move(id);
  job.printer_system_name = std::move(printer);
  job.format = format;
  job.copies = 1;
  job.content_url = "https://cdn.example.test/" + job.id;
  job.title = "Etiqueta " + job.id;
  return job;
}

inline domain::PrintError print_error(domain::ErrorCode code, std::string message) {
  return domain::PrintError{code, std::move(message)};
}

inline domain::PrinterInfo make_printer(
    std::string name, domain::PrinterConnection connection = domain::PrinterConnection::Usb) {
  domain::PrinterInfo printer;
  printer.system_name = std::move(name);
  printer.kind = domain::PrinterKind::Zpl;
  printer.connection = connection;
  printer.state = domain::PrinterState::Idle;
  return printer;
}

inline domain::QueuedJob stored_entry(domain::Job job, std::uint32_t attempts,
                                      std::string received_at,
                                      std::optional<domain::Outcome> outcome = std::nullopt) {
  return domain::QueuedJob{std::move(job), attempts, std::move(received_at), std::move(outcome)};
}

// Runs `op` on this thread's io_context until it has ended (for tests without a running agent).
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> op) {
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(20));
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "still parked after 20 s";
    throw std::runtime_error("parked");
  }
  return result.get();
}

// Runs `op` on the io thread from another thread and waits for it, as production does.
template <typename T>
T call_on_io(asio::io_context& io, asio::awaitable<T> op) {
  return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

// What the stand-in transport saw.
struct TransportProbe {
  std::mutex mutex;
  std::vector<domain::JobReport> reports;
  runtime::Watch<std::size_t> report_count{0};
  runtime::CancelToken started;

  std::vector<domain::JobReport> copy_reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

// Collects reports and removes delivered entries, as the real transport does.
inline asio::awaitable<void> fake_transport(std::shared_ptr<Agent> agent, ReportReceiver reports,
                                            std::shared_ptr<TransportProbe> probe) {
  using asio::experimental::awaitable_operators::operator||;
  probe->started.cancel();
  for (;;) {
    auto stopped = agent->shutdown_token().cancelled();
    auto next = reports.recv();
    auto got = co_await (std::move(stopped) || std::move(next));
    if (got.index() == 0) co_return;
    auto report = std::get<1>(std::move(got));
    if (!report) co_return;
    co_await agent->report_cleanup()->remove_reported_job(*report);
    std::size_t count = 0;
    {
      std::lock_guard lock(probe->mutex);
      probe->reports.push_back(std::move(*report));
      count = probe->reports.size();
    }
    probe->report_count.send(count);
  }
}

struct AgentPass {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<TransportProbe> probe = std::make_shared<TransportProbe>();
  runtime::CancelToken token;
  runtime::CancelToken ended;
  std::vector<AgentEvent> seen;
  std::optional<runtime::BroadcastReceiver<AgentEvent>> events;

  // Straight to the worker, past the queue.
  JobSender jobs() { return agent->job_sender(); }
  Control& control() { return *agent->control(); }
  // One job, as the transport hands it over; whether it may be acknowledged.
  asio::awaitable<bool> receive(domain::Job job) {
    std::vector<domain::Job> jobs;
    jobs.push_back(std::move(job));
    auto receiving = agent->job_intake()->receive(std::move(jobs));
    co_return (co_await std::move(receiving)).at(0);
  }

  // The next event of that name; every event read on the way is kept in `seen`.
  asio::awaitable<AgentEvent> next_event(std::string_view name) {
    for (;;) {
      auto got = co_await events->recv();
      if (auto* event = std::get_if<AgentEvent>(&got)) {
        seen.push_back(*event);
        if (event->event == name) co_return *event;
        continue;
      }
      ADD_FAILURE() << "event bus lagged or closed while waiting for " << name;
      throw std::runtime_error("no event");
    }
  }

  // Keeps every event still unread in `seen`.
  void drain() {
    while (auto next = events->try_recv()) {
      if (auto* event = std::get_if<AgentEvent>(&*next)) seen.push_back(*event);
    }
  }

  asio::awaitable<void> wait_reports(std::size_t count) {
    auto rx = probe->report_count.subscribe();
    while (rx.borrow() < count) {
      if (!co_await rx.changed()) co_return;
    }
  }

  // Cancels the pass's token and waits for agent_run to return.
  asio::awaitable<void> stop() {
    token.cancel();
    co_await ended.cancelled();
  }

  std::vector<std::string> names(bool with_status = false) const {
    std::vector<std::string> out;
    for (const auto& event : seen) {
      if (!with_status && event.event == events::kStatusChanged) continue;
      out.push_back(event.event);
    }
    return out;
  }
};

class AgentHarness : public ::testing::Test {
 protected:
  AgentHarness() {
    runtime::set_blocking_pool(io, pool);
    settings.station_name = "estação";
    settings.retry_delay = std::chrono::milliseconds(5);
    settings.scan_interval = std::chrono::hours(1);
    settings.join_limit = std::chrono::seconds(5);
    settings.pause_idle_wait = std::chrono::milliseconds(5);
    printers->set(
        {make_printer("zebra"), make_printer("rede", domain::PrinterConnection::Network)});
  }
  ~AgentHarness() override {
    outputs->release();
    printers->release();
    pool.join();
  }

  AgentPorts ports() {
    return AgentPorts{clock, queue, history, printers, outputs, api, updater, pause, time};
  }

  // A new agent (a new pass of the run loop) on the same fakes, its events subscribed.
  AgentPass new_pass() {
    AgentPass pass;
    pass.agent = build_agent(ports(), settings, pass.token, in_flight, pool.get_executor());
    pass.events.emplace(pass.agent->control()->subscribe_events());
    return pass;
  }

  // Starts agent_run and waits until the stand-in transport runs.
  asio::awaitable<void> start(AgentPass& pass) {
    auto probe = pass.probe;
    AgentTasks tasks;
    tasks.transport = [probe, agent = pass.agent](ReportReceiver reports,
                                                  runtime::WatchReceiver<PrinterList>) {
      return fake_transport(agent, std::move(reports), probe);
    };
    asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                   [ended = pass.ended](std::exception_ptr error, auto) {
                     if (error) ADD_FAILURE() << "agent_run failed: " << runtime::describe(error);
                     ended.cancel();
                   });
    co_await probe->started.cancelled();
  }

  // Runs the test body, and every task it started, to their end; still parked after the limit
  // fails the test.
  template <typename F>
  void run(F body) {
    asio::co_spawn(io, body(), [](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "test coroutine failed: " << runtime::describe(error);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io.restart();
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up) {
      io.run_one_for(std::chrono::milliseconds(50));
      if (!step_) continue;
      // The body waits in pass_time(): what is ready runs first, then the clock moves.
      io.restart();
      io.poll();
      const auto step = *step_;
      step_.reset();
      time->advance(step);
      stepped_->notify_one();
      io.restart();
    }
    EXPECT_TRUE(io.stopped()) << "coroutines still parked after 20 s";
  }

  // From a test body in run(): moves the agent's clock by `step` once everything ready on the io
  // thread has run (the due waits complete in order, see ManualClock), then goes on.
  asio::awaitable<void> pass_time(runtime::TimeSource::duration step) {
    step_ = step;
    auto stepped = stepped_->notified();
    co_await std::move(stepped);
  }

  // Cancels the pass's token and lets the join limit pass: agent_run returns without the tasks
  // still running (a worker inside a print).
  asio::awaitable<void> stop_past_join_limit(AgentPass& pass) {
    pass.token.cancel();
    auto limit = pass_time(settings.join_limit);
    co_await std::move(limit);
    co_await pass.ended.cancelled();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeQueueStore> queue = std::make_shared<FakeQueueStore>();
  std::shared_ptr<FakeHistoryStore> history = std::make_shared<FakeHistoryStore>();
  std::shared_ptr<FakePrinterSource> printers = std::make_shared<FakePrinterSource>();
  std::shared_ptr<FakePrintOutputs> outputs = std::make_shared<FakePrintOutputs>();
  std::shared_ptr<FakeApiClient> api = std::make_shared<FakeApiClient>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakePauseStore> pause = std::make_shared<FakePauseStore>();
  std::shared_ptr<InFlightPrints> in_flight = std::make_shared<InFlightPrints>();
  AgentSettings settings;
  asio::thread_pool pool{2};
  asio::io_context io;
  std::shared_ptr<runtime::testing::ManualClock> time =
      std::make_shared<runtime::testing::ManualClock>(io);

 private:
  std::optional<runtime::TimeSource::duration> step_;
  std::shared_ptr<runtime::Notify> stepped_ = std::make_shared<runtime::Notify>();
};

}  // namespace ovra::application::testing
