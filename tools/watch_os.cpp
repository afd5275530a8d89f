// The part of sharegauge-watch's OS layer that is the same everywhere, over
// the few calls of watch_os_detail.h that each OS file gives.
#include "watch_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "watch_os_detail.h"

namespace watch {

std::string LocalTime() {
  const std::tm local = LocalNow();
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string UtcTimestamp() {
  const std::tm utc = UtcNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ReplaceFileContent(const std::string& file, const std::string& content) {
  return ReplaceFileContent(file,
                            [&](const std::function<void(std::string_view)>& write) { write(content); });
}

std::string ReplaceFileContent(
    const std::string& file,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  // The process id keeps two processes that write the same file off each other's temporary: for
  // process 42, "a.prom" goes through "a.prom.42.tmp".
  const std::string temporary = file + "." + std::to_string(OwnPid()) + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return std::strerror(errno);
  bool written = true;
  int savedErrno = 0;
  produce([&](std::string_view piece) {
    // After the first short write every later piece is skipped, so savedErrno keeps the reason of
    // that first failure; `produce` still runs to its end.
    if (written && std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      written = false;
      savedErrno = errno;
    }
  });
  // fclose stands first so that it runs even after a failed write. It also flushes what is still
  // buffered, so a full disk may show only here.
  if (std::fclose(out) != 0 || !written) {
    std::remove(temporary.c_str());
    return std::strerror(written ? errno : savedErrno);
  }
  const std::string reason = RenameOver(temporary, file);
  // The old content is replaced only by a rename that succeeded; after a failed one the temporary
  // would stay behind. `reason` is text already, so removing cannot alter it.
  if (!reason.empty()) std::remove(temporary.c_str());
  return reason;
}

void CloseStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::fclose(stdout);
  std::fclose(stderr);
}

}  // namespace watch
