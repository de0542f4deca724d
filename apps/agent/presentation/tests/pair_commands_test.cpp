// `pair` by code and by token against the test cloud, on an io_context and blocking pool of the
// test with a manual clock stepped to each poll, storing into a temp data folder with a temp
// vault key.

#include "ovra/presentation/commands/pair_commands.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "cli_test_support.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/infrastructure/pairing/pairing.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"
#include "ovra/runtime/testing/run_stepping.hpp"
#include "ovra/testing/pair_lines.hpp"
#include "ovra/testing/test_cloud.hpp"

namespace ovra::presentation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ovra::testing::pair_code_json;
using ovra::testing::pair_code_text;
using ovra::testing::PairingScript;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The token the test cloud returns on approval. Tests check that it reaches the vault and never
// appears in clear text in the config, the token file or any log.
constexpr std::string_view kToken = "ovstn_paired_token";

// Each test gets its own cloud, temp folder, vault key and manual clock. Members are declared in
// dependency order: dir_ before the paths and vault built from it, and lanes_ before clock_, which
// is built on lanes_.io.
class PairCommands : public ::testing::Test {
 protected:
  // Registers this test's io_context and pool as the blocking pool before any command runs.
  PairCommands() { runtime::set_blocking_pool(lanes_.io, lanes_.pool); }

  // Real pairing tools wired to the fixture. The HTTP client uses the compiled-in trust roots, the
  // file store uses the temp vault, and a recording interrupt watcher stands in for the real one.
  // Polls come every 2 s on the manual clock, and expiry counts in 1 s units.
  PairTools tools() {
    PairTools t;
    // Builds a fresh client for each address it is given; a builder error is passed on as the
    // command's error text.
    t.client = [](const std::string& api_url)
        -> std::expected<std::shared_ptr<application::PairingClient>, std::string> {
      // The proxy lookup always answers none, so requests go straight to the local test cloud.
      auto settings = infrastructure::agent_http_settings(
          build::kVersion, std::string(infrastructure::compiled_trust_pem()),
          [](std::string_view) { return std::optional<std::string>(); },  // no proxy
          std::chrono::seconds(20));
      auto client = infrastructure::pairing_http_new(api_url, std::move(settings),
                                                     std::string(build::kVersion));
      if (!client) return std::unexpected(client.error());
      return std::move(*client);
    };
    // Config goes to config_path and the token into data_dir through the fixture's vault_, so
    // stored_token() can read back what the command stored.
    t.store = [this](const fs::path& config_path, const fs::path& data_dir) {
      return std::make_shared<infrastructure::FilePairingStore>(config_path, data_dir, vault_);
    };
    // Stands in for the Ctrl+C watcher. It counts each arm and snapshots the output so far, which
    // shows what was printed before interrupts were caught. With interrupt_ set it cancels at
    // once.
    t.watch_interrupt = [this](asio::any_io_executor, runtime::CancelToken cancel) {
      ++armed_;
      shown_when_armed_ = out_.str();
      if (interrupt_) cancel.cancel();  // Ctrl+C as soon as it can be caught
      // The handle owns no object; its deleter only counts the release, so released_ == armed_
      // shows every arm was undone.
      return std::shared_ptr<void>(nullptr, [this](void*) { ++released_; });
    };
    t.time = clock_;
    t.poll_interval = std::chrono::seconds(2);
    t.expiry_unit = std::chrono::seconds(1);
    t.out = &out_;
    t.in = &in_;
    return t;
  }

  // The address ends with "/", and the stored config must keep it as given.
  PairInputs inputs(bool json) const {
    return PairInputs{.api_url = cloud_.base_url() + "/",
                      .station_name = "Caixa 1",
                      .config_path = config_,
                      .data_dir = data_,
                      .json = json};
  }

  // Runs the command coroutine while stepping the manual clock to each wait. An exception becomes
  // an error result, so one bad case reports text instead of ending the loop over cases.
  CommandResult pair(const PairInputs& in, PairTools t) {
    try {
      return runtime::testing::run_stepping(lanes_.io, *clock_, pair_command(in, std::move(t)));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  CommandResult pair(bool json) { return pair(inputs(json), tools()); }

  // A failed load and an absent token both come back as nullopt.
  std::optional<std::string> stored_token() const {
    auto loaded = vault_.load_station_token(data_);
    return loaded ? *loaded : std::nullopt;
  }
  // Counts every poll the cloud has received since the fixture was built, across all pair calls in
  // the test.
  std::size_t polls() const { return cloud_.requests_to("POST", "/agent/pair/poll").size(); }

  TestCloud cloud_;
  TempDir dir_;
  fs::path config_ = dir_ / "config.toml";
  fs::path data_ = dir_ / "data";
  infrastructure::TokenVault vault_{dir_ / "key" / "vault.key"};
  std::ostringstream out_;
  std::istringstream in_;
  bool interrupt_ = false;
  int armed_ = 0;
  int released_ = 0;
  std::string shown_when_armed_;
  runtime::testing::IoWithPool lanes_;
  std::shared_ptr<runtime::testing::ManualClock> clock_ =
      std::make_shared<runtime::testing::ManualClock>(lanes_.io);
};

// Runs once as text and once as JSON, resetting files and output between runs. The cloud answers
// two pending polls before approving.
TEST_F(PairCommands, ByCodeShowsTheCodeWaitsAndStoresTheApprovedToken) {
  const std::string paths = "Token guardado em " + (data_ / "station.token").string() +
                            "; configuração em " + config_.string() + ".\n";
  const std::string text_result =
      "Pareado como \"Balcão\" (st_paired).\n" + paths +
      "Reinicie o serviço (`ovra-agent stop` e `ovra-agent start`) ou rode `ovra-agent "
      "install`.\n";
  const std::string json_result = R"({"config_path":")" + config_.string() +
                                  R"(","event":"approved","station_id":"st_paired",)"
                                  R"("station_name":"Balcão","token_path":")" +
                                  (data_ / "station.token").string() + "\"}\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    cloud_.set_pairing(PairingScript{.pending_polls = 2});
    fs::remove_all(data_);
    fs::remove(config_);
    out_.str("");
    log::testing::CaptureLogs logs;

    ASSERT_EQ(pair(json), CommandResult{});
    // Output is exactly the code block followed by the result, so pending polls print nothing.
    EXPECT_EQ(out_.str(), json ? pair_code_json() + json_result : pair_code_text() + text_result);
    // The interrupt is caught from the moment the code shows until the command ends.
    EXPECT_EQ(shown_when_armed_, json ? pair_code_json() : pair_code_text());
    // Every arm of the watcher was released before the command returned.
    EXPECT_EQ(released_, armed_);
    // The start request sends the given name "Caixa 1", but the stored name comes from the
    // approval ("Balcão").
    EXPECT_EQ(cloud_.requests_to("POST", "/agent/pair/start").back().body,
              "{\"agent_version\":\"" + std::string(build::kVersion) +
                  "\",\"os\":\"linux\",\"station_name\":\"Caixa 1\"}");

    EXPECT_EQ(stored_token(), std::string(kToken));
    auto reread = infrastructure::read_config_file(config_);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->api_url, cloud_.base_url() + "/");  // as given, slash kept
    EXPECT_EQ(reread->station_name, "Balcão");
    // Neither file holds the token in clear text; the token file is written through the vault.
    EXPECT_THAT(read_file(config_), Not(HasSubstr(std::string(kToken))));
    EXPECT_THAT(read_file(data_ / "station.token"), Not(HasSubstr(std::string(kToken))));
    // No log message or field may carry the token either.
    for (const auto& e : logs.events()) {
      EXPECT_THAT(e.message, Not(HasSubstr(std::string(kToken))));
      for (const auto& [name, value] : e.fields) {
        EXPECT_THAT(value, Not(HasSubstr(std::string(kToken)))) << name;
      }
    }
  }
  // One arm per run, two runs.
  EXPECT_EQ(armed_, 2);
}

// Each failure must return its error text and print nothing besides the code block, and only when
// the code was reached. A token may remain stored only when the config write fails after approval.
TEST_F(PairCommands, ByCodeFailuresEndWithTheirTextAndPrintNothingOfTheirOwn) {
  struct Case {
    std::string name;
    std::function<void(PairInputs&, PairTools&)> setup;
    std::string error;  // the whole text, or its beginning when it ends with "…"
    bool code_shown;
    bool token_stored = false;
  };
  const std::vector<Case> cases = {
      {"client cannot be built",
       [](PairInputs&, PairTools& t) {
         t.client = [](const std::string&)
             -> std::expected<std::shared_ptr<application::PairingClient>, std::string> {
           return std::unexpected("builder error");
         };
       },
       "builder error", false},
      {"empty address", [](PairInputs& in, PairTools&) { in.api_url = ""; }, "rede: …", false},
      {"start refused",
       [this](PairInputs&, PairTools&) {
         // A refused start is reported with its status and body; the code is never shown.
         cloud_.script("POST", "/agent/pair/start",
                       Reply{.status = 403, .body = "conta bloqueada"});
       },
       "servidor respondeu 403: conta bloqueada", false},
      {"start reply not a code",
       [this](PairInputs&, PairTools&) {
         // A 200 reply whose body lacks the code fields fails to decode.
         cloud_.script("POST", "/agent/pair/start", Reply{.status = 200, .body = "{}"});
       },
       "rede: error decoding response body…", false},
      {"code refused while waiting",
       [this](PairInputs&, PairTools&) {
         cloud_.set_pairing(PairingScript{.pending_polls = 1});
         // The poll is refused after the code is shown, so the output holds the code but no token
         // is stored.
         cloud_.script("POST", "/agent/pair/poll", Reply{.status = 404, .body = "sumiu"}, 1);
       },
       "servidor respondeu 404: sumiu", true},
      {"expired by the service",
       [this](PairInputs&, PairTools&) {
         cloud_.set_pairing(PairingScript{.pending_polls = 1, .end = PairingScript::End::Expire});
       },
       "o código expirou antes de ser aprovado", true},
      {"expired locally",
       [this](PairInputs&, PairTools&) {
         // The wait gives up 6 s after it began.
         cloud_.set_pairing(PairingScript{.expires_in = 0, .end = PairingScript::End::StayPending});
       },
       "o código expirou antes de ser aprovado", true},
      {"Ctrl+C",
       [this](PairInputs&, PairTools&) {
         cloud_.set_pairing(PairingScript{.end = PairingScript::End::StayPending});
         // The watcher cancels as soon as it is armed, right after the code appears.
         interrupt_ = true;
       },
       "pareamento cancelado", true},
      {"approved but config.toml cannot be written",
       [this](PairInputs&, PairTools&) {
         cloud_.set_pairing(PairingScript{});
         // The token is stored before the config write fails, which is why this case expects
         // token_stored.
         fs::create_directories(config_);  // a folder where the file should be
       },
       "falha ao gravar: …", true, true},
  };
  for (const bool json : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (json ? " (json)" : ""));
      // Puts every case back to the default script, no interrupt and no files, so cases do not
      // leak into each other.
      cloud_.clear_scripts();
      cloud_.set_pairing(PairingScript{});
      interrupt_ = false;
      fs::remove_all(data_);
      // remove_all, not remove, because the last case leaves a folder at config_.
      fs::remove_all(config_);
      out_.str("");
      PairInputs in = inputs(json);
      PairTools t = tools();
      c.setup(in, t);
      const CommandResult result = pair(in, std::move(t));
      ASSERT_FALSE(result);
      // "…" is three bytes in UTF-8, so size() - 3 leaves the prefix that StartsWith checks.
      if (c.error.ends_with("…")) {
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
      } else {
        EXPECT_EQ(result.error(), c.error);
      }
      EXPECT_EQ(out_.str(), c.code_shown ? (json ? pair_code_json() : pair_code_text()) : "");
      EXPECT_EQ(stored_token().has_value(), c.token_stored);
    }
  }
}

// The first run sets interrupt_ and the cloud approves on the first poll, so pairing still
// succeeds after one poll.
TEST_F(PairCommands, CtrlCDuringThePollThatApprovesStillPairs) {
  // The token is looked at only between polls: the reply under way decides first.
  interrupt_ = true;
  cloud_.set_pairing(PairingScript{});
  ASSERT_EQ(pair(true), CommandResult{});
  // polls() is cumulative: 1 here, then 2 below, so the cancelled run made exactly one poll.
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(stored_token(), std::string(kToken));

  // A pending reply under way ends the wait at once, without another poll.
  cloud_.set_pairing(PairingScript{.end = PairingScript::End::StayPending});
  EXPECT_EQ(pair(true), CommandResult(std::unexpected("pareamento cancelado")));
  EXPECT_EQ(polls(), 2u);
}

TEST_F(PairCommands, TheEndOfAPipedInputCancelsTheWaitWhenAskedWithNothingStored) {
  enum class Input { PipeClosedOnceWatched, PipeKeptOpen, RegularFile };
  struct Case {
    std::string name;
    bool asked;  // --stop-on-eof
    Input input;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"asked, pipe closed while waiting", true, Input::PipeClosedOnceWatched, true},
      {"asked, pipe held open", true, Input::PipeKeptOpen, false},
      {"not asked, pipe closed while waiting", false, Input::PipeClosedOnceWatched, false},
      {"asked, a file (its end means nothing)", true, Input::RegularFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove(config_);
    out_.str("");
    // Cancelled or not, the wait can end in only one way.
    cloud_.set_pairing(c.cancelled ? PairingScript{.end = PairingScript::End::StayPending}
                                   : PairingScript{.pending_polls = 2});
    // fds[0] is what the watcher reads; for a pipe fds[1] is its write end, and for a file it
    // stays -1.
    int fds[2] = {-1, -1};
    if (c.input == Input::RegularFile) {
      write_file(dir_ / "input", "");
      fds[0] = ::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    ASSERT_GE(fds[0], 0);
    PairTools t = tools();
    int watched = 0;
    // Wraps the real watch_end_of_input and counts only non-null handles. When the watch is set up
    // it closes the pipe's write end, so the reader sees end of input while polls are still
    // pending. std::exchange leaves -1 behind so cleanup does not close it twice.
    t.watch_input_end = [&](asio::any_io_executor executor, runtime::CancelToken cancel) {
      auto watch = watch_end_of_input(std::move(executor), std::move(cancel), fds[0]);
      watched += watch != nullptr;
      if (c.input == Input::PipeClosedOnceWatched) ::close(std::exchange(fds[1], -1));
      return watch;
    };
    PairInputs in = inputs(true);
    in.stop_on_input_end = c.asked;
    const CommandResult result = pair(in, std::move(t));
    // Closes whatever ends are still open; -1 marks an end already closed.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (c.cancelled) {
      EXPECT_EQ(result, CommandResult(std::unexpected("pareamento cancelado")));
      EXPECT_EQ(stored_token(), std::nullopt);
      // A cancel before approval leaves neither token nor config, and the output holds only the
      // code block.
      EXPECT_FALSE(fs::exists(config_));
      EXPECT_EQ(out_.str(), pair_code_json());
    } else {
      EXPECT_EQ(result, CommandResult{});
      EXPECT_EQ(stored_token(), std::string(kToken));
    }
    // A watch exists only when asked and the input is a pipe; a regular file gets none.
    EXPECT_EQ(watched, c.asked && c.input != Input::RegularFile ? 1 : 0);
  }
}

// Saving a token by hand never contacts the service.
TEST_F(PairCommands, ByTokenChecksTrimsAndStoresWithoutTheService) {
  const std::string prefix(build::kStationTokenPrefix);
  struct Case {
    std::string token;
    std::string stdin_text;
    std::optional<std::string> stored;  // nothing: refused as no station token
  };
  // Trimming drops spaces, tabs, a trailing no-break space (\xC2\xA0) and line ends. "-" reads
  // only stdin's first line, with \r\n dropped. Refused are a token one byte short even when
  // padded, a wrong or misplaced prefix, an invalid UTF-8 byte, empty stdin and an empty argument.
  const std::vector<Case> cases = {
      {prefix + "abcdef", "", prefix + "abcdef"},  // 12 bytes: the shortest
      {" \t" + prefix + "abcdef\xC2\xA0\n", "", prefix + "abcdef"},
      {"-", prefix + "from-stdin\r\nsecond line\n", prefix + "from-stdin"},
      {"-", "  " + prefix + "no-newline  ", prefix + "no-newline"},
      {prefix + "abcde", "", std::nullopt},  // 11 bytes
      {"  " + prefix + "abcde  ", "", std::nullopt},
      {"ovxyz_abcdefgh", "", std::nullopt},
      {"abcdef" + prefix, "", std::nullopt},
      {prefix + "abc\xFF" + "defg", "", std::nullopt},
      {"-", "", std::nullopt},
      {"", "", std::nullopt},
  };
  const std::string paths = "Token guardado em " + (data_ / "station.token").string() +
                            "; configuração em " + config_.string() + ".\n";
  for (const bool json : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.token + " | " + c.stdin_text + (json ? " (json)" : ""));
      fs::remove_all(data_);
      fs::remove_all(config_);
      out_.str("");
      // clear() resets the end-of-file state the previous case left before new text is loaded.
      in_.clear();
      in_.str(c.stdin_text);
      const CommandResult result = save_token_command(inputs(json), c.token, tools());
      if (!c.stored) {
        // A refused token prints nothing and creates no data folder.
        EXPECT_EQ(result, CommandResult(std::unexpected(invalid_token_message())));
        EXPECT_EQ(out_.str(), "");
        EXPECT_FALSE(fs::exists(data_));
        continue;
      }
      ASSERT_EQ(result, CommandResult{});
      EXPECT_EQ(stored_token(), c.stored);
      EXPECT_EQ(out_.str(), json ? R"({"config_path":")" + config_.string() +
                                       R"(","event":"save","station_name":"Caixa 1",)"
                                       R"("token_path":")" +
                                       (data_ / "station.token").string() + "\"}\n"
                                 : paths);
      // The config is written with the station name from the inputs.
      EXPECT_THAT(read_file(config_), HasSubstr("Caixa 1"));
    }
  }
  EXPECT_EQ(invalid_token_message(), "token de estação inválido: esperado " + prefix + "...");
  EXPECT_TRUE(cloud_.requests().empty());
}

// data_ changes before inputs() reads it, so both commands store under the non-UTF-8 path. The
// printed path shows the \xFF byte as U+FFFD in both formats, while the stored token is still
// found at the real path.
TEST_F(PairCommands, PathsThatAreNotUtf8ShowWithReplacementCharacters) {
  data_ = dir_ / "dados\xFF";
  const std::string token = std::string(build::kStationTokenPrefix) + "abcdef";
  ASSERT_EQ(save_token_command(inputs(false), token, tools()), CommandResult{});
  EXPECT_EQ(out_.str(), "Token guardado em " + (dir_ / "dados\uFFFD").string() +
                            "/station.token; configuração em " + config_.string() + ".\n");
  out_.str("");
  ASSERT_EQ(save_token_command(inputs(true), token, tools()), CommandResult{});
  EXPECT_THAT(out_.str(), HasSubstr(R"("token_path":")" + (dir_ / "dados\uFFFD").string() +
                                    "/station.token\"}\n"));
  EXPECT_EQ(stored_token(), token);
}

// A file where the data folder should be makes the token store fail. Nothing is printed and no
// config is written, so the config is written only after the token is stored.
TEST_F(PairCommands, ByTokenAStoreFailureEndsTheCommand) {
  write_file(dir_ / "not-a-folder", "");
  PairInputs in = inputs(false);
  in.data_dir = dir_ / "not-a-folder";
  const CommandResult result =
      save_token_command(in, std::string(build::kStationTokenPrefix) + "abcdef", tools());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::StartsWith("falha ao gravar: "));
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(fs::exists(config_));
}

// bind_pair_commands fills both handlers. pair returns a coroutine that must be stepped, while
// save_token returns at once. The second token replaces the first.
TEST_F(PairCommands, BoundHandlersRunThroughTheCommandLine) {
  CommandHandlers handlers;
  bind_pair_commands(handlers, tools());
  ASSERT_TRUE(handlers.pair);
  ASSERT_TRUE(handlers.save_token);
  cloud_.set_pairing(PairingScript{});
  EXPECT_EQ(runtime::testing::run_stepping(lanes_.io, *clock_, handlers.pair(inputs(true))),
            CommandResult{});
  EXPECT_EQ(stored_token(), std::string(kToken));
  EXPECT_EQ(handlers.save_token(inputs(true), std::string(build::kStationTokenPrefix) + "second1"),
            CommandResult{});
  EXPECT_EQ(stored_token(), std::string(build::kStationTokenPrefix) + "second1");
}

}  // namespace
}  // namespace ovra::presentation
