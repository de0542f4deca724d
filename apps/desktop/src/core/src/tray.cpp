/*
 * Derives everything the tray icon shows from a snapshot and pushes it to the TrayHost. The
 * reading functions never fail on missing or odd JSON. tray_kind and status_text rank the same
 * conditions in the same order (unlinked, a printer in error, unauthorized or offline, paused,
 * then the connection state), so the icon and the text agree. refresh_tray stores the kind in
 * TrayCache and sets the image, tooltip and menu. animate_tray reads that kind and cycles the
 * syncing frames, and image_mu_ keeps the two from overwriting each other's image out of order.
 */
#include "ovra/desktop/tray.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "json_fields.hpp"
#include "ovra/desktop/app.hpp"
#include "ovra/desktop/tray_menu.hpp"
#include "ovra/domain/json_write.hpp"

namespace ovra::desktop {

namespace {

using nlohmann::json;

// Drives the enumeration in tray_icon_names; a kind missing here gets no image names.
constexpr std::array<TrayKind, 6> kKinds = {TrayKind::Online,   TrayKind::Syncing,
                                            TrayKind::Printing, TrayKind::Polling,
                                            TrayKind::Error,    TrayKind::Paused};
// Frames run from 0 to 7. With five single-frame kinds plus eight syncing frames, each in two
// sizes and two themes, this gives (5 + 8) × 4 = 52 names.
constexpr unsigned kSyncingFrames = 8;

using detail::member;
using detail::text_member;

// Null when there is no status yet, so every reading falls back to its default.
const json* status_member(const Snapshot& s, const char* key) {
  return s.status ? member(*s.status, key) : nullptr;
}

}  // namespace

std::string_view kind_name(TrayKind kind) noexcept {
  switch (kind) {
    case TrayKind::Online:
      return "online";
    case TrayKind::Syncing:
      return "syncing";
    case TrayKind::Printing:
      return "printing";
    case TrayKind::Polling:
      return "polling";
    case TrayKind::Error:
      return "error";
    case TrayKind::Paused:
      return "paused";
  }
  // Reached only for a value outside the enum.
  return "error";
}

std::string connection_state(const Snapshot& s) {
  const json* connection = status_member(s, "connection");
  const std::string* state = connection ? text_member(*connection, "state") : nullptr;
  // The default "starting" maps to Syncing in tray_kind, so a linked snapshot without a connection
  // state shows the connecting animation.
  return state ? *state : "starting";
}

bool is_paused(const Snapshot& s) {
  const json* paused = status_member(s, "paused");
  return paused && paused->is_boolean() && paused->get<bool>();
}

std::uint64_t queue_length(const Snapshot& s) {
  const json* len = status_member(s, "queue_len");
  if (len == nullptr) return 0;
  // A negative integer counts as 0, and a float or any other type also gives 0.
  if (len->is_number_unsigned()) return len->get<std::uint64_t>();
  if (len->is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, len->get<std::int64_t>()));
  return 0;
}

std::optional<std::string> printer_name(const json& printer) {
  const std::string* name = text_member(printer, "system_name");
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

std::vector<std::string> printer_names(const Snapshot& s) {
  std::vector<std::string> names;
  for (const json& p : s.printers) {
    if (auto n = printer_name(p)) names.push_back(std::move(*n));
  }
  return names;
}

// Only a state of exactly "error" counts; offline printers are skipped.
const json* first_printer_in_error(const Snapshot& s) {
  for (const json& p : s.printers) {
    const std::string* state = text_member(p, "state");
    if (state && *state == "error") return &p;
  }
  return nullptr;
}

std::string station_label(const Snapshot& s) {
  const std::string* name = s.status ? text_member(*s.status, "station_name") : nullptr;
  return name ? *name : "Ovra";
}

// The order sets the priority: a paused agent with a printer in error shows Error, and a current
// job while paused still shows Paused.
TrayKind tray_kind(const Snapshot& s) {
  if (!s.linked) return TrayKind::Error;
  if (first_printer_in_error(s) != nullptr) return TrayKind::Error;
  const std::string state = connection_state(s);
  if (state == "unauthorized" || state == "offline") return TrayKind::Error;
  if (is_paused(s)) return TrayKind::Paused;
  const json* connection = status_member(s, "connection");
  const json* job = connection ? member(*connection, "current_job") : nullptr;
  // A missing or null current_job means no job; any other value, even false or 0, means printing.
  if (job && !job->is_null()) return TrayKind::Printing;
  if (state == "starting") return TrayKind::Syncing;
  if (state == "polling") return TrayKind::Polling;
  return TrayKind::Online;
}

std::string status_text(const Snapshot& s) {
  if (!s.linked) return "Serviço parado";
  if (const json* p = first_printer_in_error(s)) {
    // A printer without a name gives "Impressora com erro".
    return printer_name(*p).value_or("Impressora") + " com erro";
  }
  const std::string state = connection_state(s);
  if (state == "offline") return "Sem conexão";
  if (state == "unauthorized") return "Estação desconectada";
  if (is_paused(s)) return "Pausado";
  // Unlinked, a printer in error, offline, unauthorized and paused are already handled above, so
  // only Printing, Syncing, Polling or Online can arrive here.
  switch (tray_kind(s)) {
    case TrayKind::Printing:
      return "Imprimindo";
    case TrayKind::Syncing:
      return "Conectando";
    case TrayKind::Polling:
      return "Online por polling";
    default:
      return "Tudo certo";
  }
}

std::string tray_tooltip(const Snapshot& s) { return "Ovra · " + status_text(s); }

std::string menu_summary(const Snapshot& s) {
  // States are kept by printer position, with null for a missing state, so a change in a printer's
  // state or in the order of printers changes the summary.
  json states = json::array();
  for (const json& p : s.printers) {
    const json* state = member(p, "state");
    states.push_back(state ? *state : json());
  }
  // Any change in these seven values, such as the queue going from 2 to 3 or can_mutate flipping,
  // yields a different string and therefore a menu rebuild.
  const json summary = json::array({status_text(s), station_label(s), printer_names(s), states,
                                    is_paused(s), queue_length(s), s.can_mutate});
  return domain::json::dump(summary);
}

std::string tray_icon_name(TrayKind kind, unsigned frame, unsigned size, bool light) {
  std::string name(kind_name(kind));
  // Example: Paused at 16 px on a dark panel gives "paused-16-dark"; the frame is ignored for
  // every kind but Syncing.
  if (kind == TrayKind::Syncing) name += "-" + std::to_string(frame);
  name += "-" + std::to_string(size);
  name += light ? "-light" : "-dark";
  return name;
}

std::vector<std::string> tray_icon_names() {
  std::vector<std::string> names;
  for (TrayKind kind : kKinds) {
    const unsigned frames = kind == TrayKind::Syncing ? kSyncingFrames : 1;
    for (unsigned frame = 0; frame < frames; ++frame) {
      for (unsigned size : {16U, 32U}) {
        for (bool light : {false, true}) names.push_back(tray_icon_name(kind, frame, size, light));
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned tray_icon_size(std::optional<double> primary_scale) noexcept {
  // An unknown scale uses 16, and exactly 1.5 already uses 32.
  return primary_scale && *primary_scale >= 1.5 ? 32 : 16;
}

std::string tray_icon_for(TrayHost& host, TrayKind kind, unsigned frame) {
  return tray_icon_name(kind, frame, tray_icon_size(host.primary_monitor_scale()),
                        host.light_theme());
}

void refresh_tray(const DesktopApp& app, const Snapshot& snapshot) {
  TrayHost& host = *app.tray;
  TrayCache& cache = *app.tray_cache;
  // Without an icon nothing changes, including the cached kind.
  if (!host.has_icon()) return;
  const TrayKind kind = tray_kind(snapshot);
  {
    // Under the image lock, so that an animation step that read the old kind cannot put its
    // frame over this image.
    std::lock_guard lock(cache.image_mu_);
    cache.kind_.store(kind);
    host.set_image(tray_icon_for(host, kind, 0));
  }
  host.set_tooltip(tray_tooltip(snapshot));
  // The summary is computed outside menu_mu_; the lock covers only the comparison and the store.
  std::string summary = menu_summary(snapshot);
  std::lock_guard lock(cache.menu_mu_);
  if (summary == cache.menu_summary_) return;
  // The summary is stored only when set_menu succeeds, so after a failure the next refresh tries
  // again even if nothing changed.
  if (host.set_menu(build_tray_menu(snapshot))) cache.menu_summary_ = std::move(summary);
}

asio::awaitable<void> animate_tray(DesktopApp app) {
  using std::chrono::milliseconds;
  unsigned counter = 0;
  for (;;) {
    if (app.tray_cache->kind() == TrayKind::Syncing) {
      // The first frame the animation shows is 1, since refresh_tray already showed frame 0.
      counter = (counter + 1) % kSyncingFrames;
      if (app.tray->has_icon()) {
        std::lock_guard lock(app.tray_cache->image_mu_);
        // Checked again under the lock: a refresh that ran between the first check and taking the
        // lock may have switched the kind, and its image must stay.
        if (app.tray_cache->kind() == TrayKind::Syncing) {
          app.tray->set_image(tray_icon_for(*app.tray, TrayKind::Syncing, counter));
        }
      }
      auto step = app.clock->wait_for(milliseconds(125));
      co_await std::move(step);
    } else {
      auto idle = app.clock->wait_for(milliseconds(400));
      co_await std::move(idle);
    }
  }
}

}  // namespace ovra::desktop
