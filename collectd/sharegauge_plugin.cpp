// The collectd plugin "sharegauge": for each configured path, what
// collectd's df plugin dispatches for a mount point, read from the core
// linked in here, and the path's state. Its read callback only reads what
// the core holds, so a hung share never holds a read thread, and its
// shutdown callback cleans up at once. It takes a df block as it stands
// (collectd-sharegauge(5)):
//
// A Path is meant to be a share, as collectd's df reports only what is
// mounted: on a local filesystem its share is not mounted, and its state is
// gone with no values; LocalPath names a folder meant to be local.
//
//   LoadPlugin sharegauge
//   <Plugin sharegauge>
//     Path "/mnt/projects"    # a share to watch, as given
//     LocalPath "/srv/data"   # a folder meant to be on a local filesystem
//     HungAfter 5             # a query waiting longer is hung; until then the last reading is served
//     MountPoint "/home"      # df's selections: a path, or a /regex/ over the mounts;
//     FSType "nfs4"           # and Device; IgnoreSelected inverts them
//     ReportByDevice false    # the instance: the mount point's name, or the device's
//     ReportInodes false      # df_inodes, where the volume counts inodes
//     ValuesAbsolute true     # df_complex and df_inodes
//     ValuesPercentage false  # percent_bytes and percent_inodes
//     DispatchAs "df"         # the plugin name of the values, df's for its graphs
//   </Plugin>
extern "C" {
#include "collectd.h"
#include "plugin.h"
}

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "watched_drive.h"

namespace {

constexpr const char* PluginName = "sharegauge";
// Registered by the plugin, and in sharegauge.types.db for a server that receives it.
constexpr const char* StateType = "sharegauge_state";

// One of df's selections (MountPoint, Device, FSType): names, each a string
// or, between slashes, an extended regular expression found anywhere in
// the value, as collectd's ignore lists read them.
struct Selection {
  std::vector<std::string> names;
  std::vector<std::regex> patterns;
  bool Empty() const { return names.empty() && patterns.empty(); }
  bool Matches(const std::string& value) const {
    return std::find(names.begin(), names.end(), value) != names.end() ||
           std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::regex& pattern) { return std::regex_search(value, pattern); });
  }
};

struct Settings {
  std::vector<std::string> paths;       // Path and LocalPath: each watched and dispatched as given
  std::vector<std::string> localPaths;  // LocalPath: meant to be local, judged by its answers alone
  double hungAfterSeconds = watch::DefaultHungAfterSeconds;  // HungAfter
  Selection mountPoints, devices, types;
  bool ignoreSelected = false;
  bool byDevice = false;
  bool absolute = true, percentage = false, inodes = false;
  std::string plugin = PluginName;  // DispatchAs
};

std::mutex Guard;  // collectd runs one callback of a plugin at a time; this says so for every case
Settings Configured;
std::vector<watch::WatchedDrive> Drives;

// Whether df would report a mount: each selection that names something
// holds it (with IgnoreSelected, none does); an empty value is never
// judged, as df's lists judge none.
bool Selected(const watch::Filesystem& mount) {
  const auto keeps = [&](const Selection& selection, const std::string& value) {
    return selection.Empty() || value.empty() || selection.Matches(value) != Configured.ignoreSelected;
  };
  return keeps(Configured.mountPoints, mount.point) && keeps(Configured.devices, mount.source) &&
         keeps(Configured.types, mount.type);
}

// Whether the mount table's mounts are candidates, as df's are: where a
// selection may hold mounts that no path names, or nothing is named at all.
bool SelectsMounts() {
  return Configured.ignoreSelected || !Configured.mountPoints.patterns.empty() ||
         !Configured.devices.Empty() || !Configured.types.Empty() ||
         (Configured.paths.empty() && Configured.mountPoints.Empty());
}

// df's plugin instance for a mount point: "root" for "/", else the path
// without its leading slash, each further slash a dash.
std::string InstanceOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "root";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  for (char& each : path)
    if (each == '/') each = '-';
  return path;
}

void Copy(char (&field)[DATA_MAX_NAME_LEN], const std::string& text) {
  std::snprintf(field, sizeof field, "%s", text.c_str());
}

void Dispatch(const std::string& instance, const char* type, const char* typeInstance, gauge_t value) {
  value_t values[1];
  values[0].gauge = value;
  value_list_t list{};
  list.values = values;
  list.values_len = 1;
  Copy(list.plugin, Configured.plugin);
  Copy(list.plugin_instance, instance);
  Copy(list.type, type);
  Copy(list.type_instance, typeInstance);
  plugin_dispatch_values(&list);
}

// With ReportByDevice, df's instance of a device: its name without "/dev/".
std::string DeviceInstance(const std::string& device) {
  return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
}

// free, reserved and used, each as a value and as a percentage of `total`,
// as df reports blocks and inodes.
void DispatchThree(const std::string& instance, const char* type, const char* percentType, double total,
                   double free, double reserved, double used) {
  const char* names[] = {"free", "reserved", "used"};
  const double amounts[] = {free, reserved, used};
  for (int i = 0; i < 3; ++i) {
    if (Configured.absolute) Dispatch(instance, type, names[i], amounts[i]);
    if (Configured.percentage && total > 0)
      Dispatch(instance, percentType, names[i], amounts[i] / total * 100);
  }
}

int StateNumber(watch::ShareState state) {
  int number = 0;
  for (const watch::ShareStateInfo& each : watch::ShareStates) {
    if (each.state == state) return number;
    ++number;
  }
  return number;
}

// collectd is C: no exception leaves a callback; a failure is logged and -1.
template <typename Body>
int Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    ERROR("sharegauge plugin: %s", failure.what());
  } catch (...) {
    ERROR("sharegauge plugin: an unexpected C++ exception");
  }
  return -1;
}

// A name of MountPoint, Device or FSType, as collectd's ignore lists take
// it: between slashes (and more than "//"), a regular expression.
int AddTo(Selection& selection, const oconfig_item_t* option) {
  char* value = nullptr;
  if (cf_util_get_string(option, &value) != 0) return -1;
  const std::string name(value);
  std::free(value);
  if (name.size() > 2 && name.front() == '/' && name.back() == '/') {
    try {
      selection.patterns.emplace_back(name.substr(1, name.size() - 2),
                                      std::regex::extended | std::regex::nosubs);
    } catch (const std::regex_error& failure) {
      ERROR("sharegauge plugin: %s \"%s\" is no regular expression: %s", option->key, name.c_str(),
            failure.what());
      return -1;
    }
  } else if (!name.empty()) {
    selection.names.push_back(name);
  }
  return 0;
}

// A plugin name as collectd's identifiers take it: a word of letters,
// digits and underscores, no dash (which parts it from the instance).
bool IsPluginName(const std::string& name) {
  return !name.empty() && name.size() < DATA_MAX_NAME_LEN &&
         std::all_of(name.begin(), name.end(), [](char each) {
           return std::isalnum(static_cast<unsigned char>(each)) != 0 || each == '_';
         });
}

int ConfigureFrom(oconfig_item_t* config) {
  for (int i = 0; i < config->children_num; ++i) {
    oconfig_item_t* option = &config->children[i];
    int status = 0;
    bool logOnce = false;
    const bool local = strcasecmp(option->key, "LocalPath") == 0;
    if (local || strcasecmp(option->key, "Path") == 0) {
      char* path = nullptr;
      status = cf_util_get_string(option, &path);
      if (status == 0) {
        Configured.paths.emplace_back(path);
        if (local) Configured.localPaths.emplace_back(path);
        std::free(path);
      }
    } else if (strcasecmp(option->key, "MountPoint") == 0) {
      status = AddTo(Configured.mountPoints, option);
    } else if (strcasecmp(option->key, "Device") == 0) {
      status = AddTo(Configured.devices, option);
    } else if (strcasecmp(option->key, "FSType") == 0) {
      status = AddTo(Configured.types, option);
    } else if (strcasecmp(option->key, "IgnoreSelected") == 0) {
      status = cf_util_get_boolean(option, &Configured.ignoreSelected);
    } else if (strcasecmp(option->key, "ReportByDevice") == 0) {
      status = cf_util_get_boolean(option, &Configured.byDevice);
    } else if (strcasecmp(option->key, "LogOnce") == 0) {
      status = cf_util_get_boolean(option, &logOnce);  // each change of state is logged once, always
    } else if (strcasecmp(option->key, "HungAfter") == 0) {
      double seconds = 0;
      status = cf_util_get_double(option, &seconds);
      if (status == 0 && !(seconds > 0 && seconds <= 86400)) {
        ERROR("sharegauge plugin: HungAfter takes seconds above 0, up to 86400");
        return -1;
      }
      if (status == 0) Configured.hungAfterSeconds = seconds;
    } else if (strcasecmp(option->key, "ValuesAbsolute") == 0) {
      status = cf_util_get_boolean(option, &Configured.absolute);
    } else if (strcasecmp(option->key, "ValuesPercentage") == 0) {
      status = cf_util_get_boolean(option, &Configured.percentage);
    } else if (strcasecmp(option->key, "ReportInodes") == 0) {
      status = cf_util_get_boolean(option, &Configured.inodes);
    } else if (strcasecmp(option->key, "DispatchAs") == 0) {
      char* name = nullptr;
      status = cf_util_get_string(option, &name);
      if (status == 0) {
        Configured.plugin = name;
        std::free(name);
        if (!IsPluginName(Configured.plugin)) {
          ERROR("sharegauge plugin: DispatchAs \"%s\" is no plugin name (letters, digits and _)",
                Configured.plugin.c_str());
          status = -1;
        }
      }
    } else {
      ERROR(
          "sharegauge plugin: unknown option \"%s\" (Path, LocalPath, HungAfter, MountPoint, Device, FSType, "
          "IgnoreSelected, ReportByDevice, LogOnce, ReportInodes, ValuesAbsolute, ValuesPercentage, "
          "DispatchAs)",
          option->key);
      return -1;
    }
    if (status != 0) return -1;
  }
  return 0;
}

// The state's type, for a daemon whose TypesDB does not list the plugin's
// types file; where one does, its type stands, and collectd says nothing.
void RegisterStateType() {
  if (plugin_get_ds(StateType) != nullptr) return;
  data_source_t source{};
  Copy(source.name, "value");
  source.type = DS_TYPE_GAUGE;
  source.min = 0;
  source.max = static_cast<double>(std::size(watch::ShareStates) - 1);
  data_set_t set{};
  Copy(set.type, StateType);
  set.ds_num = 1;
  set.ds = &source;
  plugin_register_data_set(&set);
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Starts watching each of `paths` not yet watched.
void Watch(const std::vector<std::string>& paths) {
  std::vector<std::string> fresh;
  for (const std::string& path : watch::Distinct(paths))
    if (std::none_of(Drives.begin(), Drives.end(),
                     [&](const watch::WatchedDrive& drive) { return drive.path == path; }))
      fresh.push_back(path);
  for (watch::WatchedDrive& drive : watch::StartWatching(fresh, false, Configured.hungAfterSeconds)) {
    // A Path is meant to be a share; a LocalPath, and a mount that a df selection found, are what they are.
    drive.expectNetwork = Holds(Configured.paths, drive.path) && !Holds(Configured.localPaths, drive.path);
    Drives.push_back(std::move(drive));
  }
}

int StartWatching() {
  std::lock_guard lock(Guard);
  RegisterStateType();
  std::vector<std::string> paths = Configured.paths;
  if (!Configured.ignoreSelected)
    paths.insert(paths.end(), Configured.mountPoints.names.begin(), Configured.mountPoints.names.end());
  Watch(paths);
  return 0;
}

// Whether a drive is dispatched now, and under which instance: a Path
// always; a MountPoint given as a path while the other selections hold its
// filesystem; a mount that the table selected while it is one and, as df,
// not one that reads no size.
std::optional<std::string> InstanceFor(const watch::WatchedDrive& drive, watch::ShareState state) {
  if (!Holds(Configured.paths, drive.path)) {
    const bool named = !Configured.ignoreSelected && Holds(Configured.mountPoints.names, drive.path);
    watch::Filesystem mount = *drive.filesystem;
    if (named)
      mount.point = drive.path;
    else if (mount.point != drive.path)
      return std::nullopt;
    if (!Selected(mount)) return std::nullopt;
    if (!named &&
        (state == watch::ShareState::Starting || (drive.HasReading() && drive.status.detail.totalBytes == 0)))
      return std::nullopt;
  }
  if (!Configured.byDevice) return InstanceOf(drive.path);
  const std::string device = DeviceInstance(drive.filesystem->source);
  if (device.empty()) return std::nullopt;
  return device;
}

int DispatchAll() {
  std::lock_guard lock(Guard);
  if (SelectsMounts()) {
    std::vector<std::string> mounts;
    for (const watch::Filesystem& mount : watch::MountedFilesystems())
      if (Selected(mount)) mounts.push_back(mount.point);
    Watch(mounts);
  }
  watch::Refresh(Drives);  // each drive's status, and its filesystem from the mount table
  const auto now = watch::Clock::now();
  for (const watch::StateChange& change : watch::StateChanges(Drives, now)) {
    if (change.toOk)
      NOTICE("sharegauge plugin: %s", change.line.c_str());
    else
      WARNING("sharegauge plugin: %s", change.line.c_str());
  }
  std::set<std::string> dispatched;  // as df, each instance once: the first path of a device or a name
  for (const watch::WatchedDrive& drive : Drives) {
    const watch::ShareState state = drive.State(now);
    const std::optional<std::string> chosen = InstanceFor(drive, state);
    if (!chosen || !dispatched.insert(*chosen).second) continue;
    const std::string& instance = *chosen;
    Dispatch(instance, StateType, "", StateNumber(state));
    if (state != watch::ShareState::Ok) continue;  // no value without a valid reading
    const sharegauge::DriveDetail& detail = drive.status.detail;
    // A slow share, not hung: how long its latest query took.
    if (detail.lastQuerySeconds > watch::SlowAfterSeconds)
      Dispatch(instance, "duration", "query", detail.lastQuerySeconds);
    // df's sanity: free is at least what users may take, the total at least what is free.
    const double avail = static_cast<double>(detail.availBytes);
    const double free = std::max(static_cast<double>(detail.freeBytes), avail);
    const double total = std::max(static_cast<double>(detail.totalBytes), free);
    DispatchThree(instance, "df_complex", "percent_bytes", total, avail, free - avail, total - free);
    if (Configured.inodes && detail.files > 0) {
      const double files = std::max(static_cast<double>(detail.files), static_cast<double>(detail.filesFree));
      DispatchThree(instance, "df_inodes", "percent_inodes", files, static_cast<double>(detail.filesFree), 0,
                    files - static_cast<double>(detail.filesFree));
    }
  }
  return 0;
}

int StopWatching() {
  std::lock_guard lock(Guard);
  CleanupAllNetworkDrives();  // returns at once, also beside a hung share
  Drives.clear();
  return 0;
}

int Configure(oconfig_item_t* config) {
  return Guarded([&] { return ConfigureFrom(config); });
}
int Init() { return Guarded(StartWatching); }
int Read() { return Guarded(DispatchAll); }
int Shutdown() { return Guarded(StopWatching); }

}  // namespace

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  plugin_register_complex_config(PluginName, Configure);
  plugin_register_init(PluginName, Init);
  plugin_register_read(PluginName, Read);
  plugin_register_shutdown(PluginName, Shutdown);
}
