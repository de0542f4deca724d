#pragma once

#include <string_view>

namespace ovra::infrastructure {

// The root certificates every TLS connection of the agent is verified against, as PEM text:
// Debian's public roots at build time, plus the one extra CA a test build may add. The
// composition root hands this text to the HTTP client and to the WebSocket's TLS context.
std::string_view compiled_trust_pem();

}  // namespace ovra::infrastructure
