#pragma once

// The agent's link to the service: registration, the WebSocket session and, while the socket
// cannot be had, HTTP polling for the length of the current back-off.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/ws_connector.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/services/job_intake.hpp"
#include "ovra/application/services/report_proof.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/time_source.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application {

struct TransportDeps {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<WsConnector> ws;
  std::shared_ptr<Control> control;
  std::shared_ptr<Clock> clock;
  // Every deadline and period of the transport: heartbeats, pongs, the close, polling.
  std::shared_ptr<runtime::TimeSource> time;
  std::shared_ptr<JobIntake> jobs;
  // The cached printer list (no new listing).
  std::function<PrinterList()> printers;
  // Releases announced by the service, for the updater; a full channel drops them.
  UpdateSender releases;
  std::shared_ptr<runtime::Notify> check_updates;
  // Called after every successful registration (the health mark is written once per agent).
  std::function<void()> registered;
};

struct TransportSettings {
  using Duration = std::chrono::milliseconds;

  std::string station_name;
  // The agent's version, said in the hello.
  std::string version;
  Duration heartbeat_interval = std::chrono::seconds(30);
  Duration poll_interval = std::chrono::seconds(15);
  Duration backoff_initial = std::chrono::seconds(1);
  Duration backoff_maximum = std::chrono::seconds(60);
  // How long a closing session waits for the pongs of its unproven reports (the close limit).
  Duration proof_wait = std::chrono::seconds(5);
};

// The reconnect delay: initial, doubled after each use, never above maximum.
class Backoff {
 public:
  using Duration = TransportSettings::Duration;

  Backoff(Duration initial, Duration maximum);
  // The current delay; the next one is twice as long, up to the maximum.
  Duration next();
  void reset();
  Duration current() const { return current_; }

 private:
  Duration initial_;
  Duration maximum_;
  Duration current_;
};

// Owned by the transport task, shared by the session and the polling phase.
struct TransportState {
  Backoff backoff;
  // Reports taken from the channel and not yet delivered, oldest first.
  std::deque<PendingReport> pending;
  // The last job a poll handed over and had acknowledged, with every job before it in its reply;
  // sent as `after` by the next poll. Jobs taken on the socket leave it alone: the service
  // orders jobs by creation, and a job pushed on the socket may be newer than one created while
  // no session was open, which a poll has yet to hand over.
  std::optional<std::string> job_cursor;
  // What the polling phase last delivered; cleared when a session starts.
  std::optional<PrinterList> last_printers_sent;
  std::optional<RegisterResponse> registration;
};

class Transport {
 public:
  Transport(TransportDeps deps, TransportSettings settings, ReportReceiver reports,
            runtime::WatchReceiver<PrinterList> printer_watch, runtime::CancelToken shutdown);

  // Registers, holds sessions and polls until `shutdown` is cancelled. Once per object; the
  // object must outlive the returned coroutine (see run_transport).
  boost::asio::awaitable<void> run();

  // For tests, read between the task's steps on its own executor.
  const TransportState& state() const { return state_; }

 private:
  enum class SessionEnd { Shutdown, Reconnect, Lost };
  struct SessionResult {
    SessionEnd end;
    std::string error;  // why a lost session was lost
  };
  struct Session;
  // What the session loop receives on its one channel: what the reader read, and the wake-ups
  // of the other sources. A wake-up takes nothing: the session takes from the source itself.
  struct Pong {
    std::string payload;
  };
  struct Closed {
    std::string error;
  };
  struct Tick {};  // a deadline may have come: the heartbeat's, a pong's, the close's
  struct ReportsReady {};
  struct PrintersChanged {};
  struct ReconnectRequested {};
  struct ShutdownRequested {};
  using SessionEvent = std::variant<ServerMessage, Pong, Closed, Tick, ReportsReady,
                                    PrintersChanged, ReconnectRequested, ShutdownRequested>;
  // The session's failure, when one came up.
  using Failure = std::optional<std::string>;

  boost::asio::awaitable<bool> register_station();
  // On a lost session the caller drops the connection, then polls.
  boost::asio::awaitable<SessionResult> session(WsConnection& connection);
  // Greets, flushes and runs the loop until the session ends.
  boost::asio::awaitable<SessionResult> hold_session(Session& session);
  // Starts the wait for the pongs of the reports written before the close frame goes out.
  void begin_closing(Session& session, SessionEnd end);
  // Keeps one timer armed for the session's next deadline.
  void arm_timer(Session& session);
  boost::asio::awaitable<Failure> on(Session& session, ServerMessage message);
  boost::asio::awaitable<Failure> on(Session& session, Pong pong);
  boost::asio::awaitable<Failure> on(Session& session, Closed closed);
  boost::asio::awaitable<Failure> on(Session& session, Tick tick);
  boost::asio::awaitable<Failure> on(Session& session, ReportsReady ready);
  boost::asio::awaitable<Failure> on(Session& session, PrintersChanged changed);
  boost::asio::awaitable<Failure> on(Session& session, ReconnectRequested requested);
  boost::asio::awaitable<Failure> on(Session& session, ShutdownRequested requested);
  boost::asio::awaitable<std::optional<std::string>> flush_pending(WsConnection& connection);
  // Writes reports on the socket, in order. Final reports then await their proof: one ping
  // follows the last of them, and its pong shows the service read them all. Unset, or the
  // first write's error (that report and those after it go back to the pending ones).
  boost::asio::awaitable<std::optional<std::string>> send_reports(
      WsConnection& connection, std::vector<PendingReport> reports);
  boost::asio::awaitable<std::optional<std::string>> send_report(WsConnection& connection,
                                                                 PendingReport report);
  // Hands over the reports a pong proved delivered.
  boost::asio::awaitable<void> take_pong(std::string payload);
  // Reports written on a session that ended unproven go back before the pending ones.
  void requeue_unproven();
  // Every server message but job.new.
  boost::asio::awaitable<std::optional<std::string>> handle_message(WsConnection& connection,
                                                                    ServerMessage message);
  // job.new messages that came one after another: stored together, then acknowledged in order.
  boost::asio::awaitable<Failure> receive_jobs(WsConnection& connection,
                                               std::vector<domain::Job> jobs);
  boost::asio::awaitable<void> poll_http(Backoff::Duration delay);
  boost::asio::awaitable<void> poll_cycle();
  boost::asio::awaitable<void> lose_session(const std::string& error);
  void take_update(server_message::AgentUpdate update);
  void take_update_check();
  void drain_reports();

  TransportDeps deps_;
  TransportSettings settings_;
  ReportReceiver reports_;
  runtime::WatchReceiver<PrinterList> printer_watch_;
  runtime::CancelToken shutdown_;
  TransportState state_;
  // Final reports written on the current session, each awaiting the pong that proves it.
  ReportProof proof_;
  bool reports_open_ = true;
  bool watch_open_ = true;
  // A job without an id is offered again at every poll: it is told once at warn, then at debug.
  bool told_of_missing_id_ = false;
};

// The transport task's body: runs `transport` to its end, keeping it alive.
boost::asio::awaitable<void> run_transport(std::shared_ptr<Transport> transport);

}  // namespace ovra::application
