/*
 * Runs a loopback TCP listener on a kernel-chosen port and one background thread that polls a wake
 * pipe, the listener and every open connection, appending each connection's bytes and moving them
 * into printed_ once it ends. Other threads send one-byte commands through the pipe and wait on
 * changed_, which the thread signals after each poll round; all shared state sits under mu_.
 */
#include "counting_printer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ovra::testing {

CountingPrinter::CountingPrinter() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero lets bind choose one; getsockname then reads it back into address.
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("printer listener");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CountingPrinter::~CountingPrinter() {
  // Poll waits without timeout, so without this byte join would hang.
  command(kStop);
  thread_.join();
  // serve returns without closing connections still open, so they are closed here.
  for (const auto& entry : open_) ::close(entry.first);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) ::close(fd);
}

void CountingPrinter::command(char c) {
  if (::write(wake_[1], &c, 1) != 1) std::abort();
}

bool CountingPrinter::wait(
    const std::function<bool(const std::vector<std::string>&, std::size_t open)>& done,
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(printed_, open_.size()); });
}

bool CountingPrinter::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Numbering requests under mu_ means request 3 counts as met only after a round that saw it and
  // set settled_ to at least 3.
  const std::uint64_t wanted = ++settle_requested_;
  command(kSettle);
  return changed_.wait_for(lock, limit, [&] { return settled_ >= wanted && open_.empty(); });
}

std::vector<std::string> CountingPrinter::printed() {
  std::lock_guard lock(mu_);
  return printed_;
}

void CountingPrinter::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void CountingPrinter::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  command(kRelease);
}

void CountingPrinter::serve() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        // While held, connections are left unpolled, so their data stays in the socket buffers.
        for (const auto& entry : open_) fds.push_back({entry.first, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    std::lock_guard lock(mu_);
    bool settling = false;
    if (fds[0].revents != 0) {
      char c = kStop;
      // A failed read is treated like stop.
      if (::read(wake_[0], &c, 1) != 1 || c == kStop) return;
      settling = c == kSettle;
    }
    // A settle drains the accept queue even when the listener reported nothing; the non-blocking
    // listener makes accept4 fail once it is empty.
    if (fds[1].revents != 0 || settling) {
      for (;;) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        // Creates an empty buffer for the new connection.
        open_[client];
      }
    }
    if (settling) settled_ = settle_requested_;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open_[fds[i].fd].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A read of zero or an error ends the connection, so printed_ grows in order of closing.
      printed_.push_back(std::move(open_[fds[i].fd]));
      open_.erase(fds[i].fd);
      ::close(fds[i].fd);
    }
    changed_.notify_all();
  }
}

}  // namespace ovra::testing
