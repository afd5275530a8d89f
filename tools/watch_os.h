// What sharegauge-watch needs from the operating system beyond what the
// view of a path needs (volumes.h): unix/watch_os.cpp and win/watch_os.cpp
// implement it each for its system; watch_os.cpp holds the part they share.
// Running as a service is watch_service.h's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volumes.h"

namespace watch {

// Ctrl-C, SIGINT and SIGTERM set `stopRequested` instead of ending the
// process; so does every other signal that would end it but for a fault
// (SIGQUIT, SIGUSR1, SIGPIPE, ...), which StopSignal then names, so that no
// signal leaves the textfile behind. With `reloadOnHangup` (a watcher
// without a terminal: a service, or one run in the background) SIGHUP asks
// for a reload instead (Linux): ReloadRequested says so until
// TakeReloadRequest; on a terminal it is the terminal's hangup, a stop.
void HandleStopSignals(std::atomic<bool>& stopRequested, bool reloadOnHangup);
int StopSignal();  // the signal that stopped it, if not SIGINT, SIGTERM or Ctrl-C; else 0
bool ReloadRequested();
bool TakeReloadRequest();  // whether a reload was asked for since the last call
// Asks the watcher `pid` to reload (SIGHUP); empty on success, else why not.
std::string AskToReload(long pid);
// The content of `file` if it is a regular file of this process's own user
// (so that no one else's file is taken for a reload's options); none else.
std::optional<std::string> OwnFileContent(const std::string& file);
bool StdoutIsTerminal();
void EnableTerminalEscapes();
// The terminal's size; unchanged where it cannot be had.
void TerminalSize(int& columns, int& rows);
std::string LocalTime();  // "14:03:07"

std::string UtcTimestamp();  // "2026-12-23T04:30:00Z"

// Puts `content` at `file` in one step: written to a temporary file in the
// same folder, then renamed over it, so a reader never sees half a file.
// Empty on success, else the reason. (Not "ReplaceFile": windows.h makes
// that name a macro.)
std::string ReplaceFileContent(const std::string& file, const std::string& content);
// The same with the content that `produce` hands, piece by piece, to the
// function it is given: a file of megabytes needs no copy in memory.
std::string ReplaceFileContent(
    const std::string& file,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// Gives the memory that was allocated and freed back to the system (glibc
// keeps a freed heap's pages otherwise; at 10,000 paths what the start or a
// reload copied, or a refresh's table or JSON line, is megabytes); nothing
// where the allocator returns them itself.
void GiveBackFreedMemory();

// Flushes and closes stdout and stderr, so that a reader of either pipe sees
// their end at once even while a poller stuck in the kernel keeps this
// process from finishing its exit.
void CloseStandardStreams();

}  // namespace watch
