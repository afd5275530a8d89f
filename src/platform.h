// What the library needs from the operating system beyond the standard
// library: the free-space query, a thread start and the process's services
// (fork and unload hooks, sleeps, memory). One implementation per OS, in a
// file for each of the three (volume_query.cpp, thread_start.cpp,
// process.cpp): the unit tests and the benchmarks of the core link fakes of
// the first two and the real third; the platform tests and the benchmark at
// scale link all three. The seam carries no policy: what runs on a
// thread, and with what stack, is the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sharegauge {

struct VolumeAnswer {
  std::uint64_t freeBytes = 0;   // total free bytes, not the caller's quota share
  std::uint64_t availBytes = 0;  // free bytes that the caller may use
  std::uint64_t totalBytes = 0;  // the volume's size
  // Inodes, where the filesystem counts them (Linux; 0 where it does not).
  std::uint64_t files = 0, filesFree = 0;
  // Mounted or exported read-only: no write can succeed. Where the answer
  // brings it (Linux); where it costs calls of its own that can reach the
  // share (Windows), readOnlyKnown is false and QueryReadOnly asks for it.
  bool readOnly = false;
  bool readOnlyKnown = false;
  int error = 0;  // why the query failed: errno, or the Windows error
  // The path is the root of a mounted volume; false where the OS cannot say
  // or makes a vanished share fail the query instead (Windows).
  bool mountRoot = false;
  bool mountRootKnown = true;  // false when the OS would not say (mountRoot is then false)
  // The volume is a network or FUSE filesystem (Linux); false on Windows,
  // where a vanished share fails the query.
  bool networkOrFuse = false;
  bool fuse = false;  // of those, a FUSE filesystem (Linux)
  // The volume is not, but the system's mount table of intent (/etc/fstab)
  // means the path to lie on one: a share that failed to mount (Linux).
  bool meantForNetworkOrFuse = false;
  // The facts above came from the memo, and it is due to be asked again
  // (RefreshVolumeMemo), once this answer is stored.
  bool factsDue = false;
  // Why this query, meant for the helper process that queries FUSE volumes
  // (Linux), ran in the poller itself: a fixed text, with the errno or the
  // signal it names in helperFailureNumber; null when it did not.
  const char* helperFailure = nullptr;
  int helperFailureNumber = 0;
};

// Asks for the free space of the volume that holds `path`, by path, holding
// no descriptor of it (Linux may read /etc/fstab, opened close-on-exec for
// that moment), and for what comes with that answer; never for what costs
// calls of its own (the read-only flag on Windows). False when the query
// fails; then only answer.error holds. May block for as long as the OS
// takes; never called under a lock.
//
// `memo` is the query's own, kept by the poller from one answer to the next,
// so that a query asks again only what may have changed since: on Linux
// whether the path is a mount root and what /etc/fstab means for it, asked
// with the answer when the volume under the path is another (its statfs
// f_fsid or f_type) and at every query of a mount's root, and, where the
// memo is older than MemoAskedAgainAfter, left to RefreshVolumeMemo after it
// (answer.factsDue).
struct QueryHelper;  // the helper process's connection (Linux)
struct VolumeMemo {
  bool valid = false;
  std::uint64_t fsid = 0;
  std::int64_t type = 0;
  bool mountRoot = false, mountRootKnown = false, meantForNetworkOrFuse = false;
  std::chrono::steady_clock::time_point askedAt{};
  // Where the query runs (Linux): a FUSE volume's in the helper process
  // (unix/query_helper.h), so that no thread of the host waits in a FUSE
  // request. Whether the mount table, or /etc/fstab, said the path lies on
  // FUSE when last asked (again every MemoAskedAgainAfter); whether the last
  // answer came from FUSE; and the poller's hold on the helper, which it lets
  // go as it ends. The helper gets the fields above with each query.
  bool routeAsked = false, mountSaysFuse = false, answerWasFuse = false;
  std::chrono::steady_clock::time_point routeAskedAt{};
  std::shared_ptr<QueryHelper> helper;
};
inline constexpr auto MemoAskedAgainAfter = std::chrono::seconds(30);
bool QueryVolume(const std::string& path, VolumeMemo& memo, VolumeAnswer& answer) noexcept;
// The same, asking everything afresh.
inline bool QueryVolume(const std::string& path, VolumeAnswer& answer) noexcept {
  VolumeMemo fresh;
  return QueryVolume(path, fresh, answer);
}

// Asks again what `memo` keeps of the volume that holds `path` (on Linux
// statx of the path and a look at /etc/fstab; elsewhere nothing), apart
// from a query, so that no answer waits for it. May block for as long as
// the OS takes; never called under a lock.
void RefreshVolumeMemo(const std::string& path, VolumeMemo& memo) noexcept;

// Asks for the read-only flag of the volume that holds `path` alone, by
// path, holding no descriptor: on Windows two calls that can reach the
// share. False when the OS would not say. May block for as long as the OS
// takes; never called under a lock.
bool QueryReadOnly(const std::string& path, bool& readOnly) noexcept;

struct ThreadOptions {
  std::size_t stackBytes;
  const char* name;  // for the host's thread list, where the OS keeps one
};

// Runs entry(argument) on a new detached thread, which keeps the library's
// code loaded until entry returns, with a stack of options.stackBytes
// rounded up to a page and at least the system's minimum. 0 once started;
// else why not (errno, or the Windows error), and entry is never run.
int StartThread(void (*entry)(void*), void* argument, const ThreadOptions& options) noexcept;

// One thread's sleep that other threads can cut short by setting bits of
// its signal. It needs no destruction, and its layout is one for every OS:
// the Linux layer waits on the word itself, the Windows layer keeps a lock
// and a condition variable in `osWords`. Only the sleeping thread clears
// bits, and not while it sleeps.
struct Sleeper {
  std::atomic<std::uint32_t> signal{0};
  void* osWords[2] = {nullptr, nullptr};
};

// Sleeps while `sleeper.signal` holds `seen`, until `deadline` at the latest
// (time_point::max(): no deadline). May return early for no reason: the
// caller looks again. On Linux it waits on the word in the system's futex
// hash, not the process's own, which Linux 6.16 and later size by the CPUs,
// so that thousands of sleeping pollers crowd no one; and a sleep that times
// out makes no further call into the kernel.
void SleepWhileUnchanged(Sleeper& sleeper, std::uint32_t seen,
                         std::chrono::steady_clock::time_point deadline) noexcept;
// Sets `bits` in the sleeper's signal and wakes its thread. The sleeper must
// live until the call returns, or until its thread, having seen the bits,
// returns from AwaitSignallers.
void SignalSleeper(Sleeper& sleeper, std::uint32_t bits) noexcept;
// Returns once every SignalSleeper whose bits the caller has seen is done
// with the sleeper, which may then go.
void AwaitSignallers(Sleeper& sleeper) noexcept;

// Runs the three handlers around every fork() of the process, where the OS
// has fork; elsewhere does nothing. The child handler runs in the child's
// only thread and may do only what is safe there.
void WatchForks(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept;

// Runs `handler` when the library is unloaded while its process goes on,
// where the OS unloads it at all (the host's last FreeLibrary, which comes
// only once no thread of the library runs); never at process exit, when the
// other threads were stopped wherever they were. Elsewhere does nothing.
void WatchUnload(void (*handler)()) noexcept;

// The calling process's id: tells a forked child from its parent before the
// child handler has run.
std::uint64_t ProcessId() noexcept;

// A small number for the calling thread, which threads that run at the same
// time hold apart: the processor it runs on (Linux, where the kernel keeps
// it in the thread's own memory; the thread may be moved at any time, also
// right after the call), or a number handed out in turn at the thread's
// first call (Windows, where asking for the processor costs a call into
// the kernel under Wine). Takes no lock and allocates nothing.
std::uint32_t ReaderNumber() noexcept;

// Readers that announce themselves with plain stores, and a writer that
// makes every thread pass a full memory barrier before it looks at them: the
// barrier the readers leave out. EnableFencingEveryThread readies the
// process for FenceEveryThread, and must be called again in a forked child
// before the child has a second thread; false where the OS has no such
// fence, or where it is not one (Wine's FlushProcessWriteBuffers only says it
// is a stub), and readers must then fence for themselves.
bool EnableFencingEveryThread() noexcept;
// Returns once every thread of the process has executed a full memory
// barrier at some point after the call began, wherever it was: as if each
// had run one there. False if it could not, and then nothing is known.
bool FenceEveryThread() noexcept;

// Calls `ended(value)` on the calling thread as it ends, where the OS tells;
// one `ended` for the whole process. False where it cannot, and then
// nothing is called.
bool CallWhenThisThreadEnds(void (*ended)(void*), void* value) noexcept;

// `bytes` of zeroed memory for the life of the process that a fork does not
// copy: the parent's threads write it while the kernel copies the parent
// without waiting for the copy, and a forked child finds it zeroed. Plain
// zeroed memory where the OS has no such thing; null when out of memory.
void* AllocateUncopiedByFork(std::size_t bytes) noexcept;
// Gives back what AllocateUncopiedByFork(bytes) returned.
void FreeUncopiedByFork(void* memory, std::size_t bytes) noexcept;

}  // namespace sharegauge
