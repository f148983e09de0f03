// Sockets for tests of the host: a listening socket on the loopback address and a reader of what
// a peer received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace hosttest {

struct Listener {
  int Fd = -1;
  uint16_t Port = 0;
  Listener() {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(Fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  // Accepts within timeoutMs, calling step between looks when given (-1 when nobody came).
  int Accept(const std::function<void()>& step = {}, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fd >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, step ? 0 : 50) == 1) return ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (step) step();
    }
    return -1;
  }
};

// What arrives within waitMs, and whatever follows it at once.
inline std::string ReadAvailable(int fd, int waitMs = 0) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, got.empty() ? waitMs : 0) == 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace hosttest
