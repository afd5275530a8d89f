// The view's volumes on Linux: the mount table, /proc/self/mountinfo.
#include "volumes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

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

// /proc/self/mountinfo as one read finds it.
std::string MountInfo() {
  std::string text;
  if (std::FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
    char buffer[16384];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, table)) > 0;) text.append(buffer, got);
    std::fclose(table);
  }
  return text;
}

// The mounts of the mount table `text`, in mount order:
// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS".
std::vector<Mount> MountsIn(std::string_view text) {
  std::vector<Mount> mounts;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    fields.clear();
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

// The mounts this process sees, in mount order.
std::vector<Mount> Mounts() { return MountsIn(MountInfo()); }
}  // namespace

std::vector<std::string> NetworkOrFuseVolumes() {
  std::vector<std::string> volumes;
  std::set<std::string> seen;  // a mount stacked on another is the same point
  for (const Mount& mount : Mounts())
    if (sharegauge::IsNetworkOrFuseNamed(mount.type) && seen.insert(mount.point).second)
      volumes.push_back(mount.point);
  return volumes;
}

struct MountTable {
  std::string text;                             // as read: an unchanged table reads the same
  std::vector<SharedFilesystem> mounts;         // in mount order
  std::unordered_set<std::string_view> points;  // theirs, without trailing slashes
};

std::shared_ptr<const MountTable> ReadMountTable(const std::shared_ptr<const MountTable>& last) {
  std::string text = MountInfo();
  if (last != nullptr && last->text == text) return last;
  auto table = std::make_shared<MountTable>();
  for (const Mount& mount : MountsIn(text))
    table->mounts.push_back(std::make_shared<const Filesystem>(
        Filesystem{mount.type, mount.source, mount.id, mount.volumeReadOnly, mount.point}));
  for (const SharedFilesystem& mount : table->mounts)
    table->points.insert(sharegauge::WithoutTrailingSlashes(mount->point));
  table->text = std::move(text);
  return table;
}

SharedFilesystem FilesystemHolding(const MountTable& table, const std::string& path, FilesystemLookups& run) {
  // A mount holds the path if it holds its folder, or is at the path itself.
  const std::string_view trimmed = sharegauge::WithoutTrailingSlashes(path);
  const bool inFolder = trimmed.size() > 1 && trimmed.starts_with('/') && !table.points.contains(trimmed);
  const std::string_view folder =
      inFolder ? trimmed.substr(0, std::max<std::size_t>(trimmed.rfind('/'), 1)) : std::string_view();
  if (inFolder && run.table == &table && folder == run.folder) return run.filesystem;
  const SharedFilesystem* top = sharegauge::DeepestHolding(
      table.mounts, path, [](const SharedFilesystem& mount) { return std::string_view(mount->point); });
  SharedFilesystem found = top != nullptr ? *top : UnknownFilesystem();
  if (inFolder) {
    run.table = &table;
    run.folder = folder;
    run.filesystem = found;
  }
  return found;
}

std::vector<SharedFilesystem> FilesystemsOf(const std::vector<std::string>& paths) {
  const auto table = ReadMountTable(nullptr);
  FilesystemLookups run;
  std::vector<SharedFilesystem> found;
  found.reserve(paths.size());
  for (const std::string& path : paths) found.push_back(FilesystemHolding(*table, path, run));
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
