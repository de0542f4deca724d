#include "ovra/infrastructure/platform/groups.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace ovra::infrastructure {

std::optional<gid_t> group_id(const std::string& group) {
  std::vector<char> buffer(1024);
  while (true) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

bool SystemGroupDatabase::group_exists(const std::string& group) {
  return group_id(group).has_value();
}

std::optional<bool> SystemGroupDatabase::user_in_group(const std::string& user,
                                                       const std::string& group) {
  const auto gid = group_id(group);
  std::vector<char> buffer(1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  if (!gid) return false;
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(user.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == *gid) return true;
  }
  return false;
}

}  // namespace ovra::infrastructure
