// The collectd plugin "sharegauge": for each configured path, what
// collectd's df plugin dispatches for a mount point, read from the core
// linked in here, and the path's state. Its read callback only reads what
// the core holds, so a hung share never holds a read thread, and its
// shutdown callback cleans up at once.
//
// A Path is meant to be a share, as collectd's df reports only what is
// mounted: on a local filesystem its share is not mounted, and its state is
// gone with no values; LocalPath names a folder meant to be local.
//
//   LoadPlugin sharegauge
//   <Plugin sharegauge>
//     Path "/mnt/projects"
//     LocalPath "/srv/data"   # a folder meant to be on a local filesystem
//     HungAfter 5             # a query waiting longer is hung; until then the last reading is served
//     ValuesAbsolute true     # df_complex and df_inodes (the default)
//     ValuesPercentage false  # percent_bytes and percent_inodes
//     ReportInodes true       # the inode series, where the volume counts inodes
//   </Plugin>
extern "C" {
#include "collectd.h"
#include "plugin.h"
}

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "watched_drive.h"

namespace {

constexpr const char* PluginName = "sharegauge";
constexpr const char* StateType = "sharegauge_state";  // in sharegauge.types.db

struct Settings {
  std::vector<std::string> paths, localPaths;
  double hungAfterSeconds = watch::DefaultHungAfterSeconds;
  bool absolute = true, percentage = false, inodes = true;
};

std::mutex Guard;  // collectd runs one callback of a plugin at a time; this says so for every case
Settings Configured;
std::vector<watch::WatchedDrive> Drives;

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
  Copy(list.plugin, PluginName);
  Copy(list.plugin_instance, instance);
  Copy(list.type, type);
  Copy(list.type_instance, typeInstance);
  plugin_dispatch_values(&list);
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

int ConfigureFrom(oconfig_item_t* config) {
  for (int i = 0; i < config->children_num; ++i) {
    oconfig_item_t* option = &config->children[i];
    int status = 0;
    const bool local = strcasecmp(option->key, "LocalPath") == 0;
    if (local || strcasecmp(option->key, "Path") == 0) {
      char* path = nullptr;
      status = cf_util_get_string(option, &path);
      if (status == 0) {
        Configured.paths.emplace_back(path);
        if (local) Configured.localPaths.emplace_back(path);
        std::free(path);
      }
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
    } else {
      ERROR(
          "sharegauge plugin: unknown option \"%s\" (Path, LocalPath, HungAfter, ValuesAbsolute, "
          "ValuesPercentage, ReportInodes)",
          option->key);
      return -1;
    }
    if (status != 0) return -1;
  }
  return 0;
}

int StartWatching() {
  std::lock_guard lock(Guard);
  if (Configured.paths.empty()) WARNING("sharegauge plugin: no Path configured");
  Drives = watch::StartWatching(watch::Distinct(Configured.paths), true, Configured.hungAfterSeconds);
  for (watch::WatchedDrive& drive : Drives)
    drive.expectNetwork = std::find(Configured.localPaths.begin(), Configured.localPaths.end(), drive.path) ==
                          Configured.localPaths.end();
  return 0;
}

int DispatchAll() {
  std::lock_guard lock(Guard);
  watch::Refresh(Drives);  // and the mount table: a Path on a local filesystem is gone
  const auto now = watch::Clock::now();
  for (const watch::StateChange& change : watch::StateChanges(Drives, now)) {
    if (change.toOk)
      NOTICE("sharegauge plugin: %s", change.line.c_str());
    else
      WARNING("sharegauge plugin: %s", change.line.c_str());
  }
  for (const watch::WatchedDrive& drive : Drives) {
    const std::string instance = InstanceOf(drive.path);
    const watch::ShareState state = drive.State(now);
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
