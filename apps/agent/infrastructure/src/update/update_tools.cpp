#include <system_error>

#include "ovra/infrastructure/update/apply.hpp"

// The real binary's: it has no way to change them at run time. Read into the production
// deployment only.

namespace ovra::infrastructure {

UpdateTools compiled_update_tools() {
  UpdateTools tools;
  tools.systemd_running = [] {
    std::error_code ec;
    return std::filesystem::is_directory("/run/systemd/system", ec);
  };
  return tools;
}

}  // namespace ovra::infrastructure
