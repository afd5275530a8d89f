/*
 * Sharegauge: free space of network drives, read without ever waiting on them.
 *
 * Register a path with AddNetworkDrive; a background poller inside the library
 * then asks the operating system for that volume's free bytes once a second
 * and keeps the latest reading. CheckNetworkDrive hands that reading back at
 * once, however slow, unreachable or hung the share is. CleanupAllNetworkDrives
 * stops polling and forgets every drive.
 *
 * A reading is the volume's total free bytes divided by 2^30 (free GiB) as an
 * IEEE 754 double, or the quiet NaN whose bits are SHAREGAUGE_NO_READING_BITS
 * while there is none (not polled since its latest registration, or the last
 * query failed).
 *
 * All three functions may be called from any thread, concurrently. None of
 * them waits on the operating system's free-space query, and none of them
 * reports errors: a failed query shows only as a NaN reading.
 *
 * On Linux, a FUSE request (sshfs, rclone, s3fs, gcsfuse, mergerfs) that its
 * daemon has taken and never answers holds the calling thread in the kernel
 * beyond any signal, SIGKILL included. So a path on a FUSE volume (as the
 * mount table or /etc/fstab names it, before any query and without touching
 * the share; or as its answers show, for a path given relative or through a
 * symbolic link) is queried by a helper process that the library starts,
 * never by a thread of the host: its poller waits for the helper's answer in
 * a wait that an exit or a signal ends, so the host exits, is killed or is
 * stopped at once however hung the share is. The helper's thread stays in
 * the kernel until the share answers; the helper then ends by itself, and
 * it ends at once when the host is gone and nothing hangs. The answer is
 * the same query's, judged by the same rules. Where the helper cannot serve
 * (its program missing, its start refused by a sandbox, a seccomp filter or
 * a process limit, the helper killed or crashed) the path is queried by its
 * poller as on other volumes, and a new helper is tried again a second
 * later, then at doubling intervals up to once a minute.
 */
#ifndef SHAREGAUGE_H
#define SHAREGAUGE_H

#include <stdint.h>

#define SHAREGAUGE_VERSION_MAJOR 1
#define SHAREGAUGE_VERSION_MINOR 0
#define SHAREGAUGE_VERSION_PATCH 0
/* 10000 * major + 100 * minor + patch, for #if tests. */
#define SHAREGAUGE_VERSION \
  (SHAREGAUGE_VERSION_MAJOR * 10000 + SHAREGAUGE_VERSION_MINOR * 100 + SHAREGAUGE_VERSION_PATCH)

/* The bits of the reading that means "no reading": a quiet NaN with its sign
 * bit set. Compare bits (memcpy into a uint64_t), or just test isnan. */
#define SHAREGAUGE_NO_READING_BITS 0xFFF8000000000000ULL

/* The unit of a reading: a reading is free bytes divided by this (2^30). */
#define SHAREGAUGE_BYTES_PER_GIB 1073741824.0

/* The period: a poller queries its path's volume this many seconds after it
 * stored the last answer. */
#define SHAREGAUGE_POLL_PERIOD_SECONDS 1

/* Define SHAREGAUGE_STATIC where the library's code is linked into the
 * program itself rather than loaded: the functions are then neither exported
 * nor imported. */
#if defined(SHAREGAUGE_STATIC)
#  define SHAREGAUGE_API
#elif defined(_WIN32)
#  if defined(SHAREGAUGE_BUILDING)
#    define SHAREGAUGE_API __declspec(dllexport)
#  else
#    define SHAREGAUGE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define SHAREGAUGE_API __attribute__((visibility("default")))
#else
#  define SHAREGAUGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * AddNetworkDrive: start watching `path`.
 *
 * path: NUL-terminated narrow string handed unchanged to the operating
 *       system's free-space query (a drive root such as "C:\\", a mapped
 *       drive, a UNC share such as "\\\\server\\share\\", a mount path). Its
 *       bytes are the key: case, separators and trailing slashes are not
 *       normalised. The bytes are copied before the call returns. NULL does
 *       nothing.
 *
 * The path's reading is set to the NaN at once, so an immediate
 * CheckNetworkDrive returns 1 and the NaN. A poller then queries at once and
 * every second after each stored reading. Adding a path that is already
 * registered resets its reading to the NaN and makes its poller query again at
 * once; it never starts a second poller for the path. Only a query that began
 * after the latest registration may store a reading: an older answer still in
 * flight is thrown away.
 *
 * On Linux, a path whose last valid reading came from the root of a mounted
 * volume, or from a network or FUSE filesystem, and whose volume now is
 * neither (the share went away, leaving the folder of the disk below) reads
 * the NaN until such a volume is there again; any answer from such a volume
 * is a reading, and what it says of the volume replaces what was learnt.
 * What the library learnt of the path's volume outlives clean-ups and new
 * registrations of the path, for the paths most recently registered or
 * whose volume changed: their facts take at most 768 KiB of heap blocks
 * (the 4,600 most recently used paths of 40 bytes always keep theirs; spread
 * over glibc's per-thread arenas, the process's heap may grow by about
 * 1 MiB), and a path beyond that is judged afresh, as in a new process. A
 * path that /etc/fstab means for a network or FUSE mount, and that answers
 * from a local filesystem (the share failed to mount), reads the NaN too.
 *
 * Returns as soon as the poller is started; never waits for a reading, nor
 * for the helper process of a FUSE path, which its poller starts. If the
 * operating system refuses the thread (a pids limit), the path reads the NaN
 * and the library tries again by itself about once a second, on a starter
 * thread of its own that ends once every waiting path has its poller; if it
 * refuses the starter too, the next add, read or poller's store at least a
 * second later asks again.
 */
SHAREGAUGE_API void AddNetworkDrive(const char *path);

/*
 * CheckNetworkDrive: the latest reading of `path`.
 *
 * path:    the exact bytes given to AddNetworkDrive.
 * reading: receives the free space in GiB, or the NaN
 *          (SHAREGAUGE_NO_READING_BITS) while the path has no valid reading; +0.0 when the path is not
 *          registered. May be NULL, then nothing is written.
 *
 * Returns 1 when the path is registered, 0 when it is not (never added, added
 * with different bytes, forgotten by CleanupAllNetworkDrives, or NULL).
 *
 * Never queries the operating system, takes no lock and never waits: not for
 * a poller, an add, a clean-up, a fork or another reader, from any number of
 * threads. It is one hash and one probe in memory and never allocates (on
 * Linux a thread's first read may, once, where the C library makes room for
 * that thread's own data of the library), cheap enough to call as often as
 * the host likes. One exception, never on the
 * path of a reading: where a path waits for its poller (in a forked child, or
 * after the OS refused a thread) and no starter runs, the read starts the
 * starter thread that starts pollers; after the OS refused the starter, no
 * read tries again within a second, so at a thread limit a read stays a read.
 */
SHAREGAUGE_API int32_t CheckNetworkDrive(const char *path, double *reading);

/*
 * CleanupAllNetworkDrives: forget every drive and stop every poller.
 *
 * Afterwards every CheckNetworkDrive returns 0 with +0.0 until a path is added
 * again; no reading of a poller still in flight reappears. Waits for no
 * poller: sleeping pollers are woken and end within milliseconds (longer with
 * thousands of paths), one stuck inside a query ends as soon as that query
 * returns (on Linux, one waiting for the helper of a FUSE path waits as a
 * thread blocked on a socket, which the host's exit ends at once); the
 * first poller woken gives back the forgotten drives' memory, so the call
 * itself stays short. Safe to call at any time and more than once.
 *
 * Pollers keep the library mapped while they run. On Windows, call this
 * before FreeLibrary: once the woken pollers have ended (milliseconds; one
 * stuck in a query, when it returns) the DLL is really unloaded and gives
 * back all the memory it took. On Linux the shared object is never unmapped
 * (a poller stuck in the kernel may still run its code): after dlclose its
 * state stays, and a new dlopen gets the same library. The helper process
 * of FUSE paths runs a program of its own, nothing of the host's memory, so
 * neither an unload nor the host's exit waits for it or harms it.
 *
 * A forked child (Linux) inherits the parent's drives and readings but none
 * of its threads: an inherited drive gets a poller of its own once the
 * child uses it. An add starts it as any add does; a read has the starter
 * thread start it, and until that poller stores, reads what was read at the
 * fork. Drives the child never uses are never queried there. The library
 * holds none of its locks across fork(): the host's own fork handlers may
 * call it, and may wait for a lock of the host's that another thread holds
 * while it calls the library.
 *
 * The library changes no process-wide setting of its host (signals, limits,
 * the futex hash, the working directory) and holds no descriptor of a share.
 * On Windows it holds no descriptor and starts no process. On Linux, what it
 * has besides threads:
 * - A poller of a local path reads /etc/fstab now and then, opened
 *   close-on-exec for that moment.
 * - While a FUSE path is polled (from its first query until its poller
 *   ends), one child process, sharegauge-query, for all such paths, in a
 *   process group of its own (a terminal's Ctrl-C does not reach it),
 *   with no descriptor of the host's but its end of the socket, and one
 *   thread for each query it runs (and up to eight that wait); it counts
 *   against the host's process and pids limits. Its program lies beside
 *   the library (in a folder sharegauge1/ there once installed).
 * - Its end sends the host a SIGCHLD, as any child's does; the library
 *   reaps it by its exact process (a pidfd), never waits for another
 *   child, and loses nothing when the host reaps every child itself or
 *   ignores SIGCHLD.
 * - One pthread key, whose destructor gives back the slot in which a
 *   thread that read announced its reads, as the thread ends; and the
 *   process's registration for membarrier's private expedited barrier,
 *   which the library's writers use before they free memory.
 * - Descriptors, each close-on-exec and none on a share: a socket to the
 *   helper and, where the kernel has pidfds, the helper's pidfd; and one
 *   read-only descriptor on /proc/self/mounts, opened at the first query,
 *   which tells when the mount table changed. A forked child closes the
 *   parent's at once (in the library's fork handler) and gets a helper of
 *   its own once it polls a FUSE path; the parent's helper is untouched. A
 *   host out of descriptors still gets readings, from its pollers' own
 *   queries.
 */
SHAREGAUGE_API void CleanupAllNetworkDrives(void);

#ifdef __cplusplus
}
#endif

#endif /* SHAREGAUGE_H */
