/*
 * Tests the embedded asset tables and the startup window definitions. serve_asset looks a request
 * target up in a sorted table of compressed files after dropping any query or fragment. A hit
 * answers 200 with the file's media type and bytes, and only HTML answers carry a content security
 * policy; anything else answers 404. fixture_assets is a table built from the files under
 * OVRA_FIXTURE_DIST, so served bodies are compared with those same files read from disk.
 * frontend_assets is the table the program itself embeds.
 */
#include "ovra/desktop/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ovra/desktop/context.hpp"

namespace ovra::desktop::testing {
// The table built from the fixture folder; every body it serves must equal the file of the same
// path under OVRA_FIXTURE_DIST.
const AssetTable& fixture_assets() noexcept;
}  // namespace ovra::desktop::testing

namespace ovra::desktop {
namespace {

using testing::fixture_assets;

// Reads the whole file in binary mode so the comparison is byte for byte; a file that cannot be
// opened gives an empty string.
std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::string(OVRA_FIXTURE_DIST) + relative, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(AssetTable, ServesEveryFileAsBuiltWithItsMediaType) {
  struct Case {
    std::string target;
    std::string file;
    std::string media_type;
  };
  // The query and the fragment are cut before lookup, so "/index.html?view=setup#passo" serves
  // /index.html; an extension with no known type, such as .bin, falls back to
  // application/octet-stream.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/index.html?view=popover", "/index.html", "text/html; charset=utf-8"},
      {"/index.html?view=setup#passo", "/index.html", "text/html; charset=utf-8"},
      {"/assets/app-T3st1ng.js", "/assets/app-T3st1ng.js", "text/javascript; charset=utf-8"},
      {"/assets/app-T3st1ng.css", "/assets/app-T3st1ng.css", "text/css; charset=utf-8"},
      {"/assets/font-T3st1ng.woff2", "/assets/font-T3st1ng.woff2", "font/woff2"},
      {"/assets/clip-T3st1ng.webm", "/assets/clip-T3st1ng.webm", "video/webm"},
      {"/assets/data.bin", "/assets/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const AssetResponse r = serve_asset(fixture_assets(), c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.media_type, c.media_type);
    EXPECT_EQ(r.body, fixture_file(c.file));
    // The policy is attached exactly when the media type is HTML, never to scripts, styles or
    // binary files.
    EXPECT_EQ(r.content_security_policy.has_value(), c.media_type.starts_with("text/html"));
  }
}

TEST(AssetTable, AnswersNotFoundOutsideTheTable) {
  // Lookup is exact and case-sensitive with no normalisation: there is no root index, and a
  // trailing slash, doubled slash or dot segment misses. A target that starts with "?" has an
  // empty path.
  for (const std::string target :
       {"/", "", "index.html", "/INDEX.html", "/assets", "/assets/", "/assets/missing.js",
        "/index.html/", "//index.html", "/../index.html", "?/index.html"}) {
    SCOPED_TRACE(target);
    const AssetResponse r = serve_asset(fixture_assets(), target);
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.content_security_policy);
  }
}

TEST(AssetTable, StoresEachFileOnceCompressedAndSorted) {
  const auto& entries = fixture_assets().entries;
  ASSERT_EQ(entries.size(), 6u);
  // Strictly increasing paths prove both the sort order and that no path is stored twice.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].path, entries[i].path);
  const EmbeddedAsset* page = find_asset(fixture_assets(), "/index.html");
  ASSERT_NE(page, nullptr);
  // size holds the uncompressed length, while brotli holds the stored compressed bytes.
  EXPECT_EQ(page->size, fixture_file("/index.html").size());
  // Stored compressed: the bytes differ from the file's own.
  EXPECT_NE(page->brotli, fixture_file("/index.html"));
}

TEST(ContentSecurityPolicy, AllowsOnlyTheProgramsOwnOriginAndItsChannel) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src ipc:");
}

// The front end the program embeds: the page is there with its policy, and every script, style
// sheet and asset it names is served.
TEST(FrontendAssets, ThePageAndEverythingItNamesAreServed) {
  const AssetResponse page = serve_asset(frontend_assets(), "/index.html?view=popover");
  ASSERT_EQ(page.status, 200);
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_EQ(*page.content_security_policy, content_security_policy());
  // Captures every absolute src or href value in the served page; each one must be served with a
  // non-empty body.
  const std::regex named(R"re((?:src|href)="(/[^"]+)")re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), named);
       it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    SCOPED_TRACE(target);
    const AssetResponse r = serve_asset(frontend_assets(), target);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
  }
  // Every entry must decompress to its recorded size, and its stored media type must match the one
  // derived from its path.
  for (const EmbeddedAsset& e : frontend_assets().entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(serve_asset(frontend_assets(), e.path).body.size(), e.size);
    EXPECT_EQ(e.media_type, media_type_for(e.path));
  }
}

TEST(WindowDefs, StartupWindowsAreHiddenAndPointAtTheOnePage) {
  // Both startup windows load the same page, and only the view query tells them apart; the setup
  // window alone starts visible.
  const auto windows = startup_windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(app_page_url(windows[0].page), "ovra://app/index.html");
  EXPECT_EQ(windows[1].label, "popover");
  EXPECT_EQ(app_page_url(windows[1].page), "ovra://app/index.html?view=popover");
  for (const auto& w : windows) EXPECT_FALSE(w.visible);
  EXPECT_EQ(app_page_url(setup_window().page), "ovra://app/index.html?view=setup");
  EXPECT_TRUE(setup_window().visible);
}

}  // namespace
}  // namespace ovra::desktop
