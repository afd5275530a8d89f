// The view's volumes on Linux: the mount table, /proc/self/mountinfo.
#include "volumes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "filesystem_types.h"
#include "mount_tables.h"

namespace watch {

namespace {
struct Mount {
  std::uint64_t id = 0;
  std::string point, type, source;
  bool volumeReadOnly = false;  // the superblock's options say ro
};

// A field of /proc/self/mountinfo with its octal escapes (\040 for a space
// and the like) decoded.
std::string Unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// The mounts this process sees, in mount order, from /proc/self/mountinfo:
// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS".
std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = line; !rest.empty();) {
      const auto space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    mounts.push_back({std::strtoull(std::string(fields[0]).c_str(), nullptr, 10), Unescaped(fields[4]),
                      Unescaped(dash[1]), Unescaped(dash[2]), HasOption(dash[3], "ro")});
  }
  return mounts;
}
}  // namespace

std::vector<std::string> NetworkOrFuseVolumes() {
  std::vector<std::string> volumes;
  std::set<std::string> seen;  // a mount stacked on another is the same point
  for (const Mount& mount : Mounts())
    if (sharegauge::IsNetworkOrFuseNamed(mount.type) && seen.insert(mount.point).second)
      volumes.push_back(mount.point);
  return volumes;
}

// For each path, the last mount at the deepest point holding it: the one on
// top. The table is read once for all of them.
std::vector<Filesystem> FilesystemsOf(const std::vector<std::string>& paths) {
  const std::vector<Mount> mounts = Mounts();
  std::vector<Filesystem> found(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Mount* top = sharegauge::DeepestHolding(
        mounts, paths[i], [](const Mount& mount) { return std::string_view(mount.point); });
    if (top != nullptr) found[i] = {top->type, top->source, top->id, top->volumeReadOnly, top->point};
  }
  return found;
}

std::vector<Filesystem> MountedFilesystems() {
  std::vector<Filesystem> found;
  std::map<std::string, std::size_t> at;  // a point's place in `found`
  for (const Mount& mount : Mounts()) {
    const Filesystem filesystem{mount.type, mount.source, mount.id, mount.volumeReadOnly, mount.point};
    const auto [place, first] = at.emplace(mount.point, found.size());
    if (first)
      found.push_back(filesystem);
    else
      found[place->second] = filesystem;
  }
  return found;
}

ErrorKind KindOfError(int error) {
  // A name too long for the system names nothing that could exist: a failure, not a missing share.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return ErrorKind::Missing;
  if (error == EACCES || error == EPERM) return ErrorKind::Denied;
  return ErrorKind::Other;
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string RootVolume() { return "/"; }

}  // namespace watch
