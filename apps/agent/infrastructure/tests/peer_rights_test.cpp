/*
 * Tests how local socket peers are granted rights. peer_has_rights is checked as a pure decision
 * over peer credentials, the agent's uid, an optional operators gid and a list of gids.
 * read_peer_credentials and authorize_pipe_client are checked on a socketpair. As root, they are
 * also checked end to end against real accounts made with the system tools, with a forked client
 * that reconnects on demand while group membership is changed. groups_of_uid is checked for root
 * and for an unused uid.
 */
#include "ovra/infrastructure/platform/peer_rights.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/process/child.hpp"

namespace ovra::infrastructure {
namespace {

// The table shows the rules. Unreadable credentials are refused. A peer with the agent's uid or
// uid 0 is allowed. Any other peer needs an operators group that exists, with its gid as the
// primary group, among the supplementary groups, or in the listed gids. The "removed" case shows
// that the process's own groups still count when the list no longer names it.
TEST(PeerRights, Decision) {
  constexpr uid_t kAgent = 990;
  constexpr gid_t kOperators = 1234;
  const std::vector<gid_t> none;
  const std::vector<gid_t> listed{1000, 27, kOperators};
  struct Case {
    const char* name;
    std::optional<PeerCredentials> peer;
    uid_t agent;
    std::optional<gid_t> operators;
    std::vector<gid_t> listed;
    bool expected;
  };
  const Case cases[] = {
      {"credentials unreadable", std::nullopt, kAgent, kOperators, listed, false},
      {"the agent's own user", PeerCredentials{kAgent, 100, {}}, kAgent, std::nullopt, none, true},
      {"root", PeerCredentials{0, 0, {}}, kAgent, std::nullopt, none, true},
      {"root agent, root peer", PeerCredentials{0, 0, {}}, 0, kOperators, none, true},
      {"another user",
       PeerCredentials{1000, 1000, {27, 100}},
       kAgent,
       kOperators,
       {1000, 27},
       false},
      {"member by supplementary group", PeerCredentials{1000, 1000, {27, kOperators}}, kAgent,
       kOperators, none, true},
      {"member by primary group", PeerCredentials{1000, kOperators, {}}, kAgent, kOperators, none,
       true},
      {"added after the process started", PeerCredentials{1000, 1000, {27}}, kAgent, kOperators,
       listed, true},
      {"removed, the process still carrying the group",
       PeerCredentials{1000, 1000, {kOperators}},
       kAgent,
       kOperators,
       {1000},
       true},
      {"no operators group on this machine", PeerCredentials{1000, 1000, {1234}}, kAgent,
       std::nullopt, listed, false},
      {"another user of a root agent", PeerCredentials{1000, 1000, {}}, 0, kOperators, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_has_rights(c.peer, c.agent, c.operators, c.listed), c.expected) << c.name;
  }
}

TEST(PeerRights, ReadsTheConnectedPeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends belong to this process, so the peer's credentials are this process's effective uid
  // and gid.
  const auto peer = read_peer_credentials(pair[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  // This process is the agent's own user, whatever the group.
  EXPECT_TRUE(authorize_pipe_client(pair[0], "ovra-no-such-group"));
  ::close(pair[0]);
  ::close(pair[1]);

  // An invalid descriptor yields no credentials, and therefore no rights.
  EXPECT_FALSE(read_peer_credentials(-1));
  EXPECT_FALSE(authorize_pipe_client(-1, "ovra-operadores"));
}

// The system's own account tools, as the setup's `prepare` uses them.
int rights_run_tool(std::vector<std::string> argv) {
  // Returns -1 when the tool could not be run or was killed by a signal, otherwise its exit code.
  // search_path lets bare names such as groupadd be found on PATH.
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.search_path = true;
  auto finished = process::run(command);
  if (!finished || finished->status.signal != 0) return -1;
  return finished->status.code;
}

// A user and an operators group of this test alone, removed at the end.
struct RightsTestAccounts {
  // The pid in both names keeps concurrent runs from colliding with each other or with existing
  // accounts.
  std::string user = "ovra-tu" + std::to_string(::getpid());
  std::string group = "ovra-tg" + std::to_string(::getpid());
  bool made = false;
  RightsTestAccounts() {
    // made is true only if both tools succeed. The && skips useradd when groupadd fails, while the
    // destructor tries both deletions regardless and ignores their results.
    made = rights_run_tool({"groupadd", "--system", "--", group}) == 0 &&
           rights_run_tool({"useradd", "--system", "--no-create-home", "--user-group", "--shell",
                            "/usr/sbin/nologin", "--", user}) == 0;
  }
  ~RightsTestAccounts() {
    (void)rights_run_tool({"userdel", "--", user});
    (void)rights_run_tool({"groupdel", "--", group});
  }
};

// A client started as `uid` with no supplementary groups, before any membership changes: each
// byte on `go` makes it connect again (closing the previous connection); end of file ends it.
pid_t rights_start_client(uid_t uid, gid_t gid, const sockaddr_un& address, const int go[2]) {
  // The parent gets the child's pid, or -1 if fork failed. Only the child goes on below.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(go[1]);
  // setgroups and setgid need privilege, so they must run before setuid drops it. The empty
  // setgroups leaves the kernel credentials with no supplementary group. Any failure exits with
  // status 2.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  int connection = -1;
  char byte = 0;
  // read returns 0 once the parent closes go[1], which ends the loop with status 0. A socket or
  // connect failure exits with status 3.
  while (::read(go[0], &byte, 1) == 1) {
    if (connection >= 0) ::close(connection);
    connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0 ||
        ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
  }
  ::_exit(0);
}

TEST(PeerRights, GroupDatabaseCountsForAClientStartedBeforeTheChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add users and groups";
  RightsTestAccounts accounts;
  ASSERT_TRUE(accounts.made) << "groupadd/useradd failed";
  const passwd* entry = ::getpwnam(accounts.user.c_str());
  ASSERT_NE(entry, nullptr);
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;

  // An abstract address: the client's uid needs no right on any file to reach it.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "ovra-rights-test-" + std::to_string(::getpid());
  // sun_path[0] stays zero from the value-initialisation, which makes the address abstract on
  // Linux. bind and connect both pass the full structure size, so the trailing zero bytes are part
  // of the name on both sides and they match.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t client = rights_start_client(uid, gid, address, go);
  ASSERT_GT(client, 0);
  ::close(go[0]);

  // Connects the client once more and judges that connection.
  const auto judged = [&]() -> std::optional<bool> {
    const char byte = 1;
    if (::write(go[1], &byte, 1) != 1) return std::nullopt;
    // Blocks until the child answers the byte with a new connection.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return std::nullopt;
    const auto peer = read_peer_credentials(connection);
    // No supplementary groups in the peer's credentials means any grant to this uid can only come
    // from the group database.
    EXPECT_TRUE(peer && peer->uid == uid && peer->groups.empty());
    const bool rights = authorize_pipe_client(connection, accounts.group);
    ::close(connection);
    return rights;
  };

  // The same client process is judged three times, so the answers false, true, false follow the
  // database change alone and not the process's own groups.
  EXPECT_EQ(judged(), std::optional<bool>(false));
  ASSERT_EQ(rights_run_tool({"gpasswd", "--add", accounts.user, accounts.group}), 0);
  EXPECT_EQ(judged(), std::optional<bool>(true)) << "the database lists the user now";
  ASSERT_EQ(rights_run_tool({"gpasswd", "--delete", accounts.user, accounts.group}), 0);
  EXPECT_EQ(judged(), std::optional<bool>(false)) << "removed again";

  ::close(go[1]);
  int status = 0;
  // Closing go[1] above gave the child end of file; status 0 means every connect it made
  // succeeded.
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(listener);
}

TEST(PeerRights, GroupsOfUid) {
  // Root's groups include gid 0. A uid with no user gives an empty list rather than an error.
  const auto root = groups_of_uid(0);
  EXPECT_NE(std::find(root.begin(), root.end(), gid_t{0}), root.end());
  // A uid no user has.
  EXPECT_TRUE(groups_of_uid(4000000000U).empty());
}

}  // namespace
}  // namespace ovra::infrastructure
