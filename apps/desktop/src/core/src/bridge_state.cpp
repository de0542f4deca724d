/*
 * Makes one request to the agent over a new pipe connection that lasts only for that call.
 */
#include "ovra/desktop/bridge_state.hpp"

namespace ovra::desktop {

asio::awaitable<std::expected<nlohmann::json, RemoteError>> bridge_call(std::string socket_path,
                                                                        std::string method,
                                                                        nlohmann::json params) {
  auto connected = co_await ipc_client::connect_pipe(std::move(socket_path));
  // A failed connect and a failed call both come back as the same RemoteError form through
  // to_wire_error.
  if (!connected) co_return std::unexpected(ipc_client::to_wire_error(connected.error()));
  auto result = co_await connected->call(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(ipc_client::to_wire_error(result.error()));
  co_return std::move(*result);
}

}  // namespace ovra::desktop
