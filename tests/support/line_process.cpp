/*
 * Starts a child with its stdin and stdout on two pipes and trades lines with it. Ask writes a
 * line and hands over to ReadLine, which keeps surplus output in buffer_ for the next call. Wait
 * reaps the child and sets pid_ to -1, after which Kill and the destructor send no signal to a
 * number the system may have reused.
 */
#include "line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int toChild[2], fromChild[2];
  // Close-on-exec leaves the child only the dup2 copies. If it inherited the write end of its own
  // stdin, CloseInput would never give it an end of file.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken once `environment` is complete, because growing the vector can move its
  // strings.
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  // While the parent held this write end, reads from output_ would never report the child's end of
  // file.
  close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

LineProcess::~LineProcess() {
  CloseInput();
  // A child that reads until end of file exits by itself after CloseInput; one still running after
  // 20 s is killed and then reaped, so no zombie remains.
  if (pid_ > 0 && Wait(std::chrono::seconds(20)) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
}

std::string LineProcess::Ask(const std::string& line, std::chrono::milliseconds timeout) {
  const std::string text = line + "\n";
  if (input_ < 0 || write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return ReadLine(timeout);
}

std::string LineProcess::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so output trickling in without a newline can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffer_.find('\n');
    // Buffered "a\r\nb\nc" yields "a", then "b"; "c" stays until its newline arrives.
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait forever.
    if (left.count() <= 0) return "";
    pollfd ready{output_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return "";
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void LineProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void LineProcess::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int LineProcess::Wait(std::chrono::milliseconds timeout) {
  // Once reaped, later calls return the stored status.
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137, as shells report it.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
