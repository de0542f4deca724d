/*
 * Backs the setup window: each step runs the ovra-agent binary, through pkexec unless already
 * root, and turns its exit status, output and JSON into a StepResult or SetupInfo for the front
 * end. SetupCommands owns a stop pipe whose read end goes to every run_process, so one stop()
 * cancels running and later steps alike. A pairing run keeps its own child and its own stop pipe
 * in the pairing_ slot, guarded by pairing_mu_, while pump_pairing on the thread pool streams its
 * JSON lines out as events. The destructor stops, then joins the pool before closing the stop
 * descriptors.
 */
#include "ovra/desktop/setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "ovra/build_info.hpp"
#include "ovra/desktop/desktop_build_info.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::desktop {

namespace utf8 = domain::utf8;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kServiceUnit = "OvraAgent.service";

// The lines of `text`, each without its "\n" or "\r\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty text yields no line, and "a\n" yields only "a". "a\r\nb" yields "a" then "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A '\r' is dropped only before a '\n', so a final "b\r" keeps it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The callback returns false to stop early.
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Text after the first line that begins "Error: ". For example, "x\nError: no token" gives "no
// token". With no such line the result is nullopt.
std::optional<std::string> error_line(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(kErrorPrefix)) return true;
    found = std::string(line.substr(kErrorPrefix.size()));
    return false;
  });
  return found;
}

json parse_json(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is mapped to null, so
  // callers only ever see null or a parsed value.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json() : value;
}

// The first object in report["checks"] whose "id" string equals id. Any other shape gives nullptr.
// The pointer points into report.
const json* check(const json& report, std::string_view id) {
  if (!report.is_object()) return nullptr;
  const auto checks = report.find("checks");
  if (checks == report.end() || !checks->is_array()) return nullptr;
  for (const json& c : *checks) {
    if (!c.is_object()) continue;
    const auto cid = c.find("id");
    if (cid != c.end() && cid->is_string() && cid->get_ref<const std::string&>() == id) return &c;
  }
  return nullptr;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

// What `systemctl is-enabled` prints for a unit that starts with the system; "static", "linked",
// "masked" and the rest are not what the install step leaves.
bool unit_enabled(std::string_view out) {
  const std::string state = trimmed(out);
  return state == "enabled" || state == "enabled-runtime";
}

StepResult failed_step(std::string error) {
  StepResult r;
  r.error = std::move(error);
  return r;
}

// Negative descriptors mark failed or unset pipes, so they are skipped.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Reads `fd` to its end or first failure, handing each line (without its end) to `line`; false
// from `line` stops, as does anything readable on `stop_fd`. A line that is not UTF-8 counts as a
// read failure.
template <class F>
void read_lines(int fd, int stop_fd, F&& line) {
  // Holds a partial line between reads.
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Blocks with no timeout until data, end of file or a stop byte arrives; EINTR retries.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on stop_fd, including its writer closing, ends reading at once and discards
    // pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; other read errors also leave the loop, so the trailing partial line
    // is still offered.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // For example, pending "ab\ncd" passes "ab" and keeps "cd" for the next read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view l(pending.data() + start, nl - start);
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (!utf8::is_valid(l) || !line(l)) return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // A last line without a newline is delivered only if it is valid UTF-8, and the callback's
  // answer no longer matters.
  if (!pending.empty() && utf8::is_valid(pending)) line(std::string_view(pending));
}

}  // namespace

bool is_setup_mode(const std::vector<std::string>& argv) {
  // An exact match only: "--setup=x" does not count.
  return std::ranges::find(argv, "--setup") != argv.end();
}
bool is_tray_start(const std::vector<std::string>& argv) {
  return std::ranges::find(argv, "--tray") != argv.end();
}

// The agent with ["install"] becomes pkexec with [agent, "install"]. As root the command is
// returned unchanged.
Command Elevation::wrap(Command command) const {
  if (is_root) return command;
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  return Command{pkexec, std::move(args)};
}

bool Elevation::refused(int status) const noexcept {
  // pkexec exits 126 or 127 when authorization is not obtained. As root no pkexec runs, so those
  // codes are left to the program itself.
  return !is_root && (status == 126 || status == 127);
}

// Effective uid, so a setuid start counts as root.
Elevation system_elevation() { return Elevation{.is_root = ::geteuid() == 0}; }

ordered_json StepResult::to_json() const {
  ordered_json out = ordered_json::object();
  out["ok"] = ok;
  out["output"] = output;
  // A missing error is JSON null rather than an absent key, so the front end always receives the
  // same four keys.
  out["error"] = error ? ordered_json(*error) : ordered_json();
  out["json"] = json;
  return out;
}

ordered_json SetupInfo::to_json() const {
  ordered_json out = ordered_json::object();
  out["hostname"] = hostname;
  out["version"] = version;
  out["agent"] = agent;
  out["service_installed"] = service_installed;
  out["paired"] = paired;
  out["server"] = server ? ordered_json(*server) : ordered_json();
  return out;
}

// Prefers an "Error: " line from primary, then from secondary. Otherwise it takes the last line of
// trimmed primary, or "falhou" when primary is blank. For example, primary "step 1\nstep 2\n"
// gives "step 2".
std::string error_from_output(std::string_view primary, std::string_view secondary) {
  if (auto line = error_line(primary)) return *line;
  if (auto line = error_line(secondary)) return *line;
  const std::string_view whole = utf8::trim_white_space(primary);
  if (whole.empty()) return "falhou";
  const auto nl = whole.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? whole : whole.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  return std::string(last);
}

// Every line is tried, and the last one that parses as any JSON value wins, even a bare number or
// true. With none, the result is null.
json last_json_line(std::string_view out) {
  json found;
  for_each_line(out, [&](std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) found = std::move(value);
    return true;
  });
  return found;
}

std::optional<std::string> server_from_report(const json& report) {
  const json* config = check(report, "config");
  if (config == nullptr) return std::nullopt;
  const auto message = config->find("message");
  if (message == config->end() || !message->is_string()) return std::nullopt;
  const std::string_view text = message->get_ref<const std::string&>();
  constexpr std::string_view kMark = "(servidor ";
  const auto at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMark.size());
  rest = rest.substr(0, rest.find(kMark));
  while (rest.ends_with(')')) rest.remove_suffix(1);
  return std::string(rest);
}

// True only when a token check exists and its status is exactly the string "ok".
bool paired_from_report(const json& report) {
  const json* token = check(report, "token");
  if (token == nullptr) return false;
  const auto status = token->find("status");
  return status != token->end() && status->is_string() && *status == "ok";
}

std::optional<HttpsAddress> parse_https_address(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (!url.starts_with(kHttps)) return std::nullopt;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes, DEL and backslashes anywhere in the URL reject it outright.
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
  }
  url.remove_prefix(kHttps.size());
  // The authority ends at the first '/', '?' or '#', or at the end.
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Without a colon, the whole authority is the host and the port stays empty.
  HttpsAddress address{authority, {}};
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    address.host = authority.substr(0, colon);
    address.port = authority.substr(colon + 1);
    // The port must be 1 to 5 digits; its value is not range-checked, so "99999" passes.
    if (address.port.empty() || address.port.size() > 5 ||
        !std::ranges::all_of(address.port, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  const auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  // Only letters, digits, dots and hyphens are allowed, so "user@host" or bracketed addresses are
  // rejected.
  if (address.host.empty() || !std::ranges::all_of(address.host, host_char)) return std::nullopt;
  return address;
}

bool is_panel_link(std::string_view url, std::string_view panel_domain) {
  const auto address = parse_https_address(url);
  // Any explicit port, even ":443", rejects the link.
  if (!address || !address->port.empty() || panel_domain.empty()) return false;
  const std::string_view host = address->host;
  if (host == panel_domain) return true;
  // Subdomains match only at a dot: with domain "a.b", "x.a.b" matches but "xa.b" does not.
  return host.size() > panel_domain.size() && host.ends_with(panel_domain) &&
         host[host.size() - panel_domain.size() - 1] == '.';
}

SetupEnv system_setup_env() {
  SetupEnv env;
  env.own_exe = own_executable();
  // The agent is expected beside the running binary; when that path is unknown, the bare name is
  // looked up on PATH.
  env.agent =
      env.own_exe ? env.own_exe->parent_path() / "ovra-agent" : std::filesystem::path("ovra-agent");
  env.elevation = system_elevation();
  // Kept as a callable, so the name is read each time info() runs.
  env.hostname = []() -> std::optional<std::string> {
    char name[256] = {};
    // The zeroed buffer and the size - 1 keep a trailing NUL even when the name is truncated.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
  return env;
}

SetupCommands::SetupCommands(SetupEnv env) : env_(std::move(env)) {
  // On failure both ends are -1: stopped() then stays false and stop() writes nothing.
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
}

SetupCommands::~SetupCommands() {
  // Stopping first ends running steps and the pairing reader, which the join would otherwise wait
  // on.
  stop();
  pool_.join();
  close_fd(stop_[0]);
  close_fd(stop_[1]);
}

bool SetupCommands::stopped() const {
  pollfd p{stop_[0], POLLIN, 0};
  // A zero timeout makes this a check that never blocks; the byte is never read, so once it is
  // written this stays true.
  return stop_[0] >= 0 && ::poll(&p, 1, 0) == 1;
}

void SetupCommands::stop() {
  // One byte, never read: the read end stays readable for every run, now and later.
  std::call_once(stopped_, [this] {
    const char byte = 1;
    if (stop_[1] >= 0) (void)!::write(stop_[1], &byte, 1);
  });
  // A pairing run watches its own stop pipe, so it is ended separately, on every call.
  cancel_pairing();
}

bool SetupCommands::missing_elevated(const Command& command) const {
  std::error_code ec;
  // Only a pkexec-wrapped command whose agent path does not exist counts.
  return command.program == env_.elevation.pkexec && !std::filesystem::exists(env_.agent, ec);
}

// The work runs on a pool_ thread, not on the caller's.
void SetupCommands::post(std::function<void()> work) { boost::asio::post(pool_, std::move(work)); }

StepResult SetupCommands::run_agent(std::vector<std::string> args, bool elevated,
                                    std::optional<std::string> input) const {
  // Started and killed at once would still flash an authentication prompt.
  if (stopped()) return failed_step("etapa cancelada");
  Command command{env_.agent, std::move(args)};
  if (elevated) command = env_.elevation.wrap(std::move(command));
  // Through pkexec a missing program would read as a refused permission.
  const bool missing = missing_elevated(command);
  // A missing agent under pkexec is reported as ENOENT without starting anything, so no prompt
  // appears.
  auto run = missing ? std::unexpected(os_error_text(ENOENT))
                     : run_process(command, std::move(input), stop_[0]);
  // A failure after a stop reads as a cancellation, not as a missing program.
  if (!run && stopped()) return failed_step("etapa cancelada");
  if (!run) {
    // The program that did not start: pkexec itself, when it is the one missing.
    const std::filesystem::path& program = missing ? env_.agent : command.program;
    return failed_step("não achei o " + program.filename().string() + " (" + program.string() +
                       "): " + run.error());
  }
  StepResult r;
  r.ok = run->status == 0;
  // Lossy decoding keeps bad bytes from breaking the JSON the front end receives.
  r.output = utf8::to_lossy(run->out);
  // Null when no line of output is JSON.
  r.json = last_json_line(r.output);
  if (!r.ok) {
    // pkexec's own refusal says nothing useful to the operator, and says it in English.
    r.error = elevated && env_.elevation.refused(run->status)
                  ? "a permissão de administrador foi recusada"
                  : error_from_output(utf8::to_lossy(run->err), r.output);
  }
  return r;
}

StepResult SetupCommands::step(std::string_view step) const {
  // Only these three step names are known; prepare and install run elevated, version does not.
  if (step == "prepare") return run_agent({"prepare", "--json"}, true);
  if (step == "install") return run_agent({"install"}, true);
  if (step == "version") return run_agent({"--version"}, false);
  return failed_step("etapa desconhecida: " + std::string(step));
}

// The name joined to its option: a name that begins with "-" would read as an option.
StepResult SetupCommands::pair_with_token(std::string_view token, std::string_view name) const {
  // On standard input: a command line is readable by every local user.
  return run_agent({"pair", "--token", "-", "--name=" + trimmed(name), "--json"}, true,
                   trimmed(token) + "\n");
}

SetupInfo SetupCommands::info() const {
  SetupInfo info;
  // Runs elevated. A failed or unparsable report gives a null JSON value, so server stays empty
  // and paired is false.
  const StepResult doctor = run_agent({"doctor", "--json"}, true);
  const json report = parse_json(utf8::trim_white_space(doctor.output));
  info.server = server_from_report(report);
  info.paired = paired_from_report(report);
  // Fallback name when the hostname is unavailable, empty or not UTF-8.
  info.hostname = "bancada";
  if (auto name = env_.hostname ? env_.hostname() : std::nullopt;
      name && !name->empty() && utf8::is_valid(*name)) {
    for (char& c : *name) {
      // ASCII-only lowercasing; the bytes of multibyte UTF-8 characters are never in A to Z, so
      // they stay as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    info.hostname = std::move(*name);
  }
  info.version = std::string(build::kVersion);
  info.agent = env_.agent.string();
  // The package ships the unit file, so a loaded unit says nothing: the install step enables it.
  auto unit =
      run_process(Command{env_.systemctl, {"is-enabled", std::string(kServiceUnit)}}, {}, stop_[0]);
  // A failed launch or a nonzero status, which is how is-enabled reports a disabled unit, counts
  // as not installed.
  info.service_installed = unit && unit->status == 0 && unit_enabled(unit->out);
  return info;
}

std::optional<std::string> SetupCommands::start_pairing(std::string_view name) {
  // The lock is held through the start, so two calls cannot both fill the slot.
  std::unique_lock lock(pairing_mu_);
  // Under the lock: a stop that comes later finds this run in the slot and ends it.
  if (stopped()) return "etapa cancelada";
  if (pairing_) {
    // An earlier pairing is ended first; drop may wait for it while this lock is held.
    drop(std::move(*pairing_));
    pairing_.reset();
  }
  const Command command = env_.elevation.wrap(
      Command{env_.agent, {"pair", "--json", "--stop-on-eof", "--name=" + trimmed(name)}});
  const bool missing = missing_elevated(command);
  auto child = missing ? std::unexpected(os_error_text(ENOENT))
                       : ChildProcess::start_with_input_pipe(command);
  if (!child) {
    const std::filesystem::path& program = missing ? env_.agent : command.program;
    return "não achei o " + program.filename().string() + ": " + child.error();
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return "não achei o ovra-agent: " + os_error_text(errno);
  const int out = child->take_stdout();
  const int err = child->take_stderr();
  // Increasing ids let pump_pairing tell its own run from a replacement.
  const std::uint64_t id = next_run_++;
  // The slot keeps the write end of this run's stop pipe; the reader gets the read end.
  pairing_.emplace(Run{id, std::move(*child), stop[1]});
  lock.unlock();
  // The pool is joined before the commands go away, so the reader may hold a plain pointer.
  post([this, id, out, err, stop_fd = stop[0]] { pump_pairing(id, out, err, stop_fd); });
  return std::nullopt;
}

void SetupCommands::pump_pairing(std::uint64_t run, int out_fd, int err_fd, int stop_fd) {
  // stdout is read to its end before stderr; each stdout line that parses as JSON becomes an
  // event.
  read_lines(out_fd, stop_fd, [&](std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded() && env_.emit_pairing_event) env_.emit_pairing_event(std::move(value));
    return true;
  });
  close_fd(out_fd);
  std::string err;
  // stderr is only gathered, for the error message below.
  read_lines(err_fd, stop_fd, [&](std::string_view line) {
    err.append(line).push_back('\n');
    return true;
  });
  close_fd(err_fd);
  std::optional<ChildProcess> process;
  {
    std::lock_guard lock(pairing_mu_);
    // Only this run's own process: a later run that replaced it is not ours to take.
    if (pairing_ && pairing_->id == run) {
      process.emplace(std::move(pairing_->process));
      close_fd(pairing_->stop_fd);
      pairing_.reset();
    }
  }
  // Only now, with the run out of the slot: a drop writes to its stop pipe, and a write to a pipe
  // nobody reads would end the program.
  close_fd(stop_fd);
  if (!process) return;
  // A nonzero exit, a signal (-1) or a failed wait sends one error event built from stderr.
  auto status = process->wait();
  if (status && *status == 0) return;
  if (env_.emit_pairing_event) {
    env_.emit_pairing_event(json{{"event", "error"}, {"message", error_from_output(err, "")}});
  }
}

void SetupCommands::cancel_pairing() {
  std::lock_guard lock(pairing_mu_);
  // With no pairing in the slot there is nothing to end.
  if (!pairing_) return;
  drop(std::move(*pairing_));
  pairing_.reset();
}

void SetupCommands::drop(Run run) {
  const char byte = 1;
  (void)!::write(run.stop_fd, &byte, 1);
  close_fd(run.stop_fd);
  // The end of its input cancels the pairing even where a kill is not allowed (run as root).
  run.process.close_input();
  // Waiting after the kill blocks until the child is gone; otherwise it is left to end by itself.
  if (run.process.kill()) {
    (void)run.process.wait();
  } else {
    run.process.reap_in_background();
  }
}

std::optional<std::string> SetupCommands::open_link(std::string_view url) const {
  // Only https links to the build's panel domain or its subdomains, with no port, are opened.
  if (!is_panel_link(url, build::kPanelDomain)) return "link fora do Ovra";
  // A browser started as root would run the whole web as root.
  if (env_.elevation.is_root) return "o link não é aberto como administrador";
  // Detached, so the browser outlives the setup window.
  auto started = start_detached(Command{env_.xdg_open, {std::string(url)}});
  if (!started) return started.error();
  return std::nullopt;
}

void SetupCommands::finish() const {
  // Restarts the app without arguments, as the user, before quitting; as root the restart is
  // skipped.
  if (env_.own_exe && !env_.elevation.is_root) (void)start_detached(Command{*env_.own_exe, {}});
  if (env_.quit) env_.quit(0);
}

std::optional<std::string> SetupCommands::uninstall(bool purge) const {
  std::error_code ec;
  // Checked directly: through pkexec a missing dpkg would read as a refused permission.
  if (!std::filesystem::is_regular_file(env_.dpkg, ec)) {
    return "desinstalador não encontrado em " + env_.dpkg.string();
  }
  if (stopped()) return "etapa cancelada";
  const Command command =
      env_.elevation.wrap(Command{env_.dpkg, {purge ? "--purge" : "--remove", "ovra"}});
  auto run = run_process(command, {}, stop_[0]);
  if (!run) return run.error();
  // Checked before the exit status, since 126 and 127 are nonzero too.
  if (env_.elevation.refused(run->status)) {
    return "a remoção foi cancelada na permissão de administrador";
  }
  if (run->status != 0)
    return error_from_output(utf8::to_lossy(run->err), utf8::to_lossy(run->out));
  // Quits only after a successful removal.
  if (env_.quit) env_.quit(0);
  return std::nullopt;
}

}  // namespace ovra::desktop
