/*
 * Decides whether the process at the other end of a Unix socket may use the agent.
 * read_peer_credentials asks the kernel for the peer's uid, gid and supplementary groups.
 * peer_has_rights lets in the agent's own euid and root; any other peer must hold the operators
 * group as its primary group, as one of its groups or in the listed groups. authorize_pipe_client
 * joins these steps and looks up the group by name.
 */
#include "ovra/infrastructure/platform/peer_rights.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ovra/infrastructure/platform/groups.hpp"

namespace ovra::infrastructure {

std::optional<PeerCredentials> read_peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      length != sizeof cred) {
    return std::nullopt;
  }
  PeerCredentials peer{cred.uid, cred.gid, {}};
  // The buffer starts with room for 64 groups and grows to the size the kernel reports when that
  // is too small.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      // Shrinks the list to the number of groups the kernel actually wrote.
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // The kernel says how much room the list needs.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) return std::nullopt;
    // Grows to the reported need and tries again; the check above ends the loop when the reported
    // size is no larger.
    groups.resize(bytes / sizeof(gid_t));
  }
  peer.groups = std::move(groups);
  return peer;
}

bool peer_has_rights(const std::optional<PeerCredentials>& peer, uid_t agent_euid,
                     std::optional<gid_t> operators_gid, const std::vector<gid_t>& listed_groups) {
  if (!peer) return false;
  // Root and the agent's own user pass even when no operators group is configured.
  if (peer->uid == agent_euid || peer->uid == 0) return true;
  if (!operators_gid) return false;
  const auto has = [&](const std::vector<gid_t>& groups) {
    return std::find(groups.begin(), groups.end(), *operators_gid) != groups.end();
  };
  // Example: for a peer with gid 100 and groups {20}, an operators gid of 20 passes through the
  // supplementary list. A gid of 30 passes only if listed_groups holds it.
  return peer->gid == *operators_gid || has(peer->groups) || has(listed_groups);
}

bool authorize_pipe_client(int socket_fd, const std::string& operators_group) {
  const auto peer = read_peer_credentials(socket_fd);
  const uid_t self = ::geteuid();
  // The group is looked up only when the answer depends on it.
  if (!peer) return false;
  if (peer->uid == self || peer->uid == 0) return true;
  const auto operators = group_id(operators_group);
  if (!operators) return false;
  // The process's groups were fixed at its login; the database already knows a later change.
  return peer_has_rights(peer, self, operators, groups_of_uid(peer->uid));
}

}  // namespace ovra::infrastructure
