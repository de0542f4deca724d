#include "platform/child_env.hpp"

#include <algorithm>
#include <array>

extern char** environ;

namespace ovra::infrastructure::detail {

namespace {

constexpr std::array<std::string_view, 1> kWithheld{"OVRA_STATION_TOKEN"};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool withheld_from_children(std::string_view name) {
  return std::ranges::find(kWithheld, name) != kWithheld.end();
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& set,
                                   const std::function<bool(std::string_view)>& keep) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.find('=') == std::string_view::npos) continue;
    const std::string_view name = name_of(text);
    if (withheld_from_children(name) || (keep && !keep(name))) continue;
    const bool replaced =
        std::ranges::any_of(set, [&](const std::string& own) { return name_of(own) == name; });
    if (!replaced) entries_.emplace_back(text);
  }
  for (const std::string& own : set) {
    if (!withheld_from_children(name_of(own))) entries_.push_back(own);
  }
  pointers_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace ovra::infrastructure::detail
