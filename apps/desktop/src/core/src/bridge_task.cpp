/*
 * Keeps the desktop app linked to the agent. run_bridge loops forever, running one link at a time
 * with a growing delay between them. A link connects, makes the four opening calls in order,
 * stores their results in the shared snapshot, then reads events, forwarding each one to the
 * frontend and the notifier and re-reading status or replacing the printer list when the event
 * calls for it. Every snapshot change is followed by refresh_tray. A failure at any step ends the
 * link, and on_link_failure marks the snapshot unlinked.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "json_fields.hpp"
#include "ovra/desktop/app.hpp"
#include "ovra/desktop/tray.hpp"
#include "ovra/ipc_methods/methods.hpp"

namespace ovra::desktop {

namespace {

using ipc_client::ClientError;
using nlohmann::json;
using std::chrono::seconds;

// Delays between attempts go 1, 2, 4 and 8 s, then 10 s for every later attempt, because each wait
// doubles the delay up to kMaxDelay.
constexpr seconds kFirstDelay{1};
constexpr seconds kMaxDelay{10};

// Events after which the agent's status is read again.
constexpr std::array<std::string_view, 11> kStatusEvents = {
    "job.received",  "job.started",    "job.retrying",  "job.done",
    "job.failed",    "job.canceled",   "job.discarded", "events.lagged",
    "pause.changed", "status.changed", "update.changed"};

// run_link reads the results by position (version at 0, status at 1, printers at 2), so reordering
// this array means changing those indexes too.
constexpr std::array<ipc_methods::Method, 4> kOpeningCalls = {
    ipc_methods::Method::Version, ipc_methods::Method::Status, ipc_methods::Method::PrintersList,
    ipc_methods::Method::EventsSubscribe};

std::string name_of(ipc_methods::Method method) {
  return std::string(ipc_methods::method_name(method));
}

// A missing printers member, or one that is not an array, yields an empty list.
std::vector<json> printers_of(const json& value) {
  const json* printers = detail::member(value, "printers");
  if (printers && printers->is_array())
    return std::vector<json>(printers->begin(), printers->end());
  return {};
}

// Runs one link until it fails; the error that ended it.
asio::awaitable<ClientError> run_link(DesktopApp app) {
  auto connecting = ipc_client::connect_pipe(app.bridge->socket_path());
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::move(conn.error());

  // version, status, printers.list, events.subscribe: events that arrive meanwhile are kept.
  std::array<json, 4> opening;
  for (std::size_t i = 0; i < kOpeningCalls.size(); ++i) {
    auto call = conn->call(name_of(kOpeningCalls[i]), nullptr);
    auto result = co_await std::move(call);
    if (!result) co_return std::move(result.error());
    opening[i] = std::move(*result);
  }
  const json& version = opening[0];
  const json& status = opening[1];

  // Read before the update below overwrites linked, so on_link runs only when this link ends an
  // unlinked period.
  const bool was_linked = app.bridge->read([](const Snapshot& s) { return s.linked; });
  const json* can = detail::member(version, "can_mutate");
  // Only a literal true grants mutation; a missing or non-boolean field counts as false.
  const bool can_mutate = can && can->is_boolean() && can->get<bool>();
  std::vector<json> printer_list = printers_of(opening[2]);
  const Snapshot linked = app.bridge->update([&](Snapshot& s) {
    s.linked = true;
    s.error.reset();
    s.can_mutate = can_mutate;
    s.status = status;
    s.printers = printer_list;
  });
  refresh_tray(app, linked);
  // Seeding gives on_printers_changed a previous state for each printer; without it, the first
  // change of each printer would have nothing to compare against and would never notify.
  app.notifier->seed_printer_states(printer_list);
  app.frontend->emit_all("agent:link", json{{"linked", true}, {"version", version}});
  if (!was_linked) app.notifier->on_link(*app.notifications);

  for (;;) {
    auto next = conn->next_event();
    auto event = co_await std::move(next);
    if (!event) co_return std::move(event.error());
    app.frontend->emit_all("agent:event", json{{"event", event->name}, {"data", event->data}});
    app.notifier->on_event(*app.notifications, event->name, event->data);
    // A status-affecting event triggers a fresh status call on the same connection; if that call
    // fails, the link ends like any other failure.
    if (std::find(kStatusEvents.begin(), kStatusEvents.end(), event->name) != kStatusEvents.end()) {
      auto refetch = conn->call(name_of(ipc_methods::Method::Status), nullptr);
      auto fresh = co_await std::move(refetch);
      if (!fresh) co_return std::move(fresh.error());
      refresh_tray(app, app.bridge->update([&](Snapshot& s) { s.status = std::move(*fresh); }));
    } else if (event->name == "printers.changed") {
      // The event carries the full list, which replaces the snapshot's; an event without a
      // printers array empties it.
      std::vector<json> changed = printers_of(event->data);
      refresh_tray(app, app.bridge->update([&](Snapshot& s) { s.printers = std::move(changed); }));
    }
  }
}

// Marks the snapshot unlinked and tells everyone; whether it had been linked.
bool on_link_failure(const DesktopApp& app, const std::string& text) {
  bool was_linked = false;
  // was_linked is read inside the same update that clears the flag, so checking and changing it
  // happen together.
  const Snapshot unlinked = app.bridge->update([&](Snapshot& s) {
    was_linked = s.linked;
    s.linked = false;
    s.error = text;
  });
  refresh_tray(app, unlinked);
  app.frontend->emit_all("agent:link", json{{"linked", false}, {"error", text}});
  if (was_linked) app.notifier->on_loss(*app.notifications);
  return was_linked;
}

}  // namespace

asio::awaitable<void> run_bridge(DesktopApp app) {
  Clock::duration delay = kFirstDelay;
  for (;;) {
    auto link = run_link(app);
    const ClientError error = co_await std::move(link);
    const bool had_linked = on_link_failure(app, error.text());
    // An agent that was up comes back quickly after a restart: start the back-off afresh.
    if (had_linked) delay = kFirstDelay;
    auto wait = app.clock->wait_for(delay);
    co_await std::move(wait);
    delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
  }
}

}  // namespace ovra::desktop
