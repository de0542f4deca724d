#include "ovra/application/services/transport.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>
#include <variant>

#include "ovra/build_info.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/runtime/interval.hpp"
#include "ovra/runtime/log.hpp"

// g++ 12 reports a false mismatched new/delete on coroutine frames of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ovra::application {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "ovra_application::services::transport";

// Parks until the awaiting coroutine is cancelled: the place of a source that has closed.
asio::awaitable<void> never() {
  runtime::CancelToken forever;
  co_await forever.cancelled();
}

// Waits on a copy, so the transport's own receiver still sees the new list as unseen.
asio::awaitable<void> printers_changed(runtime::WatchReceiver<PrinterList> watch, bool open) {
  if (!open) co_await never();
  auto changed = watch.changed();
  if (!co_await std::move(changed)) co_await never();
}

asio::awaitable<void> reports_ready(ReportReceiver* reports, bool open) {
  if (!open) co_await never();
  auto ready = reports->ready();
  co_await std::move(ready);
}

// A job without an id has no name to be stored under (the queue would never list it again),
// reported by or told apart from another: it is refused before it is stored or acknowledged, so
// the service does not count it as delivered.
// The service offers such a job again at every poll and session: `told` keeps the log from
// growing by a warning each time.
bool refused_without_id(const domain::Job& job, bool& told) {
  if (!job.id.empty()) return false;
  const std::string printer = domain::json::clipped(job.printer_system_name);
  constexpr std::string_view kRefused = "trabalho sem id recusado; não confirmado ao serviço";
  if (told) {
    log::debug(kTarget, kRefused, {{"printer", printer}});
  } else {
    log::warn(kTarget, kRefused, {{"printer", printer}});
    told = true;
  }
  return true;
}

// How long a due pong may still take to be read off the socket before the session is lost.
constexpr std::chrono::milliseconds kProofGrace{1000};

asio::awaitable<void> wait_until(SteadyClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether a frame can be read before `deadline`; the losing wait is cancelled.
asio::awaitable<bool> readable_by(WsConnection& connection, SteadyClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, connection.readable(), asio::deferred),
      asio::co_spawn(ex, wait_until(deadline), asio::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, frame_error, deadline_error] = co_await std::move(waiting);
  (void)deadline_error;
  co_return order[0] == 0 && !frame_error;
}

// Sends and HTTP reports are bounded by their own limits, not by the shutdown: a send cut off
// by the shutdown would break the connection and end the session as lost instead of closed,
// and a report cut off halfway stays pending although the service may have taken it.
runtime::CancelToken whole_send() { return runtime::CancelToken(); }

std::int64_t whole_seconds(Backoff::Duration delay) {
  return std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

}  // namespace

Backoff::Backoff(Duration initial, Duration maximum)
    : initial_(initial), maximum_(std::max(initial, maximum)), current_(initial) {}

Backoff::Duration Backoff::next() {
  const Duration delay = current_;
  current_ = std::min(current_ * 2, maximum_);
  return delay;
}

void Backoff::reset() { current_ = initial_; }

Transport::Transport(TransportDeps deps, TransportSettings settings, ReportReceiver reports,
                     runtime::WatchReceiver<PrinterList> printer_watch,
                     runtime::CancelToken shutdown)
    : deps_(std::move(deps)),
      settings_(std::move(settings)),
      reports_(std::move(reports)),
      printer_watch_(std::move(printer_watch)),
      shutdown_(std::move(shutdown)),
      state_{Backoff(settings_.backoff_initial, settings_.backoff_maximum), {}, {}, {}, {}} {}

boost::asio::awaitable<void> run_transport(std::shared_ptr<Transport> transport) {
  co_await transport->run();
}

asio::awaitable<void> Transport::run() {
  while (!shutdown_.is_cancelled()) {
    const bool registered = co_await register_station();
    if (shutdown_.is_cancelled()) co_return;
    if (!registered) {
      co_await poll_http(state_.backoff.next());
      continue;
    }
    const RegisterResponse& registration = *state_.registration;
    auto connecting = deps_.ws->connect(registration.ws_url, shutdown_);
    auto connected = co_await std::move(connecting);
    if (shutdown_.is_cancelled()) co_return;
    if (!connected) {
      log::warn(kTarget, "falha ao conectar websocket", {{"error", connected.error()}});
      deps_.control->set_connection(ConnectionState::Polling, registration.station_id,
                                    "websocket indisponível: " + connected.error());
      co_await poll_http(state_.backoff.next());
      continue;
    }
    std::unique_ptr<WsConnection> connection = std::move(*connected);
    auto holding = session(*connection);
    const SessionResult result = co_await std::move(holding);
    // Pongs that came in before the end still count.
    auto proving = take_proof(*connection);
    co_await std::move(proving);
    requeue_unproven();
    if (result.end == SessionEnd::Shutdown) co_return;
    if (result.end == SessionEnd::Lost) {
      // Dropped before polling: no dead socket is kept open for the length of the phase.
      connection.reset();
      // Logged even when the shutdown came meanwhile: the loss happened all the same.
      log::warn(kTarget, "websocket caiu", {{"error", result.error}});
      if (shutdown_.is_cancelled()) co_return;
      co_await lose_session(result.error);
    }
  }
}

asio::awaitable<bool> Transport::register_station() {
  auto call = deps_.api->register_station(shutdown_);
  auto reply = co_await std::move(call);
  if (shutdown_.is_cancelled()) co_return false;
  if (!reply) {
    log::warn(kTarget, "registro falhou", {{"error", reply.error().message}});
    if (reply.error().unauthorized) {
      log::error(kTarget, "token da estação recusado; verifique station_token");
      deps_.control->set_connection(ConnectionState::Unauthorized, std::nullopt,
                                    "token da estação recusado");
    } else {
      deps_.control->set_connection(ConnectionState::Offline, std::nullopt, reply.error().message);
    }
    co_return false;
  }
  state_.registration = std::move(*reply);
  log::info(kTarget, "registrado",
            {{"station_id", state_.registration->station_id}, {"ws", state_.registration->ws_url}});
  if (deps_.registered) deps_.registered();
  co_return true;
}

asio::awaitable<Transport::SessionResult> Transport::session(WsConnection& connection) {
  state_.backoff.reset();
  state_.last_printers_sent.reset();
  PrinterList printers = deps_.printers ? deps_.printers() : PrinterList{};
  const auto count = printers.size();
  agent_message::Hello hello{settings_.version, std::string(build::kOs),
                             std::string(build::kPlatform), settings_.station_name,
                             std::move(printers)};
  auto greeting = connection.send(std::move(hello), whole_send());
  if (auto sent = co_await std::move(greeting); !sent) {
    co_return SessionResult{SessionEnd::Lost, sent.error()};
  }
  log::info(kTarget, "conectado", {{"printers", count}});
  deps_.control->set_connection(ConnectionState::Online, std::nullopt, std::nullopt);

  auto flushing = flush_pending(connection);
  if (auto failed = co_await std::move(flushing)) {
    co_return SessionResult{SessionEnd::Lost, *failed};
  }

  runtime::Interval heartbeat(settings_.heartbeat_interval);
  auto first_tick = heartbeat.tick();
  co_await std::move(first_tick);

  for (;;) {
    // The waits take nothing: a wait that loses the race must not have used up a report, a
    // frame or a printer list. What is ready is taken afterwards.
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, shutdown_.cancelled(), asio::deferred),
        asio::co_spawn(ex, deps_.control->reconnect_requested(), asio::deferred),
        asio::co_spawn(
            ex,
            wait_until(std::min(heartbeat.next_tick(),
                                proof_deadline().value_or(SteadyClock::time_point::max()))),
            asio::deferred),
        asio::co_spawn(ex, printers_changed(printer_watch_, watch_open_), asio::deferred),
        asio::co_spawn(ex, reports_ready(&reports_, reports_open_), asio::deferred),
        asio::co_spawn(ex, connection.readable(), asio::deferred));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    auto [order, stop_error, reconnect_error, tick_error, printers_error, report_error,
          frame_error] = co_await std::move(waiting);
    (void)order;
    (void)tick_error;
    (void)printers_error;
    (void)report_error;
    (void)frame_error;

    if (shutdown_.is_cancelled()) {
      auto settling = await_proof(connection, settings_.proof_wait);
      co_await std::move(settling);
      auto closing = connection.close();
      co_await std::move(closing);
      co_return SessionResult{SessionEnd::Shutdown, {}};
    }
    // A reconnect request that was taken is carried out before anything else can fail the
    // session: the request is used up, so it must not end in a polling phase instead.
    if (!reconnect_error) {
      auto settling = await_proof(connection, settings_.proof_wait);
      co_await std::move(settling);
      auto closing = connection.close();
      co_await std::move(closing);
      log::info(kTarget, "reconexão pedida pela interface local");
      state_.backoff.reset();
      co_return SessionResult{SessionEnd::Reconnect, {}};
    }
    std::optional<std::string> failure;
    if (!frame_error) {
      auto receiving = connection.recv();
      auto frame = co_await std::move(receiving);
      auto proving = take_proof(connection);
      co_await std::move(proving);
      if (!frame) {
        failure = frame.error();
      } else if (*frame) {
        auto handling = handle_message(connection, std::move(**frame));
        failure = co_await std::move(handling);
      }
    }
    if (!failure && reports_open_) {
      if (auto report = reports_.try_recv()) {
        auto sending = send_report(connection, PendingReport{std::move(*report)});
        failure = co_await std::move(sending);
      } else if (report.error() == runtime::TryRecvError::Closed) {
        reports_open_ = false;
      }
    }
    if (!failure && watch_open_ && printer_watch_.has_changed()) {
      auto update = connection.send(
          agent_message::PrintersUpdate{printer_watch_.borrow_and_update()}, whole_send());
      if (auto sent = co_await std::move(update); !sent) failure = sent.error();
    }
    if (!failure && SteadyClock::now() >= heartbeat.next_tick()) {
      auto tick = heartbeat.tick();
      co_await std::move(tick);
      auto beat =
          connection.send(agent_message::Heartbeat{deps_.clock->now_rfc3339()}, whole_send());
      if (auto sent = co_await std::move(beat); !sent) failure = sent.error();
    }
    // A service that never answers the pings (a proxy swallowing or answering them) would
    // leave reports unproven for good: counted as a lost session, they go out again.
    if (!failure && proof_deadline() && SteadyClock::now() >= *proof_deadline()) {
      // The pong may be waiting behind frames not read yet (the reader sets pongs aside as it
      // reads, and stops while its queue is full): read what is already there first.
      auto settling = settle_proof_now(connection);
      failure = co_await std::move(settling);
    }
    if (failure) {
      co_return SessionResult{SessionEnd::Lost, std::move(*failure)};
    }
  }
}

asio::awaitable<std::optional<std::string>> Transport::flush_pending(WsConnection& connection) {
  // A report under way runs to its end, but none starts once the pass is ending: the next
  // pass's replay sends what is still unreported, and two senders would report twice.
  while (!state_.pending.empty() && !shutdown_.is_cancelled()) {
    PendingReport report = std::move(state_.pending.front());
    state_.pending.pop_front();
    auto sending = send_report(connection, std::move(report));
    if (auto failed = co_await std::move(sending)) co_return failed;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Transport::send_report(WsConnection& connection,
                                                                   PendingReport report) {
  auto sending = connection.send(agent_message::Report{report.report}, whole_send());
  if (auto sent = co_await std::move(sending); !sent) {
    // Retried before any later report.
    state_.pending.push_front(report);
    co_return sent.error();
  }
  if (std::holds_alternative<domain::report::Ack>(report.report)) co_return std::nullopt;
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "relatório enviado", {{"job", domain::job_report_id(report.report)}});
  }
  // A report written is not yet read: a connection dropped now loses whatever the service had
  // not taken from it. The entry stays queued until the pong.
  unproven_.push_back(Unproven{++last_ping_, std::move(report), SteadyClock::now()});
  auto pinging = connection.ping(std::to_string(last_ping_), whole_send());
  if (auto pinged = co_await std::move(pinging); !pinged) co_return pinged.error();
  co_return std::nullopt;
}

asio::awaitable<void> Transport::take_proof(WsConnection& connection) {
  std::uint64_t proven = 0;
  for (const std::string& pong : connection.take_pongs()) {
    // The stream's own keep-alive pongs carry no number.
    std::uint64_t ping = 0;
    const char* end = pong.data() + pong.size();
    const auto [at, error] = std::from_chars(pong.data(), end, ping);
    if (error == std::errc() && at == end) proven = std::max(proven, ping);
  }
  while (!unproven_.empty() && unproven_.front().ping <= proven) {
    Unproven proven_report = std::move(unproven_.front());
    unproven_.pop_front();
    if (!proven_report.report.cleanup) continue;
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "relatório confirmado",
                 {{"job", domain::job_report_id(proven_report.report.report)}});
    }
    auto delivered = deps_.jobs->delivered(std::move(proven_report.report.report));
    co_await std::move(delivered);
  }
}

asio::awaitable<void> Transport::await_proof(WsConnection& connection, Backoff::Duration wait) {
  const auto deadline = SteadyClock::now() + wait;
  while (!unproven_.empty()) {
    // Pongs the reader has already set aside prove without a read.
    auto proving_first = take_proof(connection);
    co_await std::move(proving_first);
    if (unproven_.empty() || SteadyClock::now() >= deadline) co_return;
    // Out of time: a recv() now would wait for the next frame, however long that takes.
    auto waiting = readable_by(connection, deadline);
    if (!co_await std::move(waiting)) co_return;
    auto receiving = connection.recv();
    auto frame = co_await std::move(receiving);
    auto proving = take_proof(connection);
    co_await std::move(proving);
    if (!frame) co_return;
    // Taken as it would have been a moment earlier.
    if (*frame) {
      auto handling = handle_message(connection, std::move(**frame));
      if (auto failed = co_await std::move(handling)) co_return;
    }
  }
}

asio::awaitable<std::optional<std::string>> Transport::settle_proof_now(WsConnection& connection) {
  // The reader sets a pong aside only as it reads, and it stops while its queue is full: a pong
  // behind queued frames appears only after they are taken and the reader has had its turns.
  // Frames are read and waited for until the overdue reports are proven; one still unproven a
  // short grace after this wait began loses the session (a report falling due meanwhile gets
  // what is left of it).
  const auto grace_end =
      SteadyClock::now() + std::min<Backoff::Duration>(settings_.heartbeat_interval, kProofGrace);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Completions already queued (the reader's among them) run first.
    co_await asio::post(ex, asio::use_awaitable);
    auto proving = take_proof(connection);
    co_await std::move(proving);
    // Reports not due yet hold nothing up: their pongs are read as usual.
    const auto due = proof_deadline();
    const auto now = SteadyClock::now();
    if (!due || now < *due) co_return std::nullopt;
    if (now >= grace_end) co_return std::string("pong não recebido");
    if (!connection.readable_now()) {
      auto waiting = readable_by(connection, grace_end);
      (void)co_await std::move(waiting);
      continue;
    }
    // Taken and handled as the session would have a moment later.
    auto receiving = connection.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) co_return frame.error();
    if (*frame) {
      auto handling = handle_message(connection, std::move(**frame));
      if (auto failed = co_await std::move(handling)) co_return failed;
    }
  }
}

std::optional<SteadyClock::time_point> Transport::proof_deadline() const {
  if (unproven_.empty()) return std::nullopt;
  return unproven_.front().sent_at + settings_.heartbeat_interval;
}

void Transport::requeue_unproven() {
  while (!unproven_.empty()) {
    state_.pending.push_front(std::move(unproven_.back().report));
    unproven_.pop_back();
  }
}

asio::awaitable<std::optional<std::string>> Transport::handle_message(WsConnection& connection,
                                                                      ServerMessage message) {
  if (auto* job_new = std::get_if<server_message::JobNew>(&message)) {
    if (refused_without_id(job_new->job, told_of_missing_id_)) co_return std::nullopt;
    // Stored before it is acknowledged: the agent may die between the two, and a job the
    // service believes delivered must survive that. The poll's cursor stays where it was (see
    // TransportState), so a later poll still offers one whose ack failed; the intake ignores
    // the repeat.
    const std::string id = job_new->job.id;
    // Debug lines along a job's path let the time it takes be split by stage.
    if (log::enabled(log::Level::debug, kTarget))
      log::debug(kTarget, "job.new lido", {{"job", id}});
    auto receive = deps_.jobs->receive(std::move(job_new->job));
    co_await std::move(receive);
    auto ack = connection.send(agent_message::Report{domain::report::Ack{id}}, whole_send());
    if (auto sent = co_await std::move(ack); !sent) co_return sent.error();
  } else if (auto* cancel = std::get_if<server_message::JobCancel>(&message)) {
    auto canceling = deps_.jobs->cancel(cancel->id);
    const CancelOutcome outcome = co_await std::move(canceling);
    log_cancel_outcome(cancel->id, outcome);
    if (outcome == CancelOutcome::Discarded) {
      // The job is gone locally; the service must still learn of it, so an unsent or
      // unproven report stays pending.
      auto sending = send_report(
          connection, PendingReport{domain::report::Canceled{cancel->id}, /*cleanup=*/false});
      if (auto failed = co_await std::move(sending)) co_return failed;
    }
  } else if (auto* update = std::get_if<server_message::AgentUpdate>(&message)) {
    take_update(std::move(*update));
  } else if (std::holds_alternative<server_message::UpdateCheck>(message)) {
    take_update_check();
  } else {
    log::debug(kTarget, "mensagem desconhecida ignorada");
  }
  co_return std::nullopt;
}

void Transport::take_update(server_message::AgentUpdate update) {
  log::info(kTarget, "agent.update recebido", {{"version", update.release.version}});
  (void)deps_.releases.try_send(std::move(update.release));
}

void Transport::take_update_check() {
  log::info(kTarget, "a API avisou de versão nova; consultando agora");
  if (deps_.check_updates) deps_.check_updates->notify_one();
}

asio::awaitable<void> Transport::lose_session(const std::string& error) {
  const std::optional<std::string> station =
      state_.registration ? std::optional(state_.registration->station_id) : std::nullopt;
  deps_.control->set_connection(ConnectionState::Polling, station, "websocket caiu: " + error);
  co_await poll_http(state_.backoff.next());
}

void Transport::drain_reports() {
  while (reports_open_) {
    auto next = reports_.try_recv();
    if (!next) {
      if (next.error() == runtime::TryRecvError::Closed) reports_open_ = false;
      return;
    }
    state_.pending.push_back(PendingReport{std::move(*next)});
  }
}

asio::awaitable<void> Transport::poll_http(Backoff::Duration delay) {
  log::info(kTarget, "sem websocket; usando polling até reconectar",
            {{"secs", whole_seconds(delay)}});
  const auto deadline = SteadyClock::now() + delay;
  runtime::Interval cycles(settings_.poll_interval);
  bool first = true;
  for (;;) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, shutdown_.cancelled(), asio::deferred),
        asio::co_spawn(ex, wait_until(deadline), asio::deferred),
        asio::co_spawn(ex, deps_.control->reconnect_requested(), asio::deferred),
        asio::co_spawn(ex, cycles.tick(), asio::deferred));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    auto [order, stop_error, deadline_error, reconnect_error, tick_error] =
        co_await std::move(waiting);
    (void)order;
    // A reconnect request that completed is used up: it ends the phase whatever came with it.
    if (!stop_error || !reconnect_error) co_return;
    // The deadline ends the phase, but never before one cycle: even the shortest phase polls
    // once, also when a slow start let the deadline pass before the first tick was seen.
    (void)deadline_error;
    if (tick_error && !first) co_return;
    first = false;
    auto cycle = poll_cycle();
    co_await std::move(cycle);
    if (SteadyClock::now() >= deadline) co_return;
  }
}

asio::awaitable<void> Transport::poll_cycle() {
  // Printers, when they differ from what was last delivered.
  PrinterList printers = deps_.printers ? deps_.printers() : PrinterList{};
  if (state_.last_printers_sent != printers) {
    auto call = deps_.api->report_printers(printers, shutdown_);
    if (auto sent = co_await std::move(call); sent) {
      state_.last_printers_sent = std::move(printers);
    } else {
      log::debug(kTarget, "impressoras por HTTP falharam; tento no próximo ciclo",
                 {{"error", sent.error().message}});
    }
  }

  // Reports, oldest first; the first that fails stays first and ends this step.
  drain_reports();
  while (!state_.pending.empty() && !shutdown_.is_cancelled()) {
    PendingReport report = state_.pending.front();
    auto call = deps_.api->report_status(report.report, whole_send());
    auto sent = co_await std::move(call);
    if (!sent) {
      log::debug(kTarget, "relatório por HTTP falhou; mantendo pendente",
                 {{"error", sent.error().message}});
      break;
    }
    state_.pending.pop_front();
    if (!report.cleanup) continue;
    auto delivered = deps_.jobs->delivered(std::move(report.report));
    co_await std::move(delivered);
  }

  // Jobs and cancellations.
  auto fetch = deps_.api->fetch_jobs(state_.job_cursor, shutdown_);
  auto reply = co_await std::move(fetch);
  if (!reply) {
    log::debug(kTarget, "polling falhou", {{"error", reply.error().message}});
    deps_.control->set_connection(
        reply.error().unauthorized ? ConnectionState::Unauthorized : ConnectionState::Offline,
        std::nullopt, reply.error().message);
    co_return;
  }
  const AgentStatus status = deps_.control->agent_status();
  if (status.state != ConnectionState::Online) {
    deps_.control->set_connection(ConnectionState::Polling, std::nullopt, status.last_error);
  }
  for (const std::string& id : reply->canceled) {
    auto canceling = deps_.jobs->cancel(id);
    const CancelOutcome outcome = co_await std::move(canceling);
    log_cancel_outcome(id, outcome);
    if (outcome != CancelOutcome::Discarded) continue;
    domain::JobReport report = domain::report::Canceled{id};
    auto call = deps_.api->report_status(report, whole_send());
    if (auto sent = co_await std::move(call); !sent) {
      log::debug(kTarget, "relato de cancelamento falhou",
                 {{"job", id}, {"error", sent.error().message}});
      // The job is gone locally; the service must still learn of it.
      state_.pending.push_back(PendingReport{std::move(report), /*cleanup=*/false});
    }
  }
  for (domain::Job& job : reply->jobs) {
    // The cursor stays where it was: an empty one would ask for every job again.
    if (refused_without_id(job, told_of_missing_id_)) continue;
    // Stored before it is acknowledged, as on the socket.
    const std::string id = job.id;
    auto receive = deps_.jobs->receive(std::move(job));
    co_await std::move(receive);
    auto call = deps_.api->report_status(domain::report::Ack{id}, whole_send());
    if (auto sent = co_await std::move(call); !sent) {
      log::debug(kTarget, "ack por HTTP falhou", {{"job", id}, {"error", sent.error().message}});
    }
    // Taken either way: the cursor moves past it.
    state_.job_cursor = id;
  }
}

}  // namespace ovra::application
