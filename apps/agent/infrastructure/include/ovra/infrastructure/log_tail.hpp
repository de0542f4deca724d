#pragma once

// The last lines of the agent's newest log file, for the control socket's logs.tail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

// A daily log file of the agent: its name (invalid parts replaced) begins with "ovra-agent.log".
bool is_agent_log_file(const std::filesystem::directory_entry& entry);

// The last `count` lines, oldest first, of the log file in `folder` written last (of two with
// the same time, the one listed later). No folder or no log file gives no lines; lines that are
// not UTF-8 are an invalid-data error. The file is read from its end, only as far back as the
// lines returned reach.
[[nodiscard]] std::expected<std::vector<std::string>, domain::IoError> tail_latest_log(
    const std::filesystem::path& folder, std::uint64_t count);

}  // namespace ovra::infrastructure
