#pragma once

// `update`: asks the service whether a newer agent is offered and whether the offer is signed by
// the publisher. It stages and installs nothing: the running service does that between jobs.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ovra/domain/config.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/update/release_check.hpp"

namespace ovra::presentation {

// The version line, then the offer (with the signature's verdict) or "up to date". Fails with
// the API's error after the version line.
boost::asio::awaitable<std::expected<void, std::string>> check_update_command(
    std::shared_ptr<infrastructure::HttpApi> api,
    std::optional<infrastructure::UpdatePublicKey> key, std::ostream& out);

// An API client for this configuration, or why none could be made.
using ApiForConfig =
    std::function<std::expected<std::shared_ptr<infrastructure::HttpApi>, std::string>(
        const domain::Config&)>;

// The command line's `update` handler: an API client per run, made by `api` from the
// configuration and shut down once the run has ended.
std::function<boost::asio::awaitable<std::expected<void, std::string>>(domain::Config)>
check_update_handler(ApiForConfig api, std::optional<infrastructure::UpdatePublicKey> key,
                     std::ostream& out);

}  // namespace ovra::presentation
