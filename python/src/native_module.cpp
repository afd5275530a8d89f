// sharegauge._native: the core linked into a CPython module. It reads what
// the core holds and never waits on a share: the only wait, for a path's
// first answer, is bounded by the caller's timeout and runs without the GIL.
// sharegauge/__init__.py is its only caller and documents what it gives.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "drive_status.h"
#include "sharegauge.h"
#include "watched_drive.h"

namespace {

using Clock = std::chrono::steady_clock;

// What each interpreter's module holds apart, so that a subinterpreter that
// imports the package never changes what the main one's calls return.
struct ModuleState {
  PyObject* usageType = nullptr;  // the named tuple that disk_usage returns, set once by the package
  PyObject* hungType = nullptr;   // the TimeoutError subclass it raises for a hung volume, likewise
};

ModuleState& StateOf(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// A path as the file system's bytes (os.fsencode for str, bytes as they
// are, os.fspath for a path-like); null with the Python error set.
struct PathBytes {
  PyObject* bytes = nullptr;
  explicit PathBytes(PyObject* path) {
    if (PyUnicode_FSConverter(path, &bytes) == 0) bytes = nullptr;
  }
  ~PathBytes() { Py_XDECREF(bytes); }
  PathBytes(const PathBytes&) = delete;
  PathBytes& operator=(const PathBytes&) = delete;
  const char* c_str() const { return PyBytes_AS_STRING(bytes); }
  std::string_view view() const {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
  }
};

// psutil's definitions, of the last valid answer.
PyObject* UsageOf(const ModuleState& moduleState, const sharegauge::DriveDetail& detail) {
  const std::uint64_t used = detail.totalBytes - std::min(detail.freeBytes, detail.totalBytes);
  const std::uint64_t forUsers = used + detail.availBytes;
  double percent = forUsers == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(forUsers) * 100;
  // Python's round(percent, 1): the double nearest the correctly rounded decimal.
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.1f", percent);
  percent = std::strtod(rounded, nullptr);
  PyObject* fields = Py_BuildValue("(KKKd)", static_cast<unsigned long long>(detail.totalBytes),
                                   static_cast<unsigned long long>(used),
                                   static_cast<unsigned long long>(detail.availBytes), percent);
  if (fields == nullptr) return nullptr;
  PyObject* arguments = PyTuple_Pack(1, fields);
  Py_DECREF(fields);
  if (arguments == nullptr) return nullptr;
  // tuple.__new__(usageType, fields): what the named tuple's own __new__ does, without its Python
  // frame; a plain tuple where no type was set.
  PyTypeObject* const type = moduleState.usageType != nullptr
                                 ? reinterpret_cast<PyTypeObject*>(moduleState.usageType)
                                 : &PyTuple_Type;
  PyObject* usage = PyTuple_Type.tp_new(type, arguments, nullptr);
  Py_DECREF(arguments);
  return usage;
}

PyObject* AgeOrNone(const watch::WatchedDrive& drive) {
  const auto age = drive.AgeSeconds(std::chrono::system_clock::now());
  if (!age) Py_RETURN_NONE;
  return PyFloat_FromDouble(*age);
}

// Raises OSError(error, message, path): OSError makes it the subclass that
// the error names (FileNotFoundError, PermissionError, TimeoutError, ...).
PyObject* RaiseOSError(int error, const std::string& message, PyObject* path) {
  PyObject* exception = PyObject_CallFunction(PyExc_OSError, "isO", error, message.c_str(), path);
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return nullptr;
}

// A query that hangs: the package's TimeoutError, with the last valid
// usage, its age, and how long the query has waited.
PyObject* RaiseTimeout(const ModuleState& moduleState, const watch::WatchedDrive& drive,
                       const std::string& message, double waited, PyObject* path) {
  PyObject* const type = moduleState.hungType != nullptr ? moduleState.hungType : PyExc_TimeoutError;
  PyObject* exception = PyObject_CallFunction(type, "isO", ETIMEDOUT, message.c_str(), path);
  if (exception == nullptr) return nullptr;
  PyObject* usage = drive.HasReading() ? UsageOf(moduleState, drive.status.detail) : Py_NewRef(Py_None);
  PyObject* age = AgeOrNone(drive);
  PyObject* seconds = PyFloat_FromDouble(waited);
  const bool set = usage != nullptr && age != nullptr && seconds != nullptr &&
                   PyObject_SetAttrString(exception, "usage", usage) == 0 &&
                   PyObject_SetAttrString(exception, "age", age) == 0 &&
                   PyObject_SetAttrString(exception, "waited", seconds) == 0;
  Py_XDECREF(usage);
  Py_XDECREF(age);
  Py_XDECREF(seconds);
  if (set) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return nullptr;
}

// The path's status now, judged by the package's hung threshold;
// registers it first where it is not registered. The read starts the
// path's poller in a forked child, as a host's read does. A path meant to
// be a share also takes its filesystem from the mount table.
watch::WatchedDrive Look(std::string_view path, double hungAfter, bool expectNetwork = false) {
  watch::WatchedDrive drive;
  drive.path = path;
  drive.hungAfterSeconds = hungAfter;
  drive.expectNetwork = expectNetwork;
  if (CheckNetworkDrive(drive.path.c_str(), nullptr) == 0) AddNetworkDrive(drive.path.c_str());
  if (expectNetwork) drive.filesystem = watch::FilesystemsOf({drive.path}).front();
  drive.RefreshStatus();
  return drive;
}

// A number of seconds above 0, as the hung threshold takes it; -1 with
// the Python error set.
double HungAfterOf(PyObject* number) {
  const double seconds = PyFloat_AsDouble(number);
  if (seconds == -1.0 && PyErr_Occurred()) return -1;
  if (!(seconds > 0 && seconds <= 365 * 86400.0)) {
    PyErr_SetString(PyExc_ValueError, "hung_after must be a number of seconds above 0");
    return -1;
  }
  return seconds;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// No C++ exception reaches Python: an allocation that fails is MemoryError.
// The one unwinding let through is a thread's end: at exit CPython ends a
// daemon thread that wants the GIL back with pthread_exit, whose unwinding
// must reach the thread's start (glibc aborts the process if it is caught
// and not rethrown), so nothing here is noexcept and no frame that it
// crosses holds a Python object.
template <typename Body>
PyObject* Guarded(Body body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "sharegauge: an unexpected C++ exception");
    return nullptr;
  }
}

PyObject* DiskUsageOf(const ModuleState& moduleState, PyObject* const* arguments, Py_ssize_t count) {
  if (count != 3) {
    PyErr_SetString(PyExc_TypeError, "disk_usage(path, timeout, hung_after)");
    return nullptr;
  }
  PyObject* pathObject = arguments[0];
  const double hungAfter = HungAfterOf(arguments[2]);
  if (hungAfter < 0) return nullptr;
  const double timeout = PyFloat_AsDouble(arguments[1]);
  if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
  if (!(timeout >= 0)) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds, 0 or more");
    return nullptr;
  }
  // The path's bytes as a copy of the module's own, not a Python object: the
  // wait below may end this thread (a daemon thread at exit), which must
  // then release nothing of Python's.
  std::string path;
  {
    const PathBytes bytes(pathObject);
    if (bytes.bytes == nullptr) return nullptr;
    path = bytes.view();
  }
  // A year stands for any longer wait, which the clock's arithmetic could not hold.
  const std::chrono::duration<double> limit(std::min(timeout, 365 * 86400.0));
  const Clock::time_point called = Clock::now();
  watch::WatchedDrive drive = Look(path, hungAfter);
  // Until the first answer since the registration: at most `timeout` after
  // its query began, so a later call on a path that hangs from the start
  // returns at once.
  const auto wait = std::chrono::duration_cast<Clock::duration>(limit);
  auto pause = std::chrono::microseconds(100);
  while (!drive.status.detail.answered) {
    const Clock::time_point began = drive.status.queryingSince.value_or(called);
    const Clock::time_point deadline = std::min(began, called) + wait;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      const double waited = std::chrono::duration<double>(now - began).count();
      return RaiseTimeout(moduleState, drive, "no answer from the volume in " + Seconds(waited), waited,
                          pathObject);
    }
    const auto nap = std::min<Clock::duration>(pause, deadline - now);
    PyThreadState* const released = PyEval_SaveThread();  // the GIL, for the other threads meanwhile
    std::this_thread::sleep_for(nap);
    PyEval_RestoreThread(released);
    if (PyErr_CheckSignals() != 0) return nullptr;
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
    drive = Look(path, hungAfter);
  }
  // Hung by the same threshold as status(): until then the last reading is served.
  const auto querying = drive.QueryingSeconds(Clock::now());
  if (drive.State(Clock::now()) == watch::ShareState::Hung && querying)
    return RaiseTimeout(moduleState, drive, "the volume's query has hung for " + Seconds(*querying),
                        *querying, pathObject);
  if (!std::isnan(drive.status.reading)) return UsageOf(moduleState, drive.status.detail);
  if (drive.status.detail.gone)
    return RaiseOSError(ENOTCONN, "its share is not mounted: the path answers from the folder below",
                        pathObject);
  const int error = drive.status.detail.error != 0 ? drive.status.detail.error : EIO;
  return RaiseOSError(error, watch::ErrorText(error), pathObject);
}

PyObject* DiskUsage(PyObject* module, PyObject* const* arguments, Py_ssize_t count) {
  return Guarded([&] { return DiskUsageOf(StateOf(module), arguments, count); });
}

// (state, age, error, description, usage): the watcher's view of the path.
PyObject* StatusOf(const ModuleState& moduleState, PyObject* const* arguments, Py_ssize_t count) {
  if (count != 3) {
    PyErr_SetString(PyExc_TypeError, "status(path, hung_after, expect_network)");
    return nullptr;
  }
  const double hungAfter = HungAfterOf(arguments[1]);
  if (hungAfter < 0) return nullptr;
  const int expectNetwork = PyObject_IsTrue(arguments[2]);
  if (expectNetwork < 0) return nullptr;
  PyObject* pathObject = arguments[0];
  const PathBytes path(pathObject);
  if (path.bytes == nullptr) return nullptr;
  const watch::WatchedDrive drive = Look(path.view(), hungAfter, expectNetwork != 0);
  const Clock::time_point now = Clock::now();
  const watch::ShareState state = drive.State(now);
  PyObject* usage = drive.HasReading() ? UsageOf(moduleState, drive.status.detail) : Py_NewRef(Py_None);
  PyObject* age = AgeOrNone(drive);
  PyObject* error =
      drive.status.detail.error != 0 ? PyLong_FromLong(drive.status.detail.error) : Py_NewRef(Py_None);
  PyObject* result = nullptr;
  if (usage != nullptr && age != nullptr && error != nullptr)
    result =
        Py_BuildValue("(sOOsO)", watch::StateName(state), age, error, drive.Description(now).c_str(), usage);
  Py_XDECREF(usage);
  Py_XDECREF(age);
  Py_XDECREF(error);
  return result;
}

PyObject* Status(PyObject* module, PyObject* const* arguments, Py_ssize_t count) {
  return Guarded([&] { return StatusOf(StateOf(module), arguments, count); });
}

PyObject* Add(PyObject*, PyObject* pathObject) {
  const PathBytes path(pathObject);
  if (path.bytes == nullptr) return nullptr;
  AddNetworkDrive(path.c_str());
  Py_RETURN_NONE;
}

// (registered, reading): CheckNetworkDrive's two answers.
PyObject* Check(PyObject*, PyObject* pathObject) {
  const PathBytes path(pathObject);
  if (path.bytes == nullptr) return nullptr;
  double reading = 0;
  const int registered = CheckNetworkDrive(path.c_str(), &reading);
  return Py_BuildValue("(Od)", registered != 0 ? Py_True : Py_False, reading);
}

PyObject* Cleanup(PyObject*, PyObject*) {
  CleanupAllNetworkDrives();
  Py_RETURN_NONE;
}

PyObject* SetUsageType(PyObject* module, PyObject* type) {
  if (!PyType_Check(type) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), &PyTuple_Type)) {
    PyErr_SetString(PyExc_TypeError, "the usage type must be a tuple's subclass");
    return nullptr;
  }
  Py_XSETREF(StateOf(module).usageType, Py_NewRef(type));
  Py_RETURN_NONE;
}

PyObject* SetHungType(PyObject* module, PyObject* type) {
  if (!PyType_Check(type) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                               reinterpret_cast<PyTypeObject*>(PyExc_TimeoutError))) {
    PyErr_SetString(PyExc_TypeError, "the hung type must be a subclass of TimeoutError");
    return nullptr;
  }
  Py_XSETREF(StateOf(module).hungType, Py_NewRef(type));
  Py_RETURN_NONE;
}

PyMethodDef Methods[] = {
    {"disk_usage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DiskUsage)), METH_FASTCALL,
     "disk_usage(path, timeout, hung_after): the usage, or the OSError of its state"},
    {"status", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Status)), METH_FASTCALL,
     "status(path, hung_after, expect_network): (state, age, error, description, usage)"},
    {"add", Add, METH_O, "add(path): AddNetworkDrive"},
    {"check", Check, METH_O, "check(path): (registered, reading), CheckNetworkDrive's"},
    {"cleanup", Cleanup, METH_NOARGS, "cleanup(): CleanupAllNetworkDrives"},
    {"set_usage_type", SetUsageType, METH_O, "set_usage_type(type): the named tuple disk_usage returns"},
    {"set_hung_type", SetHungType, METH_O, "set_hung_type(type): the TimeoutError that disk_usage raises"},
    {nullptr, nullptr, 0, nullptr},
};

// STATES: the watcher's own names, in its table's order.
int AddStates(PyObject* module) {
  PyObject* states = PyTuple_New(std::size(watch::ShareStates));
  if (states == nullptr) return -1;
  Py_ssize_t position = 0;
  for (const watch::ShareStateInfo& each : watch::ShareStates)
    PyTuple_SET_ITEM(states, position++, PyUnicode_FromStringAndSize(each.name.data(), each.name.size()));
  // The hung threshold's default, the watcher's and the plugin's too.
  PyObject* const hungAfter = PyFloat_FromDouble(watch::DefaultHungAfterSeconds);
  const bool added = !PyErr_Occurred() && PyModule_AddObjectRef(module, "STATES", states) == 0 &&
                     hungAfter != nullptr &&
                     PyModule_AddObjectRef(module, "DEFAULT_HUNG_AFTER", hungAfter) == 0;
  Py_XDECREF(hungAfter);
  Py_DECREF(states);
  return added ? 0 : -1;
}

int VisitState(PyObject* module, visitproc visit, void* arg) {
  Py_VISIT(StateOf(module).usageType);
  Py_VISIT(StateOf(module).hungType);
  return 0;
}
int ClearState(PyObject* module) {
  Py_CLEAR(StateOf(module).usageType);
  Py_CLEAR(StateOf(module).hungType);
  return 0;
}
void FreeState(void* module) { ClearState(static_cast<PyObject*>(module)); }

// Made afresh for each interpreter that imports it (multi-phase
// initialisation), each module with a state of its own.
PyModuleDef_Slot Slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(AddStates)},
    {0, nullptr},
};

PyModuleDef Module = {PyModuleDef_HEAD_INIT,
                      "sharegauge._native",
                      "The core of Sharegauge, linked in.",
                      sizeof(ModuleState),
                      Methods,
                      Slots,
                      VisitState,
                      ClearState,
                      FreeState};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
  sharegauge::WantReadOnlyFlags();  // status() says "ok, read-only" as the watcher does
  return PyModuleDef_Init(&Module);
}
