// Loads the Sharegauge library at run time by file name and looks up its
// three functions by name, as a monitoring host does.
#pragma once

#include <string>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "sharegauge.h"

// The pointer types come from the header, so that a changed signature breaks
// the build instead of the calls.
struct SharegaugeLibrary {
  void* handle = nullptr;
  decltype(&AddNetworkDrive) add = nullptr;
  decltype(&CheckNetworkDrive) check = nullptr;
  decltype(&CleanupAllNetworkDrives) cleanup = nullptr;
};

namespace sharegauge_loader {

#ifdef _WIN32
inline void* Open(const std::string& file) { return reinterpret_cast<void*>(LoadLibraryA(file.c_str())); }
inline void* Symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
inline bool Close(void* handle) { return FreeLibrary(static_cast<HMODULE>(handle)) != 0; }
#else
inline void* Open(const std::string& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }
inline void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
inline bool Close(void* handle) { return dlclose(handle) == 0; }
#endif

}  // namespace sharegauge_loader

// Empty on success; otherwise a one-line error that names the file.
inline std::string LoadSharegauge(const std::string& file, SharegaugeLibrary& library) {
  using namespace sharegauge_loader;
  library.handle = Open(file);
  if (library.handle == nullptr) return "cannot load the library " + file;
  library.add = reinterpret_cast<decltype(library.add)>(Symbol(library.handle, "AddNetworkDrive"));
  library.check = reinterpret_cast<decltype(library.check)>(Symbol(library.handle, "CheckNetworkDrive"));
  library.cleanup =
      reinterpret_cast<decltype(library.cleanup)>(Symbol(library.handle, "CleanupAllNetworkDrives"));
  if (!library.add || !library.check || !library.cleanup)
    return file + " lacks AddNetworkDrive, CheckNetworkDrive or CleanupAllNetworkDrives";
  return "";
}

inline bool UnloadSharegauge(SharegaugeLibrary& library) { return sharegauge_loader::Close(library.handle); }
