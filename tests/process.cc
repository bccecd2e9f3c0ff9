/*
 * Runs a program as a child process whose stdout and stderr share one pipe. No thread reads that
 * pipe: output_ grows only while a caller is inside Drain, WaitForCount or Wait, which all go
 * through ReadAvailable. Wait reaps the child and stores its result in status_, after which
 * neither Signal nor the destructor sends anything to that pid.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace zolvex::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& cwd) {
  int fds[2];
  // Close-on-exec keeps children started later from inheriting the write end, which would delay
  // end of file here. The dup2 copies lose the flag and survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its servers running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Signals blocked by the test runner must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer it is given, hence the copy.
    for (const auto& entry : env) putenv(strdup(entry.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // While the parent held this end open, read could never report end of file.
  close(fds[1]);
  out_fd_ = fds[0];
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void Process::ReadAvailable(std::chrono::milliseconds wait) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

void Process::Drain() {
  // Bounded: a child writing without pause must not keep the test here.
  for (int i = 0; i < 256 && out_fd_ >= 0; ++i) {
    const std::size_t before = output_.size();
    ReadAvailable(std::chrono::milliseconds(0));
    // No growth means the pipe is empty or closed. The bound is 256 reads of 4096 bytes, 1 MiB a
    // call.
    if (output_.size() == before) return;
  }
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitForCount(text, 1, limit);
}

bool Process::WaitForCount(const std::string& text, std::size_t count,
                           std::chrono::milliseconds limit) {
  auto seen = [&] {
    std::size_t found = 0;
    // Counts from the start of all output, overlaps included: "aa" occurs twice in "aaa".
    for (auto at = output_.find(text); at != std::string::npos && found < count;
         at = output_.find(text, at + 1)) {
      ++found;
    }
    return found >= count;
  };
  auto end = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Checked after seen(), so text that arrived just before end of file still counts.
    if (out_fd_ < 0) return false;
    ReadAvailable(std::chrono::milliseconds(50));
  }
  return true;
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Reading here keeps a child with much output from blocking before it can exit.
    ReadAvailable(std::chrono::milliseconds(20));
  }
  // Drain what is left (bounded: a grandchild may hold the pipe open).
  auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (out_fd_ >= 0 && std::chrono::steady_clock::now() < drain_end) {
    ReadAvailable(std::chrono::milliseconds(50));
  }
  return status_;
}

}  // namespace zolvex::testing
