// The Linux query as the pollers call it: a path that lies on FUSE goes to
// the helper process (query_helper_main.cpp), every other runs here. A
// FUSE request that its daemon took and never answers holds its caller in
// the kernel beyond any signal; the poller instead waits for the helper's
// answer on a socket, a wait that a signal, an exit or SIGKILL ends.
//
// One helper serves every FUSE path of the process, over one socket: the
// host holds one descriptor for it however many paths it has. A poller
// sends its query and then waits; one waiting poller at a time receives
// for all of them (the receiver), hands each answer to its poller and,
// once its own has come, hands the receiving on to another that waits. The
// helper lives while any poller holds it (memo.helper); the last to let go
// closes the socket, upon which the helper ends, and reaps it by its exact
// pid. Should the helper be missing, refused, killed or broken, the query
// runs here as it would without one, saying why in the answer, and a new
// helper is tried again a period later, then at doubling intervals up to a
// minute.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem_types.h"
#include "mount_tables.h"
#include "platform.h"
#include "query_helper.h"
#include "sharegauge.h"

extern char** environ;

namespace sharegauge {

namespace {

constexpr auto Period = std::chrono::seconds(SHAREGAUGE_POLL_PERIOD_SECONDS);
constexpr auto LongestRetry = std::chrono::seconds(60);
// How long a started helper may take to say hello (a loaded machine, a
// sanitizer build, an emulator).
constexpr int HelloTimeoutMs = 10000;

// ---- where a path lies, by the mount tables alone -------------------------

// The mount points of /proc/self/mounts and of /etc/fstab, each with whether
// its type is FUSE; asked only by a poller's first query and then every
// MemoAskedAgainAfter. The mount table is read again once it changed, which
// a descriptor open on it tells by poll's POLLPRI at the cost of a system
// call (without it, when the process had none to spare: once a period);
// /etc/fstab, at most once a period.
struct MountKinds {
  std::mutex mutex;
  int watch = -1;  // /proc/self/mounts, close-on-exec; a forked child opens its own
  bool watchRefused = false;
  std::chrono::steady_clock::time_point mountedReadAt, meantReadAt;
  bool everRead = false;
  std::vector<std::pair<std::string, bool>> mounted, meant;
};
MountKinds& Kinds = *new MountKinds;  // never destroyed: pollers may ask while the process exits
[[maybe_unused]] const bool KindsSurviveForks =
    pthread_atfork([] { Kinds.mutex.lock(); }, [] { Kinds.mutex.unlock(); },
                   [] {
                     // The parent's own: its change events are the
                     // parent's to take.
                     if (Kinds.watch >= 0) close(Kinds.watch);
                     Kinds.watch = -1;
                     Kinds.watchRefused = false;
                     Kinds.everRead = false;
                     Kinds.mutex.unlock();
                   }) == 0;

// Under Kinds.mutex: whether the mount table changed since it was read.
bool MountTableChanged(std::chrono::steady_clock::time_point now) noexcept {
  if (Kinds.watch < 0 && !Kinds.watchRefused) {
    Kinds.watch = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    Kinds.watchRefused = Kinds.watch < 0;
    if (!Kinds.watchRefused) {
      pollfd first{Kinds.watch, POLLPRI, 0};
      poll(&first, 1, 0);  // takes the event of every change so far
      return true;
    }
  }
  if (Kinds.watch < 0) return now - Kinds.mountedReadAt >= Period;
  pollfd changed{Kinds.watch, POLLPRI, 0};
  return poll(&changed, 1, 0) != 0;
}

std::vector<std::pair<std::string, bool>> FuseMountPoints(const char* table) {
  std::vector<std::pair<std::string, bool>> points;
  ForEachMount(table, [&points](std::string_view point, std::string_view type, std::string_view) {
    points.emplace_back(WithoutTrailingSlashes(point), KindOfFilesystemNamed(type) == FilesystemKind::Fuse);
  });
  return points;
}

bool DeepestIsFuse(const std::vector<std::pair<std::string, bool>>& points, std::string_view path) {
  const auto* deepest =
      DeepestHolding(points, path, [](const auto& point) { return std::string_view(point.first); });
  return deepest != nullptr && deepest->second;
}

// Whether the mount table says the absolute `path` lies on a FUSE volume, or
// /etc/fstab means it to (a share not mounted yet): by the names alone,
// never touching the path. A path given relative, or through a symbolic
// link, is known only by its answers.
bool MountTablesSayFuse(const std::string& path) noexcept {
  if (!path.starts_with('/')) return false;
  try {
    std::lock_guard lock(Kinds.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (MountTableChanged(now) || !Kinds.everRead) {
      Kinds.mounted = FuseMountPoints("/proc/self/mounts");
      Kinds.mountedReadAt = now;
    }
    if (!Kinds.everRead || now - Kinds.meantReadAt >= Period) {
      Kinds.meant = FuseMountPoints("/etc/fstab");
      Kinds.meantReadAt = now;
    }
    Kinds.everRead = true;
    return DeepestIsFuse(Kinds.mounted, path) || DeepestIsFuse(Kinds.meant, path);
  } catch (...) {
    return false;  // out of memory: known by its answers
  }
}

// ---- futex words ------------------------------------------------------------

void WaitWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void Wake(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// ---- one helper process and its socket --------------------------------------

// A query sent and not yet answered, in its poller's frame.
struct PendingQuery {
  std::uint64_t id = 0;
  // Answered or Broken once done (the poller may then leave); Nudged when
  // the receiving is handed to this poller.
  std::atomic<std::uint32_t> state{0};
  static constexpr std::uint32_t Answered = 1, Broken = 2, Nudged = 4;
  wire::Reply reply{};
  const char* failure = nullptr;  // why, when Broken
  int failureNumber = 0;
  PendingQuery* next = nullptr;
};

struct QueryHelper {
  int socket = -1;
  pid_t pid = -1;
  std::atomic<int> pidfd{-1};       // -1 where the kernel has no pidfd_open (before 5.3)
  std::atomic<bool> reaped{false};  // two pollers that saw it end may both look
  std::atomic<bool> anyAnswer{false};

  std::mutex mutex;  // guards what follows, up to `receiving`
  PendingQuery* pending = nullptr;
  bool broken = false;
  const char* brokenWhy = nullptr;
  int brokenNumber = 0;

  std::atomic<bool> brokenSeen{false};  // `broken`, read without the lock
  std::atomic<bool> receiving{false};   // a poller receives for all
  std::atomic<std::uint64_t> nextId{1};

  // Every live helper's socket, for a forked child to close (Helpers.mutex).
  QueryHelper* nextLive = nullptr;
  QueryHelper* previousLive = nullptr;

  QueryHelper() = default;
  QueryHelper(const QueryHelper&) = delete;
  QueryHelper& operator=(const QueryHelper&) = delete;
  ~QueryHelper();
};

namespace {

// The process's helpers: the one new queries go to, those still held, and
// when a new one may be tried after a failure.
struct Helpers {
  std::mutex mutex;
  std::condition_variable started;  // a start ended
  bool starting = false;
  std::weak_ptr<QueryHelper> current;
  QueryHelper* live = nullptr;
  std::chrono::steady_clock::time_point retryNotBefore{};
  std::chrono::steady_clock::duration retryAfter = Period;
  const char* lastFailure = nullptr;
  int lastFailureNumber = 0;
};
Helpers& State = *new Helpers;  // never destroyed: pollers may hold helpers while the process exits

void Link(QueryHelper& helper) noexcept {
  helper.nextLive = State.live;
  if (State.live != nullptr) State.live->previousLive = &helper;
  State.live = &helper;
}
void Unlink(QueryHelper& helper) noexcept {
  if (helper.previousLive != nullptr)
    helper.previousLive->nextLive = helper.nextLive;
  else if (State.live == &helper)
    State.live = helper.nextLive;
  if (helper.nextLive != nullptr) helper.nextLive->previousLive = helper.previousLive;
  helper.nextLive = helper.previousLive = nullptr;
}

// A fork copies only the forking thread, and every descriptor. The child's
// FUSE paths get a helper of the child's own once it polls them: the
// parent's sockets are closed there (each would keep the parent's helper
// alive after the parent ended) and the parent's helpers forgotten without
// touching what the parent's pollers, absent from the child, still hold.
void BeforeFork() { State.mutex.lock(); }
void AfterForkInParent() { State.mutex.unlock(); }
void AfterForkInChild() {
  for (QueryHelper* helper = State.live; helper != nullptr; helper = helper->nextLive) {
    close(helper->socket);
    if (helper->pidfd >= 0) close(helper->pidfd);
  }
  State.live = nullptr;
  new (&State.current) std::weak_ptr<QueryHelper>;  // the parent's is never released here
  new (&State.started) std::condition_variable;     // its waiters were the parent's threads
  State.starting = false;
  State.retryNotBefore = {};
  State.retryAfter = Period;
  State.mutex.unlock();
}
[[maybe_unused]] const bool HelpersSurviveForks =
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Waits for the helper's end by its exact process (never another child of
// the host's), where `block`; else only looks. True once it is reaped, with
// how it ended in `info` (si_pid 0 where someone else reaped it: a host's
// own SIGCHLD handler, or a SIGCHLD the host ignores).
bool Reap(QueryHelper& helper, bool block, siginfo_t& info) noexcept {
  std::memset(&info, 0, sizeof info);
  if (helper.reaped) return true;
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  int result;
  do {
    const int pidfd = helper.pidfd.load();
    result = pidfd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, flags)
                        : waitid(P_PID, static_cast<id_t>(helper.pid), &info, flags);
    // A kernel with pidfd_open but no waitid on it (5.3). Forgotten before
    // it is closed: a fork meanwhile leaves it in the child, never closes
    // another descriptor there.
    if (result != 0 && errno == EINVAL && pidfd >= 0) {
      if (helper.pidfd.exchange(-1) == pidfd) close(pidfd);
      errno = EINTR;
    }
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    std::memset(&info, 0, sizeof info);  // ECHILD: reaped elsewhere
    helper.reaped = true;
    return true;
  }
  if (info.si_pid == 0) return false;  // still running
  helper.reaped = true;
  return true;
}

// Why a helper that closed its socket ended, once it has: it is given a
// moment, as its exit closes the socket just before it is a zombie.
void WhyItEnded(QueryHelper& helper, const char*& why, int& number) noexcept {
  siginfo_t info;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!Reap(helper, false, info) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!helper.reaped) {
    why = "the helper closed its connection";
    number = 0;
  } else if (info.si_pid == 0) {
    why = "the helper ended";
    number = 0;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    why = "the helper was killed by signal";
    number = info.si_status;
  } else {
    why = "the helper exited with status";
    number = info.si_status;
  }
}

void NoteFailure(const char* why, int number);

// Ends every query waiting on the helper, which each then runs in its
// poller; a new helper is tried once the retry period has passed. The
// caller holds the helper.
void Break(QueryHelper& helper, const char* why, int number) noexcept {
  {
    std::lock_guard lock(State.mutex);
    if (!helper.brokenSeen.load() && State.current.lock().get() == &helper) NoteFailure(why, number);
  }
  std::lock_guard lock(helper.mutex);
  if (!helper.broken) {
    helper.broken = true;
    helper.brokenWhy = why;
    helper.brokenNumber = number;
    helper.brokenSeen.store(true);
  }
  for (PendingQuery* query = helper.pending; query != nullptr;) {
    PendingQuery* const next = query->next;
    query->failure = helper.brokenWhy;
    query->failureNumber = helper.brokenNumber;
    query->state.fetch_or(PendingQuery::Broken);
    Wake(query->state);  // a wake once it is gone only wakes a sleeper early
    query = next;
  }
  helper.pending = nullptr;
}

// Receives for every waiting poller until `own` is done, then hands the
// receiving to a poller still waiting.
void Receive(QueryHelper& helper, PendingQuery& own) noexcept {
  while ((own.state.load() & (PendingQuery::Answered | PendingQuery::Broken)) == 0) {
    wire::Reply reply;
    const ssize_t got = recv(helper.socket, &reply, sizeof reply, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof reply)) {
      const char* why = "the helper's connection failed";
      int number = got < 0 ? errno : 0;
      if (got == 0 || number == ECONNRESET) WhyItEnded(helper, why, number);
      if (got > 0) why = "the helper sent a message of another size";
      Break(helper, why, number);
      break;
    }
    PendingQuery* target = nullptr;
    {
      std::lock_guard lock(helper.mutex);
      for (PendingQuery** link = &helper.pending; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id == reply.id) {
          target = *link;
          *link = target->next;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    target->reply = reply;
    target->state.fetch_or(PendingQuery::Answered);
    if (target != &own) Wake(target->state);
  }
  helper.receiving.store(false);
  std::lock_guard lock(helper.mutex);
  if (helper.pending != nullptr) {
    helper.pending->state.fetch_or(PendingQuery::Nudged);
    Wake(helper.pending->state);
  }
}

// Waits for the query's answer, receiving when no one else does.
void AwaitAnswer(QueryHelper& helper, PendingQuery& query) noexcept {
  for (;;) {
    const std::uint32_t seen = query.state.fetch_and(~PendingQuery::Nudged) & ~PendingQuery::Nudged;
    if ((seen & (PendingQuery::Answered | PendingQuery::Broken)) != 0) return;
    if (!helper.receiving.exchange(true)) {
      Receive(helper, query);
      continue;
    }
    WaitWhile(query.state, seen);
  }
}

// The helper program: beside the object that holds this code (the shared
// library, a host's module, or the program), or in the folder of this
// major version there, or where the packages install it.
std::string FindProgram() {
#ifdef SHAREGAUGE_QUERY_HELPER_TEST_HOOKS
  if (QueryHelperProgramForTests != nullptr)
    return access(QueryHelperProgramForTests, X_OK) == 0 ? QueryHelperProgramForTests : "";
#endif
  std::vector<std::string> folders;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&FindProgram), &self) != 0 && self.dli_fname != nullptr &&
      self.dli_fname[0] == '/') {
    folders.emplace_back(self.dli_fname);
  } else {
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) folders.emplace_back(exe, static_cast<std::size_t>(length));
  }
  std::vector<std::string> candidates;
  for (std::string& folder : folders) {
    folder.erase(folder.find_last_of('/') + 1);
    candidates.push_back(folder + QueryHelperName);
    candidates.push_back(folder + SHAREGAUGE_QUERY_HELPER_FOLDER "/" + QueryHelperName);
  }
  candidates.emplace_back(SHAREGAUGE_QUERY_HELPER_INSTALLED);
  for (const std::string& candidate : candidates) {
    struct stat file {};
    if (stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Starts a helper, under State.mutex; null with why not. Its socket is in
// the live list before the lock is let go, so that a fork closes it.
std::shared_ptr<QueryHelper> Spawn(const char*& why, int& number) {
  const std::string program = FindProgram();
  if (program.empty()) {
    why = "the helper program was not found";
    number = ENOENT;
    return nullptr;
  }
  auto helper = std::make_shared<QueryHelper>();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    why = "no socket for the helper";
    number = errno;
    return nullptr;
  }
  // Its standard input is its end of the socket, its output /dev/null; it
  // inherits no other descriptor, no blocked or ignored signal, and runs in
  // a process group of its own, which a terminal's Ctrl-C does not reach:
  // it ends when its socket closes.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pair[1]);
  if (error != 0) {
    close(pair[0]);
    why = "the helper could not be started";
    number = error;
    return nullptr;
  }
  helper->socket = pair[0];
  helper->pid = pid;
  helper->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  Link(*helper);
  return helper;
}

// Waits for the new helper's hello; false with why not.
bool Greeted(QueryHelper& helper, const char*& why, int& number) noexcept {
  pollfd ready{helper.socket, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, HelloTimeoutMs);
  } while (polled < 0 && errno == EINTR);
  wire::Hello hello{};
  ssize_t got = -1;
  if (polled > 0) {
    do {
      got = recv(helper.socket, &hello, sizeof hello, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
  }
  if (got == static_cast<ssize_t>(sizeof hello) && hello.magic == wire::Magic &&
      hello.requestBytes == sizeof(wire::Request) && hello.replyBytes == sizeof(wire::Reply))
    return true;
  if (got == 0) {
    WhyItEnded(helper, why, number);
    return false;
  }
  // Silent, or of another build: it must not run on.
  why = polled == 0 ? "the helper did not answer" : "the helper program is of another build";
  number = 0;
  kill(helper.pid, SIGKILL);
  return false;
}

// Under State.mutex.
void NoteFailure(const char* why, int number) {
  State.lastFailure = why;
  State.lastFailureNumber = number;
  State.retryNotBefore = std::chrono::steady_clock::now() + State.retryAfter;
  State.retryAfter = std::min<std::chrono::steady_clock::duration>(State.retryAfter * 2, LongestRetry);
}

// The helper to send a query to, started if none runs; null with why not.
std::shared_ptr<QueryHelper> HelperForQuery(const char*& why, int& number) {
  // A helper let go here goes after the lock: its end takes the lock.
  std::shared_ptr<QueryHelper> helper;
  std::unique_lock lock(State.mutex);
  State.started.wait(lock, [] { return !State.starting; });
  helper = State.current.lock();
  if (helper && !helper->brokenSeen.load()) return helper;
  if (std::chrono::steady_clock::now() < State.retryNotBefore) {
    why = State.lastFailure;
    number = State.lastFailureNumber;
    return nullptr;
  }
  std::shared_ptr<QueryHelper> started = Spawn(why, number);
  if (!started) {
    NoteFailure(why, number);
    return nullptr;
  }
  State.starting = true;
  lock.unlock();
  const bool greeted = Greeted(*started, why, number);
  lock.lock();
  State.starting = false;
  State.started.notify_all();
  if (!greeted) {
    NoteFailure(why, number);
    lock.unlock();
    return nullptr;  // the last hold on it: closes the socket and reaps it
  }
  State.current = started;
  return started;
}

// Runs the query in the helper. True if the helper answered (`succeeded`:
// the query's own result); false with why it could not.
bool QueryThroughHelper(const std::string& path, VolumeMemo& memo, VolumeAnswer& answer, bool& succeeded,
                        const char*& why, int& number) noexcept {
  try {
    if (path.size() > sizeof(wire::Request::path)) {
      why = "the path is too long for the helper";
      number = ENAMETOOLONG;
      return false;
    }
    if (!memo.helper || memo.helper->brokenSeen.load()) {
      memo.helper.reset();
      memo.helper = HelperForQuery(why, number);
      if (!memo.helper) return false;
    }
    QueryHelper& helper = *memo.helper;
    PendingQuery query;
    query.id = helper.nextId.fetch_add(1);
    bool broken = false;
    {
      std::lock_guard lock(helper.mutex);
      broken = helper.broken;
      if (broken) {
        why = helper.brokenWhy;
        number = helper.brokenNumber;
      } else {
        query.next = helper.pending;
        helper.pending = &query;
      }
    }
    if (broken) {
      memo.helper.reset();  // outside its lock: this may be the last hold
      return false;
    }
    wire::Request request;
    request.id = query.id;
    request.memo = wire::MemoOf(memo);
    request.pathBytes = static_cast<std::uint32_t>(path.size());
    std::memcpy(request.path, path.data(), path.size());
    ssize_t sent;
    do {
      sent = send(helper.socket, &request, wire::RequestHeaderBytes + path.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const char* broke = "the helper's connection failed";
      int error = errno;
      if (error == EPIPE || error == ECONNRESET) WhyItEnded(helper, broke, error);
      Break(helper, broke, error);
    }
    AwaitAnswer(helper, query);
    if ((query.state.load() & PendingQuery::Broken) != 0) {
      why = query.failure;
      number = query.failureNumber;
      memo.helper.reset();
      return false;
    }
    if (query.reply.refused) {
      why = "the helper could not start a thread";
      number = query.reply.answer.error;
      return false;
    }
    if (!helper.anyAnswer.exchange(true)) {
      std::lock_guard lock(State.mutex);
      State.retryAfter = Period;  // it works: a later failure is tried again soon
    }
    answer = query.reply.answer;
    answer.helperFailure = nullptr;
    answer.helperFailureNumber = 0;
    wire::TakeMemo(query.reply.memo, memo);
    succeeded = query.reply.succeeded;
    return true;
  } catch (...) {
    why = "no memory for the helper";
    number = ENOMEM;
    return false;
  }
}

}  // namespace

#ifdef SHAREGAUGE_QUERY_HELPER_TEST_HOOKS
void RetryQueryHelperNow() noexcept {
  std::lock_guard lock(State.mutex);
  State.retryNotBefore = {};
  State.retryAfter = Period;
}
#endif

QueryHelper::~QueryHelper() {
  if (socket < 0) return;
  {
    // Closed under the lock, so that no fork meanwhile leaves a copy of the
    // socket in a child, which would keep the helper alive.
    std::lock_guard lock(State.mutex);
    Unlink(*this);
    close(socket);
  }
  // No query waits in it (each holds it): it ends at once.
  siginfo_t info;
  Reap(*this, true, info);
  if (pidfd >= 0) close(pidfd);
}

bool QueryVolume(const std::string& path, VolumeMemo& memo, VolumeAnswer& answer) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (!memo.routeAsked || now - memo.routeAskedAt >= MemoAskedAgainAfter) {
    memo.mountSaysFuse = MountTablesSayFuse(path);
    memo.routeAsked = true;
    memo.routeAskedAt = now;
  }
  bool succeeded = false;
  const char* why = nullptr;
  int number = 0;
  if ((memo.mountSaysFuse || memo.answerWasFuse) &&
      QueryThroughHelper(path, memo, answer, succeeded, why, number)) {
    if (succeeded) memo.answerWasFuse = answer.fuse;
    return succeeded;
  }
  if (why == nullptr) memo.helper.reset();  // not FUSE (any more): let the helper go
  succeeded = QueryVolumeInProcess(path, memo, answer);
  answer.helperFailure = why;
  answer.helperFailureNumber = number;
  if (succeeded) memo.answerWasFuse = answer.fuse;
  return succeeded;
}

}  // namespace sharegauge
