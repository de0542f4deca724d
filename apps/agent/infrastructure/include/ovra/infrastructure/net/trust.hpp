#pragma once

#include <string_view>

namespace ovra::infrastructure {

// The root certificates every TLS connection of the agent is verified against, as PEM text:
// Debian's public roots at build time, plus the extra CA OVRA_EXTRA_TRUSTED_CA may add. The
// production deployment carries this text to the HTTP client and to the WebSocket's TLS context.
std::string_view compiled_trust_pem();

}  // namespace ovra::infrastructure
