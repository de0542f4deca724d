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

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/ws_connector.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/services/job_intake.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application {

struct TransportDeps {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<WsConnector> ws;
  std::shared_ptr<Control> control;
  std::shared_ptr<Clock> clock;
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

// A report waiting to be sent. `cleanup`: whether its delivery lets the job's queue entry go (a
// cancellation from the service removed it already).
struct PendingReport {
  domain::JobReport report;
  bool cleanup = true;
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
  // The last job a poll handed over, sent as `after` by the next poll. Jobs taken on the socket
  // leave it alone: the service orders jobs by creation, and a job pushed on the socket may be
  // newer than one created while no session was open, which a poll has yet to hand over.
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

  boost::asio::awaitable<bool> register_station();
  // On a lost session the caller drops the connection, then polls.
  boost::asio::awaitable<SessionResult> session(WsConnection& connection);
  boost::asio::awaitable<std::optional<std::string>> flush_pending(WsConnection& connection);
  // Writes a report on the socket. A final report then awaits its proof: a ping follows it,
  // and the pong shows the service read it. Unset, or the write's error.
  // `cleanup`: whether the proof lets the job's queue entry go (a cancellation from the
  // service removed it already).
  boost::asio::awaitable<std::optional<std::string>> send_report(WsConnection& connection,
                                                                 PendingReport report);
  // Hands over the reports a pong proved delivered.
  boost::asio::awaitable<void> take_proof(WsConnection& connection);
  // Reads on, for at most `wait`, until the pongs of the
  // reports written have come. Before a close, as the close frame hides later pongs.
  boost::asio::awaitable<void> await_proof(WsConnection& connection, Backoff::Duration wait);
  // Once the pong is due: takes the proof already set aside and reads on until the overdue
  // reports are proven; the session's failure, if one came up or a pong stayed out too long.
  boost::asio::awaitable<std::optional<std::string>> settle_proof_now(WsConnection& connection);
  // When the oldest unproven report has waited a heartbeat interval for its pong.
  std::optional<std::chrono::steady_clock::time_point> proof_deadline() const;
  // Reports written on a session that ended unproven go back before the pending ones.
  void requeue_unproven();
  boost::asio::awaitable<std::optional<std::string>> handle_message(WsConnection& connection,
                                                                    ServerMessage message);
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
  // Final reports written on the current session, each with the ping that will prove it.
  struct Unproven {
    std::uint64_t ping;
    PendingReport report;
    std::chrono::steady_clock::time_point sent_at;
  };
  std::deque<Unproven> unproven_;
  std::uint64_t last_ping_ = 0;
  bool reports_open_ = true;
  bool watch_open_ = true;
  // A job without an id is offered again at every poll: it is told once at warn, then at debug.
  bool told_of_missing_id_ = false;
};

// The transport task's body: runs `transport` to its end, keeping it alive.
boost::asio::awaitable<void> run_transport(std::shared_ptr<Transport> transport);

}  // namespace ovra::application
