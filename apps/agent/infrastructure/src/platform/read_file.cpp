/*
 * Reads a file's full content into a string, 8 KiB per read, until read returns 0. Reads that
 * EINTR interrupts are retried. An open or read failure becomes an IoError from its errno.
 */
#include "platform/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::detail {

std::expected<std::string, domain::IoError> read_whole_file(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal device, if one is opened, from becoming the process's controlling
  // terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(domain::IoError::from_errno(errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(domain::IoError::from_errno(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace ovra::infrastructure::detail
