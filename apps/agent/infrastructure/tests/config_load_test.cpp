/*
 * Tests loading, validating, patching and saving the agent's TOML configuration. The
 * ConfigLoadTest fixture builds a machine of its own under a temp root: ProgramData points there,
 * the executable and data folders live beneath it, the vault key path is inside it, and the
 * override variables start unset. load() passes the fixture's ConfigLoadContext, so a test can
 * switch running_as_root or replace the environment reader before calling it. Saves serialize
 * across threads and processes through a lock file beside the config and give up after lock_wait,
 * which the last tests drive with a child process and a held flock.
 */
#include "ovra/infrastructure/config/config_load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lock_waiters.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"
#include "ovra/process/child.hpp"
#include "test_support.hpp"

// Patches below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ovra::infrastructure {
namespace {

namespace fs = std::filesystem;
using domain::Config;
using domain::NetworkPrinterConfig;
using testing::EnvGuard;
using testing::LogCapture;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A machine of its own: ProgramData, the executable's folder and the vault key all live in a
// temp folder, and the override variables start unset.
class ConfigLoadTest : public ::testing::Test {
 protected:
  ConfigLoadTest() {
    // With ProgramData at the temp root, the default data folder resolves to data_ (root/Ovra), as
    // the search list in the first test shows.
    env_.set("ProgramData", root_.path().string());
    env_.unset("OVRA_API_URL");
    env_.unset("OVRA_STATION_TOKEN");
    fs::create_directories(exe_);
    fs::create_directories(data_);
    context_.exe_dir = exe_;
    context_.running_as_root = false;
    context_.vault_key_path = root_ / "etc" / "vault.key";
    // The reader is consulted at load time, so env_.set calls made later in a test still reach
    // load().
    context_.env = process_env();
  }
  [[nodiscard]] std::expected<LoadedConfig, ConfigError> load(
      std::optional<fs::path> path = std::nullopt) {
    return config_load(path, context_);
  }

  TempDir root_;
  EnvGuard env_;
  fs::path exe_ = root_ / "bin";
  fs::path data_ = root_ / "Ovra";
  ConfigLoadContext context_;
};

TEST_F(ConfigLoadTest, WithoutAnyFileOnlyTheEnvironmentPairOrTheVaultGiveDefaults) {
  const std::string searched =
      "config.toml não encontrado; procurado em: " + (exe_ / "config.toml").string() + ", " +
      (data_ / "config.toml").string();
  // With no file and no overrides, loading fails and lists both candidates in search order: the
  // executable's folder first, then the data folder.
  auto none = load();
  ASSERT_FALSE(none);
  EXPECT_EQ(config_error_message(none.error()), searched);

  // The URL alone is not enough to load without a file.
  env_.set("OVRA_API_URL", "http://127.0.0.1:1");
  auto only_url = load();
  ASSERT_FALSE(only_url);
  EXPECT_EQ(config_error_message(only_url.error()), searched);

  // Both variables set, even to blank, let loading go ahead without a file. A blank value replaces
  // nothing, so the URL stays the default and the token stays Missing.
  env_.set("OVRA_API_URL", "");
  env_.set("OVRA_STATION_TOKEN", "");
  auto pair = load();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->source_path);
  EXPECT_EQ(pair->config.api_url, default_api_base_url());  // a blank value overrides nothing
  EXPECT_EQ(pair->token_source, TokenSource::Missing);

  env_.unset("OVRA_API_URL");
  env_.unset("OVRA_STATION_TOKEN");
  // The vault alone also loads without a file; the stored token comes back trimmed, "  st-123  "
  // turning into st-123.
  ASSERT_TRUE(TokenVault(context_.vault_key_path).store_station_token(data_, "  st-123  "));
  auto stored = load();
  ASSERT_TRUE(stored) << config_error_message(stored.error());
  EXPECT_FALSE(stored->source_path);
  EXPECT_EQ(stored->config.station_token, "st-123");
  EXPECT_EQ(stored->token_source, TokenSource::Store);
}

// The composition root hands down the environment: the process's own is not read behind it.
TEST_F(ConfigLoadTest, TheOverridesComeFromTheGivenEnvironment) {
  const std::map<std::string, std::string, std::less<>> given = {
      {"OVRA_API_URL", "https://given.example"}, {"OVRA_STATION_TOKEN", "given-token"}};
  // A map lookup replaces the process environment. std::less<> lets find() take the string_view
  // without building a string.
  context_.env = [given](std::string_view name) -> std::optional<std::string> {
    const auto found = given.find(name);
    if (found == given.end()) return std::nullopt;
    return found->second;
  };
  auto loaded = load();
  ASSERT_TRUE(loaded) << config_error_message(loaded.error());
  EXPECT_FALSE(loaded->source_path);
  EXPECT_EQ(loaded->config.api_url, "https://given.example");
  EXPECT_EQ(loaded->config.station_token, "given-token");
  EXPECT_EQ(loaded->token_source, TokenSource::Env);
}

TEST_F(ConfigLoadTest, PicksTheFirstExistingCandidateAndHonoursAnExplicitPath) {
  // A directory named config.toml is skipped, so the data folder's file is used.
  fs::create_directory(exe_ / "config.toml");  // a folder of that name does not count
  write_file(data_ / "config.toml", "station_name = 'data'\n");
  auto from_data = load();
  ASSERT_TRUE(from_data);
  EXPECT_EQ(from_data->source_path, data_ / "config.toml");
  EXPECT_EQ(from_data->config.station_name, "data");

  fs::remove(exe_ / "config.toml");
  // Once it is a real file, the executable's candidate wins over the data folder's.
  write_file(exe_ / "config.toml", "station_name = 'exe'\n");
  EXPECT_EQ(load()->config.station_name, "exe");

  // An explicit path that is missing is an error; the candidates are not tried instead.
  auto missing = load(root_ / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(config_error_message(missing.error()),
            "falha ao ler " + (root_ / "nope.toml").string() +
                ": Arquivo ou diretório inexistente (os error 2)");
}

// Read failures (invalid UTF-8, a directory) and parse failures (truncated text, JSON, a wrong
// type) carry different prefixes. Only the prefix is compared, since parser details follow it.
TEST_F(ConfigLoadTest, BrokenFilesAreRefusedWithReadOrParse) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const fs::path file = root_ / "c.toml";
  const std::string p = file.string();
  const Case cases[] = {
      {"not UTF-8", "station_name = '\xff'\n",
       "falha ao ler " + p + ": stream did not contain valid UTF-8"},
      {"truncated", "[[printers.network]]\nname = 'A'\nhost = 'h",
       "config inválida em " + p + ": TOML parse error at line 3"},
      {"foreign", "{\"api_url\": \"x\"}", "config inválida em " + p + ": TOML parse error"},
      {"wrong type", "poll_interval_secs = '15'", "config inválida em " + p + ": TOML parse error"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto loaded = load(file);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(config_error_message(loaded.error()).starts_with(c.message))
        << c.name << ": " << config_error_message(loaded.error());
  }
  auto folder = load(root_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(config_error_message(folder.error()),
            "falha ao ler " + root_.path().string() + ": É um diretório (os error 21)");
}

TEST_F(ConfigLoadTest, TokenComesFromEnvThenFileThenVault) {
  const fs::path file = root_ / "c.toml";
  write_file(file, "station_token = 'file-token'\n");
  // A token of only whitespace in the environment counts as unset, so the file's token is used.
  env_.set("OVRA_STATION_TOKEN", " \t ");
  auto blank_env = load(file);
  EXPECT_EQ(blank_env->config.station_token, "file-token");
  EXPECT_EQ(blank_env->token_source, TokenSource::File);

  // A non-blank environment token is used verbatim, spaces included.
  env_.set("OVRA_STATION_TOKEN", "  env-token ");
  auto from_env = load(file);
  EXPECT_EQ(from_env->config.station_token, "  env-token ");
  EXPECT_EQ(from_env->token_source, TokenSource::Env);

  env_.unset("OVRA_STATION_TOKEN");
  // A file token of only spaces loads as Missing; validate_config is what refuses it.
  write_file(file, "station_token = '   '\n");
  auto missing = load(file);
  EXPECT_EQ(missing->token_source, TokenSource::Missing);
  auto invalid = validate_config(missing->config);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(config_error_message(invalid.error()),
            "station_token ausente (rode `ovra-agent pair`, ou use config.toml ou "
            "OVRA_STATION_TOKEN)");

  // The vault is read in the data folder in effect.
  write_file(file, "data_dir = '" + (root_ / "elsewhere").string() + "'\n");
  ASSERT_TRUE(TokenVault(context_.vault_key_path).store_station_token(root_ / "elsewhere", "v"));
  auto vault = load(file);
  EXPECT_EQ(vault->config.station_token, "v");
  EXPECT_EQ(vault->token_source, TokenSource::Store);
}

TEST_F(ConfigLoadTest, ABrokenVaultOnlyWarns) {
  const fs::path file = root_ / "c.toml";
  write_file(file, "");
  // Plain text where a sealed token is expected, so reading the vault fails.
  write_file(data_ / "station.token", "plain-token-not-sealed-at-all-000");
  // Creates the key first, so the failure comes from unsealing the token rather than from a
  // missing key.
  ASSERT_TRUE(TokenVault(context_.vault_key_path).dpapi_transform("x", true));  // make a key
  LogCapture log;
  // Loading still succeeds, with an empty token, and logs exactly one warning.
  auto loaded = load(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token_source, TokenSource::Missing);
  EXPECT_EQ(loaded->config.station_token, "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "warning ovra_infrastructure::config: falha ao ler o token do cofre local "
            "error=DPAPI: Mensagem inválida (os error 74)");
}

TEST_F(ConfigLoadTest, FormerApiAddressIsRewrittenInFilesOnly) {
  const std::string former(former_api_base_url());
  const std::string current(default_api_base_url());
  // The former address is rewritten whenever the file's value starts with it, even when no
  // separator follows ("-staging"). Values with a leading space and unrelated URLs are kept, and
  // an environment value is never rewritten.
  const std::pair<std::string, std::string> cases[] = {
      {former, current},
      {former + "/v1/x", current + "/v1/x"},
      {former + ":8443", current + ":8443"},
      {former + "-staging.example", current + "-staging.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" " + former, " " + former},
  };
  const fs::path file = root_ / "c.toml";
  for (const auto& [written, loaded] : cases) {
    write_file(file, "api_url = \"" + written + "\"\n");
    EXPECT_EQ(load(file)->config.api_url, loaded) << written;
  }
  env_.set("OVRA_API_URL", former);
  EXPECT_EQ(load(file)->config.api_url, former);
}

TEST_F(ConfigLoadTest, AsRootAWritableFileBesideTheProgramNamingThePdfProgramIsIgnored) {
  const fs::path beside = exe_ / "config.toml";
  write_file(beside, "station_name = 'exe'\nsumatra_path = '/tmp/evil'\n");
  ::chmod(beside.c_str(), 0666);
  write_file(data_ / "config.toml", "station_name = 'data'\n");

  context_.running_as_root = false;
  EXPECT_EQ(load()->config.station_name, "exe");

  context_.running_as_root = true;
  LogCapture log;
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.station_name, "data");
  EXPECT_FALSE(loaded->config.sumatra_path);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("path=" + beside.string()), std::string::npos);

  // The same file is used when only root can change it.
  if (::geteuid() == 0) {
    write_file(beside, "station_name = 'exe'\nsumatra_path = '/opt/pdf'\n");
    ::chmod(beside.c_str(), 0644);
    EXPECT_EQ(load()->config.station_name, "exe");
    // A link in its place is not followed, wherever it points.
    const fs::path real = exe_ / "real.toml";
    fs::rename(beside, real);
    // A symlink at the beside path is not followed, so loading falls back to the data folder.
    fs::create_symlink(real, beside);
    EXPECT_EQ(load()->config.station_name, "data");
    fs::remove(beside);
    fs::rename(real, beside);
  }
  // An explicit path is the operator's choice and is read as given.
  ::chmod(beside.c_str(), 0666);
  // An explicit path keeps the PDF-program field even when the file is world-writable.
  EXPECT_TRUE(load(beside)->config.sumatra_path);
}

// As root, a file beside the program that others can change is not read at all: besides the PDF
// program it could send the station token to another address or move the data folder.
TEST_F(ConfigLoadTest, AsRootAWritableFileBesideTheProgramIsIgnoredWhole) {
  const fs::path beside = exe_ / "config.toml";
  write_file(data_ / "config.toml", "station_name = 'data'\n");
  context_.running_as_root = true;
  const char* const contents[] = {
      "station_name = 'exe'\napi_url = 'http://127.0.0.1:9/steal'\n",
      "station_name = 'exe'\ndata_dir = '/home/someone'\n",
      "station_name = 'exe'\nstation_token = 'planted'\n",
      "this is not toml = = \n",
  };
  // The unparsable content also yields the data folder's config and no parse error, so the file is
  // refused before it is parsed.
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    write_file(beside, content);
    ::chmod(beside.c_str(), 0666);
    LogCapture log;
    auto loaded = load();
    ASSERT_TRUE(loaded) << config_error_message(loaded.error());
    EXPECT_EQ(loaded->source_path, data_ / "config.toml");
    EXPECT_EQ(loaded->config.station_name, "data");
    EXPECT_EQ(loaded->config.api_url, config_default().api_url);
    EXPECT_FALSE(loaded->config.data_dir);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "warning ovra_infrastructure::config: config.toml ao lado do executável ignorado: "
              "outros usuários podem alterá-lo path=" +
                  beside.string());
  }
}

TEST(ValidateConfig, TokenFirstThenScheme) {
  struct Case {
    const char* token;
    const char* url;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"t", "http://", nullptr},
      {"t", "https://api.example", nullptr},
      {"t", "HTTPS://api.example", "api_url inválida: HTTPS://api.example"},
      {"t", " https://api.example", "api_url inválida:  https://api.example"},
      {"t", "ftp://x", "api_url inválida: ftp://x"},
      {" ", "ftp://x", "station_token ausente"},
  };
  for (const auto& c : cases) {
    Config config;
    config.station_token = c.token;
    config.api_url = c.url;
    auto valid = validate_config(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid) << c.url;
    } else {
      ASSERT_FALSE(valid) << c.url;
      EXPECT_TRUE(config_error_message(valid.error()).starts_with(c.error))
          << config_error_message(valid.error());
    }
  }
}

TEST(ApplyConfigPatch, ChecksEachFieldAndChangesNothingOnFailure) {
  // 120 "é" make 240 bytes, so the 1–120 limit counts characters, not bytes.
  const std::string accented_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* name;
    ConfigPatch patch;
    const char* error;  // nullptr: accepted
  };
  using List = std::vector<NetworkPrinterConfig>;
  // Notable rules: a name of only spaces, the ideographic one included, counts as empty; port 0 is
  // refused; a host's outer spaces are tolerated; a leading hyphen or an underscore is refused;
  // the printer name is quoted with its quote escaped; completeness is checked across all printers
  // before any address; and a late failure leaves earlier fields unapplied.
  const Case cases[] = {
      {"url", {.api_url = "http://x"}, nullptr},
      {"bad url", {.api_url = "Http://x"}, "api_url inválida: Http://x"},
      {"120 accented letters", {.station_name = accented_120}, nullptr},
      {"121 letters",
       {.station_name = accented_120 + "a"},
       "station_name precisa ter entre 1 e 120 caracteres"},
      {"only spaces",
       {.station_name = " \u3000 "},
       "station_name precisa ter entre 1 e 120 caracteres"},
      {"poll 0", {.poll_interval_secs = 0}, "poll_interval_secs precisa estar entre 1 e 3600"},
      {"poll 3601",
       {.poll_interval_secs = 3601},
       "poll_interval_secs precisa estar entre 1 e 3600"},
      {"poll 1", {.poll_interval_secs = 1}, nullptr},
      {"poll 3600", {.poll_interval_secs = 3600}, nullptr},
      {"level", {.log_level = "debug"}, nullptr},
      {"capital level", {.log_level = "Info"}, "log_level inválido: Info"},
      {"level with space", {.log_level = "info "}, "log_level inválido: info "},
      {"port 0",
       {.network_printers = List{{"A", "192.0.2.5", 0, "zpl"}}},
       "endereço inválido na impressora \"A\": 192.0.2.5"},
      {"host name", {.network_printers = List{{"A", "zebra-1.loja.local", 9100, "zpl"}}}, nullptr},
      {"host with spaces", {.network_printers = List{{"A", " 192.0.2.5 ", 9100, "zpl"}}}, nullptr},
      {"leading hyphen",
       {.network_printers = List{{"A", "-x", 9100, "zpl"}}},
       "endereço inválido na impressora \"A\": -x"},
      {"underscore",
       {.network_printers = List{{"A\"b", "a_b", 9100, "zpl"}}},
       "endereço inválido na impressora \"A\\\"b\": a_b"},
      {"completeness first",
       {.network_printers = List{{"A", "bad_host", 9100, "zpl"}, {"", "h", 9100, "zpl"}}},
       "impressora de rede incompleta: \"\""},
      {"late failure keeps earlier fields out",
       {.station_name = "novo", .log_level = "LOUD"},
       "log_level inválido: LOUD"},
  };
  for (const auto& c : cases) {
    Config config;
    config.station_name = "antigo";
    const Config before = config;
    auto applied = apply_config_patch(config, c.patch);
    if (c.error == nullptr) {
      EXPECT_TRUE(applied) << c.name << ": " << applied.error();
    } else {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error(), c.error) << c.name;
      // On any failure the config compares equal to its state before the call.
      EXPECT_EQ(config, before) << c.name;
    }
  }
  // An address is judged whole, not only up to a NUL inside it.
  const std::string nul_host("192.0.2.5\0x", 11);
  Config unchanged;
  auto nul = apply_config_patch(unchanged, {.network_printers = List{{"A", nul_host, 9100, "z"}}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "endereço inválido na impressora \"A\": " + nul_host);

  // station_name is trimmed on apply, while the printer entries are stored exactly as given.
  Config config;
  ASSERT_TRUE(apply_config_patch(
      config, {.station_name = "  Loja 1 ", .network_printers = List{{" A ", " h ", 1, "x"}}}));
  EXPECT_EQ(config.station_name, "Loja 1");
  EXPECT_EQ(config.printers.network, (List{{" A ", " h ", 1, "x"}}));
}

TEST_F(ConfigLoadTest, SaveWritesThePatchedFileAlone) {
  env_.set("OVRA_STATION_TOKEN", "from-env");
  const fs::path file = root_ / "new" / "dir" / "config.toml";
  // Saving to a nested path that does not exist creates the folders and writes the defaults plus
  // the patch with mode 0600. The environment token is not written into the file.
  auto saved = config_save(file, {.station_name = "Loja"});
  ASSERT_TRUE(saved) << saved.error();
  Config expected = config_default();
  expected.station_name = "Loja";
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(read_file(file), config_to_toml(expected).value());
  EXPECT_EQ(mode_of(file), 0600u);

  // A rewrite drops comments and unknown keys, replaces the former address with the current one
  // and writes the keys in a fixed order.
  write_file(file, "# comment\nlog_level = 'warn'\nextra = 1\napi_url = '" +
                       std::string(former_api_base_url()) + "/v2'\n");
  ASSERT_TRUE(config_save(file, {.poll_interval_secs = 30}));
  const std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("api_url = \"" + std::string(default_api_base_url()) + "/v2\"\n"));
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("station_token = \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("poll_interval_secs = 30\nlog_level = \"warn\"\n"), std::string::npos);
}

TEST_F(ConfigLoadTest, SaveRefusalsLeaveTheFileAsItWas) {
  const fs::path file = root_ / "config.toml";
  write_file(file, "poll_interval_secs = 'x'\n");
  // A file that does not parse is not overwritten.
  auto broken = config_save(file, {.log_level = "info"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("config inválida em " + file.string())) << broken.error();
  EXPECT_EQ(read_file(file), "poll_interval_secs = 'x'\n");

  write_file(file, "station_name = 'a'\n");
  // An invalid patch leaves the file untouched and creates no lock file.
  auto rejected = config_save(file, {.log_level = "verbose"});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "log_level inválido: verbose");
  EXPECT_EQ(read_file(file), "station_name = 'a'\n");
  EXPECT_FALSE(fs::exists(config_lock_path(file)));
  // Checked against the defaults when there is no file: neither folder nor lock is made.
  auto rejected_new = config_save(root_ / "new" / "config.toml", {.poll_interval_secs = 0});
  ASSERT_FALSE(rejected_new);
  EXPECT_EQ(rejected_new.error(), "poll_interval_secs precisa estar entre 1 e 3600");
  EXPECT_FALSE(fs::exists(root_ / "new"));

  write_file(root_ / "file", "x");
  // A regular file in place of the parent folder gives the OS error as the message.
  auto not_a_folder = config_save(root_ / "file" / "config.toml", {});
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), "Não é um diretório (os error 20)");
}

// The other side of the next test: run as a process of its own, it saves when asked to.
TEST(ConfigSaveChild, DISABLED_SavesWhenAsked) {
  const char* file = std::getenv("OVRA_TEST_CONFIG_FILE");
  const char* busy = std::getenv("OVRA_TEST_BUSY_MARK");
  if (file == nullptr || busy == nullptr) GTEST_SKIP() << "run by the test below";
  ConfigSaveOptions options;
  // on_lock_busy writes the busy mark when the save finds the lock already held, which is how the
  // parent learns that the child waited.
  options.on_lock_busy = [&] { write_file(busy, ""); };
  auto saved = config_save(file, {.poll_interval_secs = 42}, options);
  EXPECT_TRUE(saved) << saved.error();
}

// The same test binary, started afresh (no fork of a threaded process) to run the save above,
// with only the two variables that tell it what to do. Its report would read as this binary's
// own, so its standard output goes nowhere; its exit status tells the outcome.
std::expected<process::Child, int> start_saver(const fs::path& file, const fs::path& busy_mark,
                                               const fs::path& errors) {
  process::Command command;
  // The path of the running binary, so the child is this same test executable.
  command.program = fs::read_symlink("/proc/self/exe");
  command.args = {"--gtest_filter=ConfigSaveChild.DISABLED_SavesWhenAsked",
                  "--gtest_also_run_disabled_tests"};
  command.env = process::Environment::inherited(
      {"OVRA_TEST_CONFIG_FILE=" + file.string(), "OVRA_TEST_BUSY_MARK=" + busy_mark.string()},
      [](std::string_view) { return false; });
  // The child's stderr goes to a file, which the parent prints when the child's exit status
  // reports a failure.
  command.err = process::Output::File;
  command.err_file = errors;
  return process::Child::start(command);
}

// `pair` saves from its own process while the service saves a config.set: a save that starts
// while another is between its read and its write must wait for it, or it writes back the file
// as it was and the other change is lost.
TEST_F(ConfigLoadTest, ASaveFromAnotherProcessWaitsForTheOneUnderWay) {
  const fs::path file = root_ / "config.toml";
  const fs::path busy = root_ / "busy";
  ASSERT_TRUE(config_save(file, {.station_name = "Loja"}));
  const fs::path errors = root_ / "saver.err";
  std::optional<std::expected<process::Child, int>> other;
  std::optional<process::Status> other_status;
  bool other_waited = false;
  int patches = 0;
  // config_update calls the callback twice: once for the check before taking the lock, and once
  // under the lock between reading and writing.
  auto saved = config_update(file, [&](const Config& current) {
    // The first patch is the check before the lock; the race is with the second.
    if (++patches == 1) return ConfigPatch{.log_level = "debug"};
    EXPECT_EQ(current.station_name, "Loja");
    // Between this save's read and its write, another process saves its own change.
    other = start_saver(file, busy, errors);
    if (!*other) return ConfigPatch{.log_level = "debug"};
    // Polls until the child reports that it is waiting on the lock or has already exited. An exit
    // before the busy mark means it saved in the middle of this save.
    other_waited = testing::until([&] {
      if (fs::exists(busy)) return true;
      auto ended = (*other)->try_reap();
      if (ended && *ended) other_status = **ended;
      return other_status.has_value();
    });
    return ConfigPatch{.log_level = "debug"};
  });
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->has_value()) << "not started: " << other->error();
  // If the child is still running, it saves after this save releases the lock; reap() waits for
  // that.
  if (!other_status) {
    auto status = (*other)->reap();
    ASSERT_TRUE(status.has_value());
    other_status = *status;
  }
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(busy)) << "the other process saved in the middle of this save";
  EXPECT_TRUE(other_waited);
  EXPECT_TRUE(other_status->success()) << testing::read_file(errors);
  auto final = read_config_file(file);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->station_name, "Loja");
  EXPECT_EQ(final->log_level, "debug");
  // Both changes survive: log_level from this save, and poll 42 from the child, which read the
  // file only after this save had written it.
  EXPECT_EQ(final->poll_interval_secs, 42u);
}

// A save held up by another process's lock must give its pool thread back: every save waiting
// here, in this process, ends with the wait's error and leaves the file alone.
TEST_F(ConfigLoadTest, SavesGiveUpOnALockHeldTooLong) {
  const fs::path file = root_ / "config.toml";
  ASSERT_TRUE(config_save(file, {.station_name = "Loja"}));
  const std::string before = read_file(file);
  // The lock stays held for the whole block, so each of the four saves waits its 20 ms and fails.
  testing::HeldFlock held(config_lock_path(file));
  const std::string expected =
      "falha ao gravar " + file.string() + ": outra gravação da configuração não terminou a tempo";
  std::vector<std::expected<Config, std::string>> results(4);
  {
    // The jthreads join when the block ends, before the results are read.
    std::vector<std::jthread> savers;
    for (auto& result : results) {
      savers.emplace_back([&] {
        result =
            config_save(file, {.log_level = "debug"}, {.lock_wait = std::chrono::milliseconds(20)});
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, std::unexpected(expected));
  EXPECT_EQ(read_file(file), before);

  held.release();
  // Once released, even a zero wait saves, because the lock is free.
  ASSERT_TRUE(config_save(file, {.log_level = "debug"}, {.lock_wait = {}}));
  EXPECT_EQ(read_config_file(file).value().log_level, "debug");
}

TEST(ConfigHelpers, DropTokenLinesMaskTokenPollInterval) {
  // Drops every line whose key, after leading spaces, starts with station_token (station_token_old
  // too). A line ending in \r\n loses both characters, while a \r with no \n after it stays, and
  // blank lines are kept.
  EXPECT_EQ(drop_token_lines("a = 1\r\n  station_token = 'x'\nstation_token_old = 2\nb = 2\n"),
            (std::vector<std::string>{"a = 1", "b = 2"}));
  EXPECT_EQ(drop_token_lines("a\n\nb\r"), (std::vector<std::string>{"a", "", "b\r"}));

  // The token is trimmed and measured in bytes. Up to 8 bytes turn into that many stars; anything
  // longer keeps the first and last four bytes, cut at character boundaries (five é are 10 bytes
  // and give éé…éé).
  const std::pair<const char*, const char*> masks[] = {
      {"", ""},
      {"12345678", "********"},
      {" 123456789 ", "1234…6789"},
      {"abcdefghijklmnop", "abcd…mnop"},
      {"ééééé", "éé…éé"},  // 10 bytes: cut at character boundaries
  };
  for (const auto& [token, masked] : masks) {
    Config config;
    config.station_token = token;
    EXPECT_EQ(mask_token(config), masked) << token;
  }

  Config config;
  config.poll_interval_secs = 0;
  // An interval of 0 is raised to one second.
  EXPECT_EQ(poll_interval(config), std::chrono::seconds(1));
  config.poll_interval_secs = 15;
  EXPECT_EQ(poll_interval(config), std::chrono::seconds(15));

  EXPECT_EQ(token_source_json_name(TokenSource::Store), "store");
  EXPECT_EQ(token_source_label(TokenSource::Env), "variável de ambiente");
  EXPECT_EQ(token_source_label(TokenSource::Store), "cofre local");
  EXPECT_EQ(token_source_label(TokenSource::Missing), "ausente");
}

}  // namespace
}  // namespace ovra::infrastructure
