#include "ovra/process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.out = Output::Pipe;
  command.err = Output::Pipe;
  return command;
}

// Both ways a child is started: posix_spawn, and fork and exec for a parent-death signal.
constexpr int kDeathSignals[] = {0, SIGKILL};

auto in(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ovra-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether the process `pid` ends within a limit that only keeps a fault from hanging the test.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
  const bool done = ::poll(&ended, 1, 60'000) == 1;
  ::close(fd);
  return done;
}

TEST(Child, ReportsHowItEndedAndWhatItWrote) {
  struct Case {
    const char* name;
    Command command;
    CollectOptions options;
    Status status;
    std::string out;
    std::string err;
  };
  Command text = shell("cat; echo fim >&2");
  text.input = Input::Text;
  text.input_text = "entrada\n";
  CollectOptions bounded;
  bounded.out_limit = 5;
  bounded.err_limit = 4;
  const Case cases[] = {
      {"exit code", shell("echo saida; echo erro >&2; exit 3"), {}, {3, 0}, "saida\n", "erro\n"},
      {"signal", shell("kill -TERM $$"), {}, {0, SIGTERM}, "", ""},
      {"input text", text, {}, {0, 0}, "entrada\n", "fim\n"},
      // More than a pipe holds on both streams: neither blocks the child, the ends are kept.
      {"bounded outputs",
       shell("i=0; while [ $i -lt 20000 ]; do echo ruido; echo ruido >&2; i=$((i+1)); done; "
             "printf fim1 ; printf fim2 >&2"),
       bounded,
       {0, 0},
       "\nfim1",
       "fim2"},
  };
  for (const int death : kDeathSignals) {
    for (Case c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", parent-death signal " + std::to_string(death));
      c.command.parent_death_signal = death;
      auto finished = run(c.command, c.options);
      ASSERT_TRUE(finished.has_value()) << finished.error();
      EXPECT_EQ(finished->status, c.status);
      EXPECT_EQ(finished->out, c.out);
      EXPECT_EQ(finished->err, c.err);
    }

    Command missing;
    missing.program = "/nonexistent/program";
    missing.parent_death_signal = death;
    EXPECT_EQ(run(missing).error(), ENOENT);
    Command too_long = shell("cat");
    too_long.input = Input::Text;
    too_long.input_text.assign(5000, 'x');
    EXPECT_EQ(run(too_long).error(), E2BIG);
    Command on_path = shell("");
    on_path.program = "true";
    on_path.parent_death_signal = death;
    EXPECT_EQ(run(on_path).error(), ENOENT);
    on_path.search_path = true;
    EXPECT_TRUE(run(on_path).has_value());
  }
}

// The deadline ends the whole group, what the child started included.
TEST(Child, TheDeadlineKillsTheWholeGroup) {
  auto child = Child::start(shell("sleep 600 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  Fd out = child->take_stdout();
  std::string pid_text;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') pid_text += c;
  const pid_t grandchild = std::stoi(pid_text);

  auto waited = child->wait_until(in(20ms));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());

  Command command = shell("sleep 600 & echo $! >&2; wait");
  CollectOptions options;
  options.deadline = in(50ms);
  auto timed_out = run(command, options);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), ETIMEDOUT);

  EXPECT_TRUE(child->kill_group());
  auto status = child->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends(grandchild));
}

// Anything on the stop descriptor ends the wait at once and the child with it.
TEST(Child, TheStopDescriptorEndsTheWait) {
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  Fd stop_read(stop[0]);
  Fd stop_write(stop[1]);
  auto child = Child::start(shell("echo pronto; exec sleep 600"));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(::write(stop_write.get(), "x", 1), 1);
  CollectOptions options;
  options.stop_fd = stop_read.get();
  auto stopped = child->collect(options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), ECANCELED);
  const pid_t pid = child->pid();
  *child = Child::start(shell("true")).value();  // the stopped one is killed and reaped
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(child->reap().has_value());
}

// Outputs to files: made or emptied, the owner's alone.
void expect_output_files(int death) {
  TempDir dir;
  Command command = shell("echo saida; echo erro >&2");
  command.parent_death_signal = death;
  command.out = Output::File;
  command.out_file = dir.path() / "out";
  command.err = Output::File;
  command.err_file = dir.path() / "err";
  { std::ofstream(command.err_file) << "antigo, mais longo\n"; }
  auto finished = run(command);
  ASSERT_TRUE(finished.has_value());
  const auto text = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(command.out_file), "saida\n");
  EXPECT_EQ(text(command.err_file), "erro\n");
  EXPECT_EQ(fs::status(command.out_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Child, WritesItsOutputsToFiles) {
  for (const int death : kDeathSignals) {
    SCOPED_TRACE(death);
    expect_output_files(death);
  }
}

// A held input pipe: the child reads until we close our end.
TEST(Child, AHeldInputEndsWhenClosed) {
  Command command = shell("cat; echo lido");
  command.input = Input::Pipe;
  auto child = Child::start(command);
  ASSERT_TRUE(child.has_value());
  child->close_input();
  auto finished = child->collect({});
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->out, "lido\n");
}

// Without waiting for its outputs to close, the wait ends with the child even when what it left
// running still holds them.
TEST(Child, TheWaitCanEndWithTheChildAlone) {
  auto child = Child::start(shell("echo antes >&2; sleep 600 & echo $!"));
  ASSERT_TRUE(child.has_value());
  CollectOptions options;
  options.until_outputs_close = false;
  options.reap = false;
  auto finished = child->collect(options);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->err, "antes\n");
  ASSERT_FALSE(finished->out.empty());
  // Not reaped: the group id stays ours, so the group can still be killed.
  EXPECT_TRUE(child->kill_group());
  EXPECT_TRUE(ends(std::stoi(finished->out)));
  auto status = child->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

// Only the allowed variables go along, never a withheld one; the child has only the three
// standard descriptors and default signal handling whatever the parent set for itself.
TEST(Child, StartsWithOnlyWhatItIsGiven) {
  ::setenv("OVRA_PROCESS_KEPT", "kept", 1);
  ::setenv("OVRA_PROCESS_GIVEN", "parent", 1);
  ::setenv("OVRA_PROCESS_OTHER", "other", 1);
  ::setenv("OVRA_PROCESS_SECRET", "secret", 1);
  Command command;
  command.program = "/usr/bin/env";
  command.out = Output::Pipe;
  command.env = Environment::inherited({"OVRA_PROCESS_GIVEN=own", "OVRA_PROCESS_SECRET=given"},
                                       [](std::string_view name) {
                                         return name.starts_with("OVRA_PROCESS_") &&
                                                name != "OVRA_PROCESS_OTHER";
                                       },
                                       {"OVRA_PROCESS_SECRET"});
  auto finished = run(command);
  for (const char* name :
       {"OVRA_PROCESS_KEPT", "OVRA_PROCESS_GIVEN", "OVRA_PROCESS_OTHER", "OVRA_PROCESS_SECRET"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->out, "OVRA_PROCESS_KEPT=kept\nOVRA_PROCESS_GIVEN=own\n");

  // An inherited descriptor and a parent that ignores SIGPIPE and blocks SIGTERM.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  // The programs themselves look, not a shell that may block signals around its own forks.
  struct Look {
    int death;
    int fd3;
    std::string fds;
  };
  // 0, 1, 2 (and 3 when given) and the one ls opens to read the folder.
  const Look looks[] = {{0, -1, "0\n1\n2\n3\n"},
                        {SIGKILL, -1, "0\n1\n2\n3\n"},
                        {0, leaked, "0\n1\n2\n3\n4\n"},
                        {SIGKILL, leaked, "0\n1\n2\n3\n4\n"}};
  std::vector<std::expected<Finished, int>> listed;
  std::vector<std::expected<Finished, int>> masks;
  for (const Look& look : looks) {
    Command fds;
    fds.program = "/bin/ls";
    fds.args = {"/proc/self/fd"};
    fds.out = Output::Pipe;
    fds.parent_death_signal = look.death;
    fds.fd3 = look.fd3;
    Command signals;
    signals.program = "/bin/grep";
    signals.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    signals.out = Output::Pipe;
    signals.parent_death_signal = look.death;
    listed.push_back(run(fds));
    masks.push_back(run(signals));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  for (std::size_t k = 0; k < std::size(looks); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(listed[k].has_value());
    EXPECT_EQ(listed[k]->out, looks[k].fds);
    ASSERT_TRUE(masks[k].has_value());
    const std::string& status = masks[k]->out;
    const auto mask = [&](std::string_view line) {
      const auto at = status.find(line);
      return at == std::string::npos
                 ? ~0ULL
                 : std::stoull(status.substr(at + line.size(), 16), nullptr, 16);
    };
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    EXPECT_EQ(mask("SigBlk:\t") & bit(SIGTERM), 0U) << status;
    EXPECT_EQ(mask("SigIgn:\t") & bit(SIGPIPE), 0U) << status;
  }
}

// A child with a parent-death signal gets it when the thread that started it ends, as it does
// for every thread when the process is killed; a thread of its own is a parent that can die here.
// Its descriptor 3 is the one it was given.
TEST(Child, AParentDeathSignalComesWhenTheStartingThreadEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  std::optional<std::expected<Child, int>> child;
  std::string line;
  std::thread parent([&] {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo started >&3; exec sleep 600"};
    command.fd3 = write_end.get();
    command.parent_death_signal = SIGTERM;
    child = Child::start(command);
    write_end.reset();
    // Read before the thread ends: the signal may come before the shell has written.
    char c = 0;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
  });
  parent.join();
  ASSERT_TRUE(child && child->has_value());
  EXPECT_EQ(line, "started");
  // A guard only: the child normally ends at once.
  auto ended = (*child)->wait_until(in(30s));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << "the child outlived the thread that started it";
  EXPECT_EQ(**ended, (Status{0, SIGTERM}));

  // A descriptor that is one of the three standard ones is refused.
  Command three = shell("true");
  three.fd3 = 1;
  EXPECT_EQ(Child::start(three).error(), EBADF);
}

// A detached program is not our child and is in a session of its own.
TEST(Child, ADetachedProgramHasASessionOfItsOwn) {
  TempDir dir;
  const fs::path fifo = dir.path() / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path script = dir.path() / "detached";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nread -r _ _ _ _ _ sid _ < /proc/$$/stat\necho \"$$ $sid\" > '"
        << fifo.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  Command command;
  command.program = script;
  ASSERT_TRUE(start_detached(command).has_value());
  std::ifstream report(fifo);
  pid_t pid = 0;
  pid_t sid = 0;
  report >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_GT(sid, 0);
  EXPECT_NE(sid, ::getsid(0));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  command.program = dir.path() / "missing";
  EXPECT_EQ(start_detached(command).error(), ENOENT);
  // A bare name is looked up on PATH only when asked.
  command.program = "ovra-no-such-program-on-path";
  command.search_path = true;
  EXPECT_EQ(start_detached(command).error(), ENOENT);
  command.program = "true";
  EXPECT_TRUE(start_detached(command).has_value());
  command.search_path = false;
  EXPECT_EQ(start_detached(command).error(), ENOENT);
}

}  // namespace
}  // namespace ovra::process
