#include "ovra/application/services/transport.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/build_info.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/interval.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

// g++ 12 reports a false mismatched new/delete on coroutine frames of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ovra::application {

namespace {

namespace asio = boost::asio;
using TimePoint = runtime::TimeSource::time_point;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "ovra_application::services::transport";

// A job without an id cannot be reported or told apart from another: it is refused before it is
// stored or acknowledged, so the service does not count it as delivered.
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

// How long a due pong may still take to be read off the socket before the session is lost: it
// may wait behind frames the reader has not read yet.
constexpr std::chrono::milliseconds kProofGrace{1000};

// Messages read and not yet handled, at most: the reader reads on as the session takes them.
constexpr std::size_t kReadBacklog = 8;

// Reports taken from the worker in one turn of the session, at most.
constexpr std::size_t kReportBatch = 64;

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
      state_{Backoff(settings_.backoff_initial, settings_.backoff_maximum), {}, {}, {}, {}},
      proof_(settings_.heartbeat_interval,
             std::min<ReportProof::Duration>(settings_.heartbeat_interval, kProofGrace)) {}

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

// One session's loop state. The feeders, the timer and the reader only put events into `events`;
// everything else belongs to the loop.
struct Transport::Session {
  Session(WsConnection& ws, asio::any_io_executor executor, runtime::Sender<SessionEvent> tx,
          runtime::Receiver<SessionEvent> rx, runtime::Receiver<std::monostate> slots)
      : connection(ws),
        ex(std::move(executor)),
        events(std::move(tx)),
        inbox(std::move(rx)),
        read_slots(std::move(slots)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Also when the loop ends by an exception: no feeder is left waiting.
  ~Session() { stop.cancel(); }

  WsConnection& connection;
  asio::any_io_executor ex;
  runtime::Sender<SessionEvent> events;
  runtime::Receiver<SessionEvent> inbox;
  // One slot per message read and not yet handled; the reader waits for a free one.
  runtime::Receiver<std::monostate> read_slots;
  runtime::CancelToken stop;  // ends the feeders and the timer with the session
  std::vector<runtime::TaskHandle> feeders;
  // A feeder that put a wake-up in waits for the session to take from the source before it
  // looks again.
  runtime::Notify reports_taken;
  runtime::Notify printers_taken;
  // Set the moment the request is taken: it is used up then.
  std::shared_ptr<bool> reconnect_taken = std::make_shared<bool>(false);
  TimePoint next_beat;
  // Shutdown or Reconnect while the session reads on for the pongs of its reports.
  std::optional<SessionEnd> closing;
  TimePoint close_by;
  std::optional<TimePoint> armed;
  runtime::CancelToken timer;
  // Taken from the inbox behind a run of job.new messages; handled next.
  std::optional<SessionEvent> held;
};

namespace {

// Hands the reader's messages, pongs and end to the session's channel, in their order.
template <class Event, class Pong, class Closed>
class SessionSink final : public WsSink {
 public:
  SessionSink(runtime::Sender<Event> events, runtime::Sender<std::monostate> slots)
      : events_(std::move(events)), slots_(std::move(slots)) {}

  asio::awaitable<bool> message(ServerMessage message) override {
    auto taking = slots_.send(std::monostate{});
    if (auto taken = co_await std::move(taking); !taken) co_return false;
    co_return events_.try_send(Event(std::move(message))).has_value();
  }
  void pong(std::string payload) override {
    (void)events_.try_send(Event(Pong{std::move(payload)}));
  }
  void end(std::string error) override { (void)events_.try_send(Event(Closed{std::move(error)})); }

 private:
  runtime::Sender<Event> events_;
  runtime::Sender<std::monostate> slots_;
};

// Puts `event` in once `wait` completes, unless the session stops first.
template <class Event, class Sender>
asio::awaitable<void> feed_once(asio::awaitable<void> wait, runtime::CancelToken stop,
                                Sender events, Event event, std::shared_ptr<bool> taken) {
  auto stopped = stop.cancelled();
  const auto first = co_await (std::move(wait) || std::move(stopped));
  if (first.index() == 1) co_return;
  if (taken) *taken = true;
  (void)events.try_send(std::move(event));
}

// A wake-up each time the report channel has something (or closed), once the session took.
template <class Event, class Sender>
asio::awaitable<void> feed_reports(const ReportReceiver* reports, runtime::CancelToken stop,
                                   Sender events, runtime::Notify taken) {
  for (;;) {
    auto ready = reports->ready();
    auto stopped = stop.cancelled();
    const auto woken = co_await (std::move(ready) || std::move(stopped));
    if (woken.index() == 1) co_return;
    (void)events.try_send(Event{});
    auto again = taken.notified();
    auto stopped_again = stop.cancelled();
    const auto turn = co_await (std::move(again) || std::move(stopped_again));
    if (turn.index() == 1) co_return;
  }
}

// A wake-up for each new printer list, once the session took the last one. Waits on a copy, so
// the session's own receiver still sees the new list as unseen.
template <class Event, class Sender>
asio::awaitable<void> feed_printers(const runtime::WatchReceiver<PrinterList>* watch,
                                    runtime::CancelToken stop, Sender events,
                                    runtime::Notify taken) {
  for (;;) {
    runtime::WatchReceiver<PrinterList> copy = *watch;
    auto changed = copy.changed();
    auto stopped = stop.cancelled();
    const auto first = co_await (std::move(changed) || std::move(stopped));
    if (first.index() == 1 || !std::get<0>(first)) co_return;  // stopped, or the watch is gone
    (void)events.try_send(Event{});
    auto again = taken.notified();
    auto stopped_again = stop.cancelled();
    const auto turn = co_await (std::move(again) || std::move(stopped_again));
    if (turn.index() == 1) co_return;
  }
}

template <class Event, class Sender>
asio::awaitable<void> wake_at(std::shared_ptr<runtime::TimeSource> time, TimePoint deadline,
                              runtime::CancelToken cancel, Sender events) {
  auto waiting = time->wait_until(deadline);
  auto cancelled = cancel.cancelled();
  const auto first = co_await (std::move(waiting) || std::move(cancelled));
  if (first.index() == 0) (void)events.try_send(Event{});
}

}  // namespace

asio::awaitable<Transport::SessionResult> Transport::session(WsConnection& connection) {
  auto ex = co_await asio::this_coro::executor;
  auto [events, inbox] = runtime::unbounded_channel<SessionEvent>();
  auto [slots, read_slots] = runtime::bounded_channel<std::monostate>(kReadBacklog);
  Session s(connection, ex, events, std::move(inbox), std::move(read_slots));
  s.timer = s.stop.child();
  // The connection's reader ends with it: the caller closes or drops it.
  auto sink = std::make_shared<SessionSink<SessionEvent, Pong, Closed>>(events, std::move(slots));
  (void)runtime::spawn(ex, connection.read(std::move(sink)), "leitor do websocket");
  s.feeders.push_back(runtime::spawn(
      ex, feed_once(shutdown_.cancelled(), s.stop, events, SessionEvent(ShutdownRequested{}), {}),
      "transporte: fim"));
  s.feeders.push_back(
      runtime::spawn(ex,
                     feed_once(deps_.control->reconnect_requested(), s.stop, events,
                               SessionEvent(ReconnectRequested{}), s.reconnect_taken),
                     "transporte: reconexão"));
  if (reports_open_) {
    s.feeders.push_back(
        runtime::spawn(ex, feed_reports<ReportsReady>(&reports_, s.stop, events, s.reports_taken),
                       "transporte: relatórios"));
  }
  if (watch_open_) {
    s.feeders.push_back(runtime::spawn(
        ex, feed_printers<PrintersChanged>(&printer_watch_, s.stop, events, s.printers_taken),
        "transporte: impressoras"));
  }

  auto holding = hold_session(s);
  SessionResult result = co_await std::move(holding);

  s.stop.cancel();
  for (const runtime::TaskHandle& feeder : s.feeders) {
    auto joining = feeder.join();
    co_await std::move(joining);
  }
  // Pongs that came in before the end still count, one held behind a run of job.new first.
  std::vector<SessionEvent> left;
  if (s.held) left.push_back(std::move(*std::exchange(s.held, std::nullopt)));
  for (auto next = s.inbox.try_recv(); next; next = s.inbox.try_recv()) {
    left.push_back(std::move(*next));
  }
  for (SessionEvent& event : left) {
    if (auto* pong = std::get_if<Pong>(&event)) {
      auto proving = take_pong(std::move(pong->payload));
      co_await std::move(proving);
    }
  }
  // A request taken and not carried out is handed back: it ends the polling phase instead.
  if (*s.reconnect_taken && result.end != SessionEnd::Reconnect) {
    deps_.control->request_reconnect();
  }
  requeue_unproven();
  co_return result;
}

asio::awaitable<Transport::SessionResult> Transport::hold_session(Session& s) {
  state_.backoff.reset();
  state_.last_printers_sent.reset();
  PrinterList printers = deps_.printers ? deps_.printers() : PrinterList{};
  const auto count = printers.size();
  agent_message::Hello hello{settings_.version, std::string(build::kOs),
                             std::string(build::kPlatform), settings_.station_name,
                             std::move(printers)};
  auto greeting = s.connection.send(std::move(hello), whole_send());
  if (auto sent = co_await std::move(greeting); !sent) {
    co_return SessionResult{SessionEnd::Lost, sent.error()};
  }
  log::info(kTarget, "conectado", {{"printers", count}});
  deps_.control->set_connection(ConnectionState::Online, std::nullopt, std::nullopt);

  auto flushing = flush_pending(s.connection);
  if (auto failed = co_await std::move(flushing)) {
    co_return SessionResult{SessionEnd::Lost, *failed};
  }

  // The first heartbeat goes out one period after the session started; beats missed while the
  // session was busy go out one by one as soon as it looks.
  s.next_beat = deps_.time->steady_now() + settings_.heartbeat_interval;
  for (;;) {
    arm_timer(s);
    std::optional<SessionEvent> event = std::exchange(s.held, std::nullopt);
    if (!event) {
      auto receiving = s.inbox.recv();
      event = co_await std::move(receiving);
    }
    if (!event) throw std::logic_error("transport: the session's channel closed");
    // A shutdown, or a reconnect request taken (and so used up), is carried out before anything
    // else can fail the session: it must not end in a polling phase instead.
    if (!s.closing && (shutdown_.is_cancelled() || *s.reconnect_taken)) {
      begin_closing(s, shutdown_.is_cancelled() ? SessionEnd::Shutdown : SessionEnd::Reconnect);
    }
    if (!s.closing || !proof_.empty()) {
      auto handling = std::visit([this, &s](auto& e) { return on(s, std::move(e)); }, *event);
      const Failure failure = co_await std::move(handling);
      if (failure && !s.closing) co_return SessionResult{SessionEnd::Lost, std::move(*failure)};
      // While closing, a failure ends the wait for the pongs; the close follows all the same.
      if (failure) s.close_by = deps_.time->steady_now();
    }
    if (s.closing && (proof_.empty() || deps_.time->steady_now() >= s.close_by)) {
      auto closing = s.connection.close();
      co_await std::move(closing);
      if (*s.closing == SessionEnd::Reconnect) {
        log::info(kTarget, "reconexão pedida pela interface local");
        state_.backoff.reset();
      }
      co_return SessionResult{*s.closing, {}};
    }
  }
}

void Transport::begin_closing(Session& s, SessionEnd end) {
  s.closing = end;
  s.close_by = deps_.time->steady_now() + settings_.proof_wait;
}

void Transport::arm_timer(Session& s) {
  std::optional<TimePoint> due;
  if (s.closing) {
    due = s.close_by;
  } else {
    due = s.next_beat;
    if (const auto proof = proof_.next_check()) due = std::min(*due, *proof);
  }
  if (due == s.armed) return;
  s.timer.cancel();
  s.timer = s.stop.child();
  s.armed = due;
  (void)runtime::spawn(s.ex, wake_at<Tick>(deps_.time, *due, s.timer, s.events),
                       "transporte: prazo");
}

asio::awaitable<Transport::Failure> Transport::on(Session& s, ServerMessage message) {
  // Its slot is free once it is taken: the reader reads on meanwhile.
  (void)s.read_slots.try_recv();
  auto* job_new = std::get_if<server_message::JobNew>(&message);
  if (!job_new) {
    auto handling = handle_message(s.connection, std::move(message));
    co_return co_await std::move(handling);
  }
  // The job.new messages read right behind it are stored with it, with one flush of the disk
  // for all; whatever else comes next waits for them, in its turn.
  std::vector<domain::Job> jobs;
  jobs.push_back(std::move(job_new->job));
  for (auto next = s.inbox.try_recv(); next; next = s.inbox.try_recv()) {
    auto* frame = std::get_if<ServerMessage>(&*next);
    auto* more = frame ? std::get_if<server_message::JobNew>(frame) : nullptr;
    if (!more) {
      s.held = std::move(*next);
      break;
    }
    (void)s.read_slots.try_recv();
    jobs.push_back(std::move(more->job));
  }
  auto receiving = receive_jobs(s.connection, std::move(jobs));
  co_return co_await std::move(receiving);
}

asio::awaitable<Transport::Failure> Transport::receive_jobs(WsConnection& connection,
                                                            std::vector<domain::Job> jobs) {
  std::erase_if(jobs, [this](const domain::Job& job) {
    return refused_without_id(job, told_of_missing_id_);
  });
  if (jobs.empty()) co_return std::nullopt;
  std::vector<std::string> ids;
  for (const domain::Job& job : jobs) {
    ids.push_back(job.id);
    // Debug lines along a job's path let the time it takes be split by stage.
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "job.new lido", {{"job", job.id}});
    }
  }
  // Stored before it is acknowledged: the agent may die between the two, and a job the
  // service believes delivered must survive that. The poll's cursor stays where it was (see
  // TransportState), so a later poll still offers one whose ack failed; the intake ignores
  // the repeat. One without an entry, or whose entry may not survive a power loss, is not
  // acknowledged: the service offers it again.
  auto receive = deps_.jobs->receive(std::move(jobs));
  const std::vector<bool> acknowledge = co_await std::move(receive);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!acknowledge.at(i)) continue;
    auto ack = connection.send(agent_message::Report{domain::report::Ack{ids[i]}}, whole_send());
    if (auto sent = co_await std::move(ack); !sent) co_return sent.error();
  }
  co_return std::nullopt;
}

asio::awaitable<Transport::Failure> Transport::on(Session&, Pong pong) {
  auto proving = take_pong(std::move(pong.payload));
  co_await std::move(proving);
  co_return std::nullopt;
}

asio::awaitable<Transport::Failure> Transport::on(Session&, Closed closed) {
  co_return std::move(closed.error);
}

asio::awaitable<Transport::Failure> Transport::on(Session& s, Tick) {
  s.armed.reset();  // it fired: the next deadline needs a timer of its own, even an equal one
  if (s.closing) co_return std::nullopt;
  if (deps_.time->steady_now() >= s.next_beat) {
    s.next_beat += settings_.heartbeat_interval;
    auto beat =
        s.connection.send(agent_message::Heartbeat{deps_.clock->now_rfc3339()}, whole_send());
    if (auto sent = co_await std::move(beat); !sent) co_return sent.error();
  }
  // A service that never answers the pings (a proxy swallowing or answering them) would leave
  // reports unproven for good: counted as a lost session, they go out again. The pongs read
  // before this wake-up came before it in the channel, so they have been taken.
  if (proof_.lost(deps_.time->steady_now())) co_return std::string("pong não recebido");
  co_return std::nullopt;
}

asio::awaitable<Transport::Failure> Transport::on(Session& s, ReportsReady) {
  if (s.closing) co_return std::nullopt;
  // Every report already waiting goes in one turn, proven by one ping: under load the reports
  // keep pace with the worker while the session also reads the service's messages.
  std::vector<PendingReport> batch;
  while (batch.size() < kReportBatch) {
    auto report = reports_.try_recv();
    if (!report) {
      if (report.error() == runtime::TryRecvError::Closed) reports_open_ = false;
      break;
    }
    batch.push_back(PendingReport{std::move(*report)});
  }
  if (batch.empty()) {
    // Closed: the feeder is left waiting for a turn that never comes.
    if (reports_open_) s.reports_taken.notify_one();
    co_return std::nullopt;
  }
  auto sending = send_reports(s.connection, std::move(batch));
  Failure failure = co_await std::move(sending);
  s.reports_taken.notify_one();
  co_return failure;
}

asio::awaitable<Transport::Failure> Transport::on(Session& s, PrintersChanged) {
  if (s.closing) co_return std::nullopt;
  Failure failure;
  if (printer_watch_.has_changed()) {
    auto update = s.connection.send(
        agent_message::PrintersUpdate{printer_watch_.borrow_and_update()}, whole_send());
    if (auto sent = co_await std::move(update); !sent) failure = sent.error();
  }
  s.printers_taken.notify_one();
  co_return failure;
}

// Carried out by the loop before it handles anything: see hold_session.
asio::awaitable<Transport::Failure> Transport::on(Session&, ReconnectRequested) {
  co_return std::nullopt;
}

asio::awaitable<Transport::Failure> Transport::on(Session&, ShutdownRequested) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Transport::flush_pending(WsConnection& connection) {
  // A report under way runs to its end, but none starts once the pass is ending: the next
  // pass's replay sends what is still unreported, and two senders would report twice.
  if (shutdown_.is_cancelled() || state_.pending.empty()) co_return std::nullopt;
  std::vector<PendingReport> batch(std::make_move_iterator(state_.pending.begin()),
                                   std::make_move_iterator(state_.pending.end()));
  state_.pending.clear();
  auto sending = send_reports(connection, std::move(batch));
  co_return co_await std::move(sending);
}

asio::awaitable<std::optional<std::string>> Transport::send_report(WsConnection& connection,
                                                                   PendingReport report) {
  std::vector<PendingReport> one;
  one.push_back(std::move(report));
  auto sending = send_reports(connection, std::move(one));
  co_return co_await std::move(sending);
}

asio::awaitable<std::optional<std::string>> Transport::send_reports(
    WsConnection& connection, std::vector<PendingReport> reports) {
  std::optional<std::uint64_t> last_ping;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Stopped between two reports, the rest stay pending (see flush_pending).
    const bool stopped = i > 0 && shutdown_.is_cancelled();
    std::optional<std::string> failed;
    if (!stopped) {
      auto sending = connection.send(agent_message::Report{reports[i].report}, whole_send());
      if (auto sent = co_await std::move(sending); !sent) failed = sent.error();
    }
    if (stopped || failed) {
      // Retried before any later report.
      for (std::size_t back = reports.size(); back > i; --back) {
        state_.pending.push_front(std::move(reports[back - 1]));
      }
      if (failed) co_return failed;  // the ones written go back with the session's unproven
      break;                         // the ones written still get their ping
    }
    if (std::holds_alternative<domain::report::Ack>(reports[i].report)) continue;
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "relatório enviado", {{"job", domain::job_report_id(reports[i].report)}});
    }
    // A report written is not yet read: a connection dropped now loses whatever the service
    // had not taken from it. The entry stays queued until the pong.
    last_ping = proof_.written(std::move(reports[i]), deps_.time->steady_now());
  }
  if (!last_ping) co_return std::nullopt;
  auto pinging = connection.ping(std::to_string(*last_ping), whole_send());
  if (auto pinged = co_await std::move(pinging); !pinged) co_return pinged.error();
  co_return std::nullopt;
}

asio::awaitable<void> Transport::take_pong(std::string payload) {
  std::vector<domain::JobReport> delivered;
  for (PendingReport& proven : proof_.pong(payload, deps_.time->steady_now())) {
    if (!proven.cleanup) continue;
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "relatório confirmado", {{"job", domain::job_report_id(proven.report)}});
    }
    delivered.push_back(std::move(proven.report));
  }
  if (delivered.empty()) co_return;
  // The reports one pong proved are handed over together: their queue removals line up on the
  // disk one after another instead of each waiting behind the worker's next write. A done
  // report's removal waits for the printed record's flush on a task of its own; the others are
  // done before the session reads on.
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::TaskHandle> removals;
  for (auto& report : delivered) {
    removals.push_back(runtime::spawn(ex, deps_.jobs->delivered(std::move(report)),
                                      "transporte: relatório entregue"));
  }
  for (const runtime::TaskHandle& removal : removals) {
    auto joining = removal.join();
    co_await std::move(joining);
  }
}

void Transport::requeue_unproven() {
  std::vector<PendingReport> unproven = proof_.take_unproven();
  for (auto report = unproven.rbegin(); report != unproven.rend(); ++report) {
    state_.pending.push_front(std::move(*report));
  }
}

asio::awaitable<std::optional<std::string>> Transport::handle_message(WsConnection& connection,
                                                                      ServerMessage message) {
  if (std::holds_alternative<server_message::JobNew>(message)) {
    throw std::logic_error("transport: job.new is received by receive_jobs");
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
  const auto deadline = deps_.time->steady_now() + delay;
  runtime::Interval cycles(settings_.poll_interval, deps_.time);
  bool first = true;
  for (;;) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, shutdown_.cancelled(), asio::deferred),
        asio::co_spawn(ex, deps_.time->wait_until(deadline), asio::deferred),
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
    if (deps_.time->steady_now() >= deadline) co_return;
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
  // The cursor stays where it was for a job without an id: an empty one would ask for every job
  // again.
  std::erase_if(reply->jobs, [this](const domain::Job& job) {
    return refused_without_id(job, told_of_missing_id_);
  });
  if (reply->jobs.empty()) co_return;
  std::vector<std::string> ids;
  for (const domain::Job& job : reply->jobs) ids.push_back(job.id);
  // Stored before they are acknowledged, as on the socket, all with one flush of the disk.
  auto receive = deps_.jobs->receive(std::move(reply->jobs));
  const std::vector<bool> acknowledge = co_await std::move(receive);
  // The service offers a job again only while it is newer than the cursor: the cursor stops
  // before the first job that is not acknowledged, so that the next poll offers it again.
  bool gap = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    bool acknowledged = false;
    if (acknowledge.at(i)) {
      auto call = deps_.api->report_status(domain::report::Ack{ids[i]}, whole_send());
      if (auto sent = co_await std::move(call); !sent) {
        log::debug(kTarget, "ack por HTTP falhou",
                   {{"job", ids[i]}, {"error", sent.error().message}});
      } else {
        acknowledged = true;
      }
    }
    gap = gap || !acknowledged;
    if (!gap) state_.job_cursor = ids[i];
  }
}

}  // namespace ovra::application
