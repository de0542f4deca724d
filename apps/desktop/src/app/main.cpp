// The desktop program `ovra`.

#include <cstdlib>

#include "ovra/desktop/assets.hpp"
#include "ovra/desktop/gtk/leak_check.hpp"
#include "ovra/desktop/gtk/program.hpp"
#include "ovra/ipc_client/client.hpp"

OVRA_DESKTOP_LEAK_SUPPRESSIONS

int main(int argc, char** argv) {
  ovra::desktop::gtk::ProgramOptions options;
  options.frontend = &ovra::desktop::frontend_assets();
#ifdef OVRA_TEST_IPC_PATH
  // Only the test build may be pointed elsewhere; the program always uses the agent's own socket.
  options.socket_path =
      ovra::ipc_client::socket_path_from(std::getenv(ovra::ipc_client::kSocketPathVariable));
#else
  options.socket_path = ovra::ipc_client::socket_path_from(nullptr);
#endif
  return ovra::desktop::gtk::run_program(argc, argv, std::move(options));
}
