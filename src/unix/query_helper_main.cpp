// sharegauge-query: the helper process that the library starts to query FUSE
// volumes, so that no thread of its host ever waits in a FUSE request. Not
// for running by hand. Its standard input is a SOCK_SEQPACKET socket to the
// library (query_helper.h has the messages); every query runs the library's
// own, on a thread of this process, while another thread listens for the
// next. It ends as soon as the library closes the socket, or its process
// ends; a thread of it that a hung FUSE request holds keeps it in the
// process table until that request returns, and nothing else.
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "query_helper.h"

namespace {

using namespace sharegauge;

constexpr int Host = 0;  // standard input: the socket to the library
// Threads that wait for a query and stay when none comes; beyond this many
// a thread ends after its query. Queries come in bursts (pollers that
// started together poll together), which these absorb without a thread
// start each.
constexpr int MostIdle = 8;
constexpr std::size_t ThreadStackBytes = 64 * 1024;

std::atomic<int> Listening{0};

bool StartListener() noexcept;

// Ends the process at once, every thread but one that a hung request holds:
// by the system call itself, which no runtime's exit handler delays (a
// sanitizer's sleeps a second at _exit), since nothing is left to flush.
[[noreturn]] void End(int status) noexcept {
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Sends a reply whole; the library gone, this process ends.
void Send(const wire::Reply& reply) noexcept {
  ssize_t sent;
  do {
    sent = send(Host, &reply, sizeof reply, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof reply)) End(0);
}

// Waits for a query, makes sure another thread listens before running it,
// runs it, and answers. The main thread never ends here; another thread
// ends after a query when enough others listen.
// Each listening thread waits in a blocking receive of its own: the kernel
// queues such waiters exclusively, so a query wakes one of them, not all.
void Listen(bool mainThread) noexcept {
  for (;;) {
    wire::Request request;
    Listening.fetch_add(1);
    ssize_t got;
    do {
      got = recv(Host, &request, sizeof request, 0);
    } while (got < 0 && errno == EINTR);
    const int othersListening = Listening.fetch_sub(1) - 1;
    // The library closed the socket or its process ended: nothing is owed
    // to anyone. A thread held by a hung request stays until it returns.
    if (got <= 0) End(0);
    if (static_cast<std::size_t>(got) < wire::RequestHeaderBytes ||
        request.pathBytes != static_cast<std::size_t>(got) - wire::RequestHeaderBytes)
      End(2);  // not the library's message
    wire::Reply reply{};
    reply.id = request.id;
    if (othersListening == 0 && !StartListener()) {
      // A query that hangs would leave no one listening: refused, so that
      // the library runs it itself, as it would without a helper.
      reply.refused = true;
      reply.answer.error = errno;
      Send(reply);
      continue;
    }
    try {
      const std::string path(request.path, request.pathBytes);
      VolumeMemo memo;
      wire::TakeMemo(request.memo, memo);
      reply.succeeded = QueryVolumeInProcess(path, memo, reply.answer);
      reply.memo = wire::MemoOf(memo);
    } catch (...) {
      reply.refused = true;
      reply.answer.error = ENOMEM;
    }
    Send(reply);
    if (!mainThread && Listening.load() >= MostIdle) return;
  }
}

void* RunListener(void*) {
  Listen(false);
  return nullptr;
}

// False with errno when the system refuses the thread.
bool StartListener() noexcept {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, ThreadStackBytes);
    if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, RunListener, nullptr);
    pthread_attr_destroy(&attributes);
  }
  errno = error;
  return error == 0;
}

// Whatever descriptor the host left open without close-on-exec goes: this
// process must not keep a host's pipe, socket or file on a share open.
void CloseInherited() noexcept {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) close(fd);
  }
  closedir(folder);
}

}  // namespace

int main() {
  // One heap for every thread: a thread's own arena would cost more than
  // the little that a query allocates.
  mallopt(M_ARENA_MAX, 1);
  CloseInherited();
  signal(SIGPIPE, SIG_IGN);
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(Host, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
    static const char usage[] =
        "sharegauge-query: a helper of the Sharegauge library, not for running by hand\n";
    [[maybe_unused]] const ssize_t written = write(2, usage, sizeof usage - 1);
    return 2;
  }
  const wire::Hello hello{wire::Magic, sizeof(wire::Request), sizeof(wire::Reply)};
  if (send(Host, &hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) return 0;
  Listen(true);
}
