// The desktop program `ovra`.

#include <memory>

#include "ovra/desktop/gtk/assets.hpp"
#include "ovra/desktop/gtk/program.hpp"
#include "ovra/ipc_client/client.hpp"

int main(int argc, char** argv) {
  using namespace ovra::desktop::gtk;
  ProgramOptions options;
  options.assets =
      std::make_shared<DirectoryAssets>(OVRA_FRONTEND_DIST, default_content_security_policy());
  options.socket_path = std::string(ovra::ipc_client::kDefaultSocketPath);
  options.panel_url = OVRA_PANEL_URL;
  return run_program(argc, argv, std::move(options));
}
