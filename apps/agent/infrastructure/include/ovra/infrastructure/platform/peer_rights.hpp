#pragma once

// The rights of a client of the control socket, fixed once when it connects: privileged when
// its uid is the agent's effective uid or 0, or when it belongs to the operators group, either by
// its own groups or by the group database's word for its uid now. A user added to the group is
// an operator at once, without a new login; one removed loses it at once unless the process
// still carries the group.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ovra::infrastructure {

// Who is at the other end of a Unix socket, as the kernel recorded it at connect time.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// SO_PEERCRED and SO_PEERGROUPS; nothing when either cannot be read.
std::optional<PeerCredentials> read_peer_credentials(int socket_fd);

// The decision itself. `listed_groups`: the groups the group database gives the peer's uid.
// Unknown credentials mean no rights; so does a missing operators group for anyone who is
// neither the agent's user nor root.
bool peer_has_rights(const std::optional<PeerCredentials>& peer, uid_t agent_euid,
                     std::optional<gid_t> operators_gid, const std::vector<gid_t>& listed_groups);

// Reads the peer's credentials and judges them against the agent's euid and the group named
// `operators_group`, both the group and the uid's groups looked up now. Never fails: any failure
// means no rights.
bool authorize_pipe_client(int socket_fd, const std::string& operators_group);

}  // namespace ovra::infrastructure
