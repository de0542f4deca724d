#pragma once

#include <string_view>

namespace ovra::infrastructure {

// Under an https API address every link to the service and its content is https (wss for the
// WebSocket), redirects included: the station token must not travel in the clear. The test is
// exact and case-sensitive, as the address is written.
inline bool https_only(std::string_view api_base) { return api_base.starts_with("https://"); }

}  // namespace ovra::infrastructure
