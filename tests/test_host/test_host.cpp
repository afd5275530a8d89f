// A host that uses the library the way a monitoring host does: loaded at run
// time by file name, the three functions looked up by name. Tests drive it
// one command per line on stdin; it answers one line per command on stdout.
//
//   load FILE | unload | add PATH | check PATH | cleanup
//   threads             the process's thread count
//   loaded FILE         1 while the module is still mapped (Windows only)
//   latency N PATH      p50, p99.9 and max of N reads, in nanoseconds
//   cycles N FILE PATH  N times: load, add, check, clean up, unload (on
//                       Windows, until the module is unmapped)
//   memory              (Windows) committed private bytes of the process
//   exit CODE           exit() with the pollers as they are
//   fork                (Linux) the child answers "child" and takes the
//                       commands from here on; once it exits the parent
//                       answers "child exited STATUS"
//   forks N PATH        (Linux) N forks while three threads add, read and
//                       clean up: each child must read PATH from a poller
//                       of its own, clean up, and end with no thread left
//   lockedforks N PATH  (Linux) N forks while a thread reads PATH holding a
//                       lock of the host's that the host's own fork handler,
//                       registered before the library was loaded, takes
//   lockedaddforks N PATH  (Linux) the same while the thread adds PATH
//                       under that lock; each child exits at once
//   lockedaddforkswork N PATH  (Linux) the same, each child as in forks
//   heapinchild PATH    (Linux) a fork whose host child handler reads PATH,
//                       whose parent never used it: the child's heap must
//                       stay flat over clean-ups of many paths
//   addinchild PATH     (Linux) a fork whose host child handler adds PATH;
//                       the child must read it from a poller of its own
//   readinchild PATH    (Linux) the same with a host child handler that
//                       only reads PATH
//   fds PREFIX          (Linux) how many open descriptors name a file under PREFIX
//   become UID GID      (Linux) drops to that user and group, no other groups
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sharegauge_loader.h"

#ifdef _WIN32
// tlhelp32.h needs windows.h, which the loader brings, before it.
#  include <tlhelp32.h>
#else
#  include <grp.h>
#  include <malloc.h>
#  include <pthread.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <atomic>
#  include <cmath>
#  include <filesystem>
#  include <mutex>
#  include <thread>

#  include "process_threads.h"
#  include "wait_until.h"
#endif

namespace {

using Library = SharegaugeLibrary;

#ifdef _WIN32
bool StillLoaded(const std::string& file) {
  const auto slash = file.find_last_of("\\/");
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return GetModuleHandleA(base.c_str()) != nullptr;
}
// Every committed private page: the heaps and whatever else was allocated.
long long CommittedPrivateBytes() {
  long long bytes = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      bytes += static_cast<long long>(region.RegionSize);
  }
  return bytes;
}
int Threads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}
#else
bool StillLoaded(const std::string&) { return true; }  // linked with -z nodelete
int Threads() { return ProcessThreads(); }
#endif

std::string Load(Library& library, const std::string& file) {
  const std::string error = LoadSharegauge(file, library);
  return error.empty() ? "ok" : "error " + error;
}

std::string Check(const Library& library, const std::string& path) {
  double reading = -1.0;
  const int32_t found = library.check(path.c_str(), &reading);
  std::uint64_t bits;
  std::memcpy(&bits, &reading, sizeof bits);
  char line[64];
  std::snprintf(line, sizeof line, "%d %016" PRIx64, static_cast<int>(found), bits);
  return line;
}

std::string Latency(const Library& library, long count, const std::string& path) {
  std::vector<long long> samples(static_cast<std::size_t>(count));
  double reading;
  for (auto& sample : samples) {
    const auto start = std::chrono::steady_clock::now();
    library.check(path.c_str(), &reading);
    sample = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                 .count();
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(count - 1))];
  };
  return std::to_string(at(0.5)) + " " + std::to_string(at(0.999)) + " " + std::to_string(samples.back());
}

std::string Cycles(long count, const std::string& file, const std::string& path) {
#ifdef _WIN32
  const int threads = Threads();
#endif
  for (long i = 0; i < count; ++i) {
    Library library;
    const std::string loaded = Load(library, file);
    if (loaded != "ok") return loaded;
    library.add(path.c_str());
    Check(library, path);
    library.cleanup();
    if (!UnloadSharegauge(library)) return "error unload failed";
#ifdef _WIN32
    // The woken pollers hold the DLL until they end: the next load must map it anew.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (StillLoaded(file)) {
      if (std::chrono::steady_clock::now() > deadline) return "error still mapped after its unload";
      Sleep(1);
    }
    // And until the poller's thread has finished exiting, whose stack its
    // exit frees only after it gave the DLL back.
    while (Threads() != threads) {
      if (std::chrono::steady_clock::now() > deadline) return "error a poller thread never ended";
      Sleep(1);
    }
#endif
  }
  return "ok";
}

#ifndef _WIN32
// The child of a fork made while other threads were inside the library.
// Exit status 0 if it read `path` from its own poller and cleaned up fully.
[[noreturn]] void ForkedChild(const Library& library, const std::string& path) {
  alarm(30 * TestTimeScale());  // a child that deadlocks dies instead of hanging the test
  const int baseline = ProcessThreads();
  double reading = 0;
  library.check(path.c_str(), &reading);  // must not wait on a lock held at the fork
  library.add(path.c_str());              // resets it, so a reading must be new
  const bool polled =
      WaitUntil([&] { return library.check(path.c_str(), &reading) == 1 && !std::isnan(reading); });
  library.cleanup();
  const bool gone = library.check(path.c_str(), &reading) == 0;
  const bool threadsEnded = WaitUntil([&] { return ProcessThreads() == baseline; });
  _exit(polled && gone && threadsEnded ? 0 : 1);
}

std::string Forks(const Library& library, long count, const std::string& path) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const std::string other = path + "/.";  // another key for the same folder
  for (int role = 0; role < 3; ++role) {
    busy.emplace_back([&, role] {
      double reading;
      while (!stop) {
        if (role == 0) library.add(other.c_str());
        if (role == 1) library.check(other.c_str(), &reading);
        if (role == 2 && (std::rand() % 16) == 0) library.cleanup();
      }
    });
  }
  std::string failures;
  for (long i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) ForkedChild(library, path);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures += ' ';
      failures += std::to_string(i);
      failures += WIFSIGNALED(status) ? ":signal" : ":status";
    }
  }
  stop = true;
  for (auto& thread : busy) thread.join();
  return failures.empty() ? "ok" : "error children failed:" + failures;
}

bool IsForkedChild = false;

// The host's own fork handlers, registered before the library is loaded, as
// a plugin host's are; each does something only in its test.
std::mutex HostLock;
std::atomic<bool> ForkTakesHostLock{false};
// What the host's child handler does to the library in a fork of InChild.
enum class ChildHandlerCall { None, Add, Check };
std::atomic<ChildHandlerCall> ChildHandlerDoes{ChildHandlerCall::None};
const Library* ChildHandlerLibrary = nullptr;
std::string ChildHandlerPath;

void HostBeforeFork() {
  if (ForkTakesHostLock) HostLock.lock();
}
void HostAfterForkInParent() {
  if (ForkTakesHostLock) HostLock.unlock();
}
void HostAfterForkInChild() {
  if (ForkTakesHostLock) HostLock.unlock();
  double reading;
  switch (ChildHandlerDoes.load()) {
    case ChildHandlerCall::None:
      break;
    case ChildHandlerCall::Add:
      ChildHandlerLibrary->add(ChildHandlerPath.c_str());
      break;
    case ChildHandlerCall::Check:
      ChildHandlerLibrary->check(ChildHandlerPath.c_str(), &reading);
      break;
  }
}
[[maybe_unused]] const int HostForkHandlers =
    pthread_atfork(HostBeforeFork, HostAfterForkInParent, HostAfterForkInChild);

int DescriptorsUnder(const std::string& prefix) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

std::string WaitChild(pid_t child) {
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return "error fork";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok";
  return "error child " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// What a thread does to the library under the host's lock in LockedForks,
// and what each child does.
enum class UnderHostLock { Check, Add };
enum class ForkedChildDoes { Exit, Work };

std::string LockedForks(const Library& library, long count, const std::string& path, UnderHostLock call,
                        ForkedChildDoes childDoes) {
  ForkTakesHostLock = true;
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    double reading;
    while (!stop) {
      std::lock_guard lock(HostLock);
      if (call == UnderHostLock::Add)
        library.add(path.c_str());
      else
        library.check(path.c_str(), &reading);
    }
  });
  alarm(60 * TestTimeScale());  // a deadlock ends the host instead of hanging the test
  std::string result = "ok";
  for (long i = 0; i < count && result == "ok"; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      if (childDoes == ForkedChildDoes::Work) ForkedChild(library, path);
      _exit(0);
    }
    result = WaitChild(child);
  }
  alarm(0);
  stop = true;
  caller.join();
  ForkTakesHostLock = false;
  return result;
}

// A fork whose host child handler calls the library: the child must then
// read PATH from a poller of its own.
std::string InChild(const Library& library, ChildHandlerCall call, const std::string& path) {
  ChildHandlerLibrary = &library;
  ChildHandlerPath = path;
  ChildHandlerDoes = call;
  const pid_t child = fork();
  if (child == 0) {
    alarm(30 * TestTimeScale());
    double reading = 0;
    const bool polled =
        WaitUntil([&] { return library.check(path.c_str(), &reading) == 1 && !std::isnan(reading); });
    library.cleanup();
    _exit(polled ? 0 : 1);
  }
  ChildHandlerDoes = ChildHandlerCall::None;
  return WaitChild(child);
}

std::string HeapInChild(const Library& library, const std::string& path) {
  ChildHandlerLibrary = &library;
  ChildHandlerPath = path;
  ChildHandlerDoes = ChildHandlerCall::Check;
  const int baseline = ProcessThreads();  // none of the library's (qemu-user has one of its own)
  const pid_t child = fork();
  if (child == 0) {
    alarm(120 * TestTimeScale());
    // Paths that do not exist answer at once; each round ends once the
    // child has no thread of the library's left.
    const auto round = [&] {
      for (int i = 0; i < 200; ++i) library.add((path + "/missing-" + std::to_string(i)).c_str());
      library.cleanup();
      return WaitUntil([&] { return ProcessThreads() <= baseline; });
    };
    for (int i = 0; i < 5; ++i)
      if (!round()) _exit(2);
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 30; ++i)
      if (!round()) _exit(2);
    const std::size_t after = mallinfo2().uordblks;
    if (after > before + 256 * 1024) {
      std::fprintf(stderr, "the heap grew by %zu bytes over 30 clean-ups\n", after - before);
      _exit(3);
    }
    _exit(0);
  }
  ChildHandlerDoes = ChildHandlerCall::None;
  return WaitChild(child);
}

// The child answers from here on; the parent waits for it.
std::string Fork() {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    IsForkedChild = true;
    return "child";
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return "error fork";
  return "child exited " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
#endif

// Splits "word rest of line" at the first space.
std::pair<std::string, std::string> Split(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Library library;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto [command, argument] = Split(line);
    std::string reply = "ok";
    if (command == "load")
      reply = Load(library, argument);
    else if (command == "unload")
      reply = UnloadSharegauge(library) ? "ok" : "error unload failed";
    else if (command == "add")
      library.add(argument.c_str());
    else if (command == "check")
      reply = Check(library, argument);
    else if (command == "cleanup")
      library.cleanup();
    else if (command == "threads")
      reply = std::to_string(Threads());
    else if (command == "loaded")
      reply = StillLoaded(argument) ? "1" : "0";
    else if (command == "latency") {
      const auto [count, path] = Split(argument);
      reply = Latency(library, std::stol(count), path);
    } else if (command == "cycles") {
      const auto [count, rest] = Split(argument);
      const auto [file, path] = Split(rest);
      reply = Cycles(std::stol(count), file, path);
    }
#ifdef _WIN32
    else if (command == "memory")
      reply = std::to_string(CommittedPrivateBytes());
#endif
#ifndef _WIN32
    else if (command == "fork") {
      reply = Fork();
    } else if (command == "forks") {
      const auto [count, path] = Split(argument);
      reply = Forks(library, std::stol(count), path);
    } else if (command == "lockedforks") {
      const auto [count, path] = Split(argument);
      reply = LockedForks(library, std::stol(count), path, UnderHostLock::Check, ForkedChildDoes::Exit);
    } else if (command == "lockedaddforks" || command == "lockedaddforkswork") {
      const auto [count, path] = Split(argument);
      reply = LockedForks(library, std::stol(count), path, UnderHostLock::Add,
                          command == "lockedaddforks" ? ForkedChildDoes::Exit : ForkedChildDoes::Work);
    } else if (command == "heapinchild") {
      reply = HeapInChild(library, argument);
    } else if (command == "addinchild") {
      reply = InChild(library, ChildHandlerCall::Add, argument);
    } else if (command == "readinchild") {
      reply = InChild(library, ChildHandlerCall::Check, argument);
    } else if (command == "fds") {
      reply = std::to_string(DescriptorsUnder(argument));
    } else if (command == "become") {
      const auto [user, group] = Split(argument);
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::stoul(group))) != 0 ||
          setuid(static_cast<uid_t>(std::stoul(user))) != 0)
        reply = std::string("error ") + std::strerror(errno);
    }
#endif
    else if (command == "exit") {
      std::printf("ok\n");
#ifndef _WIN32
      // The parent's pollers that a child lost at the fork still own their
      // few bytes, which a leak check at exit() would report.
      if (IsForkedChild) _exit(std::atoi(argument.c_str()));
#endif
      std::exit(std::atoi(argument.c_str()));
    } else
      reply = "error unknown command " + command;
    std::printf("%s\n", reply.c_str());
  }
  return 0;
}
