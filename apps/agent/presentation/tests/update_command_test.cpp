/*
 * Tests the update-check command against a local test cloud by setting the offer or reply the
 * cloud gives, running the command and comparing what it printed and returned. run_update drives
 * the command coroutine on a fresh io_context with a client shared across runs. run_handler goes
 * through the command-line handler, which builds its own client from a configuration through the
 * factory it is given. Expected output is assembled from the version line, an offer line carrying
 * the signature verdict, and a closing or up-to-date line.
 */
#include "ovra/presentation/commands/update_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "block_on.hpp"
#include "ovra/build_info.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "release_signer.hpp"
#include "update_peers.hpp"

namespace ovra::presentation {
namespace {

using infrastructure::testing::ReleaseSigner;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
// The command checks offers against this signer's public key, so releases it signs verify as
// valid.
const auto& signer = infrastructure::testing::shared_signer;
using infrastructure::testing::offer_json;

// Printed first on every run, failed ones included, so failure cases expect exactly this and
// nothing more.
const std::string kVersionLine =
    "Versão instalada: 0.3.15 (" + std::string(build::kPlatform) + ")\n";
const std::string kUpToDate =
    "Está em dia (ou as atualizações estão pausadas para a organização).\n";
const std::string kClosing = "O serviço baixa, confere e aplica sozinho entre trabalhos.\n";

// What one run printed, and the command's own result.
struct Ran {
  std::string out;
  std::expected<void, std::string> result;
};

// The command on one client for the whole test, on an io_context of the test thread.
Ran run_update(const std::shared_ptr<infrastructure::HttpApi>& api) {
  std::ostringstream out;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, check_update_command(api, signer().public_key(), out),
                                    boost::asio::use_future);
  // run returns once the coroutine finishes; get then yields its result or rethrows what it threw.
  io.run();
  auto result = done.get();
  return {out.str(), std::move(result)};
}

// The command line's handler: a client of its own, built from the configuration.
Ran run_handler(const std::string& api_url) {
  domain::Config config;
  config.api_url = api_url;
  config.station_token = "ovstn_test_token";
  config.station_name = "Balcão";
  std::ostringstream out;
  auto handler = check_update_handler(
      [](const domain::Config& given) {
        // The handler calls this factory with the configuration it receives, so the client carries
        // the test's URL and station token.
        return infrastructure::http_api_new(
            given,
            infrastructure::agent_http_settings(
                build::kVersion, "", [](std::string_view) { return std::optional<std::string>(); },
                std::chrono::seconds(20)),
            std::string(build::kVersion));
      },
      signer().public_key(), out);
  auto result = detail::block_on([&] { return handler(config); });
  return {out.str(), std::move(result)};
}

TEST(UpdateCommand, ShowsWhatTheServiceOffersWithTheSignaturesVerdict) {
  const std::string platform(build::kPlatform);
  const auto good = signer().release("0.4.0", platform, "bytes", "http://x/content/0");
  auto garbled = good;
  garbled.signature = "não é base64";
  auto short_signature = good;
  // Cut to a prefix: still a plausible string, yet the verdict must be invalid.
  short_signature.signature = short_signature.signature.substr(0, 84);
  struct Case {
    std::string name;
    nlohmann::ordered_json offer;
    std::string out;
  };
  // The cases show the verdict depends only on the signature: an older version for another
  // platform still reads as valid, and "available" without release fields prints the up-to-date
  // line.
  const std::vector<Case> cases = {
      {"nothing offered", {{"available", false}}, kVersionLine + kUpToDate},
      {"available without release fields",
       {{"available", true}, {"version", "0.4.0"}},
       kVersionLine + kUpToDate},
      {"signed", offer_json(good),
       kVersionLine + "Nova versão disponível: 0.4.0 (assinatura válida).\n" + kClosing},
      {"older and for another platform, signed all the same",
       offer_json(signer().release("0.1.0", "windows-x64", "bytes", "http://x/content/0")),
       kVersionLine + "Nova versão disponível: 0.1.0 (assinatura válida).\n" + kClosing},
      {"not Base64", offer_json(garbled),
       kVersionLine + "Nova versão disponível: 0.4.0 (ASSINATURA INVÁLIDA, não será instalada).\n" +
           kClosing},
      {"too short", offer_json(short_signature),
       kVersionLine + "Nova versão disponível: 0.4.0 (ASSINATURA INVÁLIDA, não será instalada).\n" +
           kClosing},
      // A terminal escape or line break of the server's reaches no terminal.
      {"control characters in the version",
       offer_json(
           signer().release("0.4.0\x1b[2J\r\n\x7f", platform, "bytes", "http://x/content/0")),
       kVersionLine + "Nova versão disponível: 0.4.0[2J (assinatura válida).\n" + kClosing},
  };
  TestCloud cloud;
  // One cloud and one client for every case; only the offer changes between runs.
  const auto api = infrastructure::testing::loopback_api(cloud.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_update_offer(c.offer);
    const Ran ran = run_update(api);
    EXPECT_TRUE(ran.result.has_value());
    EXPECT_EQ(ran.out, c.out);
  }
  // Every case asks the same way, so the first request stands for all of them.
  const auto asked = cloud.requests_to("GET", "/agent/update");
  ASSERT_FALSE(asked.empty());
  // The query carries the installed version, the build's platform and the operating system.
  EXPECT_EQ(asked[0].query, "version=0.3.15&platform=" + platform + "&os=linux");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer ovstn_test_token");
  api->shutdown();
}

TEST(UpdateCommand, AFailedQueryFailsAfterTheVersionLine) {
  TestCloud cloud;
  const auto api = infrastructure::testing::loopback_api(cloud.base_url());
  // A refusal becomes an error with status and body, printed after the version line only.
  cloud.script("GET", "/agent/update", Reply{.status = 401, .body = "token inválido"});
  Ran refused = run_update(api);
  EXPECT_EQ(refused.out, kVersionLine);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error(), "API respondeu 401 Unauthorized: token inválido");

  // The server's body reaches the terminal without its escapes and line breaks.
  cloud.clear_scripts();
  // ESC, CR, LF and DEL are dropped from the body while the printable "[2J" stays.
  cloud.script("GET", "/agent/update",
               Reply{.status = 503,
                     .body = "fora\x1b[2J\r\n\x7f"
                             "do ar"});
  Ran escaped = run_update(api);
  EXPECT_EQ(escaped.out, kVersionLine);
  ASSERT_FALSE(escaped.result.has_value());
  EXPECT_EQ(escaped.result.error(), "API respondeu 503 Service Unavailable: fora[2Jdo ar");

  cloud.clear_scripts();
  // A success status whose "available" is a string rather than a boolean still fails, with an
  // error prefixed "rede: ".
  cloud.script("GET", "/agent/update", Reply{.body = "{\"available\":\"sim\"}"});
  Ran unreadable = run_update(api);
  // The shared client is no longer needed; run_handler below builds its own.
  api->shutdown();
  EXPECT_EQ(unreadable.out, kVersionLine);
  ASSERT_FALSE(unreadable.result.has_value());
  EXPECT_TRUE(unreadable.result.error().starts_with("rede: ")) << unreadable.result.error();

  // A connection to port 1 is expected to fail, and that failure is reported with the same "rede:
  // " prefix.
  Ran unreachable = run_handler("http://127.0.0.1:1");
  EXPECT_EQ(unreachable.out, kVersionLine);
  ASSERT_FALSE(unreachable.result.has_value());
  EXPECT_TRUE(unreachable.result.error().starts_with("rede: ")) << unreachable.result.error();
}

}  // namespace
}  // namespace ovra::presentation
