#include "ovra/infrastructure/update/apply.hpp"

// On its own so that a test build of the agent can link fake service-manager programs in place of
// these; the real binary has no way to change them at run time.

namespace ovra::infrastructure {

UpdateTools compiled_update_tools() { return {}; }

}  // namespace ovra::infrastructure
