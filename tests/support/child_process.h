// Starts a helper program (a proxy, a script) as a child process with its
// output sent to a file, and stops it again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "target_program.h"

extern char** environ;

class ChildProcess {
 public:
  // argv[0] is the program's path. stdout and stderr go to output_file
  // (created or truncated), or to /dev/null when it is empty.
  ChildProcess(const std::vector<std::string>& program_argv, const std::string& output_file) {
    const std::vector<std::string> argv = target_argv(program_argv);
    if (argv.empty()) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.empty() ? "/dev/null" : output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process ID while it has not been reaped, else -1.
  pid_t pid() const { return pid_; }

  // True while the child has not exited.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return false;
  }

  // Waits for the child to exit: its exit status, or -1 when it was ended by
  // a signal or never started.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
      }
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exit_status_;
  }

  // Asks the child to terminate (SIGTERM) and reaps it; SIGKILL if it is
  // still there after a few seconds.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }

  // Runs argv to completion: its exit status, or -1.
  static int run(const std::vector<std::string>& argv, const std::string& output_file = {}) {
    ChildProcess child(argv, output_file);
    return child.wait();
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
};
