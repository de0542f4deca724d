/*
 * Checks the server for a newer release and reports it without installing anything.
 * check_update_command prints the installed version, asks the API for an offer for this platform,
 * and then either says it is up to date or shows the offered version with the result of its
 * signature check. check_update_handler builds an API client for each config. run_update_check
 * shuts that client down after the check, whatever the check returned.
 */
#include "ovra/presentation/commands/update_command.hpp"

#include <fmt/format.h>

#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/doctor/system_doctor.hpp"

namespace ovra::presentation {

boost::asio::awaitable<std::expected<void, std::string>> check_update_command(
    std::shared_ptr<infrastructure::HttpApi> api,
    std::optional<infrastructure::UpdatePublicKey> key, std::ostream& out) {
  out << fmt::format("Versão instalada: {} ({})\n", api->version(), build::kPlatform) << std::flush;
  auto asked =
      api->update_offer(api->version(), std::string(build::kPlatform), runtime::CancelToken{});
  auto offer = co_await std::move(asked);
  // The error carries the server's body: it reaches the terminal without its control characters.
  if (!offer) {
    co_return std::unexpected(
        infrastructure::strip_control(infrastructure::api_error_message(offer.error())));
  }
  // An offer with no release is reported as success, not as an error.
  const auto release = infrastructure::offer_release(*offer);
  if (!release) {
    out << "Está em dia (ou as atualizações estão pausadas para a organização).\n" << std::flush;
    co_return std::expected<void, std::string>{};
  }
  // Only whether verification succeeded is used; the detail of a failed check is not shown.
  const bool signed_ok = infrastructure::verify_release_signature(*release, key).has_value();
  // The version is the server's text: no control character of it reaches the terminal.
  out << fmt::format("Nova versão disponível: {} ({}).\n",
                     infrastructure::strip_control(release->version),
                     signed_ok ? "assinatura válida" : "ASSINATURA INVÁLIDA, não será instalada")
      << "O serviço baixa, confere e aplica sozinho entre trabalhos.\n"
      << std::flush;
  co_return std::expected<void, std::string>{};
}

namespace {

// The command on a client of its own, shut down once the command has ended.
boost::asio::awaitable<std::expected<void, std::string>> run_update_check(
    std::shared_ptr<infrastructure::HttpApi> api,
    std::optional<infrastructure::UpdatePublicKey> key, std::ostream& out) {
  auto checking = check_update_command(api, key, out);
  auto result = co_await std::move(checking);
  // The shutdown runs on success and on error alike, because the client was made for this one
  // check.
  api->shutdown();
  co_return result;
}

}  // namespace

std::function<boost::asio::awaitable<std::expected<void, std::string>>(domain::Config)>
check_update_handler(ApiForConfig make_api, std::optional<infrastructure::UpdatePublicKey> key,
                     std::ostream& out) {
  return [make_api = std::move(make_api), key,
          &out](domain::Config config) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto api = make_api(config);
    // When the client cannot be made, an immediately invoked coroutine returns the error. Both
    // branches therefore hand back the same awaitable type.
    if (!api)
      return [](std::string error) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return std::unexpected(std::move(error));
      }(std::move(api.error()));
    return run_update_check(std::move(*api), key, out);
  };
}

}  // namespace ovra::presentation
