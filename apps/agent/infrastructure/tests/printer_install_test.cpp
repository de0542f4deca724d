// Network printer installs through the CUPS tools: fake tools that record their arguments and
// answer as each case needs, and the real tools against a private cupsd.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "fake_install_tools.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/printer/install.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

namespace fs = std::filesystem;
using domain::PrinterKind;
using namespace std::chrono_literals;

using testing::FakeInstallTools;
using testing::slurp;

using testing::lpstat_says;
// Output of the fake lpstat for a queue CUPS does not have; every case that expects an install
// starts from it.
const std::string kMissing = testing::lpstat_no_queue();
// Script body for the fake lpinfo: two model lines, each a model URI then its description.
// PostScript is listed before PCL, so picking PCL cannot come from list order.
const std::string kModels =
    "echo 'drv:///sample.drv/generic.ppd Generic PostScript Printer'\n"
    "echo 'drv:///sample.drv/generpcl.ppd Generic PCL Laser Printer'";

// Each case runs the install against fresh fake tools, then compares the result and the exact
// argument lists that lpstat, lpinfo and lpadmin received.
TEST(PrinterInstall, ChoosesTheDriverAndMakesTheQueueWithAnArgumentList) {
  using Args = std::vector<std::string>;
  // One install: the scripts for the fake lpstat and lpinfo, the expected result (the model
  // description on success, the error text otherwise), the lpadmin calls and how often lpinfo ran.
  struct Case {
    const char* name;
    std::string printer;
    PrinterKind kind;
    std::string lpstat, lpinfo;
    std::expected<std::string, std::string> result;
    std::vector<Args> lpadmin;  // the calls expected
    // Zero for label printers, which get a raw queue without asking for models. One for Pdf
    // printers, even when lpinfo then fails and the queue falls back to raw.
    std::size_t lpinfo_calls;
  };
  const std::string device = "socket://10.0.0.7:9100";
  // Traced: "Escritório 2" becomes queue Escritorio_2 and, because that differs from the name as
  // given, gets -D with the original text, while "Sala" gets no -D. A refusal names the queue, so
  // "Etiquetas 1" is refused as 'Etiquetas_1'.
  const std::vector<Case> cases = {
      {"label printer: a raw queue, no model list asked",
       "Etiquetas",
       PrinterKind::Zpl,
       kMissing,
       kModels,
       "Generic / Text Only",
       {{"-p", "Etiquetas", "-E", "-v", device}},
       0},
      {"office printer: the PCL model when CUPS has it; the name as written is its description",
       "Escritório 2",
       PrinterKind::Pdf,
       kMissing,
       kModels,
       "Generic PCL Laser Printer",
       {{"-p", "Escritorio_2", "-E", "-v", device, "-D", "Escritório 2", "-m",
         "drv:///sample.drv/generpcl.ppd"}},
       1},
      {"only PostScript listed",
       "Sala",
       PrinterKind::Pdf,
       kMissing,
       "echo 'drv:///sample.drv/generic.ppd Generic PostScript Printer'",
       "Generic PostScript Printer",
       {{"-p", "Sala", "-E", "-v", device, "-m", "drv:///sample.drv/generic.ppd"}},
       1},
      {"the model list fails: a raw queue",
       "Sala",
       PrinterKind::Pdf,
       kMissing,
       "echo 'lpinfo: Forbidden' >&2; exit 1",
       "Generic / Text Only",
       {{"-p", "Sala", "-E", "-v", device}},
       1},
      {"a name that looks like an option stays a name",
       "-x",
       PrinterKind::Zpl,
       kMissing,
       kModels,
       "Generic / Text Only",
       {{"-p", "-x", "-E", "-v", device}},
       0},
      {"the same queue again is reused as it is",
       "Etiquetas",
       PrinterKind::Zpl,
       lpstat_says("echo 'device for Etiquetas: " + device + "'"),
       kModels,
       "Generic / Text Only",
       {},
       0},
      {"the name taken on another device",
       "Etiquetas",
       PrinterKind::Pdf,
       lpstat_says("echo 'device for Etiquetas: socket://10.0.0.8:9100'"),
       kModels,
       std::unexpected("Já existe uma impressora chamada 'Etiquetas' no CUPS em outra porta. "
                       "Renomeie antes de instalar."),
       {},
       0},
      {"the queue of another spelling of the name on another device",
       "Etiquetas 1",
       PrinterKind::Zpl,
       lpstat_says("echo 'device for Etiquetas_1: socket://10.0.0.8:9100'"),
       kModels,
       std::unexpected("Já existe uma impressora chamada 'Etiquetas_1' no CUPS em outra porta. "
                       "Renomeie antes de instalar."),
       {},
       0},
      // Anything but "no such queue" must stop the install: lpadmin would re-point a queue that
      // lpstat could not see.
      {"the scheduler does not answer",
       "Etiquetas",
       PrinterKind::Zpl,
       "echo 'scheduler is not running'; echo 'lpstat: Invalid destination name in list \"x\".' "
       ">&2; exit 1",
       kModels,
       std::unexpected(std::string("o CUPS não respondeu ao lpstat; nada foi instalado")),
       {},
       0},
      {"lpstat refused for another reason",
       "Etiquetas",
       PrinterKind::Zpl,
       lpstat_says("echo 'lpstat: Forbidden' >&2; exit 1"),
       kModels,
       std::unexpected(std::string("lpstat: Forbidden")),
       {},
       0},
      {"lpstat killed",
       "Etiquetas",
       PrinterKind::Zpl,
       lpstat_says("kill -9 $$"),
       kModels,
       std::unexpected(std::string("falha ao instalar a impressora")),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes per case keep the recorded calls of one case out of the next; lpadmin always
    // succeeds here.
    FakeInstallTools fakes(c.lpstat, c.lpinfo, "exit 0");
    const auto result = install_network_printer(c.printer, "10.0.0.7", 9100, c.kind, fakes.tools());
    EXPECT_EQ(result, c.result);
    // lpstat runs exactly once in every case, with the queue name joined to -v as a single
    // argument, even when the install is then refused or aborted.
    EXPECT_EQ(fakes.calls("lpstat"),
              (std::vector<Args>{{"-r", "-v" + cups_queue_name(c.printer)}}));
    EXPECT_EQ(fakes.calls("lpinfo").size(), c.lpinfo_calls);
    // An empty list means lpadmin never ran, so a reused, refused or aborted install leaves CUPS
    // untouched.
    EXPECT_EQ(fakes.calls("lpadmin"), c.lpadmin);
  }
}

TEST(PrinterInstall, EveryAcceptedNameHasAQueueNameCupsTakes) {
  struct Case {
    std::string name;
    std::string queue;
  };
  // Traced rules: the ends are trimmed, blanks and rejected punctuation become "_", and accents
  // are dropped whether composed or decomposed. ß becomes s, and any other code point with no
  // mapping becomes one "_" (the emoji is four UTF-8 bytes but one "_"). Lone combining marks
  // still give "_", and long names stop at 127 bytes.
  const std::vector<Case> cases = {
      {"Etiquetas", "Etiquetas"},
      {"Impressora 127.0.0.2", "Impressora_127.0.0.2"},
      {"  Sala 3  ", "Sala_3"},
      {"Recepção Ágil ÿ", "Recepcao_Agil_y"},
      {"Recepc\u0327a\u0303o A\u0301gil", "Recepcao_Agil"},  // decomposed marks
      {"\u0301\u036f", "_"},
      {"a/b#c'd\"e?f@g", "a_b_c_d_e_f_g"},
      {"x\u00a0y\u00d7z\u00dfw", "x_y_zsw"},  // no-break space, sign, sharp s
      {"Zebra 🦓 €", "Zebra____"},
      {"-x:(1)+%~", "-x:(1)+%~"},
      {std::string(150, 'a'), std::string(127, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = cups_queue_name(c.name);
    EXPECT_EQ(queue, c.queue);
    // The mapping is idempotent, so a queue name read back from CUPS maps to itself.
    EXPECT_EQ(cups_queue_name(queue), queue);
  }
}

TEST(PrinterInstall, ToolFailuresBecomeTheirFirstErrorLineOrTheFixedTexts) {
  struct Case {
    const char* name;
    std::string lpadmin;
    std::string error;
  };
  // Only the error stream counts. A leading blank line, surrounding spaces and later lines are
  // dropped, and repeated "Exception: " prefixes are all stripped. With no error text, or an exit
  // by signal, the fixed message is used.
  const std::vector<Case> cases = {
      {"first non-empty line of the error output",
       "echo; echo '  lpadmin: Printer name can only contain printable characters. ' >&2; "
       "echo second >&2; exit 1",
       "lpadmin: Printer name can only contain printable characters."},
      {"leading exception prefixes dropped", "echo 'Exception: Exception: recusado' >&2; exit 3",
       "recusado"},
      {"nothing on the error output", "echo ok; exit 1", "falha ao instalar a impressora"},
      {"ended by a signal", "kill -9 $$", "falha ao instalar a impressora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstallTools fakes(kMissing, kModels, c.lpadmin);
    EXPECT_EQ(
        install_network_printer("Etiquetas", "10.0.0.7", 9100, PrinterKind::Zpl, fakes.tools()),
        std::unexpected(c.error));
  }
}

TEST(PrinterInstall, AMissingToolOrABrokenRuleStopsBeforeAnythingRuns) {
  FakeInstallTools fakes(kMissing, kModels, "exit 0");
  auto tools = fakes.tools();
  // The fake lpstat is pointed at a file that does not exist. The spawn fails with ENOENT, which
  // appears at the end of the message as "(os error 2)".
  tools.lpstat = fakes.dir() / "absent";
  const auto missing =
      install_network_printer("Etiquetas", "10.0.0.7", 9100, PrinterKind::Zpl, tools);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("não abriu o absent: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();

  // A comma is one of the rejected characters and port 0 is out of range; neither reaches lpadmin.
  EXPECT_EQ(install_network_printer("A,B", "10.0.0.7", 9100, PrinterKind::Zpl, fakes.tools()),
            std::unexpected(std::string(
                "nome da impressora não pode ter \\ , ! * ? [ ] nem caracteres de controle")));
  EXPECT_EQ(install_network_printer("A", "10.0.0.7", 0, PrinterKind::Zpl, fakes.tools()),
            std::unexpected(std::string("porta inválida")));
  EXPECT_TRUE(fakes.calls("lpadmin").empty());
}

TEST(PrinterInstall, AHangingToolIsKilledWithItsChildrenAtTheTimeLimit) {
  // The hanging tool starts a child of its own and records its pid; both must go.
  FakeInstallTools fakes(kMissing, kModels, "");
  const fs::path pid_file = fakes.dir() / "child.pid";
  {
    // Appended to the empty lpadmin script: it backgrounds a long sleep, writes that child's pid
    // and waits, so the tool never ends by itself. The stream is a temporary, closed before the
    // install runs.
    std::ofstream(fakes.dir() / "lpadmin", std::ios::app)
        << "sleep 600 & echo $! > '" << pid_file.string() << "'\nwait\n";
  }
  const auto result =
      install_network_printer("Etiquetas", "10.0.0.7", 9100, PrinterKind::Zpl, fakes.tools(1500ms));
  EXPECT_EQ(result,
            std::unexpected(std::string("o CUPS demorou demais para instalar a impressora")));
  const std::string pid_text = slurp(pid_file);
  // An empty file would mean the script never reached its echo, and the pid check below would
  // prove nothing.
  ASSERT_FALSE(pid_text.empty());
  const pid_t child = std::stoi(pid_text);
  // Killed with the tool: it ends (its pidfd turns readable) well within the guard time, or is
  // gone already.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pid_fd < 0) {
    // ESRCH means the pid no longer exists, which also counts as the child having ended.
    EXPECT_EQ(errno, ESRCH);
    return;
  }
  pollfd ended{pid_fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, 10'000);
  ::close(pid_fd);
  EXPECT_EQ(ready, 1) << "the tool's child outlived it";
  // Kill the sleep if it survived, so a failing run does not leave a ten-minute process behind.
  if (ready != 1) ::kill(child, SIGKILL);
}

class CupsdInstall : public ::testing::Test {
 protected:
  // Each test gets its own freshly started scheduler; an ASSERT failure here skips the test body.
  void SetUp() override {
    auto started = testing::PrivateCupsd::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    cupsd_ = std::move(*started);
  }
  // The device line for a queue, read through the real lpstat. On failure the empty string makes
  // the find checks below fail rather than pass.
  std::string device_of(const std::string& name) {
    auto listed = run_program("/usr/bin/lpstat", {"-v" + name});
    return listed && listed->success() ? listed->out : std::string();
  }
  // Held for the whole test so the scheduler stays up.
  std::unique_ptr<testing::PrivateCupsd> cupsd_;
};

TEST_F(CupsdInstall, MakesReusesAndRefusesQueuesOnARealCupsd) {
  // Default-built tools run the installed CUPS programs instead of fakes.
  const InstallTools tools;
  EXPECT_EQ(install_network_printer("Etiquetas", "127.0.0.1", 9101, PrinterKind::Zpl, tools),
            "Generic / Text Only");
  EXPECT_NE(device_of("Etiquetas").find("socket://127.0.0.1:9101"), std::string::npos);
  // Again: the queue is reused.
  EXPECT_EQ(install_network_printer("Etiquetas", "127.0.0.1", 9101, PrinterKind::Zpl, tools),
            "Generic / Text Only");
  // The same name for another device is refused, and the queue keeps its device.
  const auto taken =
      install_network_printer("Etiquetas", "127.0.0.2", 9101, PrinterKind::Zpl, tools);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("Já existe uma impressora chamada 'Etiquetas'"));
  // The refused install left the existing queue on its first device.
  EXPECT_NE(device_of("Etiquetas").find("socket://127.0.0.1:9101"), std::string::npos);

  // An office printer gets the PCL model this CUPS has.
  EXPECT_EQ(install_network_printer("Escritorio", "127.0.0.1", 9102, PrinterKind::Pdf, tools),
            "Generic PCL Laser Printer");
  EXPECT_NE(device_of("Escritorio").find("socket://127.0.0.1:9102"), std::string::npos);

  // The name a scan offers has a blank: its queue is the name CUPS takes, described as written.
  EXPECT_EQ(
      install_network_printer("Impressora 127.0.0.2", "127.0.0.2", 9100, PrinterKind::Zpl, tools),
      "Generic / Text Only");
  // The blank in the name became "_" in the queue name.
  EXPECT_NE(device_of("Impressora_127.0.0.2").find("socket://127.0.0.2:9100"), std::string::npos);
  // -l and -p are joined with the queue name as one argument; the long listing includes the
  // Description line that lpadmin -D set.
  auto described = run_program("/usr/bin/lpstat", {"-lpImpressora_127.0.0.2"});
  ASSERT_TRUE(described && described->success());
  EXPECT_NE(described->out.find("Description: Impressora 127.0.0.2"), std::string::npos)
      << described->out;
  // And again, now found by that queue name.
  EXPECT_EQ(
      install_network_printer("Impressora 127.0.0.2", "127.0.0.2", 9100, PrinterKind::Zpl, tools),
      "Generic / Text Only");
}

TEST_F(CupsdInstall, AStoppedSchedulerIsAnErrorNotAMissingQueue) {
  // Once stopped, lpstat fails to connect instead of reporting no such queue, and the install must
  // not treat that as a free name.
  cupsd_->stop();  // its socket stays named in CUPS_SERVER
  const auto result =
      install_network_printer("Etiquetas", "127.0.0.1", 9101, PrinterKind::Zpl, InstallTools{});
  EXPECT_EQ(result,
            std::unexpected(std::string("o CUPS não respondeu ao lpstat; nada foi instalado")));
}

}  // namespace
}  // namespace ovra::infrastructure::printer
