// A child process spoken to one line at a time over its stdin and stdout:
// the test hosts and the test volume.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~LineProcess();  // closes stdin, waits a while, then kills
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Sends one line and returns the next line of output ("" on timeout or EOF).
  std::string Ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void CloseInput();
  void Kill(int signal);  // sends `signal` to the process, while it has not been waited for
  // The exit status, or -1 if it has not exited within `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string buffer_;
};
