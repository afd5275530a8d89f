// The helper process that queries FUSE volumes on Linux: a FUSE request that
// its daemon took and never answers holds the calling thread in the kernel
// beyond any signal, SIGKILL included, so such a query runs in a process of
// its own, never on a thread of the host. What the library side
// (query_helper_client.cpp) and the helper program (query_helper_main.cpp)
// share: the query itself and the messages between them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform.h"

namespace sharegauge {

// The query as it runs in the process that makes it: in the helper for a
// FUSE volume, in the poller for every other. QueryVolume (platform.h) picks.
bool QueryVolumeInProcess(const std::string& path, VolumeMemo& memo, VolumeAnswer& answer) noexcept;

// The helper program's file name (SHAREGAUGE_QUERY_HELPER, from CMake).
inline constexpr char QueryHelperName[] = SHAREGAUGE_QUERY_HELPER;

#ifdef SHAREGAUGE_QUERY_HELPER_TEST_HOOKS
// Test builds only: the helper program to start instead of the one found,
// and a way to forget the last failure so that the next query tries again.
inline const char* QueryHelperProgramForTests = nullptr;
void RetryQueryHelperNow() noexcept;
#endif

// Messages over one SOCK_SEQPACKET socket, the helper's standard input, each
// one whole record. The helper sends its Hello first, then one Reply per
// Request, in any order. Both sides come from the same build: the Hello
// tells a helper of another one (a stale install) from the right one.
namespace wire {

inline constexpr std::uint32_t Magic = 0x53475131;  // "SGQ1"

struct Hello {
  std::uint32_t magic;
  std::uint32_t requestBytes, replyBytes;
};

// The memo's facts (platform.h's VolumeMemo less what only the host keeps),
// carried to the helper and back so that it asks only what may have changed.
struct Memo {
  bool valid;
  std::uint64_t fsid;
  std::int64_t type;
  bool mountRoot, mountRootKnown, meantForNetworkOrFuse;
  std::int64_t askedAtNs;  // steady clock, which is CLOCK_MONOTONIC in both processes
};

struct Request {
  std::uint64_t id;
  Memo memo;
  std::uint32_t pathBytes;
  char path[4096];  // PATH_MAX: only pathBytes of it are sent
};
inline constexpr std::size_t RequestHeaderBytes = sizeof(Request) - sizeof(Request::path);

// What the helper answers. `refused` instead of an answer: it could not
// start the thread that keeps it listening while this query runs, so the
// query ran nowhere (errno in answer.error).
struct Reply {
  std::uint64_t id;
  bool succeeded, refused;
  VolumeAnswer answer;
  Memo memo;
};

inline Memo MemoOf(const VolumeMemo& memo) noexcept {
  return {memo.valid,
          memo.fsid,
          memo.type,
          memo.mountRoot,
          memo.mountRootKnown,
          memo.meantForNetworkOrFuse,
          std::chrono::duration_cast<std::chrono::nanoseconds>(memo.askedAt.time_since_epoch()).count()};
}

inline void TakeMemo(const Memo& from, VolumeMemo& memo) noexcept {
  memo.valid = from.valid;
  memo.fsid = from.fsid;
  memo.type = from.type;
  memo.mountRoot = from.mountRoot;
  memo.mountRootKnown = from.mountRootKnown;
  memo.meantForNetworkOrFuse = from.meantForNetworkOrFuse;
  memo.askedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(from.askedAtNs));
}

}  // namespace wire
}  // namespace sharegauge
