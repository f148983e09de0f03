// A program run as its own process for the end-to-end tests, its standard output and error collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct Child {
  pid_t Pid = -1;
  int Out = -1, Err = -1;
  std::string StdOut, StdErr;
  int Status = -1;
  // Called with every block read, as it arrives (true: standard error), e.g. to time lines.
  std::function<void(bool, const std::string&)> OnRead;

  // Runs plugin-host with the arguments.
  explicit Child(const std::vector<std::string>& args) : Child(PLUGIN_HOST, args) {}
  Child(const std::string& program, const std::vector<std::string>& args) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    Pid = ::fork();
    if (Pid == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      std::vector<char*> argv;
      std::string prog = program;
      argv.push_back(prog.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    Out = o[0];
    Err = e[0];
  }
  ~Child() {
    if (Pid > 0 && Status == -1) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Out >= 0) ::close(Out);
    if (Err >= 0) ::close(Err);
  }
  void Drain(int waitMs) {
    pollfd p[2] = {{Out, POLLIN, 0}, {Err, POLLIN, 0}};
    if (::poll(p, 2, waitMs) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i)
      if (p[i].revents) {
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        (i == 0 ? StdOut : StdErr).append(buf, static_cast<size_t>(n));
        if (OnRead) OnRead(i == 1, std::string(buf, static_cast<size_t>(n)));
      }
  }
  bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && std::chrono::steady_clock::now() < until) Drain(50);
    return done();
  }
  bool ErrHas(const std::string& s) const { return StdErr.find(s) != std::string::npos; }
  // Waits for the exit; the exit status, or -1 for a signal or a timeout.
  int Wait(int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(Pid, &st, WNOHANG) == Pid) {
        Status = st;
        for (int i = 0; i < 20; ++i) Drain(10);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      Drain(20);
    }
    return -1;
  }
};

}  // namespace e2e
