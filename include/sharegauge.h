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

#if defined(_WIN32)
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
 * On Linux, a path that was the root of a mounted volume at its last valid
 * reading and is no longer one (the share was unmounted, leaving the folder
 * of the disk below) reads the NaN until a volume is mounted there again.
 *
 * Returns as soon as the poller is started; never waits for a reading. If the
 * poller cannot be started (out of threads or memory) the path stays
 * registered with the NaN; a later AddNetworkDrive of the path tries again.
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
 * Never queries the operating system and never waits for a poller: it is one
 * lookup in memory, cheap enough to call as often as the host likes.
 */
SHAREGAUGE_API int32_t CheckNetworkDrive(const char *path, double *reading);

/*
 * CleanupAllNetworkDrives: forget every drive and stop every poller.
 *
 * Afterwards every CheckNetworkDrive returns 0 with +0.0 until a path is added
 * again; no reading of a poller still in flight reappears. Waits for no
 * poller: sleeping pollers are woken and end within milliseconds (longer with
 * thousands of paths), one stuck inside a query ends as soon as that query
 * returns. Safe to call at any time and more than once.
 *
 * Pollers keep the library mapped while they run: call this before unloading
 * so that the library can really be unloaded.
 *
 * A forked child (Linux) inherits the parent's drives and readings but none
 * of its threads: every inherited drive gets a poller of its own on the
 * child's first call into the library.
 */
SHAREGAUGE_API void CleanupAllNetworkDrives(void);

#ifdef __cplusplus
}
#endif

#endif /* SHAREGAUGE_H */
