#pragma once

// What the update tests share: one publisher key per test program, an API client for the test
// cloud, offers as the service writes them, and the count of downloads the cloud served.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/build_info.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "release_signer.hpp"

namespace ovra::infrastructure::testing {

// Made once: making a key runs openssl.
inline const ReleaseSigner& shared_signer() {
  static const ReleaseSigner instance;
  return instance;
}

// Plain http to the test cloud at `base`, no proxy, the station token "ovstn_test_token".
inline std::shared_ptr<HttpApi> loopback_api(const std::string& base) {
  domain::Config config;
  config.api_url = base;
  config.station_token = "ovstn_test_token";
  config.station_name = "Balcão";
  HttpSettings settings = agent_http_settings(
      build::kVersion, "", [](std::string_view) { return std::optional<std::string>(); },
      std::chrono::seconds(20));
  auto api = http_api_new(config, std::move(settings), std::string(build::kVersion));
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

// The update endpoint's reply offering `release`.
inline nlohmann::ordered_json offer_json(const domain::Release& release, bool available = true) {
  return {{"available", available}, {"version", release.version}, {"platform", release.platform},
          {"url", release.url},     {"sha256", release.sha256},   {"signature", release.signature}};
}

// Requests for content the cloud serves (add_content's URLs).
template <class Cloud>
std::size_t content_downloads(const Cloud& cloud) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.path.starts_with("/content/") ? 1u : 0u;
  return n;
}

}  // namespace ovra::infrastructure::testing
