/*
 * Answers group questions from the system user and group databases through getgrnam_r, getpwuid_r,
 * getpwnam_r and getgrouplist. Each lookup by name or uid doubles its buffer while the call
 * reports ERANGE, up to 1 MiB; any other failure, or a name not found, gives no value.
 * SystemGroupDatabase combines these helpers.
 */
#include "ovra/infrastructure/platform/groups.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace ovra::infrastructure {

std::optional<gid_t> group_id(const std::string& group) {
  std::vector<char> buffer(1024);
  while (true) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // Example: 1024 doubles step by step to 1048576. At that size a further ERANGE is not retried
    // and falls through to nullopt.
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

namespace {

// A passwd entry through one of the *_r lookups, its buffer growing as the lookup asks.
template <class Lookup>
std::optional<std::pair<std::string, gid_t>> user_entry(Lookup lookup) {
  std::vector<char> buffer(1024);
  while (true) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return std::pair<std::string, gid_t>{entry.pw_name, entry.pw_gid};
  }
}

std::vector<gid_t> group_list(const std::string& user, gid_t primary) {
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  // getgrouplist returns -1 when the array is too small and sets count to the number needed. The
  // array is grown to that plus one and the call is tried again; on success count is the number
  // filled, and the tail is cut off.
  while (::getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace

std::vector<gid_t> groups_of_uid(uid_t uid) {
  const auto user = user_entry([uid](struct passwd* e, char* b, std::size_t n, struct passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
  // An unknown uid gives an empty list, the same as a user in no group.
  if (!user) return {};
  return group_list(user->first, user->second);
}

bool SystemGroupDatabase::group_exists(const std::string& group) {
  return group_id(group).has_value();
}

std::optional<bool> SystemGroupDatabase::user_in_group(const std::string& user,
                                                       const std::string& group) {
  const auto gid = group_id(group);
  const auto entry =
      user_entry([&user](struct passwd* e, char* b, std::size_t n, struct passwd** f) {
        return ::getpwnam_r(user.c_str(), e, b, n, f);
      });
  // An unknown user gives no answer at all, while a known user and an unknown group give false.
  if (!entry) return std::nullopt;
  if (!gid) return false;
  // The passwd primary group is passed to getgrouplist, so it counts as membership alongside the
  // supplementary groups.
  const auto groups = group_list(user, entry->second);
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

}  // namespace ovra::infrastructure
