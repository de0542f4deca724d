/*
 * Tests the platform layer. It covers paths derived from ProgramData and the configuration, and
 * private file writes: mode 0600, no writing through links, no leftover dot-prefixed .tmp
 * temporaries, concurrent writers, and a retry when a temporary name is taken. It also covers
 * locking down the data folder through harden_data_dir and create_data_dir with its marker file,
 * RFC 3339 clock text, programs run under a time limit, and the removal of the station token from
 * every child's environment. Helpers from the shared test support provide temporary folders,
 * environment changes, log capture and file reading.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/platform/system_clock.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "platform/access_control_detail.hpp"
#include "platform/private_file_detail.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FileSizeLimit;
using testing::LogCapture;
using testing::mode_of;
using testing::names_in;
using testing::read_fifo;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- paths ----

TEST(DataPaths, FollowProgramDataAndConfiguration) {
  EnvGuard env;
  env.unset("ProgramData");
  domain::Config config;
  // With ProgramData unset, data lives under /var/lib/ovra and the socket under /run.
  EXPECT_EQ(default_data_dir(), fs::path("/var/lib/ovra"));
  EXPECT_EQ(logs_dir(config), fs::path("/var/lib/ovra/logs"));
  EXPECT_EQ(queue_dir(config), fs::path("/var/lib/ovra/queue"));
  EXPECT_EQ(pipe_name(config), "/run/ovra-agent.sock");
  EXPECT_EQ(default_vault_key_path(), fs::path("/etc/ovra/vault.key"));

  // A set ProgramData becomes the base with Ovra appended, and its trailing slash is not doubled.
  // The vault key path stays fixed in both cases.
  env.set("ProgramData", "/srv/data/");
  EXPECT_EQ(default_data_dir(), fs::path("/srv/data/Ovra"));
  EXPECT_EQ(default_vault_key_path(), fs::path("/etc/ovra/vault.key"))
      << "never moved from outside";
  // A configured data_dir is used exactly as given, even relative, and logs and queue follow it.
  config.data_dir = fs::path("rel/dir");
  EXPECT_EQ(data_dir(config), fs::path("rel/dir"));
  EXPECT_EQ(logs_dir(config), fs::path("rel/dir/logs"));
  EXPECT_EQ(queue_dir(config), fs::path("rel/dir/queue"));
  // The configuration file never follows a configured data_dir.
  EXPECT_EQ(config_path(std::nullopt), fs::path("/srv/data/Ovra/config.toml"));
  // An explicit configuration path is returned as it is.
  EXPECT_EQ(config_path(fs::path("/x/c.toml")), fs::path("/x/c.toml"));

  // A configured ipc_path is returned unchanged as the pipe name.
  config.ipc_path = "";
  EXPECT_EQ(pipe_name(config), "");
  config.ipc_path = "/tmp/a.sock";
  EXPECT_EQ(pipe_name(config), "/tmp/a.sock");
}

TEST(DataPaths, ExeDirIsTheRunningBinarysFolder) {
  const auto dir = exe_dir();
  ASSERT_TRUE(dir.has_value());
  // /proc/self/exe is the running binary, so its parent is the folder exe_dir must give.
  EXPECT_EQ(*dir, fs::read_symlink("/proc/self/exe").parent_path());
}

// ---- private files ----

std::vector<std::string> temporaries_in(const fs::path& folder) {
  // Picks out names shaped like the atomic writer's temporaries, a leading dot and a .tmp suffix,
  // such as .pause.json.2a.tmp.
  std::vector<std::string> found;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with('.') && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST(PrivateFile, CreatesNewFileOnlyAndNeverThroughALink) {
  TempDir dir;
  const fs::path file = dir / "a";
  ASSERT_TRUE(create_private_file(file, "abc"));
  EXPECT_EQ(read_file(file), "abc");
  EXPECT_EQ(mode_of(file), 0600u);

  // Creation refuses an existing file, reports AlreadyExists with the path and errno 17, and
  // leaves the old content alone.
  auto again = create_private_file(file, "xyz");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "criar " + file.string() + ": Arquivo existe (os error 17)");
  EXPECT_EQ(again.error().kind, domain::IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(file), "abc");

  // A dangling link must not make the file appear at the link's target.
  const fs::path link = dir / "link";
  // The link points at a name that does not exist, so following it would create elsewhere;
  // creation must fail instead.
  fs::create_symlink(dir / "elsewhere", link);
  EXPECT_FALSE(create_private_file(link, "x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(PrivateAtomicWrite, ReplacesTargetPrivatelyAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  // The target starts at 0644; after the replace it must be 0600 with nothing else left in the
  // folder.
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private_atomic(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});

  // A link in the target's place is replaced, not written through.
  const fs::path link = dir / "full";
  // Writing through this link would hit /dev/full and fail. Success plus a regular file in its
  // place shows the link itself was replaced.
  fs::create_symlink("/dev/full", link);
  ASSERT_TRUE(write_private_atomic(link, "data"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "data");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(PrivateAtomicWrite, FailureKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "kept");
  fs::create_symlink("/dev/full", dir / "devfull");

  struct Case {
    const char* name;
    fs::path target;
    std::string error_prefix;
  };
  // Each case fails at a different step. A missing parent fails while creating the temporary
  // .x.toml.… in it. A directory target fails with errno 21. A parent that is a link to a device
  // fails at creation inside it.
  const Case cases[] = {
      {"missing parent", dir / "missing" / "x.toml",
       "criar " + (dir / "missing").string() + "/.x.toml."},
      {"folder in the target's place", dir / "folder", "É um diretório (os error 21)"},
      {"parent is a link to a device", dir / "devfull" / "x",
       "criar " + (dir / "devfull").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_private_atomic(c.target, "bytes");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().to_string().starts_with(c.error_prefix))
        << written.error().to_string();
    // Checked after every case: no failure may leave a temporary behind.
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
  EXPECT_EQ(read_file(dir / "folder" / "inside"), "kept");
  // The failed write must not create the missing parent.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Two writers that draw the same nonce (threads in the same nanosecond) meet at one temporary
// name: the later one takes a fresh nonce instead of failing, and the file already there, which
// belongs to the other writer, is left alone.
TEST(PrivateAtomicWrite, ATakenTemporaryNameIsRetriedWithAFreshNonce) {
  TempDir dir;
  const fs::path target = dir / "pause.json";
  // This file sits at the temporary name that nonce 0x2a produces, and the name shows the nonce
  // written in lowercase hex.
  write_file(dir / ".pause.json.2a.tmp", "other writer");
  // The generator yields 0x2a twice and then 0x2b. A fourth draw would throw from at(), so the
  // write must succeed within these three.
  std::vector<std::uint64_t> drawn = {0x2a, 0x2a, 0x2b};
  std::size_t next = 0;
  auto written = detail::write_private_atomic(target, "mine", [&] { return drawn.at(next++); });
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_EQ(read_file(dir / ".pause.json.2a.tmp"), "other writer");
  // Only the other writer's file and the published target remain, so the retry left nothing of its
  // own behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".pause.json.2a.tmp", "pause.json"}));
}

TEST(PrivateAtomicWrite, ConcurrentWritersEachPublishAWholeFile) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  // Eight threads each write 4096 copies of their own letter 50 times, and the barrier releases
  // them together. The final file must be 4096 bytes of a single letter, with no writes mixed
  // together and no temporaries left.
  constexpr int kThreads = 8;
  std::vector<std::string> errors(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(4096, static_cast<char>('a' + t));
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        if (auto w = write_private_atomic(target, content); !w) {
          errors[static_cast<std::size_t>(t)] = w.error().to_string();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every thread's error slot must still be empty.
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const std::string final_text = read_file(target);
  ASSERT_EQ(final_text.size(), 4096u);
  EXPECT_EQ(final_text, std::string(4096, final_text[0]));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(PrivateAtomicWrite, WriteFailureMidwayKeepsOldFile) {
  TempDir dir;
  const fs::path target = dir / "station.token";
  write_file(target, "previous");
  {
    // A 64-byte write against a 4-byte limit fails with errno 27. The old file and a clean folder
    // remain.
    FileSizeLimit limit(4);
    auto written = write_private_atomic(target, std::string(64, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "Arquivo muito grande (os error 27)");
  }
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"station.token"});
}

// ---- data folder lock-down ----

bool running_as_root() { return ::geteuid() == 0; }

uid_t owner_of(const fs::path& path) {
  // lstat reports on a link itself, not on what it points to.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_uid;
}

bool logged(const LogCapture& log, std::string_view text) {
  // Matches a substring anywhere in any captured line.
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A data folder with a file, an executable, a subfolder and links pointing outside it.
struct DataTree {
  EnvGuard env;
  TempDir outside;
  TempDir root;
  // The initialiser uses root, which works only because root is declared before data.
  fs::path data = root / "Ovra";

  // Builds config.toml at 0666, an executable at 0755, and queue at 0777 holding j1.json. It adds
  // a file link at the top and a folder link in queue, both pointing into outside. The top level
  // holds four entries.
  DataTree() {
    write_file(outside / "secret", "outside");
    fs::create_directory(outside / "dir");
    write_file(outside / "dir" / "keep", "k");
    fs::create_directory(data);
    write_file(data / "config.toml", "x");
    ::chmod((data / "config.toml").c_str(), 0666);
    write_file(data / "ovra-agent-0.3.16", "bin");
    ::chmod((data / "ovra-agent-0.3.16").c_str(), 0755);
    fs::create_directory(data / "queue");
    ::chmod((data / "queue").c_str(), 0777);
    write_file(data / "queue" / "j1.json", "{}");
    fs::create_symlink(outside / "secret", data / "file-link");
    fs::create_directory_symlink(outside / "dir", data / "queue" / "dir-link");
  }
  // Makes `data` the default data folder for the rest of the test.
  void make_default() { env.set("ProgramData", root.path().string()); }
  // Unchanged content and owner outside show that no link was followed while the tree was
  // hardened.
  void expect_outside_intact() const {
    EXPECT_EQ(read_file(outside / "secret"), "outside");
    EXPECT_EQ(read_file(outside / "dir" / "keep"), "k");
    EXPECT_EQ(owner_of(outside / "secret"), ::geteuid());
  }
};

TEST(HardenDataDir, RootOwnedFolderKeepsContentsLosesLinksAndGetsPrivateModes) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to change owners";
  DataTree tree;
  tree.make_default();
  LogCapture log;
  // Both passes must reach the same state. Folders and executables get 0700 and files 0600,
  // everything is owned by root, links are removed and logged, and nothing is discarded.
  for (int pass = 0; pass < 2; ++pass) {  // a second run changes nothing
    SCOPED_TRACE(pass);
    ASSERT_TRUE(harden_data_dir(tree.data)) << pass;
    EXPECT_EQ(mode_of(tree.data), 0700u);
    EXPECT_EQ(mode_of(tree.data / "config.toml"), 0600u);
    EXPECT_EQ(mode_of(tree.data / "ovra-agent-0.3.16"), 0700u);
    EXPECT_EQ(mode_of(tree.data / "queue"), 0700u);
    EXPECT_EQ(mode_of(tree.data / "queue" / "j1.json"), 0600u);
    EXPECT_EQ(owner_of(tree.data / "queue" / "j1.json"), 0u);
    EXPECT_EQ(names_in(tree.data),
              (std::vector<std::string>{"config.toml", "ovra-agent-0.3.16", "queue"}));
    EXPECT_EQ(names_in(tree.data / "queue"), std::vector<std::string>{"j1.json"});
    tree.expect_outside_intact();
  }
  EXPECT_TRUE(
      logged(log, "link removido da pasta de dados path=" + (tree.data / "file-link").string()));
  EXPECT_TRUE(logged(log, "path=" + (tree.data / "queue" / "dir-link").string()));
  EXPECT_FALSE(logged(log, "conteúdo descartado"));
}

TEST(HardenDataDir, FolderOfAnOrdinaryUserIsEmptiedAndTakenOver) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to change owners";
  DataTree tree;
  tree.make_default();
  // A data folder owned by ordinary uid 12345 is emptied, given to root at 0700, and reported with
  // a warning.
  ASSERT_EQ(::chown(tree.data.c_str(), 12345, 12345), 0);
  LogCapture log;
  ASSERT_TRUE(harden_data_dir(tree.data));
  EXPECT_EQ(owner_of(tree.data), 0u);
  EXPECT_EQ(mode_of(tree.data), 0700u);
  EXPECT_TRUE(names_in(tree.data).empty());
  tree.expect_outside_intact();
  EXPECT_TRUE(logged(log,
                     "warning ovra_infrastructure::winacl: pasta de dados criada por usuário "
                     "comum: conteúdo descartado dir=" +
                         tree.data.string()));
}

TEST(HardenDataDir, WithoutRightsToChangeOwnerOnlyTheModeChanges) {
  DataTree tree;
  tree.make_default();
  // Each distinct exit code names the expectation that failed, so the code also works as the
  // child's exit status. Without the right to change owners, only the top folder's mode changes:
  // all four entries, links included, stay, and config.toml keeps 0666.
  const auto check = [](const fs::path& data) -> int {
    if (!harden_data_dir(data)) return 1;
    if (mode_of(data) != 0700u) return 2;
    if (names_in(data).size() != 4) return 3;              // nothing discarded, links kept
    if (mode_of(data / "config.toml") != 0666u) return 4;  // tree below untouched
    return 0;
  };
  if (!running_as_root()) {
    EXPECT_EQ(check(tree.data), 0);
    return;
  }
  // As root, run the check in a child that gives the tree to an ordinary user and becomes it.
  const uid_t user = 65534;
  // lchown re-owns the links themselves rather than their targets.
  for (const auto& entry : fs::recursive_directory_iterator(tree.root.path())) {
    ::lchown(entry.path().c_str(), user, user);
  }
  ::chown(tree.root.path().c_str(), user, user);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The temporary folder's parents need not be open to that user: the child starts inside the
    // tree's parent and names everything from there.
    if (::chdir(tree.root.path().c_str()) != 0) ::_exit(11);
    // Points the default data folder at the tree's parent, so that Ovra counts as the default
    // folder rather than being refused.
    if (::setenv("ProgramData", ".", 1) != 0) ::_exit(12);
    // setgid must come before setuid, since after setuid the process can no longer change its
    // group.
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(10);
    ::_exit(check("Ovra"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HardenDataDir, RefusesADataFolderThatIsALink) {
  DataTree tree;
  const fs::path link = tree.root / "link";
  // Hardening through a link is refused with the "segurança de <link>: " prefix, and the real
  // folder's mode and entries stay as they were. A path that does not exist fails too.
  fs::create_directory_symlink(tree.data, link);
  const mode_t before = mode_of(tree.data);
  auto hardened = harden_data_dir(link);
  ASSERT_FALSE(hardened);
  EXPECT_TRUE(hardened.error().to_string().starts_with("segurança de " + link.string() + ": "))
      << hardened.error().to_string();
  EXPECT_EQ(mode_of(tree.data), before);
  EXPECT_EQ(names_in(tree.data).size(), 4u);
  EXPECT_FALSE(harden_data_dir(tree.root / "absent"));
}

// A data_dir naming some other existing folder (a home folder, /etc) must never be emptied,
// re-owned or re-moded: only the default data folder or one the agent made is locked down.
TEST(HardenDataDir, AnyOtherExistingFolderIsRefusedAndLeftUntouched) {
  EnvGuard env;
  const TempDir elsewhere;
  // ProgramData is pointed elsewhere, so tree.data is not the default folder.
  env.set("ProgramData", elsewhere.path().string());
  DataTree tree;
  // As root the folder can be given to uid 12345. Otherwise the test's own uid is used, and the
  // cases that need another owner are skipped.
  const uid_t user = running_as_root() ? 12345 : ::geteuid();
  struct Case {
    const char* name;
    uid_t owner;
    // "" none, "user" planted by an ordinary user, "root" a file of root's the user moved in,
    // "link" a link
    const char* marker;
  };
  const Case cases[] = {
      {"folder of an ordinary user", user, ""},
      {"folder of root", 0, ""},
      {"marker planted by an ordinary user", user, "user"},
      {"root's file moved by a user into their folder as the marker", user, "root"},
      {"marker that is a link", 0, "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && !running_as_root()) continue;
    // The marker is removed on each pass so no case inherits the previous one's.
    fs::remove(tree.data / ".ovra-data-dir");
    if (std::string_view(c.marker) == "user") {
      write_file(tree.data / ".ovra-data-dir", "");
      ASSERT_EQ(::chown((tree.data / ".ovra-data-dir").c_str(), user, user), 0);
    } else if (std::string_view(c.marker) == "root") {
      write_file(tree.data / ".ovra-data-dir", "");
      ASSERT_EQ(::chown((tree.data / ".ovra-data-dir").c_str(), 0, 0), 0);
    } else if (std::string_view(c.marker) == "link") {
      fs::create_symlink(tree.outside / "secret", tree.data / ".ovra-data-dir");
    }
    ASSERT_EQ(::chown(tree.data.c_str(), c.owner, c.owner), 0);
    ::chmod(tree.data.c_str(), 0755);
    auto before = names_in(tree.data);
    LogCapture log;
    // None of these owners or markers makes the folder acceptable. The exact refusal text is
    // required, and nothing may change: names, owner, modes, links and logs.
    auto hardened = harden_data_dir(tree.data);
    ASSERT_FALSE(hardened);
    EXPECT_EQ(hardened.error().to_string(), "pasta de dados recusada: " + tree.data.string() +
                                                " não é a pasta padrão nem foi criada pelo agente");
    EXPECT_EQ(names_in(tree.data), before);
    EXPECT_EQ(owner_of(tree.data), c.owner);
    EXPECT_EQ(mode_of(tree.data), 0755u);
    EXPECT_EQ(mode_of(tree.data / "config.toml"), 0666u);
    EXPECT_EQ(mode_of(tree.data / "queue"), 0777u);
    EXPECT_TRUE(fs::is_symlink(tree.data / "file-link"));
    EXPECT_TRUE(log.lines().empty());
    tree.expect_outside_intact();
  }
}

TEST(HardenDataDir, AFolderTheAgentMadeIsLockedDownLikeTheDefaultOne) {
  EnvGuard env;
  const TempDir elsewhere;
  env.set("ProgramData", elsewhere.path().string());
  TempDir root;
  const fs::path made = root / "deep" / "Ovra";
  // Missing parents such as deep are created as well. The new folder gets 0700 and holds only the
  // marker.
  ASSERT_TRUE(create_data_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(names_in(made), std::vector<std::string>{".ovra-data-dir"});
  write_file(made / "station.token", "t");
  // A second call on the marked folder succeeds and keeps its content, and the marker lets
  // hardening accept it.
  ASSERT_TRUE(create_data_dir(made));  // already there: used as it is
  ASSERT_TRUE(harden_data_dir(made));

  // A folder that existed before is never marked, so it stays refused.
  fs::create_directory(root / "existing");
  // Creation succeeds on a folder that already exists, but it adds no marker, so hardening still
  // refuses it.
  ASSERT_TRUE(create_data_dir(root / "existing"));
  EXPECT_TRUE(names_in(root / "existing").empty());
  EXPECT_FALSE(harden_data_dir(root / "existing"));
}

// Whoever can write in the parent may swap the new folder for theirs or for a link before it is
// marked: the mark then lands nowhere, and the creation fails.
TEST(CreateDataDir, AFolderSwappedBeforeItIsMarkedIsNeverMarked) {
  TempDir root;
  const TempDir victim;
  write_file(victim / "mine", "m");
  const fs::path made = root / "Ovra";
  struct Case {
    const char* name;
    // Hook that detail::create_data_dir runs at the point where the swap described above can
    // happen.
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"a link to another folder",
       [&] {
         fs::rename(made, root / "moved");
         fs::create_directory_symlink(victim.path(), made);
       }},
      {"a folder of an ordinary user",
       [&] {
         fs::rename(made, root / "moved");
         fs::create_directory(made);
         ASSERT_EQ(::chown(made.c_str(), 12345, 12345), 0);
       }},
      {"a folder with files in it",
       [&] {
         fs::rename(made, root / "moved");
         fs::create_directory(made);
         write_file(made / "planted", "p");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a folder of an ordinary user" && !running_as_root()) continue;
    // Each case starts from nothing at either name.
    fs::remove_all(root / "moved");
    fs::remove_all(made);
    // Every swap makes creation fail. No marker may appear in the swapped-in folder, in the victim
    // through a link, or in the moved original.
    EXPECT_FALSE(detail::create_data_dir(made, c.swap));
    if (!fs::is_symlink(made)) {
      EXPECT_FALSE(fs::exists(made / ".ovra-data-dir"));
    }
    EXPECT_EQ(names_in(victim.path()), std::vector<std::string>{"mine"});
    EXPECT_FALSE(fs::exists(root / "moved" / ".ovra-data-dir"));
    // A real folder that was swapped in stays refused.
    if (fs::is_directory(made) && !fs::is_symlink(made)) {
      EXPECT_FALSE(harden_data_dir(made));
    }
  }
  fs::remove_all(made);
  // An empty hook is the plain path, which leaves only the marker.
  ASSERT_TRUE(detail::create_data_dir(made, {}));
  EXPECT_EQ(names_in(made), std::vector<std::string>{".ovra-data-dir"});
}

// ---- clock ----

TEST(SystemClockText, FormatsUtcWithTrimmedFraction) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  // Trailing zeros of the fraction are trimmed, so 500000000 gives .5, and a zero fraction is
  // omitted. 1 ns needs all nine digits. Negative seconds fall before 1970. Years 0000 to 9999 are
  // in range, and anything outside gives an empty string.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1709164800, 500000000, "2024-02-29T00:00:00.5Z"},
      {1709164800, 123456700, "2024-02-29T00:00:00.1234567Z"},
      {1709164800, 1, "2024-02-29T00:00:00.000000001Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {253402300800, 0, ""},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.secs, c.nanos), c.text) << c.secs << " " << c.nanos;
  }
}

TEST(SystemClockText, UnixAndTextAgreeOnTheSecond) {
  const SystemClock clock;
  const application::Clock& port = clock;
  // Retried up to five times when the second changes between the two unix readings. The first 19
  // characters are the date and time down to the second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = port.now_unix();
    const std::string text = port.now_rfc3339();
    if (port.now_unix() != before) continue;  // a second boundary passed in between
    EXPECT_EQ(text.substr(0, 19), format_rfc3339(before, 0).substr(0, 19));
    EXPECT_TRUE(text.ends_with('Z'));
    return;
  }
  FAIL() << "clock never held still for a second";
}

// A program that never ends, and one that ends but leaves a child holding its output open: both
// come back at the time limit with the program's name, and the whole group is killed.
TEST(RunProgram, GivesUpAtTheTimeLimitAndKillsTheGroup) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* script;
  };
  // Each script writes its sleeper's pid to <script>.pid. The first execs sleep, so the pid is the
  // script's own. In the second, the background sleep keeps the output open after the shell exits,
  // so that run also reaches the time limit.
  const std::vector<Case> cases = {
      {"stalled", "#!/bin/sh\necho $$ > \"$0.pid\"\necho working\nexec sleep 600\n"},
      {"grandchild keeps stdout", "#!/bin/sh\nsleep 600 &\necho $! > \"$0.pid\"\nexit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first seven characters of the case name give stalled.sh and grandch.sh.
    const fs::path program = dir.path() / (std::string(c.name).substr(0, 7) + ".sh");
    write_file(program, c.script, true);
    auto ran = run_program(program, {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, domain::IoErrorKind::TimedOut);
    EXPECT_EQ(ran.error().to_string(), program.string() + " não terminou em 300 ms");
    // The sleeper shared the killed group; killed again by id in case it escaped it.
    const std::string pid = read_file(program.string() + ".pid");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);
  }
  // A program that ends normally returns its output, its error output and exit code 3, each kept
  // separately.
  auto quick = run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"},
                           std::chrono::milliseconds(30'000));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "out\n");
  EXPECT_EQ(quick->err, "err\n");
  EXPECT_EQ(quick->code, 3);
}

// Every way the agent starts a program, each child printing the environment it got: the station
// token stays behind, the rest of what each way passes on goes along.
TEST(ChildEnvironment, NoProgramTheAgentStartsGetsTheStationToken) {
  TempDir dir;
  EnvGuard env;
  // The probe variable must reach every child and the token must reach none.
  env.set("OVRA_STATION_TOKEN", "st_secret_token");
  env.set("OVRA_CHILD_PROBE", "kept");
  const fs::path fifo = dir.path() / "env";
  // The detached children are not waited on, so they report through this FIFO, read with a 20 s
  // limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_fifo = dir.path() / "env-to-fifo.sh";
  write_file(to_fifo, "#!/bin/sh\nenv > '" + fifo.string() + "'\n", true);

  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  const std::vector<Case> cases = {
      {"run_program",
       [] {
         auto ran = run_program("/usr/bin/env", {});
         return ran ? ran->out : ran.error().to_string();
       }},
      {"run_program with variables set",
       [] {
         auto ran = run_program("/usr/bin/env", {}, kProgramTimeLimit, {"LC_ALL=C"});
         return ran ? ran->out : ran.error().to_string();
       }},
      {"run_bounded",
       [] {
         // The environment goes to error output here, and keep_error_output returns it.
         auto ran = printer::run_bounded({"/bin/sh", {"-c", "env >&2"}, {}, {"OVRA_*"}},
                                         std::chrono::seconds(20), /*keep_error_output=*/true);
         return ran ? ran->error_output : ran.error().to_string();
       }},
      {"spawn_detached",
       [&] {
         auto started = spawn_detached(to_fifo);
         return started ? read_fifo(fifo, std::chrono::seconds(20)) : started.error().to_string();
       }},
      {"spawn_double_forked",
       [&] {
         auto started = spawn_double_forked(to_fifo, {});
         return started ? read_fifo(fifo, std::chrono::seconds(20)) : started.error().to_string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading newline lets the probe match with a newline on both sides even when it is the
    // first variable printed.
    const std::string printed = "\n" + c.run();
    EXPECT_NE(printed.find("\nOVRA_CHILD_PROBE=kept\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("OVRA_STATION_TOKEN"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("st_secret_token"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace ovra::infrastructure
