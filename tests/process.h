#pragma once

// A child process for end-to-end tests: started with arguments and extra environment, its standard
// output and error captured together, waited for with a bound. Destroying it kills what still runs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zolvex::testing {

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, const std::string& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads output until `text` has appeared or the time is up; returns whether it appeared.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Reads everything written so far without waiting (a child that logs much must not block on a
  // full pipe while the test does other work).
  void Drain();
  // The same until `text` has appeared `count` times.
  bool WaitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit);
  // Everything read so far.
  const std::string& Output() const { return output_; }
  void Signal(int signal);
  // Waits for the exit (reading output meanwhile); the exit status, or nullopt when it is still
  // running after `limit`, or -signal when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  void ReadAvailable(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace zolvex::testing
