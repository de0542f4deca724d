#pragma once

// Local group lookups through the system's user database (NSS).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ovra::infrastructure {

// The id of a local group (getgrnam_r); nothing when there is no such group.
std::optional<gid_t> group_id(const std::string& group);

// The groups the user database gives the user of `uid` (getpwuid_r, getgrouplist), its primary
// group included; empty when the uid names no user.
std::vector<gid_t> groups_of_uid(uid_t uid);

class GroupDatabase {
 public:
  virtual ~GroupDatabase() = default;
  virtual bool group_exists(const std::string& group) = 0;
  // Nothing when the user is unknown.
  virtual std::optional<bool> user_in_group(const std::string& user, const std::string& group) = 0;
};

// getgrnam_r and getgrouplist.
class SystemGroupDatabase final : public GroupDatabase {
 public:
  bool group_exists(const std::string& group) override;
  std::optional<bool> user_in_group(const std::string& user, const std::string& group) override;
};

}  // namespace ovra::infrastructure
