#include "ovra/presentation/commands/pair_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

#include "ovra/application/use_cases/pair.hpp"
#include "ovra/build_info.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::presentation {

namespace asio = boost::asio;

namespace {

// Shortest token accepted, prefix included.
constexpr std::size_t kMinTokenBytes = 12;

// Paths in the text lines: what is not UTF-8 shows as U+FFFD.
std::string shown(const std::filesystem::path& path) {
  return domain::utf8::to_lossy(path.string());
}

// One event line; the JSON writer replaces bytes that are not UTF-8 in a path the same way.
std::string event_line(const nlohmann::json& event) { return domain::json::dump(event) + "\n"; }

std::string saved_line(const std::filesystem::path& token_path,
                       const std::filesystem::path& config_path) {
  return fmt::format("Token guardado em {}; configuração em {}.\n", shown(token_path),
                     shown(config_path));
}

std::string code_lines(const domain::PairStart& started, bool json) {
  if (json) {
    return event_line({{"code", started.code},
                       {"event", "code"},
                       {"expires_at", started.expires_at},
                       {"verify_url", started.verify_url}});
  }
  return fmt::format(
      "\n  Código de pareamento:  {}\n\n  Abra {} e confirme o código.\n  Ele vale até {}. "
      "Aguardando aprovação (Ctrl+C cancela)...\n",
      started.code, started.verify_url, started.expires_at);
}

std::string approved_lines(const application::PairedStation& paired, bool json) {
  if (json) {
    return event_line({{"config_path", paired.config_path.string()},
                       {"event", "approved"},
                       {"station_id", paired.station_id},
                       {"station_name", paired.station_name},
                       {"token_path", paired.token_path.string()}});
  }
  return fmt::format("Pareado como \"{}\" ({}).\n", paired.station_name, paired.station_id) +
         saved_line(paired.token_path, paired.config_path) +
         "Reinicie o serviço (`ovra-agent stop` e `ovra-agent start`) ou rode `ovra-agent "
         "install`.\n";
}

void print(std::ostream& out, const std::string& lines) { out << lines << std::flush; }

// Reads and drops whatever arrives until the end of file, then cancels.
struct InputEndWatch : std::enable_shared_from_this<InputEndWatch> {
  InputEndWatch(asio::any_io_executor executor, int fd, runtime::CancelToken token)
      : input(std::move(executor), fd), cancel(std::move(token)) {}

  void read() {
    input.async_read_some(
        asio::buffer(buffer),
        [weak = weak_from_this()](const boost::system::error_code& ec, std::size_t) {
          auto self = weak.lock();
          if (!self || ec == asio::error::operation_aborted) return;
          if (ec) {
            self->cancel.cancel();
            return;
          }
          self->read();
        });
  }
  asio::posix::stream_descriptor input;
  runtime::CancelToken cancel;
  std::array<char, 256> buffer{};
};

}  // namespace

// Ctrl+C cancels the wait. The handler is installed before this returns, so an interrupt from
// then on never meets the default disposition; dropping the handle restores it.
std::shared_ptr<void> watch_sigint(asio::any_io_executor executor, runtime::CancelToken cancel) {
  auto signals = std::make_shared<asio::signal_set>(std::move(executor), SIGINT);
  // Also on a failed wait: the operator could no longer stop the pairing otherwise.
  signals->async_wait([cancel](const boost::system::error_code&, int) { cancel.cancel(); });
  return signals;
}

std::shared_ptr<void> watch_end_of_input(asio::any_io_executor executor,
                                         runtime::CancelToken cancel, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  // A copy, so the descriptor's end closes only ours.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto watch = std::make_shared<InputEndWatch>(std::move(executor), copy, std::move(cancel));
  watch->read();
  return watch;
}

std::string invalid_token_message() {
  return fmt::format("token de estação inválido: esperado {}...", build::kStationTokenPrefix);
}

AsyncCommandResult pair_command(PairInputs inputs, PairTools tools) {
  auto client = tools.client(inputs.api_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  application::PairStation pairing(std::move(*client),
                                   tools.store(inputs.config_path, inputs.data_dir), inputs.api_url,
                                   tools.time, tools.expiry_unit);
  auto begin = pairing.begin_pairing(inputs.station_name);
  auto started = co_await std::move(begin);
  if (!started) co_return std::unexpected(domain::pairing_error_message(started.error()));
  print(*tools.out, code_lines(*started, inputs.json));

  runtime::CancelToken cancel;
  auto executor = co_await asio::this_coro::executor;
  // Held to the end: an interrupt after the wait only cancels what nobody waits for any more.
  const std::shared_ptr<void> interrupt = tools.watch_interrupt(executor, cancel);
  const std::shared_ptr<void> input_end = inputs.stop_on_input_end && tools.watch_input_end
                                              ? tools.watch_input_end(executor, cancel)
                                              : nullptr;
  auto wait = pairing.wait_for_approval(*started, tools.poll_interval, cancel);
  auto paired = co_await std::move(wait);
  if (!paired) co_return std::unexpected(domain::pairing_error_message(paired.error()));
  print(*tools.out, approved_lines(*paired, inputs.json));
  co_return CommandResult{};
}

CommandResult save_token_command(const PairInputs& inputs, std::string token,
                                 const PairTools& tools) {
  if (token == kTokenFromStdin) {
    token.clear();
    if (tools.in != nullptr) std::getline(*tools.in, token);
  }
  const std::string_view trimmed = domain::utf8::trim_white_space(token);
  // A token that is not UTF-8 could never be sent in a header; it is no token of ours.
  if (trimmed.size() < kMinTokenBytes || !trimmed.starts_with(build::kStationTokenPrefix) ||
      !domain::utf8::is_valid(trimmed)) {
    return std::unexpected(invalid_token_message());
  }
  auto saved = tools.store(inputs.config_path, inputs.data_dir)
                   ->save(inputs.api_url, inputs.station_name, std::string(trimmed));
  if (!saved) return std::unexpected(domain::pairing_error_message(saved.error()));
  if (inputs.json) {
    print(*tools.out, event_line({{"config_path", saved->config_path.string()},
                                  {"event", "save"},
                                  {"station_name", inputs.station_name},
                                  {"token_path", saved->token_path.string()}}));
  } else {
    print(*tools.out, saved_line(saved->token_path, saved->config_path));
  }
  return {};
}

void bind_pair_commands(CommandHandlers& handlers, PairTools tools) {
  handlers.pair = [tools](PairInputs inputs) { return pair_command(std::move(inputs), tools); };
  handlers.save_token = [tools](PairInputs inputs, std::string token) {
    return save_token_command(inputs, std::move(token), tools);
  };
}

}  // namespace ovra::presentation
