#include "ovra/infrastructure/log_tail.hpp"

#include <optional>
#include <string_view>
#include <system_error>

#include "ovra/domain/utf8.hpp"
#include "platform/file_io.hpp"

namespace ovra::infrastructure {

namespace {
constexpr std::string_view kLogPrefix = "ovra-agent.log";
}  // namespace

bool is_agent_log_file(const std::filesystem::directory_entry& entry) {
  return domain::utf8::to_lossy(entry.path().filename().native()).starts_with(kLogPrefix);
}

std::expected<std::vector<std::string>, domain::IoError> tail_latest_log(
    const std::filesystem::path& folder, std::uint64_t count) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()));

  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_agent_log_file(*it)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;  // gone or unreadable meanwhile
    if (!newest || written >= newest_time) {
      newest = it->path();
      newest_time = written;
    }
  }
  if (!newest) return std::vector<std::string>{};

  auto text = detail::read_whole_file(*newest);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!domain::utf8::is_valid(*text)) {
    return std::unexpected(domain::IoError::make(domain::IoErrorKind::InvalidData,
                                                 "stream did not contain valid UTF-8"));
  }
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace ovra::infrastructure
