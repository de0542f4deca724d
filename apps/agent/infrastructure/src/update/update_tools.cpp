#include "ovra/infrastructure/update/apply.hpp"

// The real binary's: it has no way to change them at run time. Read into the production
// deployment only.

namespace ovra::infrastructure {

UpdateTools compiled_update_tools() { return {}; }

}  // namespace ovra::infrastructure
