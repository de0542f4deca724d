// A spooler that goes away in the middle of a job: the job fails with a print error, the
// broken-off job is cancelled, nothing is left behind.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/printer/test_page.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

namespace fs = std::filesystem;
using domain::ErrorCode;
using testing::BreakingIppServer;
using Drop = BreakingIppServer::DropAt;
using namespace std::chrono_literals;
using testing::bytes;

// The tests point CUPS_SERVER elsewhere; later tests of this process get it back.
class SpoolerGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* s = std::getenv("CUPS_SERVER")) saved_ = s;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("CUPS_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
    cupsSetServer(nullptr);  // back to the environment's server
  }
  std::optional<std::string> saved_;
};

TEST_F(SpoolerGoneTest, RawDocumentFailsAndTheJobIsCancelled) {
  const std::string big(4 << 20, 'x');  // more than a socket buffer holds
  struct Case {
    Drop drop;
    std::vector<std::string> prefixes;  // where the client notices depends on timing
  };
  const Case cases[] = {
      {Drop::DocumentStart, {"cupsStartDocument: ", "cupsWriteRequestData: "}},
      {Drop::BeforeResponse, {"cupsGetResponse: "}},
  };
  for (const Case& c : cases) {
    BreakingIppServer server(c.drop);
    server.use();
    auto printed = SpoolerSink("zebra").print(bytes(big), 2);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError) << printed.error().message;
    bool known = false;
    for (const auto& p : c.prefixes) known = known || printed.error().message.starts_with(p);
    EXPECT_TRUE(known) << printed.error().message;

    const auto ops = server.operations();
    // The queue is looked up first; then the job, its document, and the cancel of the job.
    ASSERT_GE(ops.size(), 3u);
    const std::vector<std::uint16_t> last{ops[ops.size() - 3].id, ops[ops.size() - 2].id};
    EXPECT_EQ(last, (std::vector<std::uint16_t>{0x0005, 0x0006}));  // Create-Job, Send-Document
    EXPECT_EQ(ops.back(), (BreakingIppServer::Operation{0x0008, BreakingIppServer::kJobId}));
  }
}

TEST_F(SpoolerGoneTest, PdfProgramReportsTheFailure) {
  const char* bin = std::getenv("OVRA_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "OVRA_TEST_BIN_DIR is set by ctest";
  testing::TempDir temp;
  PdfProgramSettings settings;
  settings.search_dir = fs::path(bin);
  settings.temp_dir = temp.path();
  settings.poll_interval = 5ms;
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  const domain::PrintError failed{ErrorCode::BadContent,
                                  "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 1)"};

  for (const Drop drop : {Drop::DocumentStart, Drop::BeforeResponse}) {
    BreakingIppServer server(drop);
    server.use();
    auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(), failed);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(server.operations().back(),
              (BreakingIppServer::Operation{0x0008, BreakingIppServer::kJobId}));
  }
  // No spooler at all.
  testing::TempDir nothing;
  ::setenv("CUPS_SERVER", (nothing.path() / "cups.sock").c_str(), 1);
  auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error(), failed);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace ovra::infrastructure::printer
