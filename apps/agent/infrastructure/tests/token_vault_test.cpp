/*
 * Checks TokenVault, which seals a station token into "station.token" inside a data folder using a
 * machine key file. The tests cover a store-then-load round trip with trimming and file modes,
 * refusal of files not sealed with this key, and key-file errors that are reported but never
 * patched over. They also cover the UTF-8 check on unsealed text, stores that fail without
 * disturbing the stored token, a lock-down failure that only warns, and concurrent first stores
 * that must agree on one key. Every test gets a fresh temporary folder holding the fixture's key
 * path and data folder.
 */
#include "ovra/infrastructure/secret/token_vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Members initialize in declaration order, so dir_ must stay first: key_ and data_ are built from
// it, and vault_ from key_.
class TokenVaultTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path key_ = dir_ / "etc" / "ovra" / "vault.key";
  fs::path data_ = dir_ / "data" / "Ovra";
  TokenVault vault_{key_};
};

TEST_F(TokenVaultTest, StoresPrivatelyAndLoadsTheTrimmedToken) {
  // A load returns an expected holding an optional, so value() is nullopt when there is neither a
  // token nor an error.
  EXPECT_EQ(vault_.load_station_token(data_).value(), std::nullopt);  // no folder yet
  EXPECT_FALSE(fs::exists(key_));                                     // loading never makes a key

  // Surrounding whitespace is trimmed, so " \tst-secret-1\n" loads back as "st-secret-1".
  auto path = vault_.store_station_token(data_, " \tst-secret-1\n");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, data_ / "station.token");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  // The first store creates the key: 32 bytes, readable only by the owner, in a folder only the
  // owner can enter.
  EXPECT_EQ(fs::file_size(key_), 32u);
  // The folder was made here, so it carries the agent's mark.
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{".ovra-data-dir", "station.token"}));
  EXPECT_EQ(read_file(*path).find("st-secret-1"), std::string::npos);  // never in the clear
  EXPECT_EQ(vault_.load_station_token(data_).value(), "st-secret-1");

  ASSERT_TRUE(vault_.store_station_token(data_, "second"));
  EXPECT_EQ(vault_.load_station_token(data_).value(), "second");
  // Whitespace alone trims to nothing, and that empty token loads as nullopt rather than as an
  // empty string.
  ASSERT_TRUE(vault_.store_station_token(data_, "   "));
  EXPECT_EQ(vault_.load_station_token(data_).value(), std::nullopt);
}

TEST_F(TokenVaultTest, RefusesFilesItDidNotSealWithThisKey) {
  ASSERT_TRUE(vault_.store_station_token(data_, "st-secret-1"));
  const std::string sealed = read_file(data_ / "station.token");
  std::string altered = sealed;
  // Flips the lowest bit of the middle byte, for example byte 30 of a 60-byte file.
  altered[sealed.size() / 2] ^= 0x01;
  const TempDir other_machine;
  // A second vault with its own key file seals a valid token that this vault's key must not open.
  ASSERT_TRUE(TokenVault(other_machine / "k").store_station_token(other_machine.path(), "x"));

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"plain token", "st-secret-1"},
      {"empty", ""},
      {"truncated", sealed.substr(0, sealed.size() - 1)},
      {"altered", altered},
      {"other machine", read_file(other_machine / "station.token")},
  };
  for (const auto& c : cases) {
    write_file(data_ / "station.token", c.content);
    auto loaded = vault_.load_station_token(data_);
    ASSERT_FALSE(loaded) << c.name;
    // All five contents give the same error text, so a load does not tell a plain, empty,
    // truncated, altered or foreign file apart.
    EXPECT_EQ(loaded.error().to_string(), "DPAPI: Mensagem inválida (os error 74)") << c.name;
  }

  fs::remove(data_ / "station.token");
  // A folder in the token's place fails with the system's is-a-directory error, not the sealing
  // error.
  fs::create_directory(data_ / "station.token");
  auto unreadable = vault_.load_station_token(data_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "É um diretório (os error 21)");
}

TEST_F(TokenVaultTest, KeyProblemsAreReportedAndNotPatchedOver) {
  ASSERT_TRUE(vault_.store_station_token(data_, "tok"));
  const std::string key = read_file(key_);

  // With only half the key left, the load fails with an error that names the key path.
  write_file(key_, key.substr(0, 16));
  auto short_key = vault_.load_station_token(data_);
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().to_string().starts_with("DPAPI: " + key_.string() + ": "));
  // A broken key is never replaced by a new one, which would orphan every sealed token.
  EXPECT_FALSE(vault_.store_station_token(data_, "tok2"));
  EXPECT_EQ(read_file(key_), key.substr(0, 16));

  // With the key gone, the load reports the missing file and, as in the first test, does not make
  // a new key.
  fs::remove(key_);
  auto no_key = vault_.load_station_token(data_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(),
            "DPAPI: " + key_.string() + ": Arquivo ou diretório inexistente (os error 2)");
}

TEST_F(TokenVaultTest, UnsealedTextMustBeUtf8) {
  // dpapi_transform with true seals the raw bytes directly. Here those are two bytes that are not
  // valid UTF-8, so only the text check can reject them after unsealing.
  auto sealed = vault_.dpapi_transform("\xff\xfe", true);
  ASSERT_TRUE(sealed);
  fs::create_directories(data_);
  write_file(data_ / "station.token", *sealed);
  auto loaded = vault_.load_station_token(data_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, domain::IoErrorKind::InvalidData);
}

TEST_F(TokenVaultTest, FailedWritesKeepTheStoredToken) {
  ASSERT_TRUE(vault_.store_station_token(data_, "first"));
  // A folder in the token file's place makes the final rename fail.
  const TempDir blocked;
  fs::create_directory(blocked / "station.token");
  auto stored = vault_.store_station_token(blocked.path(), "second");
  ASSERT_FALSE(stored);
  // Only the blocking folder remains, so the failed write leaves no temporary file behind.
  EXPECT_EQ(names_in(blocked.path()), std::vector<std::string>{"station.token"});
  EXPECT_EQ(vault_.load_station_token(data_).value(), "first");

  write_file(dir_ / "file", "x");
  // A path below a regular file cannot be created, and the store reports not-a-directory.
  auto no_folder = vault_.store_station_token(dir_ / "file" / "sub", "t");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().to_string(), "Não é um diretório (os error 20)");
}

TEST_F(TokenVaultTest, ALockDownFailureOnlyWarns) {
  // A data folder reached through a link cannot be locked down; the token is still stored.
  fs::create_directories(dir_ / "real");
  const fs::path link = dir_ / "link";
  // The store goes through the link and the load reads the real folder, so both names reach the
  // same file.
  fs::create_directory_symlink(dir_ / "real", link);
  LogCapture log;
  auto stored = vault_.store_station_token(link, "tok");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(vault_.load_station_token(dir_ / "real").value(), "tok");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "warning ovra_infrastructure::secret: não foi possível restringir a pasta de dados error="))
      << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with(" dir=" + link.string()));
  // The single warning names the folder, and the token text must not leak into it.
  EXPECT_EQ(log.lines()[0].find("tok "), std::string::npos);
}

// Threads of one process storing at once on a fresh machine key: the key is made once, every
// store succeeds, and every token sealed meanwhile opens again.
TEST_F(TokenVaultTest, ConcurrentFirstStoresAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Each round uses a new key path and a new shared folder, so every round starts with no key and
  // the race to create it runs ten times.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const TokenVault vault(dir_ / ("key-" + std::to_string(round)));
    const fs::path shared = dir_ / ("shared-" + std::to_string(round));
    std::vector<std::string> errors(kThreads);
    // The barrier releases all eight threads together, which makes their first stores overlap.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string token = "tok-" + std::to_string(t);
        start.arrive_and_wait();
        // One folder per thread keeps each sealed token; one shared folder races the file.
        for (const fs::path& folder : {shared / std::to_string(t), shared}) {
          auto stored = vault.store_station_token(folder, token);
          // Each thread writes only its own slot, so no lock is needed.
          if (!stored) errors[static_cast<std::size_t>(t)] += stored.error().to_string() + "; ";
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(errors[static_cast<std::size_t>(t)], "") << t;
      // Each thread's own folder opening with the common vault proves its token was sealed under
      // the key that was kept.
      auto own = vault.load_station_token(shared / std::to_string(t));
      ASSERT_TRUE(own) << t << ": " << own.error().to_string();
      EXPECT_EQ(*own, "tok-" + std::to_string(t));
    }
    auto last = vault.load_station_token(shared);
    ASSERT_TRUE(last) << last.error().to_string();
    ASSERT_TRUE(last->has_value());
    // The shared file holds the token of whichever thread renamed last, so only the prefix is
    // checked.
    EXPECT_TRUE(last->value().starts_with("tok-"));
    for (const auto& name : names_in(shared)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    // The key file lives directly in dir_, so a temporary left over from creating the key would
    // show up here.
    for (const auto& name : names_in(dir_.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

}  // namespace
}  // namespace ovra::infrastructure
