// ovra-test-printer: a network printer on loopback for demos. Every connection's bytes go to a
// file of their own in the given folder.
//
//   ovra-test-printer --dir DIR [--port N]
//
// Prints "ovra-test-printer listening on 127.0.0.1:PORT", then one line per finished connection
// ("recebido N bytes em DIR/job-K.bin"), and serves until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

int usage() {
  std::fprintf(stderr, "usage: ovra-test-printer --dir DIR [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::path dir;
  long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") {
      dir = argv[i + 1];
    } else if (arg == "--port") {
      port = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (dir.empty() || argc % 2 == 0 || port < 0 || port > 65535) return usage();
  std::filesystem::create_directories(dir);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("ovra-test-printer");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("ovra-test-printer listening on 127.0.0.1:%u\n", ntohs(address.sin_port));

  int count = 0;
  while (stopping == 0) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) <= 0) continue;  // a signal ends the wait
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const auto file = dir / ("job-" + std::to_string(++count) + ".bin");
    std::ofstream out(file, std::ios::binary);
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR && stopping == 0) continue;
        break;
      }
      out.write(buffer, n);
      total += static_cast<std::size_t>(n);
    }
    out.close();
    ::close(connection);
    std::printf("recebido %zu bytes em %s\n", total, file.c_str());
  }
  ::close(listener);
  return 0;
}
