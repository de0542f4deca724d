#include "ovra/infrastructure/platform/peer_rights.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovra::infrastructure {
namespace {

TEST(PeerRights, Decision) {
  constexpr uid_t kAgent = 990;
  constexpr gid_t kOperators = 1234;
  struct Case {
    const char* name;
    std::optional<PeerCredentials> peer;
    uid_t agent;
    std::optional<gid_t> operators;
    bool expected;
  };
  const Case cases[] = {
      {"credentials unreadable", std::nullopt, kAgent, kOperators, false},
      {"the agent's own user", PeerCredentials{kAgent, 100, {}}, kAgent, std::nullopt, true},
      {"root", PeerCredentials{0, 0, {}}, kAgent, std::nullopt, true},
      {"root agent, root peer", PeerCredentials{0, 0, {}}, 0, kOperators, true},
      {"another user", PeerCredentials{1000, 1000, {27, 100}}, kAgent, kOperators, false},
      {"member by supplementary group", PeerCredentials{1000, 1000, {27, kOperators}}, kAgent,
       kOperators, true},
      {"member by primary group", PeerCredentials{1000, kOperators, {}}, kAgent, kOperators, true},
      {"no operators group on this machine", PeerCredentials{1000, 1000, {1234}}, kAgent,
       std::nullopt, false},
      {"another user of a root agent", PeerCredentials{1000, 1000, {}}, 0, kOperators, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_has_rights(c.peer, c.agent, c.operators), c.expected) << c.name;
  }
}

TEST(PeerRights, ReadsTheConnectedPeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto peer = read_peer_credentials(pair[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  // This process is the agent's own user, whatever the group.
  EXPECT_TRUE(authorize_pipe_client(pair[0], "ovra-no-such-group"));
  ::close(pair[0]);
  ::close(pair[1]);

  EXPECT_FALSE(read_peer_credentials(-1));
  EXPECT_FALSE(authorize_pipe_client(-1, "ovra-operadores"));
}

}  // namespace
}  // namespace ovra::infrastructure
